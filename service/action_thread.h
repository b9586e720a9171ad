#pragma once
// The action thread: the service's worker loop. It keeps a second service
// process on the same machine idle (a process-wide named mutex in the
// temporary folder), then runs the service object's poll cycle once per poll
// interval and frees finished tasks, until it is asked to end and no task is
// left.
//
// The service object owns the thread (it starts it with CreateActionThread,
// or with the stand-in a test passes) and asks it to end
// from the main thread (Terminate); the thread is Finished once its body and
// end-of-thread step have run. It is a TRkThread named "ActionThread".
// Every wait of the thread (the start delay, the poll interval, the idle
// loop of a second service) ends as soon as it is asked to end, so a stop
// never waits out a poll interval. A request or package that arrives in a
// watched folder ends the poll interval's wait early (at most one cycle per
// 100 ms however many arrive), so that it is taken up when it arrives; the
// poll interval stays the bound.
#include <memory>
#include <vector>

#include "foundation/clocks.h"
#include "foundation/threads.h"
#include "service/service_seams.h"
#include "system/folder_arrivals.h"
#include "system/named_mutex.h"

namespace vantorell {

inline constexpr const char* kMainMutexName = "vantorell$dorp$remoteservicemainmutex";

// The stack of the action thread.
inline constexpr size_t kActionThreadStackSize = 1024000;

class TActionThread : public TRkThread {
 public:
  // Create with CreateRkThread, which starts it at once.
  explicit TActionThread(TVantorell_RemoteService& service);
  // Asks the thread to end, waits for it and releases the main mutex.
  ~TActionThread() override;

 protected:
  void Execute() override;
  // Ends the thread's waits.
  void TerminatedSet() override;

 private:
  void Run();
  // Waits Milliseconds (through the request timing seam when one is set),
  // or until Terminate.
  void Pause(int64_t milliseconds);
  // Waits for the next poll cycle: Interval after the last one ended
  // (Polled_at), sooner when a request or package arrives, or until
  // Terminate.
  void WaitForNextCycle(int64_t interval, uint64_t polled_at);
  // The folders whose arrivals start a cycle: every request folder and the
  // incoming folder of every package folder.
  std::vector<TFolderArrivals::TFolder> ArrivalFolders();

  TVantorell_RemoteService& service_;
  TMutexHandle main_mutex_;
  // Set by Terminate; ends every wait of the thread.
  TRtlEvent terminate_event_;
  TFolderArrivals arrivals_;
};

// The action-thread seam's entries: creates and starts the thread of
// Service (raises when it cannot); scans one request folder for one poll
// cycle (UTF-8 path).
std::unique_ptr<TRkThread> CreateActionThread(TVantorell_RemoteService& service);
void ScanServiceRequestFolder(TVantorell_RemoteService& service, const RawByteString& folder);

// Frees the tasks left. Main thread, at shut-down, after the service object
// and its threads have ended.
void FinalizeActionThread();

}  // namespace vantorell
