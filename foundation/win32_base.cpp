#include "foundation/win32_base.h"

#include <unistd.h>

#include <atomic>
#include <exception>

#include "foundation/clocks.h"
#include "foundation/console.h"

namespace vantorell {

namespace {
constexpr int32_t kNotChosen = -1;
// Chosen once, read by every thread; two threads that choose at the same
// time choose the same clock.
std::atomic<int32_t> chosen_clock{kNotChosen};
std::atomic<bool> counter_usable{false};
// The test seam's reset count that the choice above was made under.
std::atomic<uint32_t> seen_resets{0};

// The test program's clock seam, or nullptr. A reset of its counter since
// the last call forgets the clock choice and the failure switch.
const TClockSeam* CounterSeamAfterResets() noexcept {
  const TClockSeam* seam = ClockSeamIfAny();
  if (seam == nullptr) return nullptr;
  const uint32_t resets = seam->performance_resets.load();
  if (seen_resets.exchange(resets) != resets) {
    chosen_clock.store(kNotChosen);
    counter_usable.store(false);
  }
  return seam;
}

int ReadClock(const TClockSeam* seam, clockid_t id, timespec* ts) {
  if (seam != nullptr) {
    if (ClockGetTimeFunc reader = seam->performance_reader.load()) return reader(id, ts);
  }
  return ::clock_gettime(id, ts);
}

int32_t SelectClock(const TClockSeam* seam) noexcept {
  int32_t id = chosen_clock.load();
  if (id != kNotChosen) return id;
  timespec ts{};
  bool usable = true;
  if (ReadClock(seam, CLOCK_MONOTONIC_RAW, &ts) == 0) {
    id = CLOCK_MONOTONIC_RAW;
  } else {
    id = CLOCK_MONOTONIC;
    usable = ReadClock(seam, CLOCK_MONOTONIC, &ts) == 0;
  }
  counter_usable.store(usable);
  chosen_clock.store(id);
  return id;
}

// The millisecond tick count, what the counter falls back to.
int64_t FallbackTickCount() { return static_cast<int64_t>(GetTickCount64()); }
}  // namespace

bool QueryPerformanceFrequency(int64_t& frequency) noexcept {
  frequency = 1000000000;
  return true;
}

int32_t SelectMonotonicClock() noexcept { return SelectClock(CounterSeamAfterResets()); }

bool QueryPerformanceCounter(int64_t& counter) noexcept {
  const TClockSeam* seam = CounterSeamAfterResets();
  const clockid_t id = SelectClock(seam);
  timespec ts{};
  if (counter_usable.load() && ReadClock(seam, id, &ts) == 0) {
    counter = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    return true;
  }
  counter_usable.store(false);
  counter = FallbackTickCount() * 1000000;
  return false;
}

void MarkPerformanceCounterUnreliable() noexcept {
  SelectMonotonicClock();
  counter_usable.store(false);
}

int64_t GetCurrentProcessId() noexcept { return static_cast<int64_t>(getpid()); }

int32_t MessageBoxW(void*, const char16_t* text, const char16_t*, uint32_t) noexcept {
  try {
    WriteConsoleLine(text ? Utf8Encode(text) : RawByteString());
  } catch (const std::exception&) {
    // A message box never fails its caller.
  }
  return 0;
}

void InitializeCriticalSection(TRTLCriticalSection& cs) noexcept {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&cs.mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

void DeleteCriticalSection(TRTLCriticalSection& cs) noexcept { pthread_mutex_destroy(&cs.mutex); }
void EnterCriticalSection(TRTLCriticalSection& cs) noexcept { pthread_mutex_lock(&cs.mutex); }
void LeaveCriticalSection(TRTLCriticalSection& cs) noexcept { pthread_mutex_unlock(&cs.mutex); }

}  // namespace vantorell
