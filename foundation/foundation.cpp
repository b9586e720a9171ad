/*
 * Brings the foundation's parts up in a fixed order and takes them down in the reverse order. The
 * counter scale, the process start and, in debug mode, the tick offset are set before the
 * initialisers that follow them run.
 */
#include "foundation/foundation.h"

#include <random>

#include "foundation/checkpoints.h"
#include "foundation/checksum32.h"
#include "foundation/clocks.h"
#include "foundation/console.h"
#include "foundation/environment.h"
#include "foundation/exception_report.h"
#include "foundation/main_thread_queue.h"
#include "foundation/messages.h"
#include "foundation/password_string.h"
#include "foundation/process.h"
#include "foundation/shared_streams.h"
#include "foundation/thread_report.h"
#include "foundation/user_messages.h"

namespace vantorell {

void InitializeFoundation(int argc, const char* const* argv) {
  CP("RkGlobal.ini");
  CP("RkGlobalCP2");
  InitPerformanceCounterScale();
  RecordProcessStart(argc, argv);
  CP("MainThreadID:" + std::to_string(MainThreadID()));
  if (DebugMode) {
    // Tick counts start far above 32 bits, so that code comparing them is
    // exercised away from zero.
    std::random_device seed;
    // The draw is 0 to 1023; a 3 gives an offset of 3 * 2^32 = 12884901888. Widening to 64 bits
    // has to come before the shift, which would otherwise push a 32-bit value out of its own
    // width.
    SetRkTickOffset(static_cast<int64_t>(seed() % 1024) << 32);
  }
  CP("RkGlobal ini done");
  InitializeCheckpoints();
  InitializeEnvironment();
  InitializeMainThreadQueue();
  InitializeMessages();
  InitializeThreadReport();
  InitializeExceptionReport();
  InitializeUserMessages();
  InitializeStreams();
}

void FinalizeFoundation() {
  FinalizeStreams();
  FinalizeExceptionReport();
  FinalizeThreadReport();
  FinalizeMessages();
  FinalizeMainThreadQueue();
  FinalizeEnvironment();
  FinalizeCheckpoints();
  FreeConsoleQueue();
}

}  // namespace vantorell
