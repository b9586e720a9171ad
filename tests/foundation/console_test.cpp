/*
 * Checks how console lines travel from the thread that writes them to standard output. The main
 * thread prints directly, while other threads put their lines into a queue that only the main
 * thread empties, either by a flush or through the application's message processing. The tests
 * also cover the suppression of repeated lines, the length limit, the copy hook and the muting
 * after a failed write. Queue, copy hook and mute flag are shared by the whole process, so each
 * test puts back what it changed.
 */
#include "foundation/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/application.h"
#include "foundation/foundation_hooks.h"
#include "support/console_text.h"
#include "support/fake_clock.h"

namespace vantorell {
namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Keeps the console queue for one test and removes it afterwards.
class ConsoleQueueScope {
 public:
  ConsoleQueueScope() { CreateConsoleQueue(); }
  ~ConsoleQueueScope() { FreeConsoleQueue(); }
};

// Joins before returning, so everything the function queued is there when the caller looks and no
// waiting is needed. The thread is new each time and therefore never the main thread.
void OnOtherThread(const std::function<void()>& f) { std::thread(f).join(); }

TEST(Console, MainThreadLinesCarryTheTimeUnlessNoTime) {
  CaptureStdout();
  WriteConsoleLine("console line with time");
  WriteConsoleLine("console line without time", true);
  // An empty line gets no time even though it was not asked to go without one.
  WriteConsoleLine("");
  EXPECT_EQ(test::MaskTimes(GetCapturedStdout()),
            "hh:nn:ss console line with time\n"
            "console line without time\n"
            "\n");
}

TEST(Console, SameTextFromOneThreadOnlyOnceAnHour) {
  test::FakeMonotonicClock clock;
  ConsoleQueueScope queue;
  CaptureStdout();
  WriteConsoleLine("repeated text", true);
  WriteConsoleLine("repeated text", true);
  // One millisecond short of an hour the line is still dropped. A dropped line does not restart
  // the hour: the next attempt, 1 ms later, counts from the first printed line and gets through.
  clock.AdvanceMs(3599999);
  WriteConsoleLine("repeated text", true);
  clock.AdvanceMs(1);
  WriteConsoleLine("repeated text", true);
  // Another thread's identical line is its own.
  OnOtherThread([] {
    WriteConsoleLine("repeated text", true);
    WriteConsoleLine("repeated text", true);
  });
  FlushConsoleQueue();
  // Two lines come from the main thread, at the start and after the full hour, and one from the
  // other thread.
  EXPECT_EQ(GetCapturedStdout(), "repeated text\nrepeated text\nrepeated text\n");
}

TEST(Console, OtherThreadsQueueTheirLinesForTheMainThread) {
  CaptureStdout();
  // Without a queue another thread's line is lost; the main thread's is not.
  OnOtherThread([] { WriteConsoleLine("lost line", true); });
  WriteConsoleLine("direct line", true);
  {
    ConsoleQueueScope queue;
    OnOtherThread([] {
      WriteConsoleLine("queued one", true);
      WriteConsoleLine("queued two");
    });
    EXPECT_EQ(ConsoleQueueCount(), 2);
    // Lines leave the queue in the order they were added, and each keeps its own choice of time or
    // no time.
    FlushConsoleQueue();
    EXPECT_EQ(ConsoleQueueCount(), 0);
  }
  EXPECT_EQ(test::MaskTimes(GetCapturedStdout()), "direct line\nqueued one\nhh:nn:ss queued two\n");
}

// Lines are cut where they enter (never inside a character); the copy (a
// daemon's system log) gets each line on its own, the line breaks of its
// text included.
std::vector<std::string>* copies = nullptr;
TEST(Console, LinesAreBoundedAndCopiedOneByOne) {
  std::vector<std::string> seen;
  copies = &seen;
  // The hook captures nothing, so it reaches the vector through the file-level pointer.
  FoundationHooks.ConsoleCopy.store([](const RawByteString& text) { copies->push_back(text); });
  const std::string long_text(kMaxLogLineBytes * 4, 'F');
  // The three dots count towards the limit: a cut line is exactly kMaxLogLineBytes long.
  const std::string cut = std::string(kMaxLogLineBytes - 3, 'F') + "...";
  {
    ConsoleQueueScope queue;
    CaptureStdout();
    WriteConsoleLine(long_text, true);
    OnOtherThread([&] {
      WriteConsoleLine("Processing request:\r\n/srv/a\nb", true);
      WriteConsoleLine(long_text + "x", true);
    });
    FlushConsoleQueue();
    EXPECT_EQ(GetCapturedStdout(), cut + "\nProcessing request:\r\n/srv/a\nb\n" + cut + "\n");
  }
  // The hook goes first, so that no line can reach it once the pointer is null.
  FoundationHooks.ConsoleCopy.store(nullptr);
  copies = nullptr;
  EXPECT_EQ(seen, (std::vector<std::string>{cut + "\n", "Processing request:\r\n/srv/a\nb\n",
                                            cut + "\n"}));

  // Each character takes two bytes, so a cut at a fixed byte count could fall between them. The
  // result may then be a byte shorter than the limit, and the byte before the dots must be the
  // second half of a character.
  std::string accented;
  while (accented.size() <= kMaxLogLineBytes) accented += "\xC3\xA9";
  const std::string bounded = BoundLogLine(accented);
  EXPECT_LE(bounded.size(), kMaxLogLineBytes);
  EXPECT_EQ(bounded.substr(0, bounded.size() - 3), accented.substr(0, bounded.size() - 3));
  EXPECT_EQ(bounded.substr(bounded.size() - 4), "\xA9...") << "cut between characters";
  EXPECT_EQ(BoundLogLine("short"), "short");
}

TEST(Console, ProcessMessagesWritesTheQueueOnlyInTheMainThread) {
  ConsoleQueueScope queue;
  TRkCustomApplication app;
  OnOtherThread([&] {
    WriteConsoleLine("from a worker", true);
    app.ProcessMessages();  // not the main thread: nothing happens
  });
  // The worker's own call left the line in the queue; the main thread's call below prints it.
  EXPECT_EQ(ConsoleQueueCount(), 1);
  CaptureStdout();
  app.ProcessMessages();
  EXPECT_EQ(GetCapturedStdout(), "from a worker\n");
}

// Standard output pointed at a full device for the life of the object.
class FullStdout {
 public:
  FullStdout() {
    // Text still buffered belongs to the real output, so it is flushed before the descriptor is
    // exchanged. Writes to the new target fail because the device always reports that no space is
    // left.
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int full = open("/dev/full", O_WRONLY);
    ok_ = full >= 0;
    if (ok_) {
      dup2(full, STDOUT_FILENO);
      close(full);
    }
  }
  ~FullStdout() {
    // The flush and the clearing of the error flag come before the old descriptor returns, so the
    // failure does not carry over to later output. The mute flag is reset last, or the following
    // tests would print nothing.
    fflush(stdout);
    clearerr(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    ConsoleMuted = false;
  }
  bool ok() const { return ok_; }

 private:
  int saved_;
  bool ok_;
};

TEST(Console, AFailedWriteMutesTheConsole) {
  {
    FullStdout full;
    if (!full.ok()) GTEST_SKIP() << "no /dev/full";
    WriteConsoleLine("into a full device");
    EXPECT_TRUE(ConsoleMuted);
  }
  {
    // The first object has already reset the mute flag, so the flag seen after the flush comes
    // from the queued line alone.
    FullStdout full;
    ConsoleQueueScope queue;
    OnOtherThread([] { WriteConsoleLine("queued into a full device"); });
    FlushConsoleQueue();
    EXPECT_TRUE(ConsoleMuted);
    // Muted: further lines are neither written nor queued, and the queue is
    // emptied without output.
    OnOtherThread([] { WriteConsoleLine("after muting"); });
    EXPECT_EQ(ConsoleQueueCount(), 0);
  }
  CaptureStdout();
  WriteConsoleLine("console is back", true);
  EXPECT_EQ(GetCapturedStdout(), "console is back\n");
}

}  // namespace
}  // namespace vantorell
