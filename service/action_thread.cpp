#include "service/action_thread.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <random>
#include <string>
#include <string_view>

#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "foundation/console.h"
#include "foundation/last_error.h"
#include "foundation/path_utils.h"
#include "service/package_unpacker.h"
#include "service/product_constants.h"
#include "service/remote_service.h"
#include "service/request_dispatch.h"
#include "service/request_support.h"
#include "system/host_utils.h"
#include "system/named_mutex.h"

namespace vantorell {

namespace {
// How often a thread asked to end looks whether its tasks are done.
constexpr int64_t kTaskDrainStepMs = 20;
// However many requests and packages arrive, cycles start at most this
// often before the poll interval is over.
constexpr uint64_t kArrivalCycleGapMs = 100;

// The names that start a cycle: requests (complete ones; one still being
// written under "$$$" waits) in request folders, and ZIP and Vx packages in
// incoming folders. The scans decide what they take; these only need to
// let through every name a scan takes, in any letter case.
bool StartsWithNoCase(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != prefix[i]) return false;
  }
  return true;
}
bool EndsWithNoCase(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() &&
         StartsWithNoCase(name.substr(name.size() - suffix.size()), suffix);
}
// A name the request scan takes ("Vantorell.*request*$$*", not a name
// under the temporary suffix): the service's own files beside the requests
// (a listing's log and parts, checksum results) do not start a cycle.
bool IsRequestName(std::string_view name) {
  if (!StartsWithNoCase(name, "vantorell.")) return false;
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t request = lower.find("request", 10);
  return request != std::string::npos && lower.find("$$", request + 7) != std::string::npos &&
         lower.find(TempSuffix) == std::string::npos;
}
bool IsPackageName(std::string_view name) {
  return EndsWithNoCase(name, ".zip") || EndsWithNoCase(name, ".vx");
}
}  // namespace

TActionThread::TActionThread(TVantorell_RemoteService& service)
    : TRkThread(false, "ActionThread", false, kActionThreadStackSize), service_(service) {}

TActionThread::~TActionThread() {
  TerminateAndWait();
  ReleaseRequestMutex(main_mutex_);
}

void TActionThread::TerminatedSet() {
  terminate_event_.SetEvent();
  arrivals_.Stop();
}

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
  service_.MainMutexState.store(other_instance ? TVantorell_RemoteService::kMainMutexElsewhere
                                               : TVantorell_RemoteService::kMainMutexHeld);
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
      // Settings loaded by the cycle may name other folders.
      arrivals_.Watch(ArrivalFolders());
      WaitForNextCycle(interval, polled_at);
    }
    CleanupTasks();
    if (Terminated() && TaskCount() == 0) break;
  }
}

void TActionThread::WaitForNextCycle(int64_t interval, uint64_t polled_at) {
  // The test seam's shortened waits are fixed waits.
  if (RequestTiming.Sleep != nullptr) {
    RequestSleep(interval);
    return;
  }
  const uint64_t since = MillisecondsSince(polled_at);
  if (since >= static_cast<uint64_t>(interval)) return;
  if (!arrivals_.Wait(interval - static_cast<int64_t>(since))) return;  // the interval, or a stop
  const uint64_t now = MillisecondsSince(polled_at);
  if (now < kArrivalCycleGapMs) terminate_event_.WaitFor(kArrivalCycleGapMs - now);
}

std::vector<TFolderArrivals::TFolder> TActionThread::ArrivalFolders() {
  std::vector<TFolderArrivals::TFolder> folders;
  for (const RawByteString& folder : service_.RequestFolders()) {
    folders.push_back({folder, &IsRequestName});
  }
  for (const RawByteString& folder : service_.PackageFolders()) {
    folders.push_back({JoinWithSeparator(folder, kIncomingPackagesFolder, "/"), &IsPackageName});
  }
  return folders;
}

std::unique_ptr<TRkThread> CreateActionThread(TVantorell_RemoteService& service) {
  return CreateRkThread<TActionThread>(service);
}

void ScanServiceRequestFolder(TVantorell_RemoteService&, const RawByteString& folder) {
  ScanRequestFolder(folder);
}

void FinalizeActionThread() { FinalizeRequestDispatch(); }

}  // namespace vantorell
