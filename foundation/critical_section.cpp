/*
 * Implements the waiting, the self-checks and the delayed freeing of the named locks. Acquire
 * spins on a try-lock of a recursive pthread mutex and, once it has it, compares and updates the
 * recorded owner and count, which Release and TryEnter check as well. The marker is tested before
 * the mutex is touched, and Acquire tests it again afterwards, because a lock can be destroyed
 * while a thread waits for it. Destruction writes the destroyed marker first, then passes the name
 * and later the storage to a process-wide first-in, first-out quarantine.
 */
#include "foundation/critical_section.h"

#include <sched.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "foundation/exceptions.h"
#include "foundation/lock_quarantine.h"
#include "foundation/main_thread_queue.h"
#include "foundation/path_utils.h"
#include "foundation/process.h"
#include "foundation/thread_report.h"

namespace vantorell {

namespace {

// Destroyed locks' storage and name buffers are kept out of reuse for a
// while, so that a stale reference reads the destroyed marker (and a report
// the name) instead of memory that belongs to something else by now.
class Quarantine {
 public:
  // A failure to take the pointer in raises before it is kept: the caller
  // then frees it at once.
  void PutStorage(void* p, size_t size) {
    {
      TRkLockGuard guard(mutex_);
      storage_.push_back({p, size});
    }
    // Evicts one block per pass and frees it outside the mutex, so other threads are not held up
    // by the allocator. The capacity is read anew each time: with 12 blocks and a capacity lowered
    // to 10, two passes free the two oldest and the third returns.
    for (;;) {
      Block evicted{nullptr, 0};
      {
        TRkLockGuard guard(mutex_);
        if (storage_.size() <= LockQuarantineCapacity.load(std::memory_order_relaxed)) return;
        evicted = storage_.front();
        storage_.pop_front();
      }
      ::operator delete(evicted.p, evicted.size);
    }
  }

  // Works like PutStorage, but names come from new char[] and so must go back through delete[].
  void PutName(char* name) {
    {
      TRkLockGuard guard(mutex_);
      names_.push_back(name);
    }
    for (;;) {
      char* evicted = nullptr;
      {
        TRkLockGuard guard(mutex_);
        if (names_.size() <= LockQuarantineCapacity.load(std::memory_order_relaxed)) return;
        evicted = names_.front();
        names_.pop_front();
      }
      delete[] evicted;
    }
  }

 private:
  struct Block {
    void* p;
    // Kept because the eviction calls the sized operator delete, which must get the size the block
    // was allocated with.
    size_t size;
  };
  // A plain std::mutex: a named lock here would itself pass through this quarantine when freed.
  std::mutex mutex_;
  std::deque<Block> storage_;
  std::deque<char*> names_;
};

Quarantine& TheQuarantine() {
  // Never destroyed: locks may be freed while the process exits.
  static Quarantine* q = new Quarantine;
  return *q;
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Marks the calling thread's record as waiting for a lock and clears the
// mark again whichever way the wait ends.
class WaitingMark {
 public:
  explicit WaitingMark(TThreadCheckpoint& record) : record_(record) {}
  ~WaitingMark() { record_.WaitingFor.store(nullptr, std::memory_order_relaxed); }
  void Set(TRkCriticalSectionSmall* cs) { record_.WaitingFor.store(cs, std::memory_order_relaxed); }

 private:
  TThreadCheckpoint& record_;
};

}  // namespace

void WaitForThreadReport() noexcept {
  for (;;) {
    const uint64_t reporter = ReportingThreadID.load(std::memory_order_acquire);
    // The reporting thread passes through, since it may use locks while it builds the report and
    // would otherwise wait for itself forever.
    if (reporter == 0 || reporter == CurrentThreadID()) return;
    SleepMs(1);
  }
}

void* TRkCriticalSectionSmall::operator new(std::size_t size) { return ::operator new(size); }

// Runs after the destructor, so the block enters the quarantine with kDestroyedMarker already
// written in it.
void TRkCriticalSectionSmall::operator delete(void* p, std::size_t size) noexcept {
  if (p == nullptr) return;
  try {
    TheQuarantine().PutStorage(p, size);
  } catch (...) {
    ::operator delete(p, size);
  }
}

TRkCriticalSectionSmall::TRkCriticalSectionSmall(const RawByteString& name)
    : name_(new char[name.size() + 1]), name_len_(name.size()) {
  std::memcpy(name_, name.data(), name.size());
  name_[name.size()] = '\0';
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Recursive, because a nested Acquire by the owner locks the mutex once more for each level, and
  // each Release unlocks it once.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
  // Stored after the mutex is initialised: a thread that reads the alive marker with acquire order
  // also sees a usable mutex.
  marker_.store(kAliveMarker, std::memory_order_release);
  WaitForThreadReport();
}

TRkCriticalSectionSmall::~TRkCriticalSectionSmall() {
  WaitForThreadReport();
  // Must come before the unlocks below, so that a waiter who then gets the mutex finds the
  // destroyed marker.
  marker_.store(kDestroyedMarker, std::memory_order_release);
  const int32_t held = count_.load(std::memory_order_relaxed);
  if (held > 0) {
    if (DebugMode) {
      // Constructing the exception leaves its console note; nothing is thrown.
      SoftException note("FRecursionCount>0 in TRkCriticalSectionSmall.Destroy for " + Name());
      (void)note;
    } else if (owner_.load(std::memory_order_relaxed) == CurrentThreadID()) {
      // Freed by its owner while held: give the mutex back so that a waiter
      // takes it and learns that the lock is gone.
      count_.store(0, std::memory_order_relaxed);
      // With the owner at 0 the waiter sees no owner conflict and goes straight on to Acquire's
      // second marker check, which raises.
      owner_.store(0, std::memory_order_relaxed);
      // A recursive mutex is free only after one unlock per level: a lock held three deep needs
      // three.
      for (int32_t i = 0; i < held; ++i) UnlockMutex();
    }
  }
  // The mutex itself is not torn down: a thread still spinning on it must be
  // able to take it and see the destroyed marker. A glibc mutex holds no
  // resources beyond its storage.
  try {
    TheQuarantine().PutName(name_);
  } catch (...) {
    delete[] name_;
  }
}

bool TRkCriticalSectionSmall::TryLockMutex() noexcept {
  return pthread_mutex_trylock(&mutex_) == 0;
}

void TRkCriticalSectionSmall::UnlockMutex() noexcept { pthread_mutex_unlock(&mutex_); }

void TRkCriticalSectionSmall::SaveHangReport() {
  SaveThreadReportFunc save = &SaveHangThreadReport;
  // LockSeam is a weak function, so its address is null in a program that does not define it and
  // must be tested before the call.
  if (LockSeam != nullptr) {
    if (SaveThreadReportFunc seam = LockSeam()->save_hang_report.load()) save = seam;
  }
  try {
    save(CheckpointTraceFolder(), "Hang Report CS " + A(SafeFileName(U(Name()), true)), 5000);
  } catch (...) {
    // A report that cannot be saved does not change the wait.
  }
}

// Each pass of the outer loop is one full attempt: check the marker, get the mutex, check the
// bookkeeping. Only an owner conflict starts another pass; everything else returns or throws. The
// WaitingMark clears the thread's record on the throwing paths too.
void TRkCriticalSectionSmall::Acquire() {
  const uint64_t me = CurrentThreadID();
  TThreadCheckpoint& record = ThreadCheckpointRecord();
  WaitingMark waiting(record);
  int i = 0;
  double last_wait = 0.0;
  bool hang_reported = false;
  for (;;) {
    WaitForThreadReport();
    if (Marker() != kAliveMarker) throw ESeriousError("Critical Section Invalid in Acquire");
    waiting.Set(this);
    if (!TryLockMutex()) {
      if (PlainWait.load(std::memory_order_relaxed)) {
        pthread_mutex_lock(&mutex_);
      } else {
        int64_t start_counter = PerformanceCounter();
        uint64_t start_tick = RkTickCount();
        for (;;) {
          if (i == 1000) CP("DELAY:" + Name());
          if (TryLockMutex()) break;
          sched_yield();
          ++i;
          // The clock is read only every 100th failed try, first at i = 600, so that short waits
          // cost nothing but yields.
          if (i <= 500 || i % 100 != 0) continue;
          double e = ElapsedSeconds(start_counter, start_tick);
          if (e > 10.0 && last_wait == 0.0) {
            // The first measurement came late (the thread was not running):
            // it does not count.
            start_counter = PerformanceCounter();
            start_tick = RkTickCount();
            continue;
          }
          // Limits apply only from the second measurement on. If the last one was 8 s, a reading
          // of 14 s exceeds 8 + 5 and restarts the count, while 8.2 s is accepted; after a restart
          // last_wait is 0 again, so the next reading counts as a first one.
          if (last_wait > 0.0) {
            if (e > last_wait + 5.0) {
              // A jump of the clock (a suspended machine) is not waiting.
              start_counter = PerformanceCounter();
              start_tick = RkTickCount();
              e = 0.0;
            } else {
              // At most one report at 20 s per Acquire call, as the flag survives a restart of the
              // clock; reaching the hang limit saves another before throwing.
              if (!hang_reported && e >= 20.0) {
                CP("HANG:" + Name());
                SaveHangReport();
                hang_reported = true;
              }
              if (e >= HangLimitSec.load(std::memory_order_relaxed)) {
                CP("CSEXC:" + Name());
                SaveHangReport();
                throw SoftException("Critical Section Hang: " + Name());
              }
            }
          }
          last_wait = e;
        }
      }
    }
    // The mutex is taken.
    waiting.Set(nullptr);
    const uint64_t owner = owner_.load(std::memory_order_relaxed);
    // While this thread has the mutex, a recorded owner can only be itself (a nested Acquire) or
    // 0; another id means the bookkeeping is broken.
    if (!Orphaned.load(std::memory_order_relaxed) && owner != 0 && owner != me) {
      UndoConflict("RKCritSectERROR:");
      ++i;
      // The counter is shared with the spin loop. Without spinning, ten conflicts are retried 100
      // ms apart and the eleventh throws; earlier spins use up these retries.
      if (i > 10) throw ESeriousError("Critical Section ERROR in Acquire (" + Name() + ")");
      SleepMs(100);
      continue;
    }
    count_.fetch_add(1, std::memory_order_relaxed);
    owner_.store(me, std::memory_order_relaxed);
    // Catches a lock that was destroyed between the first marker check and the moment the mutex
    // was obtained.
    if (Marker() != kAliveMarker) {
      throw ESeriousError("Critical Section Invalid in Acquire (" + Name() + ")");
    }
    return;
  }
}

// Gives the mutex back but leaves owner and count as found, since they were not changed by this
// attempt.
void TRkCriticalSectionSmall::UndoConflict(const char* checkpoint_prefix) {
  errors_.fetch_add(1, std::memory_order_relaxed);
  UnlockMutex();
  CheckpointHistory = true;
  CP(checkpoint_prefix + Name());
}

void TRkCriticalSectionSmall::Release() {
  WaitForThreadReport();
  if (Marker() != kAliveMarker) throw ESeriousError("Critical Section Invalid in Release");
  if (!Orphaned.load(std::memory_order_relaxed)) {
    const int32_t count = count_.load(std::memory_order_relaxed);
    if (count <= 0) {
      throw ESeriousError("Critical Section Recursion Count=" + std::to_string(count) +
                          " in Release (" + Name() + ")");
    }
    const uint64_t owner = owner_.load(std::memory_order_relaxed);
    if (owner != CurrentThreadID()) {
      throw ESeriousError("Critical Section Owned by " + std::to_string(owner) + " in Release (" +
                          Name() + ")");
    }
  }
  if (count_.fetch_sub(1, std::memory_order_relaxed) - 1 == 0) {
    // Cleared before the unlock: afterwards another thread may already have recorded itself as
    // owner, and this store would erase it. Going from 2 to 1 keeps the owner.
    owner_.store(0, std::memory_order_relaxed);
  }
  UnlockMutex();
}

bool TRkCriticalSectionSmall::TryEnter() {
  const uint64_t me = CurrentThreadID();
  WaitForThreadReport();
  const uint64_t marker = Marker();
  if (marker == kDestroyedMarker) throw ESeriousError("Critical Section Already Freed in TryEnter");
  if (marker != kAliveMarker) throw ESeriousError("Critical Section Invalid in TryEnter");
  if (!TryLockMutex()) return false;
  const uint64_t owner = owner_.load(std::memory_order_relaxed);
  if (!Orphaned.load(std::memory_order_relaxed) && owner != 0 && owner != me) {
    UndoConflict("RKTryCritSectERROR:");
    // Counts conflicts over the lock's whole life, including those from Acquire: up to 20 the
    // caller just gets false, from the 21st on it gets the exception.
    if (ErrorCount() > 20) {
      throw ESeriousError("Critical Section ERROR in TryEnter (" + Name() + ")");
    }
    return false;
  }
  count_.fetch_add(1, std::memory_order_relaxed);
  owner_.store(me, std::memory_order_relaxed);
  return true;
}

bool TRkCriticalSectionSmall::TryEnterTimeout(int64_t timeout_ms) {
  if (TryEnter()) return true;
  // A negative timeout becomes 0, as the cast would turn it into a huge wait. Even then a second
  // attempt follows after 10 ms; with 25 ms, attempts fall at about 0, 10, 20 and 30 ms.
  const uint64_t deadline = RkTickCount() + static_cast<uint64_t>(timeout_ms < 0 ? 0 : timeout_ms);
  do {
    if (IsMainThread()) {
      // Lets a lock holder that is itself waiting for a call on the main thread finish and release
      // the lock.
      CheckSynchronize(0);
    }
    SleepMs(10);
    if (TryEnter()) return true;
  } while (RkTickCount() <= deadline);
  CP("CSFAIL:" + Name());
  return false;
}

// ---- Checked forms ----

void AcquireCS(TRkCriticalSectionSmall* cs) {
  if (cs == nullptr) throw ESeriousError("Critical Section nil in Acquire");
  cs->Acquire();
}

void ReleaseCS(TRkCriticalSectionSmall* cs) {
  WaitForThreadReport();
  if (cs == nullptr) throw ESeriousError("Critical Section nil in Release");
  cs->Release();
}

bool TryEnterCS(TRkCriticalSectionSmall* cs) {
  if (cs == nullptr) throw ESeriousError("Critical Section nil in TryEnter");
  return cs->TryEnter();
}

void DestroyCS(TRkCriticalSectionSmall* cs) {
  if (cs == nullptr) throw ESeriousError("Critical Section nil in Destroy");
  WaitForThreadReport();
  // Readable for a heap lock already freed only while its block is still in the quarantine.
  const uint64_t marker = cs->Marker();
  if (marker == TRkCriticalSectionSmall::kDestroyedMarker) {
    throw ESeriousError("Critical Section Already Freed in Destroy");
  }
  if (marker != TRkCriticalSectionSmall::kAliveMarker) {
    throw ESeriousError("Critical Section Invalid in Destroy");
  }
  delete cs;
}

// ---- Freeing shared locks ----

namespace {

// Serves both the owning and the raw pointer variable. The name is copied first because the
// closing checkpoints are written after the lock is gone.
template <typename Ptr>
void FreeSharedLock(Ptr& lock) {
  if (!lock) return;
  const RawByteString name = lock->Name();
  CP("TSF:" + name);
  try {
    // If this throws, for example at the hang limit, the variable keeps its value and nothing is
    // deleted.
    lock->Acquire();
    TRkCriticalSectionSmall* local = &*lock;
    if constexpr (std::is_pointer_v<Ptr>) {
      lock = nullptr;
    } else {
      (void)lock.release();
    }
    try {
      local->Release();
    } catch (...) {
      // The variable is already cleared, so local is the last reference: the lock is deleted here
      // before the error goes on to the outer handler.
      delete local;
      throw;
    }
    delete local;
  } catch (...) {
    CP("TSEXC:" + name);
  }
  CP("TSX:" + name);
}

}  // namespace

void ThreadSafeFreeCS(std::unique_ptr<TRkCriticalSectionSmall>& lock) { FreeSharedLock(lock); }
void ThreadSafeFreeCS(TRkCriticalSectionSmall*& lock) { FreeSharedLock(lock); }

}  // namespace vantorell
