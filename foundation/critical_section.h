#pragma once
// Self-validating named locks.
//
// A TRkCriticalSection is a recursive mutex that carries a name, records its
// owner thread and recursion count, checks on every call that it is a live
// lock, spins (yielding) instead of blocking while it is busy, leaves
// checkpoints while it waits, saves a thread report when a wait looks like a
// hang (20 s) and gives up with SoftException "Critical Section Hang: <name>"
// at its hang limit (HangLimitSec, 60 s). A lock with PlainWait set blocks
// in the operating system instead, without hang detection.
//
// Any thread may call every operation. Create shared locks on the heap
// (std::unique_ptr or new): the storage of a destroyed heap lock is kept out
// of reuse for a while (a quarantine), so that a stale reference still finds
// the destroyed marker and is told so instead of touching reused memory.
//
// While another thread lists the threads for a report (ReportingThreadID),
// every operation first waits for the report to finish.
//
// TRkLockGuard is the one scope guard for every lock of the system: a
// TRkCriticalSection, a std::mutex or std::recursive_mutex, and any object
// that offers Lock()/Unlock() (the thread-safe lists and streams).
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/checkpoints.h"
#include "foundation/types.h"

namespace vantorell {

class TRkCriticalSectionSmall {
 public:
  static constexpr uint64_t kAliveMarker = 0x76A1B2D3E4F09485ULL;
  static constexpr uint64_t kDestroyedMarker = 0x5621B3D2E1F29783ULL;

  explicit TRkCriticalSectionSmall(const RawByteString& name);
  // Marks the lock destroyed. A lock freed while held is left locked (in
  // debug mode after a console note); its storage is released all the same.
  ~TRkCriticalSectionSmall();
  TRkCriticalSectionSmall(const TRkCriticalSectionSmall&) = delete;
  TRkCriticalSectionSmall& operator=(const TRkCriticalSectionSmall&) = delete;

  // Returns when the calling thread holds the lock (recursive for the owner).
  // Raises ESeriousError for an invalid lock or broken bookkeeping and
  // SoftException "Critical Section Hang: <name>" at the hang limit.
  void Acquire();
  // Gives up one level of ownership; raises ESeriousError when the caller
  // does not own the lock or has nothing to release.
  void Release();
  void Enter() { Acquire(); }
  void Leave() { Release(); }
  // One attempt that never waits.
  bool TryEnter();
  // Attempts every 10 ms until the lock is taken or timeout_ms has passed;
  // on the main thread the main thread's queued calls run between attempts.
  bool TryEnterTimeout(int64_t timeout_ms);

  RawByteString Name() const { return RawByteString(name_, name_len_); }
  uint64_t Marker() const noexcept { return marker_.load(std::memory_order_acquire); }
  uint64_t OwnedByThreadId() const noexcept { return owner_.load(std::memory_order_relaxed); }
  int32_t RecursionCount() const noexcept { return count_.load(std::memory_order_relaxed); }
  int32_t ErrorCount() const noexcept { return errors_.load(std::memory_order_relaxed); }

  // Set by a creator before the lock is shared.
  // Busy Acquire blocks in the operating system, without hang detection.
  std::atomic<bool> PlainWait{false};
  // Seconds of continuous waiting after which Acquire gives up.
  std::atomic<int32_t> HangLimitSec{60};
  // Acquire skips its owner-conflict check and Release its owner and
  // recursion checks (a lock taken and given back on behalf of a library).
  std::atomic<bool> Orphaned{false};

  // Heap storage goes to the quarantine instead of back to the allocator.
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;

 private:
  friend void DestroyCS(TRkCriticalSectionSmall* cs);
  // Defined in test programs only (tests/seams): overwrites the recorded
  // owner, as broken bookkeeping would.
  friend void SetOwnerForTesting(TRkCriticalSectionSmall& cs, uint64_t owner) noexcept;
  bool TryLockMutex() noexcept;
  void UnlockMutex() noexcept;
  // Bookkeeping conflict after the mutex was taken: counted and undone.
  void UndoConflict(const char* checkpoint_prefix);
  void SaveHangReport();

  std::atomic<uint64_t> marker_;
  std::atomic<uint64_t> owner_{0};
  std::atomic<int32_t> count_{0};
  std::atomic<int32_t> errors_{0};
  // The name lives in a buffer that outlives the lock (it is retired with
  // the storage), so that reports may still print a destroyed lock's name.
  char* name_;
  std::size_t name_len_;
  pthread_mutex_t mutex_;
};

// Every lock the system creates; nothing distinguishes the two forms.
using TRkCriticalSection = TRkCriticalSectionSmall;

// The checked forms for a lock reference that may be empty or stale: they
// raise ESeriousError "Critical Section nil in Acquire" (Release, TryEnter,
// Destroy) for a nil reference before anything else.
void AcquireCS(TRkCriticalSectionSmall* cs);
void ReleaseCS(TRkCriticalSectionSmall* cs);
bool TryEnterCS(TRkCriticalSectionSmall* cs);
// Destroy with its checks: "Critical Section Already Freed in Destroy" for a
// destroyed lock and "Critical Section Invalid in Destroy" for anything that
// is not a lock (nothing is freed then); otherwise deletes the lock.
void DestroyCS(TRkCriticalSectionSmall* cs);

// Frees a shared lock: takes it, clears the variable, releases and frees it.
// Errors are swallowed (checkpoint "TSEXC:<name>"). A nil variable: nothing.
void ThreadSafeFreeCS(std::unique_ptr<TRkCriticalSectionSmall>& lock);
void ThreadSafeFreeCS(TRkCriticalSectionSmall*& lock);

// Frees an object and the lock that guards it: under the lock both shared
// variables are cleared, then the object and the lock are freed. The lock
// variable may be a field of the object itself (its destructor then finds it
// empty). When either is empty only the lock is freed. Errors are swallowed.
template <typename T>
void ThreadSafeFreeObjectAndCS(std::unique_ptr<T>& obj,
                               std::unique_ptr<TRkCriticalSectionSmall>& lock) {
  if (!obj || !lock) {
    lock.reset();
    return;
  }
  CP("ThrSfFrOCS");
  try {
    lock->Acquire();
    // When the lock is a field of the object, the reference stays valid:
    // only the owning pointers move.
    std::unique_ptr<T> local_obj = std::move(obj);
    std::unique_ptr<TRkCriticalSectionSmall> local_lock = std::move(lock);
    local_lock->Release();
    local_obj.reset();
    local_lock.reset();
  } catch (...) {
    CP("ThrSfFrOCSEX");
  }
  CP("ThrSfFrOCSX");
}

// Holds a lock for one scope: takes it in the constructor and gives it back
// when the scope ends, however it ends. Unlock() gives it back early (the
// destructor then does nothing). A null pointer guards nothing, for objects
// whose lock is optional; std::adopt_lock takes over a lock the caller has
// already taken (with a time limit, TryEnterTimeout). The release at the end of the scope never
// throws: a lock that refuses it (broken bookkeeping, already counted by the lock) leaves
// checkpoint "LockGuardEX". Owned by the one thread that made it.
template <typename Lock>
class TRkLockGuard {
 public:
  explicit TRkLockGuard(Lock& lock) : lock_(&lock) { Take(lock); }
  explicit TRkLockGuard(Lock* lock) : lock_(lock) {
    if (lock_) Take(*lock_);
  }
  TRkLockGuard(Lock& lock, std::adopt_lock_t) noexcept : lock_(&lock) {}
  ~TRkLockGuard() {
    if (!lock_) return;
    try {
      Unlock();
    } catch (...) {
      CP("LockGuardEX");
    }
  }
  TRkLockGuard(const TRkLockGuard&) = delete;
  TRkLockGuard& operator=(const TRkLockGuard&) = delete;

  // Gives the lock back now; errors of the lock reach the caller.
  void Unlock() {
    Lock* lock = lock_;
    if (!lock) return;
    lock_ = nullptr;
    if constexpr (requires { lock->Release(); }) {
      lock->Release();
    } else if constexpr (requires { lock->Unlock(); }) {
      lock->Unlock();
    } else {
      lock->unlock();
    }
  }

 private:
  static void Take(Lock& lock) {
    if constexpr (requires { lock.Acquire(); }) {
      lock.Acquire();
    } else if constexpr (requires { lock.Lock(); }) {
      lock.Lock();
    } else {
      lock.lock();
    }
  }

  Lock* lock_;
};

template <typename Lock>
TRkLockGuard(Lock*) -> TRkLockGuard<Lock>;

// ---- Thread report coupling ----

// The thread that is listing the threads for a report, 0 when none. Locks
// wait while another thread reports.
inline std::atomic<uint64_t> ReportingThreadID{0};
// Waits (1 ms sleeps) while another thread lists the threads for a report.
void WaitForThreadReport() noexcept;

// Saves a thread report into Folder (empty: the report's default) under a
// name with Tag; false when nothing was written.
using SaveThreadReportFunc = bool (*)(const RawByteString& folder, const RawByteString& tag,
                                      int64_t min_free_mb);
// What a test program may change in the locks: where a lock that waits too
// long saves its hang report (null: SaveHangThreadReport of the thread
// report). A test program defines LockSeam (tests/seams); the service
// program does not, so its weak reference stays null there.
struct TLockSeam {
  std::atomic<SaveThreadReportFunc> save_hang_report{nullptr};
};
const TLockSeam* LockSeam() __attribute__((weak));

}  // namespace vantorell
