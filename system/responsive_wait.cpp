#include "system/responsive_wait.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/application.h"
#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "foundation/main_thread_queue.h"
#include "foundation/process.h"

namespace vantorell {

namespace {

std::atomic<SliceSleepFunc> slice_sleep{nullptr};

void SleepMs(int64_t ms) {
  if (ms <= 0) return;
  if (SliceSleepFunc sleep = slice_sleep.load(std::memory_order_acquire)) {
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

}  // namespace

void SleepResponsive(int32_t milliseconds, bool precise) {
  if (milliseconds < 0) milliseconds = 0;
  if (IsMainThread()) {
    const int64_t end = PerformanceCounterMs() + milliseconds;
    int64_t remaining = milliseconds;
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
  SleepMs(milliseconds - milliseconds % 100);
  while (PerformanceCounter() - start < full) std::this_thread::yield();
}

void SetResponsiveSleepForTesting(SliceSleepFunc sleep) {
  slice_sleep.store(sleep, std::memory_order_release);
}

}  // namespace vantorell
