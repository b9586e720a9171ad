#include "service/action_thread.h"

#include <algorithm>
#include <chrono>
#include <random>

#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "foundation/console.h"
#include "foundation/last_error.h"
#include "foundation/path_utils.h"
#include "service/remote_service.h"
#include "service/request_dispatch.h"
#include "service/request_support.h"
#include "system/host_utils.h"
#include "system/named_mutex.h"

namespace vantorell {

namespace {
// How often a thread asked to end looks whether its tasks are done.
constexpr int64_t kTaskDrainStepMs = 20;
}  // namespace

TActionThread::TActionThread(TVantorell_RemoteService& service)
    : TRkThread(false, "ActionThread", false, kActionThreadStackSize), service_(service) {}

TActionThread::~TActionThread() {
  TerminateAndWait();
  ReleaseRequestMutex(main_mutex_);
}

void TActionThread::TerminatedSet() { terminate_event_.SetEvent(); }

void TActionThread::Pause(int64_t milliseconds) {
  if (RequestTiming.Sleep != nullptr) {
    RequestSleep(milliseconds);
    return;
  }
  terminate_event_.WaitFor(milliseconds);
}

void TActionThread::Execute() {
  ActivateThreadCheckpoints();
  SetCheckpointThreadName(Name());
  try {
    Run();
  } catch (const std::exception& e) {
    WriteConsoleLine(RawByteString("Action thread ended by an exception: ") + e.what());
  } catch (...) {
    WriteConsoleLine("Action thread ended by an exception");
  }
  ReleaseRequestMutex(main_mutex_);
}

void TActionThread::Run() {
  CP("ActionThread");
  // Service processes started together (a daemon manager restarting them)
  // do not all reach for the main mutex at the same moment.
  std::minstd_rand random(static_cast<uint32_t>(RkTickCount()) ^
                          static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)));
  Pause(1000 + static_cast<int64_t>(random() % 1000));

  main_mutex_ = CreateMutex(nullptr, false, JoinWithSeparator(GetTempPath(), kMainMutexName, "/"));
  const bool other_instance = !main_mutex_ && GetLastError() == 183;
  if (other_instance) {
    WriteConsoleLine(
        "Another Remote Service is running, we are staying idle but alive so as not to confuse "
        "the daemon manager.");
    while (!Terminated()) Pause(1000);
    WriteConsoleLine("Exiting dummy action thread.");
    return;
  }

  WriteConsoleLine("Running");
  service_.LoadServiceSettings();
  bool polled = false;
  uint64_t polled_at = 0;
  for (;;) {
    const int64_t interval = std::max<int64_t>(1000, service_.PollInterval());
    // Once asked to end, the thread waits for its tasks: it looks every few
    // milliseconds, and polls on once per poll interval meanwhile.
    if (!Terminated() || !polled ||
        MillisecondsSince(polled_at) >= static_cast<uint64_t>(interval)) {
      CP("ActionThreadPoll");
      service_.Timer1Timer();
      polled_at = RkTickCount();
      polled = true;
    }
    if (Terminated()) {
      // The terminate event stays set: a plain short sleep.
      std::this_thread::sleep_for(std::chrono::milliseconds(kTaskDrainStepMs));
    } else {
      Pause(interval);
    }
    CleanupTasks();
    if (Terminated() && TaskCount() == 0) break;
  }
}

std::unique_ptr<TRkThread> CreateActionThread(TVantorell_RemoteService& service) {
  return CreateRkThread<TActionThread>(service);
}

void ScanServiceRequestFolder(TVantorell_RemoteService&, const RawByteString& folder) {
  ScanRequestFolder(folder);
}

void FinalizeActionThread() { FinalizeRequestDispatch(); }

}  // namespace vantorell
