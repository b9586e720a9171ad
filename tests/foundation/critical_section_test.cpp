/*
 * Tests the recursive lock, its free helper functions and the scope guard, both in normal use and
 * when the lock is misused, destroyed or left with wrong owner data. Most cases let a second
 * thread hold or want the lock and then compare the exact error text, the owner, the recursion
 * count or the thread's last checkpoint. Waiting is observed through the thread records, where a
 * waiter publishes the lock it wants, and long waits are simulated with a clock that moves on at
 * every reading. Report saver, debug mode, checkpoint history and reporting thread are
 * process-wide, so tests that set them also reset them.
 */
#include "foundation/critical_section.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/checkpoints.h"
#include "foundation/exceptions.h"
#include "foundation/main_thread_queue.h"
#include "foundation/process.h"
#include "seams/lock_seams.h"
#include "support/fake_clock.h"
#include "support/thread_checkpoints.h"
#include "support/wait_until.h"

namespace vantorell {
namespace {

using namespace std::chrono_literals;

// Runs on its own thread: takes the lock, holds it until Release().
class Holder {
 public:
  // Returns only after the new thread owns the lock and has passed on its id, so a test can rely
  // on the lock being taken from the next line on.
  explicit Holder(TRkCriticalSectionSmall& cs) {
    std::promise<uint64_t> started;
    auto id = started.get_future();
    thread_ = std::thread([&cs, this, &started] {
      cs.Acquire();
      started.set_value(CurrentThreadID());
      release_.get_future().wait();
      // A lock destroyed in the meantime no longer carries the alive marker and must not be
      // released.
      if (cs.Marker() == TRkCriticalSectionSmall::kAliveMarker) cs.Release();
    });
    id_ = id.get();
  }
  ~Holder() { Release(); }
  void Release() {
    // A second call, such as the one from the destructor after an explicit release, finds the
    // thread already joined and does nothing. Setting the promise twice would throw.
    if (thread_.joinable()) {
      release_.set_value();
      thread_.join();
    }
  }
  uint64_t id() const { return id_; }

 private:
  std::promise<void> release_;
  std::thread thread_;
  uint64_t id_ = 0;
};

// Records the hang reports that locks save.
struct ReportLog {
  static std::mutex mutex;
  static std::vector<std::string> tags;
  // May be called from whichever thread is waiting for a lock, hence the mutex. The required free
  // space is joined to the tag, so one string comparison checks both.
  static bool Save(const RawByteString&, const RawByteString& tag, int64_t min_free_mb) {
    std::lock_guard<std::mutex> guard(mutex);
    tags.push_back(tag + "/" + std::to_string(min_free_mb));
    return true;
  }
};
std::mutex ReportLog::mutex;
std::vector<std::string> ReportLog::tags;

class ReportSaverScope {
 public:
  ReportSaverScope() {
    // The list is static and would otherwise still hold the reports of an earlier test.
    ReportLog::tags.clear();
    SetHangReportSaverForTesting(&ReportLog::Save);
  }
  ~ReportSaverScope() { SetHangReportSaverForTesting(nullptr); }
  ReportSaverScope(const ReportSaverScope&) = delete;
  ReportSaverScope& operator=(const ReportSaverScope&) = delete;
};

// Turns the class name and message of an exception into one string, so a test can compare both at
// once. Exceptions not derived from EBaseException pass through.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EBaseException& e) {
    return std::string(e.ClassName()) + ": " + e.Message();
  }
  return "no error";
}

TEST(Locks, OwnerNestsAndMustReleaseEveryLevel) {
  auto cs = std::make_unique<TRkCriticalSection>("nest");
  for (int i = 0; i < 3; ++i) cs->Acquire();
  EXPECT_EQ(cs->RecursionCount(), 3);
  EXPECT_EQ(cs->OwnedByThreadId(), CurrentThreadID());
  // The attempt has to come from another thread, because the owner would simply nest one level
  // deeper. A successful attempt is undone at once and leaves the lock as it was.
  auto other_gets_it = [&] {
    return std::async(std::launch::async,
                      [&] {
                        const bool got = cs->TryEnter();
                        if (got) cs->Release();
                        return got;
                      })
        .get();
  };
  // Three levels were taken, so the other thread must fail before the first, second and third
  // release and succeed only after the third.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(other_gets_it()) << i;
    cs->Release();
  }
  EXPECT_TRUE(other_gets_it());
  EXPECT_EQ(cs->OwnedByThreadId(), 0u);
  // A fourth release has no level to give back and is an error, not a silent no-op.
  EXPECT_EQ(ErrorOf([&] { cs->Release(); }),
            "ESeriousError: Critical Section Recursion Count=0 in Release (nest)");
}

TEST(Locks, ReleaseByANonOwnerChangesNothing) {
  auto cs = std::make_unique<TRkCriticalSection>("owned");
  Holder holder(*cs);
  EXPECT_EQ(ErrorOf([&] { cs->Release(); }), "ESeriousError: Critical Section Owned by " +
                                                 std::to_string(holder.id()) +
                                                 " in Release (owned)");
  // The refused release must not have touched the count or the owner, or the holder's own release
  // would fail later.
  EXPECT_EQ(cs->OwnedByThreadId(), holder.id());
  EXPECT_EQ(cs->RecursionCount(), 1);
}

TEST(Locks, TryEnterNeverWaits) {
  auto cs = std::make_unique<TRkCriticalSection>("try");
  {
    Holder holder(*cs);
    EXPECT_FALSE(cs->TryEnter());
    EXPECT_EQ(cs->RecursionCount(), 1);
    EXPECT_EQ(cs->OwnedByThreadId(), holder.id());
  }
  // The lock is free again and the same thread may enter repeatedly; each successful attempt needs
  // its own release.
  EXPECT_TRUE(cs->TryEnter());
  EXPECT_TRUE(cs->TryEnter());
  EXPECT_EQ(cs->RecursionCount(), 2);
  cs->Release();
  cs->Release();
}

TEST(Locks, NilDestroyedAndForeignReferencesAreRefused) {
  EXPECT_EQ(ErrorOf([] { AcquireCS(nullptr); }), "ESeriousError: Critical Section nil in Acquire");
  EXPECT_EQ(ErrorOf([] { ReleaseCS(nullptr); }), "ESeriousError: Critical Section nil in Release");
  EXPECT_EQ(ErrorOf([] { TryEnterCS(nullptr); }),
            "ESeriousError: Critical Section nil in TryEnter");
  EXPECT_EQ(ErrorOf([] { DestroyCS(nullptr); }), "ESeriousError: Critical Section nil in Destroy");

  // A destroyed lock's storage stays recognisable.
  auto* dead = new TRkCriticalSection("dead");
  DestroyCS(dead);
  // The wording depends on the operation: destroying and trying report that the lock was freed,
  // while acquiring and releasing only call it invalid.
  EXPECT_EQ(ErrorOf([&] { DestroyCS(dead); }),
            "ESeriousError: Critical Section Already Freed in Destroy");
  EXPECT_EQ(ErrorOf([&] { TryEnterCS(dead); }),
            "ESeriousError: Critical Section Already Freed in TryEnter");
  EXPECT_EQ(ErrorOf([&] { AcquireCS(dead); }),
            "ESeriousError: Critical Section Invalid in Acquire");
  EXPECT_EQ(ErrorOf([&] { ReleaseCS(dead); }),
            "ESeriousError: Critical Section Invalid in Release");

  // Memory that never was a lock.
  alignas(TRkCriticalSectionSmall) unsigned char junk[sizeof(TRkCriticalSectionSmall)] = {};
  auto* foreign = reinterpret_cast<TRkCriticalSectionSmall*>(junk);
  EXPECT_EQ(ErrorOf([&] { TryEnterCS(foreign); }),
            "ESeriousError: Critical Section Invalid in TryEnter");
  EXPECT_EQ(ErrorOf([&] { DestroyCS(foreign); }),
            "ESeriousError: Critical Section Invalid in Destroy");
  EXPECT_EQ(ErrorOf([&] { AcquireCS(foreign); }),
            "ESeriousError: Critical Section Invalid in Acquire");
}

// A thread already waiting must not wait for ever on a lock that has gone. Unlike an acquire that
// starts after the destruction, its error still names the lock.
TEST(Locks, AWaiterLearnsThatTheLockWasDestroyed) {
  auto* cs = new TRkCriticalSection("vanishing");
  cs->Acquire();
  auto waiter = std::async(std::launch::async, [cs] {
    ActivateThreadCheckpoints();
    // Without a checkpoint the thread would not be listed, and the search for its record below
    // could not find it.
    CP("waiter");  // in the thread list from here on
    const std::string error = ErrorOf([cs] { cs->Acquire(); });
    EndThreadCheckpoints(false);
    return error;
  });
  // The waiter publishes the lock it waits for.
  ASSERT_TRUE(test::WaitForThreadRecord(
      [cs](const TThreadCheckpoint& record) { return record.WaitingFor.load() == cs; }));
  // Must come after the record was seen: destroyed earlier, the lock would be refused at the start
  // of the acquire and the wait itself would go untested.
  DestroyCS(cs);  // freed by its owner while held
  EXPECT_EQ(waiter.get(), "ESeriousError: Critical Section Invalid in Acquire (vanishing)");
}

TEST(Locks, DestroyWhileHeldInDebugModeLeavesANote) {
  DebugMode = true;
  auto* cs = new TRkCriticalSection("held at the end");
  cs->Acquire();
  testing::internal::CaptureStdout();
  // Destroying a held lock does not throw here; the message only appears in the output.
  DestroyCS(cs);
  DebugMode = false;
  const std::string out = testing::internal::GetCapturedStdout();
  // Searches inside the output, so other text around the message does not matter.
  EXPECT_NE(out.find("SoftException: FRecursionCount>0 in TRkCriticalSectionSmall.Destroy for "
                     "held at the end\n"),
            std::string::npos)
      << out;
}

TEST(Locks, HangIsReportedAt20SecondsAndGivenUpAtTheLimit) {
  ReportSaverScope reports;
  auto cs = std::make_unique<TRkCriticalSection>("busy:lock");
  Holder holder(*cs);
  // Every reading adds a second, so the waiter passes the 20 second mark and then the limit
  // without the test taking that long.
  test::FakeMonotonicClock clock(1000000000000LL, 1000000000LL);  // 1 s per reading
  EXPECT_EQ(ErrorOf([&] { cs->Acquire(); }), "SoftException: Critical Section Hang: busy:lock");
  // The first report is the one at 20 seconds and the second goes with the exception. The colon of
  // the lock's name appears as a dot in the tag.
  EXPECT_EQ(ReportLog::tags, (std::vector<std::string>{"Hang Report CS busy.lock/5000",
                                                       "Hang Report CS busy.lock/5000"}));
  // A waiter that gives up must withdraw its published lock, or its record would show it as still
  // waiting.
  EXPECT_EQ(ThreadCheckpointRecord().WaitingFor.load(), nullptr);
  EXPECT_EQ(cs->OwnedByThreadId(), holder.id());
}

TEST(Locks, AShortHangLimitEndsTheWaitEarly) {
  ReportSaverScope reports;
  auto cs = std::make_unique<TRkCriticalSection>("short limit");
  // Uses the real clock, so the test takes about a second. The check below allows 100 ms less, as
  // the wait is not measured to the millisecond.
  cs->HangLimitSec = 1;
  Holder holder(*cs);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorOf([&] { cs->Acquire(); }), "SoftException: Critical Section Hang: short limit");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  // Only the report that goes with the exception: 20 s were never reached.
  EXPECT_EQ(ReportLog::tags.size(), 1u);
}

// Time that passes in one leap, as when a machine sleeps, must not count towards a hang. The jump
// of 600 seconds is far beyond the 20 second mark, so counting it would save a report, and the
// list must stay empty.
TEST(Locks, AJumpOfTheClockIsNotWaiting) {
  ReportSaverScope reports;
  auto cs = std::make_unique<TRkCriticalSection>("suspended");
  auto holder = std::make_unique<Holder>(*cs);
  // Every reading moves the clock on by a nanosecond: the waiter's
  // measurements before the jump see a short wait, not none.
  test::FakeMonotonicClock clock(1000000000000LL, 1);
  auto waiter = std::async(std::launch::async, [&] {
    ActivateThreadCheckpoints();
    CP("clock waiter");
    const std::string error = ErrorOf([&] { cs->Acquire(); });
    EndThreadCheckpoints(false);
    return error;
  });
  // The waiter marks its delay after it has measured its wait a few times;
  // then the "machine" is suspended for ten minutes.
  ASSERT_TRUE(test::WaitForThreadCheckpoint("", "DELAY:suspended"));
  clock.AdvanceMs(600000);
  // The waiter reads the clock at every measurement: a thousand readings
  // later it has measured across the jump many times.
  const int64_t jumped = clock.NowNs();
  ASSERT_TRUE(test::WaitUntil([&] { return clock.NowNs() > jumped + 1000; }, 60000,
                              std::chrono::milliseconds(1)));
  holder->Release();
  EXPECT_EQ(waiter.get(), "no error");
  EXPECT_TRUE(ReportLog::tags.empty());
}

TEST(Locks, PlainWaitBlocksWithoutHangDetection) {
  ReportSaverScope reports;
  auto cs = std::make_unique<TRkCriticalSection>("plain");
  // Makes an acquire block until the lock is free. With 10 seconds per reading, a measured wait
  // would reach the 20 second mark after two readings and save a report.
  cs->PlainWait = true;
  auto holder = std::make_unique<Holder>(*cs);
  test::FakeMonotonicClock clock(1000000000000LL, 10000000000LL);  // 10 s per reading
  auto waiter = std::async(std::launch::async, [&] {
    ActivateThreadCheckpoints();
    CP("plain waiter");
    const std::string e = ErrorOf([&] { cs->Acquire(); });
    // The waiter owns the lock after its acquire and has to release it itself, since only the
    // owner may do so.
    cs->Release();
    EndThreadCheckpoints(false);
    return e;
  });
  // The waiter publishes the lock right before it tries it; a spinning wait
  // would have given up (10 s per reading) long before the release.
  const TRkCriticalSectionSmall* wanted = cs.get();
  ASSERT_TRUE(test::WaitForThreadRecord(
      [wanted](const TThreadCheckpoint& record) { return record.WaitingFor.load() == wanted; }));
  holder->Release();
  EXPECT_EQ(waiter.get(), "no error");
  EXPECT_TRUE(ReportLog::tags.empty());
}

TEST(Locks, TryEnterTimeoutGivesUpAndSaysWhere) {
  auto cs = std::make_unique<TRkCriticalSection>("timeout lock");
  Holder holder(*cs);
  // Another thread queues a call for the main thread while it waits.
  std::atomic<bool> queued_call_ran{false};
  std::thread queuer([&queued_call_ran] {
    std::this_thread::sleep_for(50ms);
    // Queued 50 ms into a wait of 300 ms, so the call arrives while the main thread is already
    // inside the timed attempt.
    QueueMainThreadCall(nullptr, [&queued_call_ran] { queued_call_ran = true; });
  });
  const auto start = std::chrono::steady_clock::now();
  // Reports the failure by its return value; the lock that was missed can be read from the
  // thread's checkpoint, checked below.
  EXPECT_FALSE(cs->TryEnterTimeout(300));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  queuer.join();
  EXPECT_EQ(ThreadCheckpointRecord().Text.Get(), "CSFAIL:timeout lock");
  // The main thread kept its queued calls moving meanwhile.
  EXPECT_TRUE(queued_call_ran);
  holder.Release();
  EXPECT_TRUE(cs->TryEnterTimeout(300));
  cs->Release();
}

TEST(Locks, BrokenOwnerBookkeepingIsCountedAndEndsInAnError) {
  auto cs = std::make_unique<TRkCriticalSection>("broken");
  const bool history = CheckpointHistory;
  CheckpointHistory = false;
  // Plants an owner while the mutex is free. An attempt then gets the mutex but finds another
  // thread's id already entered, a state that correct use cannot produce.
  SetOwnerForTesting(*cs, 12345);
  EXPECT_FALSE(cs->TryEnter());
  EXPECT_EQ(cs->ErrorCount(), 1);
  // The first such error also switches the checkpoint history on, which is why the old setting was
  // saved and is put back at the end.
  EXPECT_TRUE(CheckpointHistory);
  EXPECT_EQ(ThreadCheckpointRecord().Text.Get(), "RKTryCritSectERROR:broken");
  EXPECT_EQ(ErrorOf([&] { cs->Acquire(); }),
            "ESeriousError: Critical Section ERROR in Acquire (broken)");
  // The failed attempt counted one error and the acquire adds eleven more before it gives up: 1 +
  // 11 = 12.
  EXPECT_EQ(cs->ErrorCount(), 12);
  // The mutex was given back every time: a repaired lock works.
  SetOwnerForTesting(*cs, 0);
  EXPECT_TRUE(cs->TryEnter());
  cs->Release();
  // Orphaned locks skip the check.
  SetOwnerForTesting(*cs, 12345);
  cs->Orphaned = true;
  // The same wrong owner no longer prevents entry, and the release that follows is accepted.
  EXPECT_TRUE(cs->TryEnter());
  cs->Release();
  CheckpointHistory = history;
}

TEST(Locks, OperationsWaitWhileAnotherThreadReports) {
  auto cs = std::make_unique<TRkCriticalSection>("report wait");
  ReportingThreadID = CurrentThreadID();  // this thread itself is never held up
  EXPECT_TRUE(cs->TryEnter());
  cs->Release();
  // An id that belongs neither to this thread nor to the worker, so the worker has to wait as if
  // somebody else were reporting.
  ReportingThreadID = CurrentThreadID() + 1000000;
  auto other = std::async(std::launch::async, [&] {
    const bool got = cs->TryEnter();
    cs->Release();
    return got;
  });
  // Still unfinished after 50 ms although the lock is free: only the reporting id holds the worker
  // up, and setting it to 0 lets it go on.
  EXPECT_EQ(other.wait_for(50ms), std::future_status::timeout);
  ReportingThreadID = 0;
  EXPECT_TRUE(other.get());
}

TEST(Locks, ThreadSafeFreeClearsTheVariableFirst) {
  std::unique_ptr<TRkCriticalSectionSmall> none;
  CP("before free");
  // An empty pointer is accepted and leaves no checkpoint, so the text set just before is still
  // there.
  ThreadSafeFreeCS(none);
  EXPECT_EQ(ThreadCheckpointRecord().Text.Get(), "before free");

  std::unique_ptr<TRkCriticalSectionSmall> shared(new TRkCriticalSection("shared"));
  ThreadSafeFreeCS(shared);
  EXPECT_EQ(shared, nullptr);
  EXPECT_EQ(ThreadCheckpointRecord().Text.Get(), "TSX:shared");

  TRkCriticalSectionSmall* raw = new TRkCriticalSection("raw");
  // A plain pointer variable is handled like a smart pointer: it is null afterwards.
  ThreadSafeFreeCS(raw);
  EXPECT_EQ(raw, nullptr);
}

// An object that holds the lock that guards it.
struct Guarded {
  std::unique_ptr<TRkCriticalSectionSmall> lock{new TRkCriticalSection("guarded")};
  bool* lock_gone_at_destruction;
  // Runs when the object is freed and records whether its lock was already gone by then.
  ~Guarded() { *lock_gone_at_destruction = lock == nullptr; }
};

TEST(Locks, ThreadSafeFreeObjectAndCSFreesBoth) {
  bool lock_gone = false;
  auto obj = std::make_unique<Guarded>();
  obj->lock_gone_at_destruction = &lock_gone;
  // The second argument is a member of the first, so the lock has to be freed before the object;
  // afterwards the reference would point into freed memory.
  ThreadSafeFreeObjectAndCS(obj, obj->lock);
  EXPECT_EQ(obj, nullptr);
  EXPECT_TRUE(lock_gone);
  EXPECT_EQ(ThreadCheckpointRecord().Text.Get(), "ThrSfFrOCSX");
}

TEST(Locks, ManyThreadsCountUnderOneLock) {
  auto cs = std::make_unique<TRkCriticalSection>("counter");
  // A plain integer on purpose: if two threads were ever inside together, increments could be lost
  // and the sum would fall short of 4 * 20000 = 80000.
  int64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        cs->Acquire();
        ++counter;
        cs->Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
}

// An object with its own Lock()/Unlock(), as the thread-safe lists have.
struct CountingLock {
  int depth = 0;
  void Lock() { ++depth; }
  void Unlock() { --depth; }
};

TEST(LockGuard, HoldsEachKindOfLockUntilTheScopeEndsHoweverItEnds) {
  TRkCriticalSection cs("guarded");
  std::mutex plain;
  std::recursive_mutex recursive;
  CountingLock own;
  // A try from the owning thread would prove nothing for the two recursive locks, and for a
  // std::mutex it is undefined. Each lock obtained is given back before the next is tried, and the
  // first one still held ends the check.
  auto is_free = [&] {
    // Another thread must be able to take each lock now.
    return std::async(std::launch::async,
                      [&] {
                        if (!cs.TryEnter()) return false;
                        cs.Release();
                        if (!plain.try_lock()) return false;
                        plain.unlock();
                        if (!recursive.try_lock()) return false;
                        recursive.unlock();
                        return own.depth == 0;
                      })
        .get();
  };
  {
    TRkLockGuard a(cs);
    TRkLockGuard b(plain);
    TRkLockGuard c(recursive);
    // An object with its own lock methods can be given by pointer, as here, or by reference, as in
    // the second block.
    TRkLockGuard d(&own);
    EXPECT_EQ(cs.RecursionCount(), 1);
    EXPECT_EQ(own.depth, 1);
    EXPECT_FALSE(is_free());
  }
  EXPECT_TRUE(is_free());
  // Leaves the scope by an exception; unwinding must release the locks just as the normal end
  // does.
  EXPECT_THROW(
      {
        TRkLockGuard a(cs);
        TRkLockGuard b(plain);
        TRkLockGuard d(own);
        throw std::runtime_error("leaves the scope");
      },
      std::runtime_error);
  EXPECT_TRUE(is_free());
  EXPECT_EQ(cs.OwnedByThreadId(), 0u);
}

TEST(LockGuard, UnlockGivesBackEarlyAndANullLockGuardsNothing) {
  CountingLock own;
  {
    TRkLockGuard guard(own);
    guard.Unlock();
    EXPECT_EQ(own.depth, 0);
    // A second release would take the depth to -1. The end of the scope must not release again
    // either, so the depth is checked once more below.
    guard.Unlock();  // once only
  }
  EXPECT_EQ(own.depth, 0);
  // A null pointer is allowed: neither the guard's construction nor its unlock may touch it.
  CountingLock* none = nullptr;
  TRkLockGuard nothing(none);
  nothing.Unlock();
}

// A destructor that throws during unwinding ends the program, so the guard keeps the error to
// itself and leaves only a checkpoint. The lock stays held, and the test must repair the owner
// before it can release it.
TEST(LockGuard, ARefusedReleaseAtTheScopeEndIsNotThrown) {
  auto cs = std::make_unique<TRkCriticalSection>("refuses");
  {
    TRkLockGuard guard(*cs);
    SetOwnerForTesting(*cs, CurrentThreadID() + 1);  // as broken bookkeeping would
  }
  EXPECT_EQ(ThreadCheckpointRecord().Text.Get(), "LockGuardEX");
  SetOwnerForTesting(*cs, CurrentThreadID());  // repaired: the lock is still held
  cs->Release();
  // The early form reports it.
  TRkCriticalSection other("refuses early");
  TRkLockGuard guard(other);
  SetOwnerForTesting(other, CurrentThreadID() + 1);
  // Here the caller can handle the error, so it is passed on.
  EXPECT_THROW(guard.Unlock(), ESeriousError);
  SetOwnerForTesting(other, CurrentThreadID());
  other.Release();
}

}  // namespace
}  // namespace vantorell
