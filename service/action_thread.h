#pragma once
// The action thread: the service's worker loop. It keeps a second service
// process on the same machine idle (a process-wide named mutex in the
// temporary folder), then runs the service object's poll cycle once per poll
// interval and frees finished tasks, until it is asked to end and no task is
// left.
//
// The service object owns the thread (through the action-thread seam, which
// InitializeActionThread fills) and asks it to end from the main thread;
// the thread sets its finished flag as its last step.
#include <atomic>
#include <thread>

#include "service/service_seams.h"
#include "system/named_mutex.h"

namespace vantorell {

inline constexpr const char* kMainMutexName = "vantorell$dorp$remoteservicemainmutex";

class TActionThread : public TServiceActionThread {
 public:
  // Starts at once.
  explicit TActionThread(TVantorell_RemoteService& service);
  // Asks the thread to end, waits for it and releases the main mutex.
  ~TActionThread() override;
  TActionThread(const TActionThread&) = delete;
  TActionThread& operator=(const TActionThread&) = delete;

  void Terminate() override;
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
  bool Finished() const override { return finished_.load(std::memory_order_acquire); }
  void WaitFor() override;

 private:
  void Execute();
  void Run();

  TVantorell_RemoteService& service_;
  TMutexHandle main_mutex_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

// Fills the action-thread seam of the service object (the thread, the task
// count, the request scan) and the request handling's reporting hooks (the
// service object's status, activity log and stopping flag); Finalize
// empties them and frees the tasks left. Main thread, at start-up and
// shut-down.
void InitializeActionThread();
void FinalizeActionThread();

}  // namespace vantorell
