/*
 * Builds a text snapshot of the checkpointing threads and can save it to a new file. ThreadReport
 * claims report_busy, writes the summary lines, then walks ThreadCPList under its lock, one block
 * per wanted thread, with a second pass for the checkpoint histories when those are on.
 * SaveThreadReport claims saving_busy, calls ThreadReport, chooses a folder, checks the free space
 * and writes the file. Both flags turn a second caller away instead of blocking it. Optional
 * services are function pointers in FoundationHooks, tested for null before the call.
 */
#include "foundation/thread_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "foundation/console.h"
#include "foundation/critical_section.h"
#include "foundation/descriptor_io.h"
#include "foundation/exceptions.h"
#include "foundation/foundation_hooks.h"
#include "foundation/int64_list.h"
#include "foundation/path_utils.h"
#include "foundation/process.h"
#include "foundation/win32_base.h"

namespace vantorell {

namespace {

// Held for the whole of ThreadReport, the after-report hook included, so a hook that asks for a
// report gets the busy text.
std::atomic<bool> report_busy{false};
// Separate from report_busy because a save calls ThreadReport, which must claim report_busy for
// itself.
std::atomic<bool> saving_busy{false};

std::mutex texts_mutex;
RawByteString report_title;       // empty in this system
RawByteString remembered_folder;  // the folder of the last SaveThreadReport

// Clears a busy flag whichever way the work ends.
class BusyFlag {
 public:
  // Does not set the flag: the caller must have won it with exchange first. Made after a lost
  // exchange, it would clear the flag of the thread still working.
  explicit BusyFlag(std::atomic<bool>& flag) : flag_(flag) {}
  ~BusyFlag() { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool>& flag_;
};

// Marks the calling thread as the one listing the threads for a report
// (locks wait meanwhile) until the scope ends. Made while the thread list's
// lock is held and ended before it is given back.
class ReportingThreadScope {
 public:
  ReportingThreadScope() { ReportingThreadID.store(CurrentThreadID(), std::memory_order_release); }
  ~ReportingThreadScope() { ReportingThreadID.store(0, std::memory_order_release); }
  ReportingThreadScope(const ReportingThreadScope&) = delete;
  ReportingThreadScope& operator=(const ReportingThreadScope&) = delete;
};

RawByteString Decimals2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// The wall-clock time of a counter value: "hh:nn:ss.fffff" (10 us units).
RawByteString HistoryTime(int64_t counter, double unit, TDateTime zero) {
  // unit is counter ticks per 10 us, so t counts 10 us steps, 100,000 to the second. With t =
  // 12345678, whole is 123 seconds and the fraction prints as .45678; the zero padding turns 42
  // steps into .00042.
  const int64_t t = static_cast<int64_t>(static_cast<double>(counter) / unit);
  const int64_t whole = t / 100000;
  char frac[16];
  std::snprintf(frac, sizeof frac, "%05" PRId64, t % 100000);
  return FormatTimeText(zero + static_cast<double>(whole) / 86400.0, false) + "." + frac;
}

// The time from the older entry to this one, in 10 us units, as its prefix.
RawByteString DeltaPrefix(double d) {
  // d is in 10 us units, so d / 100 is milliseconds: 5 gives [0.05] and 250 gives {2.50}. Less
  // than one unit, or a negative difference, gets no prefix.
  if (d < 1.0) return "";
  if (d < 10.0) return "[" + Decimals2(d / 100.0) + "]";
  if (d < 360000000.0) return "{" + Decimals2(d / 100.0) + "}";
  return "{" + Decimals2(d / 6000000.0) + "s}";
}

// Appends the ring of past checkpoints newest first, ten to a line, each line opened by the time
// of its first entry. HistoryIndex is the 1-based slot of the newest entry; 0 leaves the report
// unchanged.
void AppendHistory(RawByteString& out, const TThreadCheckpoint& rec) {
  const TCheckpointHistoryEntry* ring = rec.History.load(std::memory_order_acquire);
  const int32_t newest = rec.HistoryIndex.load(std::memory_order_acquire);
  if (ring == nullptr || newest == 0) return;
  // An index outside 1..kCheckpointHistorySize would read beyond the ring below, so it ends in a
  // message instead.
  if (newest < 1 || newest > kCheckpointHistorySize) {
    out += "Invalid CP History Data";
    return;
  }
  try {
    const int64_t frequency = PerformanceCounterFrequency();
    const double unit = static_cast<double>(frequency) / 100000.0;
    // The wall-clock moment at which the counter stood at 0: now minus the counter's value in
    // days. Taken once, so the entries of this ring share one base.
    const TDateTime zero = Now() - static_cast<double>(PerformanceCounter()) /
                                       static_cast<double>(frequency) / 86400.0;
    int32_t pos = newest;
    int shown = 0;
    bool line_open = false;
    for (int visited = 1; visited <= kCheckpointHistorySize; ++visited) {
      const TCheckpointHistoryEntry& entry = ring[pos - 1];
      // The slot before slot 1 is the last one. Starting at slot 2 the walk goes 2, 1, size, size
      // - 1 and on, and ends after size steps at slot 3.
      const int32_t older_pos = pos == 1 ? kCheckpointHistorySize : pos - 1;
      const RawByteString text = entry.Text.Get();
      const int64_t time = entry.Time.load(std::memory_order_relaxed);
      if (!text.empty() || time != 0) {
        if (!line_open) {
          out += HistoryTime(time, unit, zero) + " ";
          line_open = true;
        }
        RawByteString item;
        const TCheckpointHistoryEntry& older = ring[older_pos - 1];
        const int64_t older_time = older.Time.load(std::memory_order_relaxed);
        // The oldest entry, and one whose older slot was never filled, have
        // nothing to measure against.
        if (visited < kCheckpointHistorySize && (older_time != 0 || !older.Text.Empty())) {
          item = DeltaPrefix(static_cast<double>(time - older_time) / unit);
        }
        item += text;
        // Pads short items to 20 bytes so the columns line up; longer ones are kept whole.
        if (item.size() < 20) item.append(20 - item.size(), ' ');
        out += item + "   ";
        if (++shown % 10 == 0) {
          out += '\n';
          line_open = false;
        }
      }
      pos = older_pos;
    }
  } catch (...) {
    out += "Error getting thread CP history.\n";
  }
}

void AppendThreadBlock(RawByteString& out, uint64_t id, const TThreadCheckpoint* rec) {
  out += "Thread " + std::to_string(id) + " [";
  out += rec != nullptr ? rec->ThreadName.Get() : RawByteString();
  out += "] CP: ";
  out += rec != nullptr ? rec->Text.Get() : RawByteString("N/A");
  out += '\n';
  if (rec == nullptr) return;
  const int64_t wait = rec->WaitSeconds.load(std::memory_order_relaxed);
  if (wait != 0) out += "Expected wait at this CP: " + std::to_string(wait) + " seconds\n";
  const TRkCriticalSectionSmall* cs = rec->WaitingFor.load(std::memory_order_relaxed);
  if (cs == nullptr) return;
  // A lock's storage outlives it for a while (quarantine), so a destroyed
  // lock still reads; anything else is reported as the lock code would.
  const uint64_t marker = cs->Marker();
  if (marker != TRkCriticalSectionSmall::kAliveMarker &&
      marker != TRkCriticalSectionSmall::kDestroyedMarker) {
    out += "Waiting for CS (exception Critical Section Invalid)";
    return;
  }
  out += "Waiting for CS " + cs->Name() + " owned by thread #" +
         std::to_string(cs->OwnedByThreadId()) + "\n";
}

bool Wanted(const std::vector<uint64_t>& ids, uint64_t id) {
  return ids.empty() || std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The caller must hold the list's lock: the count is read once and the records are used through
// raw pointers, so the list must not change during the loop.
void AppendThreadBlocks(RawByteString& out, TThreadsafeInt64List& list,
                        const std::vector<uint64_t>& ids, bool with_history) {
  const int n = list.GetCount();
  for (int i = 0; i < n; ++i) {
    const uint64_t id = static_cast<uint64_t>(list.Get(i));
    if (!Wanted(ids, id)) continue;
    // Null for a missing object or one of another type; AppendThreadBlock then prints N/A and no
    // history follows.
    const auto* rec = dynamic_cast<const TThreadCheckpoint*>(list.GetObject(i));
    AppendThreadBlock(out, id, rec);
    if (!with_history || rec == nullptr) continue;
    if (rec->History.load(std::memory_order_acquire) != nullptr &&
        rec->HistoryIndex.load(std::memory_order_acquire) != 0) {
      AppendHistory(out, *rec);
      out += "\n\n";
    }
  }
}

bool FolderExists(const RawByteString& folder) {
  struct stat st {};
  return !folder.empty() && stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

RawByteString Translate(const RawByteString& path) {
  TranslatePathFunc translate = FoundationHooks.ReportTranslatePath.load(std::memory_order_acquire);
  return translate != nullptr ? translate(path) : path;
}

// Writes Text to a new file (never an existing one, never through a link).
bool WriteNewFile(const RawByteString& path, const RawByteString& text) {
  // O_EXCL makes open fail when the name already exists, and mode 0600 gives access to the file's
  // owner only.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw EFCreateError("Cannot create file " + path + ": " + std::strerror(errno));
  bool ok = WriteAll(fd, text.data(), text.size());
  // close can report a write error that was delayed until then, so its result counts too.
  if (close(fd) != 0) ok = false;
  if (!ok) throw EWriteError("Cannot write file " + path);
  return true;
}

std::atomic<bool> report_started{false};

}  // namespace

RawByteString ReportTitle() {
  TRkLockGuard guard(texts_mutex);
  return report_title;
}

void SetReportTitle(const RawByteString& title) {
  TRkLockGuard guard(texts_mutex);
  report_title = title;
}

void CallAfterReportHook() noexcept {
  AfterReportFunc hook = FoundationHooks.AfterReport.load(std::memory_order_acquire);
  if (hook == nullptr) return;
  // An exception leaving this noexcept function would terminate the process, so the hook's
  // exceptions end here.
  try {
    hook();
  } catch (...) {
  }
}

RawByteString GetCPUText() {
#if defined(__aarch64__)
  return "ARM 64-bit CL";
#elif defined(__arm__)
  return "ARM 32-bit CL";
#elif defined(__x86_64__)
  return "x86 64-bit CL";
#elif defined(__i386__)
  return "x86 32-bit CL";
#elif defined(__riscv) && __riscv_xlen == 64
  return "RISC-V 64-bit CL";
#else
  return RawByteString(sizeof(void*) == 8 ? "Unknown 64-bit CL" : "Unknown 32-bit CL");
#endif
}

int64_t ExecutableFileSize() {
  FileSizeFunc size = FoundationHooks.ReportFileSize.load(std::memory_order_acquire);
  return size != nullptr ? size(ProgramPath()) : -1;
}

RawByteString ThreadReport(bool with_header, const std::vector<uint64_t>& thread_ids) {
  // exchange sets the flag and returns its old value in one step, so of two callers at the same
  // moment only one goes on.
  if (report_busy.exchange(true, std::memory_order_acq_rel)) return "Thread Report Busy";
  BusyFlag busy(report_busy);
  RawByteString out;
  if (with_header) {
    out += ReportTitle() + "\n\nThread Report\n-----------------\n";
    out += "Executable: " + ProgramPath() + "\n";
    if (FoundationHooks.ReportFileSize.load(std::memory_order_acquire) != nullptr) {
      out += "Size: " + std::to_string(ExecutableFileSize()) + "\n";
    }
    out += "CPU: " + GetCPUText() + "\n\n";
  }
  out += "Main thread ID: " + std::to_string(MainThreadID()) +
         ", CP: " + GetThreadCheckpointText(MainThreadID()) + "\n";
  out += "Reporting Thread ID: " + std::to_string(CurrentThreadID()) +
         ", CP: " + CurrentCheckpointText() + "\n";
  if (TThreadsafeInt64List* list = ThreadCPList.load(std::memory_order_acquire)) {
    out += "Performance Counter Resolution: " + std::to_string(PerformanceCounterFrequency()) +
           " ticks per second.\n\n";
    OpenSocketCountFunc sockets = FoundationHooks.OpenSocketCount.load(std::memory_order_acquire);
    out += "Open Socket Count: " + std::to_string(sockets != nullptr ? sockets() : 0) +
           " of max. 1000000\n";
    TRkLockGuard listing(*list);
    // Declared after the lock guard and so destroyed before it: ReportingThreadID is back to 0
    // when the list is unlocked.
    ReportingThreadScope reporting;
    out += "Number of threads: " + std::to_string(list->GetCount()) + "\n";
    AppendThreadBlocks(out, *list, thread_ids, false);
    if (CheckpointHistory.load(std::memory_order_relaxed)) {
      out += "-----------------\n\n";
      AppendThreadBlocks(out, *list, thread_ids, true);
    }
  }
  // Called after the list's lock is released and ReportingThreadID cleared, so a slow hook does
  // not keep that lock from other threads.
  CallAfterReportHook();
  return out;
}

bool SaveThreadReport(const RawByteString& folder, const RawByteString& tag, int64_t min_free_mb) {
  CP("SaveReport");
  if (report_busy.load(std::memory_order_acquire)) return false;
  if (saving_busy.exchange(true, std::memory_order_acq_rel)) return false;
  BusyFlag saving(saving_busy);
  // Declared outside the try block so that the handler can print it; still empty if the failure
  // came before the name was made.
  RawByteString file_name;
  try {
    // Built before the folder and free space are looked at, so a save refused for lack of space
    // has already run the after-report hook.
    const RawByteString report = ThreadReport();
    RawByteString dir;
    {
      TRkLockGuard guard(texts_mutex);
      if (!folder.empty()) remembered_folder = folder.substr(0, 255);
      dir = folder.empty() ? remembered_folder : folder;
    }
    dir = dir.empty() ? RawByteString() : Translate(dir);
    // With no folder given and none remembered, dir is empty, fails this test and takes the
    // fallback: the hook's folder, or /var/tmp without a hook.
    if (!FolderExists(dir)) {
      FallbackFolderFunc fallback =
          FoundationHooks.ReportFallbackFolder.load(std::memory_order_acquire);
      dir = fallback != nullptr ? fallback() : RawByteString("/var/tmp");
    }
    if (FreeDiskSpaceFunc free_space =
            FoundationHooks.ReportFreeDiskSpace.load(std::memory_order_acquire)) {
      // MiB to bytes: 100 asks for more than 104,857,600 free bytes, and exactly that many is
      // refused.
      if (free_space(dir) <= min_free_mb * 1048576) return false;
    }
    // For program file name app, process 1234 and tag hang, the name is
    // app-PID1234.hang.activityreport- followed by the time and .txt. An empty tag drops its part
    // together with the dot.
    RawByteString name = ProgramFileName() + "-PID" + std::to_string(GetCurrentProcessId());
    if (!tag.empty()) name += "." + A(SafeFileName(U(tag)));
    name += ".activityreport-" + A(SafeFileName(U(NowTextMs()))) + ".txt";
    file_name = JoinWithSeparator(dir, name, "/");
    return WriteNewFile(file_name, report);
  } catch (const std::exception& e) {
    WriteConsoleLine("Exception saving thread report: " + ExceptionMessage(e));
    WriteConsoleLine("Filename was: " + file_name);
  }
  return false;
}

bool SaveHangThreadReport(const RawByteString& folder, const RawByteString& tag,
                          int64_t min_free_mb) {
  if (!report_started.load(std::memory_order_acquire)) return false;
  return SaveThreadReport(folder, tag, min_free_mb);
}

void InitializeThreadReport() { report_started.store(true, std::memory_order_release); }

void FinalizeThreadReport() {
  // Closed before the folder is cleared, so a hang report requested from here on is refused
  // instead of going to the fallback folder.
  report_started.store(false, std::memory_order_release);
  TRkLockGuard guard(texts_mutex);
  remembered_folder.clear();
}

}  // namespace vantorell
