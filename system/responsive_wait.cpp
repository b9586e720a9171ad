/*
 * Pauses threads and keeps a process-wide stop event. A main-thread wait is cut into slices of at
 * most 100 ms with pending application work run after each, while other threads wait without
 * slices. The event is an atomic flag, a condition variable and an eventfd; flag and eventfd
 * change under stop_lock so that they agree. WaitForStopEvent can end early on the event, but
 * SleepResponsive does not look at it and runs its full time.
 */
#include "system/responsive_wait.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "foundation/application.h"
#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "foundation/critical_section.h"
#include "foundation/main_thread_queue.h"
#include "foundation/process.h"

namespace vantorell {

namespace {

// The test program's replacement of one slice's plain sleep, or nullptr.
SleepMsFunc SliceSleep() {
  const TClockSeam* seam = ClockSeamIfAny();
  return seam != nullptr ? seam->slice_sleep.load(std::memory_order_acquire) : nullptr;
}

void SleepMs(int64_t ms) {
  if (ms <= 0) return;
  if (SleepMsFunc sleep = SliceSleep()) {
    sleep(ms);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void ProcessPendingWork() {
  if (TRkCustomApplication* app = Application.load(std::memory_order_acquire)) {
    app->ProcessMessages();
  } else {
    CheckSynchronize(0);
  }
}

// The stop event: a flag, a condition for the threads that wait on it and
// an eventfd (counter 1 while set) for the waits that poll.
std::atomic<bool> stop_set{false};
std::mutex stop_lock;
std::condition_variable stop_wake;

int StopFd() {
  static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

}  // namespace

void SetStopEvent() {
  {
    TRkLockGuard guard(stop_lock);
    // An event that is already set returns here, so the counter does not pass 1 however often this
    // is called.
    if (stop_set.exchange(true)) return;
    const int fd = StopFd();
    if (fd >= 0) {
      const uint64_t one = 1;
      ssize_t ignored = write(fd, &one, sizeof one);
      (void)ignored;
    }
  }
  stop_wake.notify_all();
}

void ResetStopEvent() {
  TRkLockGuard guard(stop_lock);
  if (!stop_set.exchange(false)) return;
  const int fd = StopFd();
  if (fd >= 0) {
    uint64_t value;
    ssize_t ignored = read(fd, &value, sizeof value);
    (void)ignored;
  }
}

bool StopEventSet() { return stop_set.load(std::memory_order_acquire); }

int StopEventFd() { return StopFd(); }

bool WaitForStopEvent(int64_t milliseconds) {
  if (milliseconds < 0) milliseconds = 0;
  if (StopEventSet()) return true;
  // A replaced sleep takes the whole time in one call, and the event is looked at again only
  // afterwards.
  if (SliceSleep() != nullptr) {
    SleepMs(milliseconds);
    return StopEventSet();
  }
  if (IsMainThread()) {
    const int64_t end = PerformanceCounterMs() + milliseconds;
    int64_t remaining = milliseconds;
    while (!StopEventSet() && remaining > 0) {
      {
        std::unique_lock<std::mutex> lock(stop_lock);
        stop_wake.wait_for(lock, std::chrono::milliseconds(remaining < 100 ? remaining : 100),
                           [] { return StopEventSet(); });
      }
      // Runs after the lock is released: work that calls SetStopEvent would otherwise wait for a
      // lock its own thread holds.
      ProcessPendingWork();
      remaining = end - PerformanceCounterMs();
    }
    return StopEventSet();
  }
  std::unique_lock<std::mutex> lock(stop_lock);
  return stop_wake.wait_for(lock, std::chrono::milliseconds(milliseconds),
                            [] { return StopEventSet(); });
}

void SleepResponsive(int32_t milliseconds, bool precise) {
  if (milliseconds < 0) milliseconds = 0;
  if (IsMainThread()) {
    const int64_t end = PerformanceCounterMs() + milliseconds;
    int64_t remaining = milliseconds;
    // The body runs once even for 0 ms, so pending work gets a turn. Time spent on that work
    // counts: for 250 ms with 30 ms of work per slice, remaining goes 250, 120, -10 and the loop
    // ends after two slices.
    do {
      SleepMs(remaining < 100 ? remaining : 100);
      ProcessPendingWork();
      remaining = end - PerformanceCounterMs();
    } while (remaining > 0);
    return;
  }
  if (!precise) {
    SleepMs(milliseconds);
    return;
  }
  const int64_t start = PerformanceCounter();
  const int64_t full = static_cast<int64_t>(milliseconds) * PerformanceCounterFrequency() / 1000;
  // For 250 ms this sleeps 200 and yields through the last 50.
  SleepMs(milliseconds - milliseconds % 100);
  while (PerformanceCounter() - start < full) std::this_thread::yield();
}

}  // namespace vantorell
