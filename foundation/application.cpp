#include "foundation/application.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/checkpoints.h"
#include "foundation/console.h"
#include "foundation/critical_section.h"
#include "foundation/foundation_hooks.h"
#include "foundation/main_thread_queue.h"
#include "foundation/messages.h"
#include "foundation/process.h"

namespace vantorell {

namespace {
// Set once standard input has ended (a daemon's /dev/null, a closed pipe).
std::atomic<bool> stdin_ended{false};
}  // namespace

void TRkCustomApplication::ProcessMessages() {
  if (!IsMainThread()) return;
  CP("CLProcMsg");
  if (PendingSignalsFunc check = FoundationHooks.PendingSignals.load(std::memory_order_acquire))
    check();
  CheckSynchronize(0);
  CP("CLProcMsg2");
  FlushConsoleQueue();
  CP("CLProcMsg4");
  try {
    PerformRkMessageDelivery();
  } catch (...) {
    // A failed delivery never ends the main loop.
  }
  CP("CLProcMsg5");
  char key;
  if (ReadConsoleKey(key)) {
    CP("CLProcMsg6");
    CP("CLProcMsg7");
    if (key == 'q' || key == 'Q') Terminate();
  }
  CP("CLProcMsgX");
}

void TRkCustomApplication::RunMessageLoop() {
  WriteConsoleLine("To stop, enter q + Enter.");
  while (!Terminated()) {
    CP("CLMainRun");
    if (!CheckSynchronize(500)) {
      CP("CLMainRun1");
      DoIdle();
      CP("CLMainRun2");
    }
    ProcessMessages();
  }
}

void TRkCustomApplication::DoIdle() {
  if (OnIdle) OnIdle();
}

RawByteString TRkCustomApplication::GetAppName() const { return ProgramPath(); }

int TRkCustomApplication::MessageBox(const RawByteString& text, const RawByteString&, uint32_t) {
  WriteConsoleLine(text, false);
  return 0;
}

bool TRkCustomApplication::ReadConsoleKey(char& key) {
  if (stdin_ended.load(std::memory_order_relaxed)) {
    // A test program may have replaced standard input since.
    static std::atomic<uint32_t> seen_resets{0};
    if (!ProcessResetRequested(&TProcessSeam::console_input_resets, seen_resets)) return false;
    stdin_ended = false;
  }
  // A program started in the background of a terminal must not read from
  // it: the terminal would stop the whole process.
  if (isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) != getpgrp()) return false;
  pollfd p{};
  p.fd = STDIN_FILENO;
  p.events = POLLIN;
  const int ready = poll(&p, 1, 0);
  if (ready <= 0) return false;
  if ((p.revents & POLLNVAL) != 0) {
    stdin_ended = true;
    return false;
  }
  const ssize_t n = read(STDIN_FILENO, &key, 1);
  if (n == 1) return true;
  if (n == 0 || (errno != EINTR && errno != EAGAIN)) stdin_ended = true;
  return false;
}

}  // namespace vantorell
