#pragma once
// Waiting for events in tests: a steady millisecond clock and a poll until a
// condition holds. Generous time-outs: the tests run on a busy machine, and
// a wait ends as soon as its condition holds. Any thread may call these.
#include <chrono>
#include <cstdint>
#include <thread>

namespace vantorell::test {

// Milliseconds on the steady clock.
inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Polls Done every Poll until it holds (true) or Timeout_ms have passed
// (false).
template <typename Predicate>
bool WaitUntil(Predicate done, int timeout_ms = 60000,
               std::chrono::microseconds poll = std::chrono::milliseconds(20)) {
  const int64_t deadline = NowMs() + timeout_ms;
  while (!done()) {
    if (NowMs() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace vantorell::test
