#pragma once
// The system's clocks: UTC and local time (local = UTC plus a cached offset
// that a settings hook may override), the time texts of console lines and
// logs, a 64-bit millisecond tick count, the nanosecond performance counter
// and the events with which worker threads hand work over.
//
// Every function may be called from any thread. The tick offset and the
// counter scale are set once by the foundation's start-up before other
// threads run.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "foundation/types.h"
#include "foundation/win32_base.h"

namespace vantorell {

// Day count of 1970-01-01 (the Unix epoch) in TDateTime.
constexpr TDateTime kUnixDateDelta = 25569.0;

// ---- Performance counter (nanoseconds; QueryPerformanceCounter) ----

// The counter value and its frequency as plain numbers.
int64_t PerformanceCounter() noexcept;
int64_t PerformanceCounterFrequency() noexcept;
// The counter in milliseconds (counter x M div D with the start-up scale).
int64_t PerformanceCounterMs() noexcept;
// Derives the scale from the counter frequency (start-up).
void InitPerformanceCounterScale() noexcept;

// ---- Tick count ----

// Milliseconds of the system's monotonic clock (the wall clock when the
// monotonic clock cannot be read).
uint64_t GetTickCount64() noexcept;
// GetTickCount64 plus the tick offset; only grows during a run.
uint64_t RkTickCount() noexcept;
// Milliseconds from Start to now; 0 when now is not later than Start.
uint64_t MillisecondsSince(uint64_t start) noexcept;
// RkTickCount minus Seconds x 1,000, or 0 when that is not positive.
uint64_t TickCountSecondsAgo(uint32_t seconds) noexcept;
// The offset added to every tick count (start-up sets it in debug mode so
// that tick counts exceed 32 bits from the start).
int64_t RkTickOffset() noexcept;
void SetRkTickOffset(int64_t offset) noexcept;

// ---- Wall clock and local time ----

TDateTime NowUTC() noexcept;
// Local time minus UTC as a day fraction (cached; see the .cpp).
double LocalOffsetFromUTC();
TDateTime NowLocal();
// Current local time (NowLocal).
TDateTime Now();
// (local, UTC) from one reading of the clock.
std::pair<TDateTime, TDateTime> NowLocalAndUTC();

// The override of the offset (-1.0: none); FoundationHooks.LocalOffsetOverride
// may set it, with SetLocalOffsetOverride and SetCachedLocalOffset.
void SetLocalOffsetOverride(double offset) noexcept;
double LocalOffsetOverride() noexcept;
void SetCachedLocalOffset(double offset) noexcept;
// Forgets the cached offset so that the next call reads it afresh.
void ResetLocalOffsetCache() noexcept;

// ---- Time texts (local time) ----

// "yyyy-mm-dd hh:nn:ss"
RawByteString NowText();
// NowText + "." + three digits of milliseconds
RawByteString NowTextMs();
// "hh:nn:ss"
RawByteString TimeText();
// TimeText + "." + three digits of milliseconds
RawByteString TimeTextMs();
// The same texts for a given date-time.
RawByteString FormatDateTimeText(TDateTime t, bool with_ms);
RawByteString FormatTimeText(TDateTime t, bool with_ms);
// A duration: "hh:mm:ss", with "<days> Day(s) plus " in front for a span of a
// day or more; the empty text when the span cannot be formatted.
RawByteString DurationText(TDateTime span);

// Calendar parts of a date-time (rounded to the millisecond).
struct TDateTimeParts {
  int year, month, day, hour, minute, second, millisecond;
};
TDateTimeParts DecodeDateTime(TDateTime t) noexcept;
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int millisecond) noexcept;

// ---- Events of the thread manager ----

// A manual-reset event that a worker waits on and another thread sets.
class TRtlEvent {
 public:
  void SetEvent();
  void ResetEvent();
  // Waits until the event is set or timeout_ms passed (negative: no limit);
  // true when it is set.
  bool WaitFor(int64_t timeout_ms);

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool set_ = false;
};
void RtlEventSignal(TRtlEvent& event);
void RtlEventReset(TRtlEvent& event);

// ---- Test seam ----

// The clocks and waits that a test program puts in place of the system's. A
// test program defines ClockSeam (tests/seams); the service program does
// not, so its weak reference stays null there: nothing in the program can
// switch time or sleeps, and each reading costs it one null check. A null
// member means the system's own.
using SleepMsFunc = void (*)(int64_t milliseconds);
struct TClockSeam {
  // Nanoseconds of the monotonic clock behind the tick count.
  std::atomic<int64_t (*)()> monotonic_ns{nullptr};
  // Microseconds since 1970, UTC.
  std::atomic<int64_t (*)()> wall_us{nullptr};
  // The clock reader of the performance counter; a change of the reset
  // count makes the counter choose (and trust) its clock afresh.
  std::atomic<ClockGetTimeFunc> performance_reader{nullptr};
  std::atomic<uint32_t> performance_resets{0};
  // The waits between attempts of TUtf8FileStream's opens and locks and of
  // TDBByteArray's temporary file.
  std::atomic<SleepMsFunc> file_retry_sleep{nullptr};
  std::atomic<SleepMsFunc> temp_file_sleep{nullptr};
  // One slice of the responsive waits (system/responsive_wait.h).
  std::atomic<SleepMsFunc> slice_sleep{nullptr};
  // The local time and the waits of the external commands' time-outs.
  std::atomic<TDateTime (*)()> command_now{nullptr};
  std::atomic<void (*)(uint32_t)> command_sleep{nullptr};
};
const TClockSeam* ClockSeam() __attribute__((weak));

// The test program's clock seam, or nullptr.
inline const TClockSeam* ClockSeamIfAny() noexcept {
  return ClockSeam != nullptr ? ClockSeam() : nullptr;
}

}  // namespace vantorell
