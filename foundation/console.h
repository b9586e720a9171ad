#pragma once
// Time-stamped console lines on standard output.
//
// Only the main thread writes to standard output. Every other thread queues
// its lines in the console queue "TSOutBuf", which the main loop writes out
// (FlushConsoleQueue). The queue exists from CreateConsoleQueue (the main
// program calls it right after its banner) until FreeConsoleQueue; lines of
// other threads written while it does not exist are dropped.
//
// The same text from the same thread is written at most once an hour. Once a
// write to standard output fails, the console is muted for the rest of the run.
#include <atomic>
#include <cstddef>
#include <string_view>

#include "foundation/types.h"

namespace vantorell {

// The longest line the console, the activity log and the system log keep,
// in bytes. Lines carry text from outside (request lines, file names): a
// longer one is cut, so that no such text takes the service's memory.
inline constexpr size_t kMaxLogLineBytes = 4096;
// Text when it fits kMaxLogLineBytes; else its start, cut where a UTF-8
// character starts, followed by "..." (kMaxLogLineBytes in all).
RawByteString BoundLogLine(std::string_view text);

// Writes one console line: "hh:nn:ss " + Text (bounded, see BoundLogLine),
// or Text alone with NoTime. Any thread; never reports a failure.
void WriteConsoleLine(const RawByteString& text, bool no_time = false);

// Set once a console write failed; from then on nothing is written.
inline std::atomic<bool> ConsoleMuted{false};

// Hands Text to the console copy hook (FoundationHooks.ConsoleCopy, when one
// is set: one line a call, ended by its line break; the line itself may hold
// further line breaks of its text). The writers of standard
// output call it; so does the program's plain line writer.
void CopyConsoleText(const RawByteString& text);

// The console queue "TSOutBuf".
void CreateConsoleQueue();
void FreeConsoleQueue();
bool ConsoleQueueExists();
// Number of queued lines (0 without a queue).
int ConsoleQueueCount();

// The main loop's side: under the queue's lock takes all queued lines as one
// text (each line followed by a line break) and clears the queue (also when
// muted, so queued lines are then discarded); then writes the text to
// standard output in one piece and flushes it. Main thread only.
void FlushConsoleQueue();

// Forgets the calling thread's last console line (the per-thread clean-up
// calls it), so that its next line is written even if it repeats.
void ClearConsoleLastLine();

}  // namespace vantorell
