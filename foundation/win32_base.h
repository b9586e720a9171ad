#pragma once
// The small Win32 calls that the shared code makes and that have no other
// home: the performance counter, the process id, the console form of a
// message box, HiWord and the platform critical-section record.
// All may be called from any thread.
#include <pthread.h>
#include <time.h>

#include <cstdint>

#include "foundation/types.h"

namespace vantorell {

// Always 1,000,000,000: counter values are nanoseconds.
bool QueryPerformanceFrequency(int64_t& frequency) noexcept;
// Nanoseconds of the monotonic clock (raw when it can be read). When no
// monotonic clock can be read, the millisecond tick count × 1,000,000 and
// false, from that call on for the rest of the run.
bool QueryPerformanceCounter(int64_t& counter) noexcept;
// The clock id that QueryPerformanceCounter reads; chosen on the first call.
int32_t SelectMonotonicClock() noexcept;
// From now on the counter answers from the tick count (a counter seen to run
// backwards or far faster than the tick count is not trusted).
void MarkPerformanceCounterUnreliable() noexcept;

int64_t GetCurrentProcessId() noexcept;

// Writes Text as one time-stamped console line; nothing waits for a user.
// Owner, caption and flags mean nothing on Linux.
int32_t MessageBoxW(void* owner, const char16_t* text, const char16_t* caption,
                    uint32_t flags) noexcept;

constexpr uint32_t HiWord(uint32_t value) noexcept { return value >> 16; }

// The platform's recursive mutex in a record of the caller's.
struct TRTLCriticalSection {
  pthread_mutex_t mutex;
};
void InitializeCriticalSection(TRTLCriticalSection& cs) noexcept;
void DeleteCriticalSection(TRTLCriticalSection& cs) noexcept;
void EnterCriticalSection(TRTLCriticalSection& cs) noexcept;
void LeaveCriticalSection(TRTLCriticalSection& cs) noexcept;

// A reader of clock_gettime's kind (the performance counter's, which a test
// program may replace: TClockSeam in clocks.h).
using ClockGetTimeFunc = int (*)(clockid_t, struct timespec*);

}  // namespace vantorell
