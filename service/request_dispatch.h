#pragma once
// The request scan and the task list: each poll cycle lists the finished
// request files of a watched folder ("Vantorell.*request*$$*"), claims each
// with a named mutex so that no two service processes (and no two tasks)
// take the same request, deletes requests that waited more than an hour,
// and within the parallel limits hands each to a task thread of its own,
// which runs the checksum, general or listing processor, logs the outcome,
// deletes the request file and releases the claim.
//
// Requests come from whoever may write into a watched folder; a request
// path too long for a lock-file name still gets a claim of its own.
//
// Threads: ScanRequestFolder, DispatchRequest and CleanupTasks run on the
// action thread; CountActiveTasks and IsRequestActive on any thread. The
// task list and its two counts are only touched under TaskListLock; a task
// thread reads its fields only after its go flag is set.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/threads.h"
#include "foundation/types.h"
#include "service/request_support.h"
#include "system/named_mutex.h"

namespace vantorell {

inline constexpr const char* kRequestFileMask = "Vantorell.*request*$$*";
inline constexpr const char* kPendingRequestFileMask = "$$$Vantorell.*request*$$*";
inline constexpr const char* kChecksumRequestPrefix = "Vantorell.checksumrequest";
inline constexpr const char* kGeneralRequestPrefix = "Vantorell.generalrequest";
inline constexpr const char* kRequestMutexPrefix = "vantorell$dorp$remoteserviceactionmutex$";
// General request tasks that run at once, at most; more wait for a later
// cycle, as checksum requests do at their limit.
inline constexpr int32_t kMaxParallelGeneralRequests = 32;

// The listing processor the tasks of a scan hand listing requests to:
// ProcessListingRequestFile, or a test's stand-in. Without one a listing
// request is dispatched (and counted against the listing limit) but left in
// its folder as it is: not processed, not deleted.
using ProcessListingRequestFunc = bool (*)(const UnicodeString& path, const UnicodeString& folder);

class TdmTaskThread;

// The stack of a task thread.
inline constexpr size_t kTaskThreadStackSize = 1024000;

// One request's thread ("TaskThread" in the thread report). Created running
// (CreateRkThread) and waiting for its go flag; StartTask sets its fields,
// hands it the claim and sets go. Terminate asks a task that has not been
// given go to end; it then ends at once, with an end time, so that it can
// be freed. A task given go runs its request to the end.
class TTaskThread : public TRkThread {
 public:
  explicit TTaskThread(TdmTaskThread* owner);
  // Asks a task that has not been given go to end, and waits for the thread.
  ~TTaskThread() override;

  // Sets go (after every field has been set).
  void Go();
  bool Pending() const { return pending_.load(std::memory_order_acquire); }
  // Local time of the end, 0 while the task has not finished.
  TDateTime EndTime() const { return end_time_.load(std::memory_order_acquire); }
  // The task enters or leaves the task list (under TaskListLock); with its
  // end they keep the list's counts of running and finished tasks.
  void EnterList();
  void LeaveList();

  TdmTaskThread* const Owner;
  TMutexHandle RequestMutex;
  int64_t RequestFileTime = 0;  // FILETIME (UTC) of the request's last change
  TDateTime StartTime = 0;
  uint64_t StartTick = 0;  // RkTickCount at the start
  UnicodeString Path;
  UnicodeString Folder;
  int32_t Priority = 3;
  bool Checksum = false;
  bool Listing = false;
  bool General = false;
  ProcessListingRequestFunc ProcessListing = nullptr;
  // The reports of the scan that started the task (null: the service
  // object's).
  TRequestReports* Reports = nullptr;

 protected:
  void Execute() override;
  // Wakes the wait for go.
  void TerminatedSet() override;
  // A task asked to end before its body ran gets its end time here.
  void DoTerminate() override;

 private:
  bool WaitForGo();
  // Sets the end time (once) and counts the task as finished.
  void SetEnded();

  std::mutex go_lock_;
  std::condition_variable go_signal_;
  bool go_ = false;
  std::atomic<bool> running_{false};
  std::atomic<bool> pending_{false};
  std::atomic<TDateTime> end_time_{0};
  // kInList and kEnded, set and cleared together with the list's counts.
  std::atomic<uint8_t> list_state_{0};
};

// One entry of the task list; owns its thread.
class TdmTaskThread {
 public:
  TdmTaskThread();
  ~TdmTaskThread();
  std::unique_ptr<TTaskThread> Thread;
  bool isChecksum = false;
  bool isListing = false;
  bool isGeneral = false;
};

// A request that failed and stays in its folder runs again only when a poll
// interval (the service's, at least 1 s) has passed since its last start:
// a cycle that an arrival starts early (the service's own files in the
// folder, or another request) does not run it again before the next poll
// cycle. A request file that changed meanwhile is a new request.
int64_t FailedRequestGapMs();

// One request folder (UTF-8), one poll cycle; false. Reports through the
// calling thread's request reports, as do the tasks it starts.
bool ScanRequestFolder(const RawByteString& folder);
bool ScanRequestFolder(const RawByteString& folder, ProcessListingRequestFunc process_listing);
// The lock file that claims Path: the temporary folder + the prefix + the
// path as a file name; a name that would not fit a file name is cut and
// tagged with the CRC-32 of the whole path.
UnicodeString RequestMutexName(const UnicodeString& path);
// False when Handle is set already or another holder has the claim.
bool ClaimRequest(const UnicodeString& path, TMutexHandle& handle);
void ReleaseRequestMutex(TMutexHandle& handle);
// A task of this process still holds the request (pending or not ended).
bool IsRequestActive(const UnicodeString& path, const UnicodeString& folder);
// Frees finished tasks, then counts those pending or not ended. While no
// task of the list has finished, the count is read without the list's lock
// (the web page asks for every request).
int32_t CountActiveTasks();
// Frees finished tasks and recounts the listing and checksum entries.
void CleanupTasks();
// The number of entries in the task list (the action thread's end test).
int32_t TaskCount();
// Starts a task within the limits; false (the claim released) when over them.
// File_time is the request file's last change (FILETIME, UTC).
bool DispatchRequest(const UnicodeString& path, const UnicodeString& folder, TMutexHandle& handle,
                     int64_t file_time);
bool DispatchRequest(const UnicodeString& path, const UnicodeString& folder, TMutexHandle& handle,
                     int64_t file_time, ProcessListingRequestFunc process_listing);

// Frees every task (waiting for each); unit shut-down.
void FinalizeRequestDispatch();

}  // namespace vantorell
