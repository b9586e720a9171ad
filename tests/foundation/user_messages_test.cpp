/*
 * Checks console messages and yes/no questions. A question goes to the application's MessageBox;
 * one asked by a worker waits in a queue until the main thread runs CheckSynchronize. The worker
 * tests therefore leave the first question pending, ask a second, and only then empty the queue.
 * UserMessagesSuppressed and DebugMode outlive a test, so a test that sets one clears it again.
 */
#include "foundation/user_messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "foundation/exceptions.h"
#include "foundation/foundation_hooks.h"
#include "foundation/main_thread_queue.h"
#include "foundation/process.h"
#include "foundation/threads.h"
#include "support/hook_scope.h"
#include "support/test_application.h"

namespace vantorell {
namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Answers the questions that reach it, records them.
class AnsweringApplication : public test::CountingApplication {
 public:
  int MessageBox(const RawByteString& text, const RawByteString& caption, uint32_t flags) override {
    asked_in_main = IsMainThread();
    last_text = text;
    last_caption = caption;
    last_flags = flags;
    ++questions;
    return answer;
  }
  // With 6 GetDecision returns true; a test sets 2 to get false.
  int answer = 6;
  std::atomic<int> questions{0};
  bool asked_in_main = false;
  RawByteString last_text, last_caption;
  uint32_t last_flags = 0;
};

TEST(ShowUserMessage, OneConsoleLineWithLineFeedsAndTheHook) {
  // Static because the lambda below captures nothing and could not reach an automatic variable.
  static std::string hooked;
  hooked.clear();
  test::HookScope<UserMessageFunc> hook(FoundationHooks.UserMessage,
                                        [](const RawByteString& text) { hooked = text; });
  CaptureStdout();
  EXPECT_TRUE(ShowUserMessage("a\r\nb"));
  const std::string out = GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(out, std::regex("\\d\\d:\\d\\d:\\d\\d a\nb\n"))) << out;
  EXPECT_EQ(hooked, "a\nb");
  // Suppressed: nothing shown, nothing handed on, still true.
  hooked.clear();
  UserMessagesSuppressed = true;
  CaptureStdout();
  EXPECT_TRUE(ShowUserMessage("hidden"));
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(hooked, "");
  UserMessagesSuppressed = false;
}

TEST(GetDecision, InTheMainThreadTheConsoleBoxAnswersNo) {
  test::CountingApplication app;
  CaptureStdout();
  // The third argument is the default answer. It is true here and the result is still false, so in
  // the main thread the box decides.
  EXPECT_FALSE(GetDecision(u"Overwrite the file?", u"Caption", true, false));
  const std::string out = GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(out, std::regex("\\d\\d:\\d\\d:\\d\\d Overwrite the file\\?\n")))
      << out;
}

TEST(GetDecision, StylesAndTheAnswerYes) {
  AnsweringApplication app;
  EXPECT_TRUE(GetDecisionA("Go on?", "Mine", false, true));
  EXPECT_EQ(app.last_flags, 327715u);
  EXPECT_EQ(app.last_caption, "Mine");
  EXPECT_TRUE(GetDecision(u"Go on?", u"Mine", false, false));
  // The last argument picks the style: true gave 327715 above, false gives 327716.
  EXPECT_EQ(app.last_flags, 327716u);
  app.answer = 2;  // cancel is no "Yes"
  EXPECT_FALSE(GetDecision(u"Go on?", u"Mine", true, true));
}

TEST(GetDecision, AWorkersQuestionIsAskedInTheMainThreadOneWorkerAtATime) {
  AnsweringApplication app;
  // Runs calls left in the queue, so that a count above zero later means the first worker's
  // question.
  while (CheckSynchronize(0)) {
  }
  // -1 stands for no answer yet; a stored bool becomes 0 or 1.
  std::atomic<int> first_answer{-1};
  std::atomic<int> second_answer{-1};
  std::thread first([&] { first_answer = GetDecision(u"First?", u"Ignored", false, false); });
  // The first worker's question is pending once its call is queued.
  while (MainThreadQueueCount() == 0) std::this_thread::yield();
  std::thread second([&] { second_answer = GetDecision(u"Second?", u"Ignored", true, false); });
  // Joining before the queue is run works only because the second question returns at once. If it
  // waited for the main thread, both would hang.
  second.join();
  EXPECT_EQ(second_answer, 1);  // its default, at once
  EXPECT_EQ(app.questions, 0);
  while (first_answer == -1) CheckSynchronize(10);
  first.join();
  EXPECT_EQ(first_answer, 1);
  EXPECT_EQ(app.questions, 1);
  EXPECT_TRUE(app.asked_in_main);
  EXPECT_EQ(app.last_text, "First?");
  EXPECT_EQ(app.last_caption, "Please confirm");
}

TEST(GetDecision, InDebugModeASecondPendingQuestionRaises) {
  AnsweringApplication app;
  while (CheckSynchronize(0)) {
  }
  std::atomic<bool> first_done{false};
  std::thread first([&] {
    GetDecision(u"First?", u"", false, false);
    first_done = true;
  });
  while (MainThreadQueueCount() == 0) std::this_thread::yield();
  DebugMode = true;
  std::atomic<bool> raised{false};
  std::thread second([&] {
    // An exception that left the thread function would end the whole process, so it is caught here
    // and passed on as a flag.
    try {
      GetDecision(u"Second?", u"", true, false);
    } catch (const SoftException& e) {
      raised = std::string(e.what()) == "Too many GetDecisions from different threads.";
    }
  });
  second.join();
  DebugMode = false;
  EXPECT_TRUE(raised);
  while (!first_done) CheckSynchronize(10);
  // Joined only after its question was answered: this thread is the one that runs the queued call.
  first.join();
}

}  // namespace
}  // namespace vantorell
