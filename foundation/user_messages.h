#pragma once
// Messages to the user and yes/no questions.
//
// In this console service a message is a console line, and a question goes
// to the application's message box, which writes it to the console and
// answers at once ("No"). Questions are asked only in the main thread: a
// worker thread hands its question to the main thread, one worker at a time
// (a second worker meanwhile gets its default answer). Any thread may call.
#include <atomic>

#include "foundation/types.h"

namespace vantorell {

// While set, ShowUserMessage shows nothing and calls no hook (FoundationHooks.UserMessage).
inline std::atomic<bool> UserMessagesSuppressed{false};

// Writes Text (CR LF turned into LF) as a console line and hands it to the
// message hook, unless messages are suppressed. Returns true.
bool ShowUserMessage(const RawByteString& text);

// Asks a yes/no question; true means "Yes". Default is the answer a worker
// gets when another worker's question is pending (in debug mode that
// raises SoftException "Too many GetDecisions from different threads.").
bool GetDecision(const UnicodeString& question, const UnicodeString& caption, bool default_answer,
                 bool allow_cancel);
bool GetDecisionA(const RawByteString& question, const RawByteString& caption, bool default_answer,
                  bool allow_cancel);

void InitializeUserMessages();

}  // namespace vantorell
