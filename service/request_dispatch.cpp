#include "service/request_dispatch.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "foundation/checkpoints.h"
#include "foundation/checksum32.h"
#include "foundation/clocks.h"
#include "foundation/critical_section.h"
#include "foundation/hex.h"
#include "foundation/path_utils.h"
#include "service/checksum_request.h"
#include "service/general_request.h"
#include "service/listing_request.h"
#include "service/product_constants.h"
#include "service/remote_service.h"
#include "service/request_support.h"
#include "service/service_settings.h"
#include "system/file_api.h"
#include "system/file_times.h"
#include "system/host_utils.h"
#include "system/path_cleanup.h"

namespace vantorell {

namespace {

// The task list in start order, its lock and the counts CleanupTasks keeps.
std::recursive_mutex TaskListLock;
std::vector<std::unique_ptr<TdmTaskThread>> TaskList;
int32_t listing_count = 0;
int32_t checksum_count = 0;
int32_t general_count = 0;
// The tasks in the list that have not ended, and those that have and wait
// to be freed. A task's end moves it from the first count to the second
// (raising the second first), so a reader that finds a task counted out of
// the first also finds it in the second.
std::atomic<int32_t> unfinished_in_list{0};
std::atomic<int32_t> finished_in_list{0};
constexpr uint8_t kInList = 1;
constexpr uint8_t kEnded = 2;

constexpr double kMsPerDay = 86400000.0;

// The requests that failed and stay, by path: the file time they ran with
// and the tick of that run. Entries go once their gap is over (at the next
// scan), so the table holds at most the failures of one poll interval.
struct TFailedRequest {
  int64_t file_time = 0;
  uint64_t started = 0;
};
std::mutex failed_lock;
std::map<UnicodeString, TFailedRequest> failed_requests;

void RememberOutcome(const UnicodeString& path, bool failed_and_kept, int64_t file_time,
                     uint64_t started) {
  TRkLockGuard guard(failed_lock);
  if (failed_and_kept) {
    failed_requests[path] = TFailedRequest{file_time, started};
  } else {
    failed_requests.erase(path);
  }
}

// Drops the entries whose gap is over.
void ForgetOldFailures(int64_t gap) {
  TRkLockGuard guard(failed_lock);
  for (auto it = failed_requests.begin(); it != failed_requests.end();) {
    if (MillisecondsSince(it->second.started) >= static_cast<uint64_t>(gap)) {
      it = failed_requests.erase(it);
    } else {
      ++it;
    }
  }
}

// The request at Path (as its file is now) failed within the last gap.
bool FailedWithinGap(const UnicodeString& path, int64_t file_time, int64_t gap) {
  TRkLockGuard guard(failed_lock);
  const auto it = failed_requests.find(path);
  return it != failed_requests.end() && it->second.file_time == file_time &&
         MillisecondsSince(it->second.started) < static_cast<uint64_t>(gap);
}

// Milliseconds since a FILETIME (UTC), on the same clock as the file.
int64_t AgeMs(int64_t file_time) {
  return static_cast<int64_t>((NowUTC() - FileTimeToDateTime(file_time)) * kMsPerDay);
}

bool StartsWith(const UnicodeString& text, const char* prefix) {
  const UnicodeString p = U(prefix);
  return text.compare(0, p.size(), p) == 0;
}

UnicodeString AsciiUpper(UnicodeString text) {
  for (char16_t& c : text) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  }
  return text;
}

// The scheduling class of the calling thread for a ThreadPriority: 0 idle,
// 1 lowest (nice 19), 2 lower (nice 10), 3 normal (unchanged). Only ever
// lowers, which needs no privilege; false when the system refuses.
bool ApplyThreadPriority(int32_t priority) {
  if (priority == 0) {
    sched_param param{};
    return pthread_setschedparam(pthread_self(), SCHED_IDLE, &param) == 0;
  }
  const int nice_value = priority == 1 ? 19 : priority == 2 ? 10 : 0;
  const id_t tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, tid);
  if (errno != 0) return false;
  if (current >= nice_value) return true;
  return ::setpriority(PRIO_PROCESS, tid, nice_value) == 0;
}

// While a "$$$" request file of the folder was written within the pending
// window, waits 250 ms and looks again; at most the wait limit (a file dated
// in the future would otherwise hold every request), and never once the
// service stops.
void WaitForPendingRequests(const UnicodeString& folder) {
  for (int64_t waited = 0;; waited += 250) {
    if (RequestsStopping()) return;
    if (waited >= RequestTiming.PendingWaitLimitMs) return;
    bool recent = false;
    TSearchRecW rec;
    int32_t r = FindFirstW(folder + U(kPendingRequestFileMask), 0x5FF, rec);
    while (r == 0 && !recent) {
      if (AgeMs(FileTimeToInt64(rec.FindData.ftLastWriteTime)) <=
          RequestTiming.PendingRequestWindowMs) {
        recent = true;
      }
      r = FindNextW(rec);
    }
    FindCloseW(rec);
    if (!recent) return;
    RequestSleep(250);
  }
}

bool StartTask(TdmTaskThread& entry, const UnicodeString& path, const UnicodeString& folder,
               TMutexHandle& handle, int64_t file_time, ProcessListingRequestFunc process_listing) {
  const UnicodeString name = ExtractFileNameEx(path);
  entry.isChecksum = StartsWith(name, kChecksumRequestPrefix);
  entry.isGeneral = !entry.isChecksum && StartsWith(name, kGeneralRequestPrefix);
  entry.isListing = !entry.isChecksum && !entry.isGeneral;
  entry.Thread = CreateRkThread<TTaskThread>(&entry);
  TTaskThread& task = *entry.Thread;
  task.StartTime = GetLocalNow();
  task.StartTick = RkTickCount();
  const int32_t priority = ServiceOptions()->ThreadPriority;
  task.Priority = priority >= 0 && priority <= 3 ? priority : 3;
  task.Path = path;
  task.Folder = folder;
  task.Checksum = entry.isChecksum;
  task.General = entry.isGeneral;
  task.Listing = entry.isListing;
  task.ProcessListing = process_listing;
  task.Reports = CurrentRequestReports();
  task.RequestFileTime = file_time;
  task.RequestMutex = std::move(handle);
  task.Go();
  return true;
}

}  // namespace

// ---- Task thread ----

TTaskThread::TTaskThread(TdmTaskThread* owner)
    : TRkThread(false, "TaskThread", false, kTaskThreadStackSize), Owner(owner) {}

TTaskThread::~TTaskThread() { TerminateAndWait(); }

void TTaskThread::TerminatedSet() {
  // Under the lock, so that a wait that has just found the flag unset does
  // not miss the signal.
  { TRkLockGuard guard(go_lock_); }
  go_signal_.notify_all();
}

void TTaskThread::Go() {
  pending_.store(true, std::memory_order_release);
  {
    TRkLockGuard guard(go_lock_);
    go_ = true;
  }
  go_signal_.notify_all();
}

void TTaskThread::SetEnded() {
  TDateTime none = 0;
  end_time_.compare_exchange_strong(none, GetLocalNow(), std::memory_order_acq_rel);
  const uint8_t before = list_state_.fetch_or(kEnded);
  if ((before & (kInList | kEnded)) == kInList) {
    finished_in_list.fetch_add(1);
    unfinished_in_list.fetch_sub(1);
  }
}

void TTaskThread::EnterList() {
  const uint8_t before = list_state_.fetch_or(kInList);
  if ((before & kInList) != 0) return;
  (before & kEnded) != 0 ? finished_in_list.fetch_add(1) : unfinished_in_list.fetch_add(1);
}

void TTaskThread::LeaveList() {
  const uint8_t before = list_state_.fetch_and(static_cast<uint8_t>(~kInList));
  if ((before & kInList) == 0) return;
  (before & kEnded) != 0 ? finished_in_list.fetch_sub(1) : unfinished_in_list.fetch_sub(1);
}

void TTaskThread::DoTerminate() {
  SetEnded();
  TRkThread::DoTerminate();
}

bool TTaskThread::WaitForGo() {
  std::unique_lock<std::mutex> lock(go_lock_);
  while (!go_) {
    if (IsTerminated()) return false;
    go_signal_.wait_for(lock, std::chrono::milliseconds(250));
  }
  return true;
}

void TTaskThread::Execute() {
  ActivateThreadCheckpoints();
  SetCheckpointThreadName(Name());
  running_.store(true, std::memory_order_release);
  if (!WaitForGo()) {
    // Ended before go: it still counts as finished, so it can be freed.
    SetEnded();
    return;
  }
  CP("TaskThread");
  const TRequestReportsScope reports(Reports);
  if (!ApplyThreadPriority(Priority)) ApplyThreadPriority(2);
  const RawByteString path_text = Utf8Encode(Path);
  try {
    pending_.store(false, std::memory_order_release);
    if (Listing && ProcessListing == nullptr) {
      // No listing processor in this build: the request stays as it is.
      CP("TaskThreadNoListing");
    } else {
      RequestActivity("Processing Request File " + path_text);
      bool ok = false;
      if (General) {
        ok = ProcessGeneralRequest(Path, Folder);
      } else if (Checksum) {
        ok = ProcessChecksumRequest(Path, Folder);
      } else {
        ok = ProcessListing(Path, Folder);
      }
      RequestActivity(RawByteString("Completed ") + (ok ? "OK" : " With Error") +
                      " Processing Request File " + path_text);
      // A failed request goes once it is older than a minute, so that it
      // does not run again every cycle; one that a stop cut short is not a
      // failed one and stays for the next start.
      const bool remove =
          ok || (!RequestsStopping() && AgeMs(RequestFileTime) > RequestTiming.FailedRequestKeepMs);
      if (remove) {
        RequestStatus(2, "Deleting request:\r\n" + path_text, true, true);
        DeleteFileW(Path);
        RequestStatus(2, "Done with request\r\n" + path_text, true, true);
      }
      // A failure that stays waits for the next poll cycle.
      RememberOutcome(Path, !ok && !remove, RequestFileTime, StartTick);
    }
  } catch (...) {
    // The processors report their own failures.
  }
  ClearRequestWorkingTexts();
  EndThreadCheckpoints(false);
  ReleaseRequestMutex(RequestMutex);
  SetEnded();
}

TdmTaskThread::TdmTaskThread() = default;
TdmTaskThread::~TdmTaskThread() = default;

// ---- Claims ----

UnicodeString RequestMutexName(const UnicodeString& path) {
  // A file name holds at most 255 bytes; longer ones are cut and made
  // unique again by the CRC-32 of the whole path (the same in every
  // process, so the claim still excludes).
  constexpr size_t kMaxName = 255;
  const RawByteString prefix = kRequestMutexPrefix;
  RawByteString safe = FileNameEncode(SafeFileName(path, true));
  if (prefix.size() + safe.size() > kMaxName) {
    const RawByteString whole = FileNameEncode(path);
    const uint32_t crc =
        CalcChecksum32(whole.data(), static_cast<int64_t>(whole.size()), 0xFFFFFFFFu) ^ 0xFFFFFFFFu;
    const RawByteString tag = "$" + LongWordToHex(crc);
    size_t keep = kMaxName - prefix.size() - tag.size();
    // Never cut inside a UTF-8 sequence.
    while (keep > 0 && (static_cast<unsigned char>(safe[keep]) & 0xC0) == 0x80) --keep;
    safe = safe.substr(0, keep) + tag;
  }
  return JoinWithSeparator(GetTempPath(), FileNameDecode(prefix + safe), "/");
}

bool ClaimRequest(const UnicodeString& path, TMutexHandle& handle) {
  if (handle) return false;
  handle = CreateMutex(nullptr, false, RequestMutexName(path));
  return handle != nullptr;
}

void ReleaseRequestMutex(TMutexHandle& handle) {
  if (handle) CloseHandle(handle);
  handle.reset();
}

// ---- Task list ----

bool IsRequestActive(const UnicodeString& path, const UnicodeString& folder) {
  TRkLockGuard guard(TaskListLock);
  for (const auto& entry : TaskList) {
    const TTaskThread& task = *entry->Thread;
    if (task.Path == path && task.Folder == folder) {
      return task.Pending() || task.EndTime() == 0;
    }
  }
  return false;
}

namespace {

// CleanupTasks, giving the number of tasks left that are pending or have not
// ended, as the one pass under the lock found them.
int32_t CleanupAndCountTasks() {
  std::vector<std::unique_ptr<TdmTaskThread>> finished;
  int32_t active = 0;
  {
    // One pass under one hold of the lock: the finished entries leave the
    // list and the counts of the others are published together, so no
    // reader ever sees counts of half a list.
    TRkLockGuard guard(TaskListLock);
    int32_t listings = 0;
    int32_t checksums = 0;
    int32_t generals = 0;
    for (auto& entry : TaskList) {
      try {
        if (entry->Thread->EndTime() > 0) {
          entry->Thread->LeaveList();
          finished.push_back(std::move(entry));
          continue;
        }
        ++active;
        if (entry->isChecksum) ++checksums;
        if (entry->isListing) ++listings;
        if (entry->isGeneral) ++generals;
      } catch (...) {
      }
    }
    TaskList.erase(std::remove(TaskList.begin(), TaskList.end(), nullptr), TaskList.end());
    listing_count = listings;
    checksum_count = checksums;
    general_count = generals;
    // The listing figures of the task summary start again from 0.
    if (TaskList.empty()) {
      FoldersListed.store(0, std::memory_order_release);
      FilesListed.store(0, std::memory_order_release);
    }
  }
  // Freeing waits for each thread's end: not under the lock.
  finished.clear();
  return active;
}

}  // namespace

void CleanupTasks() { CleanupAndCountTasks(); }

int32_t CountActiveTasks() {
  // The running count first: a task counted out of it is found among the
  // finished ones below, and freed.
  const int32_t running = unfinished_in_list.load();
  if (finished_in_list.load() == 0) return running;
  return CleanupAndCountTasks();
}

int32_t TaskCount() {
  TRkLockGuard guard(TaskListLock);
  return static_cast<int32_t>(TaskList.size());
}

bool DispatchRequest(const UnicodeString& path, const UnicodeString& folder, TMutexHandle& handle,
                     int64_t file_time) {
  return DispatchRequest(path, folder, handle, file_time, &ProcessListingRequestFile);
}

bool DispatchRequest(const UnicodeString& path, const UnicodeString& folder, TMutexHandle& handle,
                     int64_t file_time, ProcessListingRequestFunc process_listing) {
  CleanupTasks();
  const auto options = ServiceOptions();
  const UnicodeString name = ExtractFileNameEx(path);
  const bool checksum = StartsWith(name, kChecksumRequestPrefix);
  const bool general = !checksum && StartsWith(name, kGeneralRequestPrefix);
  bool may_start;
  {
    // Only this thread adds tasks, so the counts cannot grow until the
    // task below is in the list. General requests are measured against the
    // listing count but hold no place in it, so they never hold each other
    // back; their own cap keeps a flood of them from running as as many
    // threads.
    TRkLockGuard guard(TaskListLock);
    may_start = checksum ? checksum_count < options->MaxParallelMD5s
                         : listing_count < options->MaxParallelListings &&
                               (!general || general_count < kMaxParallelGeneralRequests);
  }
  bool started = false;
  if (may_start) {
    RequestStatus(4, "Processing request:\r\n" + Utf8Encode(path), true, true);
    auto entry = std::make_unique<TdmTaskThread>();
    try {
      started = StartTask(*entry, path, folder, handle, file_time, process_listing);
    } catch (...) {
      started = false;
    }
    if (started) {
      TRkLockGuard guard(TaskListLock);
      entry->Thread->EnterList();
      if (entry->isChecksum) ++checksum_count;
      if (entry->isListing) ++listing_count;
      if (entry->isGeneral) ++general_count;
      TaskList.push_back(std::move(entry));
    }
  }
  if (!started) ReleaseRequestMutex(handle);
  return started;
}

int64_t FailedRequestGapMs() {
  const TVantorell_RemoteService* service = ServiceInstance.load(std::memory_order_acquire);
  return std::max<int64_t>(1000, service != nullptr ? service->PollInterval() : 0);
}

void FinalizeRequestDispatch() {
  {
    TRkLockGuard guard(failed_lock);
    failed_requests.clear();
  }
  std::vector<std::unique_ptr<TdmTaskThread>> tasks;
  {
    TRkLockGuard guard(TaskListLock);
    tasks.swap(TaskList);
    for (const auto& entry : tasks) entry->Thread->LeaveList();
    listing_count = 0;
    checksum_count = 0;
    general_count = 0;
  }
  tasks.clear();
}

// ---- Scan ----

bool ScanRequestFolder(const RawByteString& folder_text) {
  return ScanRequestFolder(folder_text, &ProcessListingRequestFile);
}

bool ScanRequestFolder(const RawByteString& folder_text, ProcessListingRequestFunc process_listing) {
  CP("ScanReqFolder");
  UnicodeString folder =
      IncludeLeadingSlash(RemoveDoubleSeparators(FileNameDecode(folder_text) + u"/"));
  RequestStatus(3, "Checking:\r\n" + Utf8Encode(folder) + kRequestFileMask, false, false);
  if (ServiceOptions()->WaitForPendingRequests) WaitForPendingRequests(folder);

  const UnicodeString upper_suffix = TempSuffixUpper();
  const int64_t failed_gap = FailedRequestGapMs();
  ForgetOldFailures(failed_gap);
  TSearchRecW rec;
  TVantorell_RemoteService* const service = ServiceInstance.load(std::memory_order_acquire);
  int32_t result = FindFirstW(folder + U(kRequestFileMask), 0x5FF, rec);
  if (service != nullptr) service->LastFindResult.store(result);
  while (result == 0 && !RequestsStopping()) {
    try {
      if ((rec.Attr & faDirectory) == 0 &&
          AsciiUpper(rec.Name).find(upper_suffix) == UnicodeString::npos) {
        const UnicodeString path = RemoveDoubleSeparators(folder + rec.Name);
        const int64_t file_time = FileTimeToInt64(rec.FindData.ftLastWriteTime);
        TMutexHandle handle;
        if (!FailedWithinGap(path, file_time, failed_gap) && !IsRequestActive(path, folder) &&
            ClaimRequest(path, handle)) {
          if (AgeMs(file_time) > RequestTiming.RequestExpiryMs) {
            DeleteFileW(path);
            ReleaseRequestMutex(handle);
          } else {
            DispatchRequest(path, folder, handle, file_time, process_listing);
          }
        }
      }
    } catch (const std::exception& e) {
      RequestStatus(1, e.what(), true, true);
      RequestStatus(3, e.what(), false, false);
    } catch (...) {
      RequestStatus(1, "Unknown exception", true, true);
      RequestStatus(3, "Unknown exception", false, false);
    }
    result = FindNextW(rec);
    if (service != nullptr) service->LastFindResult.store(result);
  }
  FindCloseW(rec);
  if (service != nullptr) service->ShowTaskSummary();
  return false;
}

}  // namespace vantorell
