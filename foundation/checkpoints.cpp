/*
 * Keeps for each thread the text and time of its latest checkpoint, so that other threads can look
 * up where it stands. SetCheckpoint writes to a thread-local record and enters it in ThreadCPList
 * under the thread's ID, where GetThreadCheckpointText finds it. History rings, trace files and
 * the console are optional outputs. InitializeCheckpoints creates the list and activates its
 * calling thread; any other thread must call ActivateThreadCheckpoints before its checkpoints
 * count. EndThreadCheckpoints, or the end of the thread, takes the record out again.
 */
#include "foundation/checkpoints.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <random>

#include "foundation/clocks.h"
#include "foundation/console.h"
#include "foundation/critical_section.h"
#include "foundation/descriptor_io.h"
#include "foundation/environment.h"
#include "foundation/exceptions.h"
#include "foundation/int64_list.h"
#include "foundation/process.h"
#include "foundation/safe_open.h"

namespace vantorell {

namespace {

void FreeRing(TThreadCheckpoint& record) {
  // The exchange hands the pointer to one caller only, so a ring is freed and counted down once
  // even when this runs again, as it does after EndThreadCheckpoints when the thread ends.
  TCheckpointHistoryEntry* ring = record.History.exchange(nullptr, std::memory_order_acq_rel);
  if (ring != nullptr) {
    delete[] ring;
    HistoryRingCount.fetch_sub(1);
  }
}

// Takes the calling thread's record out of the registry; true when it was
// there under this record's address.
bool Unregister(TThreadCheckpoint& record, bool complain) {
  TThreadsafeInt64List* list = ThreadCPList.load(std::memory_order_acquire);
  if (list == nullptr) return false;
  bool removed = false;
  TRkLockGuard guard(*list);
  const int index = list->IndexOf(static_cast<int64_t>(CurrentThreadID()));
  if (index >= 0) {
    // The ID alone is not enough: an entry that points to another record is left in place, and the
    // result stays false.
    if (list->GetObject(index) == &record) {
      list->Delete(index);
      removed = true;
    } else if (complain && DebugMode) {
      try {
        throw SoftException("ThreadCPList Error");
      } catch (const SoftException&) {
      }
    }
  }
  return removed;
}

// Everything a thread keeps about its checkpoints.
struct ThreadState {
  TThreadCheckpoint record;
  bool active = false;
  // Checkpoints are ignored while this is above 0.
  int suppress = 0;
  bool registered = false;
  bool trace = false;
  RawByteString rkcp_file;   // this thread's RKCP trace file, once made
  RawByteString trace_text;  // the file behind the thread's trace text

  // A thread that ends without EndThreadCheckpoints still leaves the
  // registry, so that no report reads its storage afterwards.
  ~ThreadState() {
    // Set before the list is locked, so that checkpoints made by the lock itself are ignored while
    // this state is being torn down.
    suppress = 10000;
    active = false;
    if (registered) {
      try {
        Unregister(record, false);
      } catch (...) {
      }
      registered = false;
    }
    FreeRing(record);
  }
};

thread_local ThreadState tls_state;

std::mutex trace_folder_mutex;
RawByteString trace_folder;  // folder of the RKCP files, once one was opened

// The configured temporary folder ("/tmp/" from now on when none is set).
RawByteString TemporaryFolder() {
  UnicodeString folder = GetConfiguredTempFolder();
  if (folder.empty()) {
    folder = u"/tmp/";
    SetConfiguredTempFolder(folder);
  }
  return Utf8Encode(folder);
}

RawByteString JoinPath(const RawByteString& folder, const RawByteString& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// Opens an existing file for appending without following a link; refuses
// anything that is not a regular file of ours. -1 on failure.
int OpenForAppend(const RawByteString& path) {
  return OpenOwnedFileForAppend(path.c_str(), false, 0);
}

bool AppendLine(const RawByteString& path, const RawByteString& line) {
  // Opening, writing and closing may all change errno, which callers still want to read as the
  // last error.
  const TErrnoKeeper keep_errno;
  const int fd = OpenForAppend(path);
  bool ok = false;
  if (fd >= 0) {
    const RawByteString text = line + "\n";
    ok = WriteAll(fd, text.data(), text.size());
    close(fd);
  }
  return ok;
}

void RecordHistory(TThreadCheckpoint& rec, std::string_view text, int64_t time) {
  TCheckpointHistoryEntry* ring = rec.History.load(std::memory_order_relaxed);
  if (ring == nullptr) {
    // Limits the memory spent on rings. A thread that needs a new ring while more than 100 exist
    // turns history off for the whole process; rings already made stay until their threads end.
    if (HistoryRingCount.load() > 100) {
      CheckpointHistory = false;
      return;
    }
    ring = new TCheckpointHistoryEntry[kCheckpointHistorySize];
    HistoryRingCount.fetch_add(1);
    rec.History.store(ring, std::memory_order_release);
  }
  // The index runs from 1 to kCheckpointHistorySize and then wraps to 1, overwriting the oldest
  // entry. It is stored after the entry is filled, with release order, so whoever loads it with
  // acquire sees the finished entry.
  int32_t index = rec.HistoryIndex.load(std::memory_order_relaxed) + 1;
  if (index > kCheckpointHistorySize || index < 1) index = 1;
  TCheckpointHistoryEntry& entry = ring[index - 1];
  entry.Text.Set(text.substr(0, 50));
  entry.Time.store(time, std::memory_order_relaxed);
  rec.HistoryIndex.store(index, std::memory_order_release);
}

}  // namespace

// ---- Setting checkpoints ----

void SetCheckpoint(std::string_view text) noexcept {
  ThreadState& st = tls_state;
  if (CheckpointsFinalized.load(std::memory_order_relaxed) || st.suppress > 0 || !st.active) {
    return;
  }
  // The last error lives in errno: a checkpoint between a failing call and
  // GetLastError (trace files, the console echo) must not change it.
  const TErrnoKeeper keep_errno;
  if (text.size() > 255) text = text.substr(0, 255);
  if (CheckpointTraceFiles.load(std::memory_order_relaxed))
    WriteCheckpointTrace(RawByteString(text));
  if (CheckpointsToConsole.load(std::memory_order_relaxed)) WriteConsoleLine(RawByteString(text));

  TThreadCheckpoint& rec = st.record;
  const int64_t now = PerformanceCounter();
  rec.Time.store(now, std::memory_order_relaxed);
  rec.Text.Set(text);

  // Registration waits for the first checkpoint made while the list exists. If adding fails, the
  // flag goes back to false and the next checkpoint tries again.
  if (!st.registered) {
    if (TThreadsafeInt64List* list = ThreadCPList.load(std::memory_order_acquire)) {
      // Marked first: the list's lock may set checkpoints of its own.
      st.registered = true;
      try {
        list->AddObject(static_cast<int64_t>(CurrentThreadID()), &rec);
      } catch (...) {
        st.registered = false;
      }
    }
  }
  if (CheckpointHistory.load(std::memory_order_relaxed)) {
    try {
      RecordHistory(rec, text, now);
    } catch (...) {
      // Out of memory for a ring: the checkpoint stands without history.
    }
  }
  // Needs both the process-wide switch and the thread's own flag. Texts starting with "Find" or
  // "Trav" are kept out of this trace but still reach the record and the history.
  if (DaemonCheckpointTrace.load(std::memory_order_relaxed) && st.trace &&
      text.substr(0, 4) != "Find" && text.substr(0, 4) != "Trav") {
    try {
      WriteThreadTrace("CP " + RawByteString(text));
    } catch (...) {
    }
  }
}

void CP(std::string_view text) noexcept { SetCheckpoint(text); }

void CP(std::u16string_view text) noexcept {
  char buf[255];
  const size_t n = text.size() < sizeof buf ? text.size() : sizeof buf;
  // Only the low byte of each UTF-16 unit is kept: U+0041 stays "A", but U+0141 becomes "A" as
  // well.
  for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(text[i] & 0xFF);
  SetCheckpoint(std::string_view(buf, n));
}

void CPLong(std::string_view text) noexcept {
  // Pieces of 50 fit the history's limit per entry, so nothing is cut there: 120 characters become
  // checkpoints of 50, 50 and 20. The record itself ends up with the last piece only.
  for (size_t pos = 0; pos < text.size(); pos += 50) CP(text.substr(pos, 50));
}

void SetCheckpointWaitSeconds(int64_t seconds) noexcept {
  tls_state.record.WaitSeconds.store(seconds, std::memory_order_relaxed);
}

void SetCheckpointThreadName(std::string_view name) noexcept {
  tls_state.record.ThreadName.Set(name.substr(0, 255));
}

void ActivateThreadCheckpoints() noexcept { tls_state.active = true; }

bool ThreadCheckpointsActive() noexcept { return tls_state.active; }

TThreadCheckpoint& ThreadCheckpointRecord() noexcept { return tls_state.record; }

int ChangeCheckpointSuppressCount(int delta) noexcept {
  // Calls are meant to be balanced, +1 before and -1 after, and may nest; a delta of 0 just reads
  // the count.
  tls_state.suppress += delta;
  return tls_state.suppress;
}

RawByteString CurrentCheckpointText() {
  const TThreadCheckpoint& rec = tls_state.record;
  RawByteString result = rec.Text.Get();
  const TCheckpointHistoryEntry* ring = rec.History.load(std::memory_order_acquire);
  const int32_t newest = rec.HistoryIndex.load(std::memory_order_acquire);
  if (ring == nullptr || newest < 1 || newest > kCheckpointHistorySize) return result;
  const RawByteString current = result;
  int appended = 0;
  int32_t pos = newest;
  // Walks back from the newest entry, skipping empty slots and the leading entries that repeat the
  // current text. After checkpoints A, B and C the result is "C,B,A"; at most five entries are
  // added.
  for (int k = 0; k < kCheckpointHistorySize && appended < 5; ++k) {
    const RawByteString entry = ring[pos - 1].Text.Get();
    if (--pos < 1) pos = kCheckpointHistorySize;
    if (entry.empty() || (appended == 0 && entry == current)) continue;
    result += ',';
    result += entry;
    ++appended;
  }
  return result;
}

RawByteString GetThreadCheckpointText(uint64_t thread_id) {
  if (thread_id == CurrentThreadID()) return CurrentCheckpointText();
  TThreadsafeInt64List* list = ThreadCPList.load(std::memory_order_acquire);
  if (list == nullptr) return "NA";
  // Unregister takes the same lock, so the record of another thread cannot leave the list while
  // its text is being copied. Only the latest text is returned for another thread, without its
  // history.
  TRkLockGuard guard(*list);
  const int index = list->IndexOf(static_cast<int64_t>(thread_id));
  if (index >= 0) {
    if (auto* rec = dynamic_cast<TThreadCheckpoint*>(list->GetObject(index))) {
      return rec->Text.Get();
    }
  }
  return "N/A";
}

void EndThreadCheckpoints(bool force) {
  ThreadState& st = tls_state;
  // The main thread keeps its record unless forced, which FinalizeCheckpoints does.
  if ((IsMainThread() && !force) || ThreadCPList.load(std::memory_order_acquire) == nullptr) {
    return;
  }
  // Suppression comes first, so that no checkpoint made during the removal can create a new ring
  // after FreeRing. The large number also keeps later balanced changes from bringing the count
  // back to 0.
  st.suppress = 10000;
  st.active = false;
  if (Unregister(st.record, true)) st.registered = false;
  // Nobody reads the ring of an unregistered thread.
  if (!st.registered) FreeRing(st.record);
  if (CheckpointTraceFiles) WriteCheckpointTrace("REMOVING THREAD FROM CP LIST");
}

// ---- Trace files ----

bool OpenCheckpointTrace() {
  ThreadState& st = tls_state;
  if (!st.rkcp_file.empty()) {
    // Only tests that the thread's file can still be opened; if it cannot, tracing fails and no
    // second file is made.
    const int fd = OpenForAppend(st.rkcp_file);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    return false;
  }
  const int saved_errno = errno;
  const RawByteString folder = TemporaryFolder();
  // Mixing in the thread ID gives threads that start in the same tick different number sequences.
  std::mt19937 random(static_cast<unsigned>(RkTickCount() ^ CurrentThreadID()));
  const RawByteString thread = std::to_string(CurrentThreadID());
  // A new file, never one that someone placed under the name beforehand.
  for (int attempt = 0; attempt < 10; ++attempt) {
    const RawByteString name =
        "RKCP-" + ProgramFileName() + "-" + thread + std::to_string(random() % 1000000) + ".log";
    const RawByteString path = JoinPath(folder, name);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      // Only a name already in use is worth another random number; any other error would most
      // likely repeat, so the loop ends.
      if (errno == EEXIST) continue;
      break;
    }
    const RawByteString dashes = "-------------\n";
    RawByteString header = dashes + "NEW RKCP FILE\n";
    header += (IsMainThread() ? "PROCESS MAIN THREAD " : "NEW THREAD ") + thread + "\n";
    header +=
        dashes + "exe: " + ProgramPath() + "\n" + "cmd: " + CommandLineText() + "\n\n" + dashes;
    WriteAll(fd, header.data(), header.size());
    close(fd);
    // Remembered only once the file exists, so a failed attempt leaves this empty and the next
    // trace line starts over.
    st.rkcp_file = path;
    {
      TRkLockGuard guard(trace_folder_mutex);
      trace_folder = folder;
    }
    errno = saved_errno;
    return true;
  }
  errno = saved_errno;
  return false;
}

void WriteCheckpointTrace(const RawByteString& text) {
  // SetCheckpoint is noexcept and calls this without a try of its own, so an exception leaving
  // here would end the process.
  try {
    if (!OpenCheckpointTrace()) return;
    AppendLine(tls_state.rkcp_file, TimeText() + " " + text);
  } catch (...) {
  }
}

RawByteString CheckpointTraceFolder() {
  TRkLockGuard guard(trace_folder_mutex);
  return trace_folder;
}

bool GetThreadTrace() noexcept { return tls_state.trace; }
void SetThreadTrace(bool value) noexcept { tls_state.trace = value; }

void SetThreadTraceText(const RawByteString& path) { tls_state.trace_text = path; }
RawByteString ThreadTraceText() { return tls_state.trace_text; }

void WriteThreadTrace(const RawByteString& line) {
  const RawByteString path = tls_state.trace_text;
  if (path.empty()) return;
  AppendLine(path, line);
}

bool ThreadProtocolLogActive(bool) noexcept { return false; }

// ---- Elapsed time ----

double ElapsedSeconds(int64_t start_counter, uint64_t start_tick_ms) {
  const int64_t c = PerformanceCounter();
  // A counter that runs backwards is reported as unreliable, and the millisecond tick takes over;
  // without a start tick the answer is 0.
  if (c < start_counter) {
    MarkPerformanceCounterUnreliable();
    if (start_tick_ms != 0) return static_cast<double>(MillisecondsSince(start_tick_ms)) / 1000.0;
    return 0.0;
  }
  const double d =
      static_cast<double>(c - start_counter) / static_cast<double>(PerformanceCounterFrequency());
  // The tick is too coarse to judge short spans, so the check starts above 0.1 s. With d = 5 and f
  // = 2, 5 exceeds 4 and 2 is returned; with d = 3 the counter's value stands.
  if (start_tick_ms != 0 && d > 0.1) {
    const double f = static_cast<double>(MillisecondsSince(start_tick_ms)) / 1000.0;
    if (f > 0.0 && d > 2.0 * f) {
      MarkPerformanceCounterUnreliable();
      return f;
    }
  }
  return d;
}

double ElapsedSecondsNoTick(int64_t start_counter) { return ElapsedSeconds(start_counter, 0); }

// ---- Module start-up ----

void InitializeCheckpoints() {
  if (ThreadCPList.load() == nullptr) {
    auto* list = new TThreadsafeInt64List("ThreadCPList");
    list->SetSorted(true);
    list->Duplicates = TDuplicates::dupIgnore;
    list->SetCapacity(1000);
    // Published only after it is fully set up, because other threads use the list as soon as they
    // load a non-null pointer.
    ThreadCPList.store(list, std::memory_order_release);
  }
  CheckpointsFinalized = false;
  ActivateThreadCheckpoints();
  // Undoes the count that EndThreadCheckpoints leaves behind, so checkpoints work again after a
  // finalize and a new start.
  tls_state.suppress = 0;
  SetCheckpointThreadName("Main");
}

void FinalizeCheckpoints() {
  tls_state.active = false;
  CheckpointsFinalized = true;
  // Must run while the list is still published: with a null list it returns at once and would
  // leave the record registered.
  EndThreadCheckpoints(true);
  std::unique_ptr<TThreadsafeInt64List> list(ThreadCPList.load());
  if (!list) return;
  // Out of the shared variable under the list's own lock, then freed.
  {
    TRkLockGuard guard(*list);
    ThreadCPList.store(nullptr, std::memory_order_release);
  }
  // Called after the guard's scope has closed, since the lock belongs to the list that is being
  // freed.
  ThreadSafeFreeInt64List(list);
}

}  // namespace vantorell
