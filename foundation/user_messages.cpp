/*
 * Shows messages on the console and puts yes/no questions to the application's message box. A
 * question from the main thread is asked directly; one from a worker is stored in a single shared
 * record, asked through Synchronize, and its answer read back from that record. The mutex guards
 * the record for that whole exchange.
 */
#include "foundation/user_messages.h"

#include <mutex>

#include "foundation/application.h"
#include "foundation/checkpoints.h"
#include "foundation/console.h"
#include "foundation/critical_section.h"
#include "foundation/exceptions.h"
#include "foundation/foundation_hooks.h"
#include "foundation/process.h"
#include "foundation/threads.h"
#include "foundation/win32_base.h"

namespace vantorell {

namespace {

constexpr uint32_t kYesNoCancelStyle = 327715;
constexpr uint32_t kYesNoStyle = 327716;
constexpr int kIdYes = 6;

// Admits one pending question from a worker thread at a time.
std::mutex decision_lock;
// The pending question, written by the asking worker under decision_lock.
struct PendingQuestion {
  UnicodeString question;
  bool default_answer = false;
  bool allow_cancel = false;
  bool answer = false;
} pending;

bool AskInMainThread(const UnicodeString& question, const UnicodeString& caption,
                     bool allow_cancel) {
  CP("WndMsgBx");
  const uint32_t style = allow_cancel ? kYesNoCancelStyle : kYesNoStyle;
  int result = 0;
  if (TRkCustomApplication* app = Application.load(std::memory_order_acquire)) {
    result = app->MessageBox(A(question), A(caption), style);
  } else {
    result = MessageBoxW(nullptr, question.c_str(), caption.c_str(), style);
  }
  // Whatever the box returns other than kIdYes, Cancel included, counts as "no".
  return result == kIdYes;
}

}  // namespace

bool ShowUserMessage(const RawByteString& text) {
  if (UserMessagesSuppressed.load(std::memory_order_acquire)) return true;
  RawByteString line = text;
  // Every CR LF becomes LF: the CR goes.
  for (size_t pos = line.find("\r\n"); pos != RawByteString::npos; pos = line.find("\r\n", pos)) {
    line.erase(pos, 1);
    // Steps past the LF that has moved into pos, so each CR LF loses exactly one CR: CR CR LF
    // becomes CR LF.
    ++pos;
  }
  WriteConsoleLine(line);
  if (const UserMessageFunc hook = FoundationHooks.UserMessage.load()) {
    try {
      // An exception from the hook is swallowed, so a failing listener cannot disturb the code
      // that reports a message.
      hook(line);
    } catch (...) {
    }
  }
  return true;
}

bool GetDecision(const UnicodeString& question, const UnicodeString& caption, bool default_answer,
                 bool allow_cancel) {
  CP("GetDec");
  if (IsMainThread()) return AskInMainThread(question, caption, allow_cancel);
  // try_lock does not wait: a worker that finds another question pending returns at once or, in
  // debug mode, throws.
  if (!decision_lock.try_lock()) {
    if (DebugMode) throw SoftException("Too many GetDecisions from different threads.");
    return default_answer;
  }
  // Takes over the mutex already locked above, so it is released on return and also when an
  // exception leaves this function.
  TRkLockGuard lock(decision_lock, std::adopt_lock);
  pending.question = question;
  pending.default_answer = default_answer;
  pending.allow_cancel = allow_cancel;
  // Clears the answer of an earlier question before this one is asked.
  pending.answer = false;
  // The caller's caption is not passed on: the main thread asks with its own.
  TRkThread::Synchronize(CurrentThreadObject(), [] {
    // The lambda captures nothing, so the question and its answer both travel through pending.
    pending.answer = AskInMainThread(pending.question, u"Please confirm", pending.allow_cancel);
  });
  // The answer is copied into the return value before the guard unlocks, so the next worker cannot
  // overwrite it first.
  return pending.answer;
}

bool GetDecisionA(const RawByteString& question, const RawByteString& caption, bool default_answer,
                  bool allow_cancel) {
  return GetDecision(U(question), U(caption), default_answer, allow_cancel);
}

void InitializeUserMessages() { UserMessagesSuppressed.store(false); }

}  // namespace vantorell
