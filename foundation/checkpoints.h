#pragma once
// Per-thread checkpoints: short texts ("VxInit2", "RKFC00") that long-running
// code sets before and after each step, so that the thread report and the
// hang reports of the locks show where every thread stands.
//
// Each thread keeps its current checkpoint, the performance-counter time when
// it was set and, while CheckpointHistory is on, a ring of its last 1,000
// checkpoints. A thread records checkpoints only after it called
// ActivateThreadCheckpoints; its first checkpoint enters it into ThreadCPList
// (thread id -> its TThreadCheckpoint), which the report walks under the
// list's lock. A thread leaves the list with EndThreadCheckpoints, and at
// the latest when it ends.
//
// The record is written only by its own thread; other threads read it
// through ThreadCPList while holding that list's lock. Its fields are atomics
// and the texts are read consistently where possible (a text being
// overwritten may still come out half updated, never as freed memory).
// The hot path (switches off, thread registered) takes no lock and does not
// allocate.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <thread>

#include "foundation/object.h"
#include "foundation/types.h"

namespace vantorell {

class TRkCriticalSectionSmall;
class TThreadsafeInt64List;

// A text of at most Capacity bytes that one thread writes while others may
// read it (a sequence-counted block of atomic words).
template <size_t Capacity>
class TAtomicShortText {
 public:
  static_assert(Capacity < 256, "length is kept in one byte");
  void Set(std::string_view s) noexcept {
    const size_t n = s.size() < Capacity ? s.size() : Capacity;
    unsigned char buf[kWords * 8] = {};
    buf[0] = static_cast<unsigned char>(n);
    std::memcpy(buf + 1, s.data(), n);
    const size_t used = (n + 1 + 7) / 8;
    const uint32_t seq = seq_.load(std::memory_order_relaxed);
    // The words are stored with release order, so a reader that sees any
    // of them also sees the odd count before them.
    seq_.store(seq + 1, std::memory_order_relaxed);
    for (size_t i = 0; i < used; ++i) {
      uint64_t w;
      std::memcpy(&w, buf + i * 8, 8);
      words_[i].store(w, std::memory_order_release);
    }
    seq_.store(seq + 2, std::memory_order_release);
  }
  RawByteString Get() const {
    unsigned char buf[kWords * 8];
    size_t n = 0;
    // A reader that keeps meeting writes gives the writer room; after many
    // tries it takes what it has (a text may then come out half updated).
    for (int attempt = 0; attempt < 1000; ++attempt) {
      if (attempt >= 8) std::this_thread::yield();
      const uint32_t before = seq_.load(std::memory_order_acquire);
      uint64_t w0 = words_[0].load(std::memory_order_acquire);
      std::memcpy(buf, &w0, 8);
      n = buf[0] < Capacity ? buf[0] : Capacity;
      const size_t used = (n + 1 + 7) / 8;
      for (size_t i = 1; i < used; ++i) {
        const uint64_t w = words_[i].load(std::memory_order_acquire);
        std::memcpy(buf + i * 8, &w, 8);
      }
      if ((before & 1) == 0 && seq_.load(std::memory_order_relaxed) == before) break;
    }
    return RawByteString(reinterpret_cast<const char*>(buf + 1), n);
  }
  bool Empty() const noexcept { return (words_[0].load(std::memory_order_relaxed) & 0xFF) == 0; }

 private:
  static constexpr size_t kWords = (Capacity + 1 + 7) / 8;
  std::atomic<uint32_t> seq_{0};
  std::atomic<uint64_t> words_[kWords] = {};
};

constexpr int kCheckpointHistorySize = 1000;

// One entry of a thread's checkpoint history.
struct TCheckpointHistoryEntry {
  TAtomicShortText<50> Text;
  std::atomic<int64_t> Time{0};
};

// A thread's checkpoint record (lives in the thread's own storage).
class TThreadCheckpoint : public TObject {
 public:
  // The current checkpoint (at most 255 bytes).
  TAtomicShortText<255> Text;
  // Position of the newest history entry, 1 to 1,000; 0 before the first.
  std::atomic<int32_t> HistoryIndex{0};
  // The ring of kCheckpointHistorySize entries, or nullptr.
  std::atomic<TCheckpointHistoryEntry*> History{nullptr};
  // Performance-counter value when Text was set.
  std::atomic<int64_t> Time{0};
  // Seconds the thread expects to wait at its current checkpoint.
  std::atomic<int64_t> WaitSeconds{0};
  // The lock the thread is trying to acquire (written by the lock code).
  std::atomic<TRkCriticalSectionSmall*> WaitingFor{nullptr};
  TAtomicShortText<255> ThreadName;
};

// ---- Switches (process-wide, off at start) ----

// Echo each checkpoint into the thread's RKCP trace file.
inline std::atomic<bool> CheckpointTraceFiles{false};
// Echo each checkpoint as a console line.
inline std::atomic<bool> CheckpointsToConsole{false};
// Copy checkpoints into the trace text of a thread whose trace switch is on.
inline std::atomic<bool> DaemonCheckpointTrace{false};
// Keep history rings (switched off again when more than 100 rings exist).
inline std::atomic<bool> CheckpointHistory{false};
// Set by the module's finalisation; from then on nothing is recorded.
inline std::atomic<bool> CheckpointsFinalized{false};
// Number of history rings allocated.
inline std::atomic<int32_t> HistoryRingCount{0};

// Thread id -> TThreadCheckpoint* of every checkpointing thread; sorted,
// duplicates ignored. Exists between InitializeCheckpoints and
// FinalizeCheckpoints.
inline std::atomic<TThreadsafeInt64List*> ThreadCPList{nullptr};

// ---- Setting checkpoints ----

// The common form: the text (UTF-8) cut to its first 255 bytes.
void CP(std::string_view text) noexcept;
// Unicode text: the low byte of each UTF-16 unit, at most 255.
void CP(std::u16string_view text) noexcept;
// A text of any length as checkpoints of 50 bytes each, in order.
void CPLong(std::string_view text) noexcept;
// Records Text (at most 255 bytes) as the calling thread's checkpoint.
void SetCheckpoint(std::string_view text) noexcept;
void SetCheckpointWaitSeconds(int64_t seconds) noexcept;
// The calling thread's name in reports (cut to 255 bytes).
void SetCheckpointThreadName(std::string_view name) noexcept;
// From now on the calling thread records checkpoints.
void ActivateThreadCheckpoints() noexcept;
bool ThreadCheckpointsActive() noexcept;

// The calling thread's record.
TThreadCheckpoint& ThreadCheckpointRecord() noexcept;

// The calling thread's checkpoint followed by up to 5 older history entries,
// newest first, each preceded by ",".
RawByteString CurrentCheckpointText();
// For the calling thread CurrentCheckpointText; for another, its checkpoint
// ("N/A" when it is not registered, "NA" without ThreadCPList).
RawByteString GetThreadCheckpointText(uint64_t thread_id);

// Ends checkpointing for the calling thread: it leaves ThreadCPList and its
// history ring is freed. In the main thread only with Force.
void EndThreadCheckpoints(bool force);

// Changes the calling thread's suppress count (checkpoints are ignored while
// it is above 0); returns the new count. Reports use it around their work.
int ChangeCheckpointSuppressCount(int delta) noexcept;

// ---- Trace files ----

// Creates (or reopens) the calling thread's RKCP trace file; false when it
// cannot be written.
bool OpenCheckpointTrace();
// Appends "hh:nn:ss " + Text to the calling thread's RKCP trace file; I/O
// errors are ignored.
void WriteCheckpointTrace(const RawByteString& text);
// The folder in which the RKCP trace files are written; empty until the
// first one was opened.
RawByteString CheckpointTraceFolder();

// The calling thread's trace switch (off when a thread starts).
bool GetThreadTrace() noexcept;
void SetThreadTrace(bool value) noexcept;
// The calling thread's trace text: a file that diagnostic lines are appended
// to while the trace switch is on (the daemon start points the main thread's
// at its log). Empty: none.
void SetThreadTraceText(const RawByteString& path);
RawByteString ThreadTraceText();
// Appends one line to the calling thread's trace text (when it has one);
// I/O errors are ignored.
void WriteThreadTrace(const RawByteString& line);
// Whether the calling thread's protocol log is open: never in this system.
bool ThreadProtocolLogActive(bool force) noexcept;

// ---- Elapsed time ----

// Seconds since a performance-counter value, checked against the tick count
// when StartTickMs is non-zero; a counter that runs backwards or twice as
// fast as the tick count is marked unreliable.
double ElapsedSeconds(int64_t start_counter, uint64_t start_tick_ms);
double ElapsedSecondsNoTick(int64_t start_counter);

// ---- Module start-up ----

// Creates ThreadCPList, activates the calling (main) thread and names it
// "Main".
void InitializeCheckpoints();
// Stops all recording, ends the main thread's checkpoints and frees
// ThreadCPList.
void FinalizeCheckpoints();

}  // namespace vantorell
