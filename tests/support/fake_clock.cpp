#include "support/fake_clock.h"

#include "foundation/clocks.h"

namespace vantorell::test {

std::atomic<int64_t> FakeMonotonicClock::now_ns_{0};
std::atomic<int64_t> FakeMonotonicClock::step_ns_{0};

FakeMonotonicClock::FakeMonotonicClock(int64_t start_ns, int64_t step_ns) {
  now_ns_.store(start_ns);
  step_ns_.store(step_ns);
  SetMonotonicClockForTesting(&FakeMonotonicClock::Read);
}

FakeMonotonicClock::~FakeMonotonicClock() { SetMonotonicClockForTesting(nullptr); }

int64_t FakeMonotonicClock::Read() { return now_ns_.fetch_add(step_ns_.load()); }

}  // namespace vantorell::test
