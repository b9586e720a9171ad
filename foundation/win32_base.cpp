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
std::atomic<ClockGetTimeFunc> clock_reader{&::clock_gettime};

int ReadClock(clockid_t id, timespec* ts) { return clock_reader.load()(id, ts); }

// The millisecond tick count, what the counter falls back to.
int64_t FallbackTickCount() { return static_cast<int64_t>(GetTickCount64()); }
}  // namespace

bool QueryPerformanceFrequency(int64_t& frequency) noexcept {
  frequency = 1000000000;
  return true;
}

int32_t SelectMonotonicClock() noexcept {
  int32_t id = chosen_clock.load();
  if (id != kNotChosen) return id;
  timespec ts{};
  bool usable = true;
  if (ReadClock(CLOCK_MONOTONIC_RAW, &ts) == 0) {
    id = CLOCK_MONOTONIC_RAW;
  } else {
    id = CLOCK_MONOTONIC;
    usable = ReadClock(CLOCK_MONOTONIC, &ts) == 0;
  }
  counter_usable.store(usable);
  chosen_clock.store(id);
  return id;
}

bool QueryPerformanceCounter(int64_t& counter) noexcept {
  const clockid_t id = SelectMonotonicClock();
  timespec ts{};
  if (counter_usable.load() && ReadClock(id, &ts) == 0) {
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

void SetPerformanceClockReaderForTest(ClockGetTimeFunc reader) noexcept {
  clock_reader.store(reader ? reader : &::clock_gettime);
}

void ResetPerformanceCounterForTest() noexcept {
  chosen_clock.store(kNotChosen);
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
