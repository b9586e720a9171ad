/*
 * Replaces the monotonic clock by a number that tests set and advance. The constructor installs
 * two static readers that share this number, and the destructor removes them.
 */
#include "support/fake_clock.h"

#include <time.h>

#include "foundation/clocks.h"
#include "foundation/win32_base.h"
#include "seams/clock_seams.h"

namespace vantorell::test {

std::atomic<int64_t> FakeMonotonicClock::now_ns_{0};
std::atomic<int64_t> FakeMonotonicClock::step_ns_{0};

FakeMonotonicClock::FakeMonotonicClock(int64_t start_ns, int64_t step_ns) {
  // The time is set before the readers are installed, so no reading sees a stale one.
  now_ns_.store(start_ns);
  step_ns_.store(step_ns);
  SetMonotonicClockForTesting(&FakeMonotonicClock::Read);
  SetPerformanceClockReaderForTest(&FakeMonotonicClock::ReadClock);
}

FakeMonotonicClock::~FakeMonotonicClock() {
  SetMonotonicClockForTesting(nullptr);
  SetPerformanceClockReaderForTest(nullptr);
  // The counter chooses (and trusts) its clock afresh.
  ResetPerformanceCounterForTest();
}

// Returns the time before the step: from 100 with step 5, readings are 100, then 105.
int64_t FakeMonotonicClock::Read() { return now_ns_.fetch_add(step_ns_.load()); }

int FakeMonotonicClock::ReadClock(clockid_t, timespec* ts) {
  const int64_t ns = Read();
  ts->tv_sec = static_cast<time_t>(ns / 1000000000);
  ts->tv_nsec = static_cast<long>(ns % 1000000000);
  return 0;
}

}  // namespace vantorell::test
