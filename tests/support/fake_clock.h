#pragma once
// A monotonic clock under the test's control, behind the performance counter
// and the tick count, for behaviour that is measured in seconds, minutes or
// hours. Installed for the lifetime of the object; one at a time.
#include <time.h>

#include <atomic>
#include <cstdint>

namespace vantorell::test {

class FakeMonotonicClock {
 public:
  // Starts at start_ns; every reading moves the clock on by step_ns (0: the
  // clock stands still until Advance).
  explicit FakeMonotonicClock(int64_t start_ns = 1000000000000LL, int64_t step_ns = 0);
  ~FakeMonotonicClock();
  FakeMonotonicClock(const FakeMonotonicClock&) = delete;
  FakeMonotonicClock& operator=(const FakeMonotonicClock&) = delete;

  void AdvanceMs(int64_t ms) { now_ns_.fetch_add(ms * 1000000); }
  void AdvanceNs(int64_t ns) { now_ns_.fetch_add(ns); }
  void SetStepNs(int64_t step_ns) { step_ns_.store(step_ns); }
  int64_t NowNs() const { return now_ns_.load(); }

 private:
  static int64_t Read();
  static int ReadClock(clockid_t id, struct timespec* ts);
  static std::atomic<int64_t> now_ns_;
  static std::atomic<int64_t> step_ns_;
};

}  // namespace vantorell::test
