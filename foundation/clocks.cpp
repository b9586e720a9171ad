/*
 * Reads the system's clocks and turns the readings into tick counts, date-times and texts.
 * Wall-clock microseconds become a day number with a fraction, local time adds the offset from
 * LocalOffsetFromUTC, and the text functions split the result into calendar parts through
 * DecodeDateTime. Tick counts carry an offset set at start-up and also measure the age of the
 * cached local offset. The state behind these functions is kept in file-level atomics, while
 * TRtlEvent stands apart as a flag guarded by its own mutex.
 */
#include "foundation/clocks.h"

#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>

#include "foundation/critical_section.h"
#include "foundation/foundation_hooks.h"
#include "foundation/process.h"

namespace vantorell {

namespace {

constexpr int64_t kMsPerDay = 86400000;

// Scale from counter values to milliseconds: counter * multiplier / divisor.
std::atomic<int64_t> ms_multiplier{1};
// The initial pair 1 / 1000000 equals what InitPerformanceCounterScale derives from a frequency of
// 1,000,000,000.
std::atomic<int64_t> ms_divisor{1000000};

std::atomic<int64_t> tick_offset{0};

// Offset cache. The cached value starts as "none" (-1.0) so that a thread
// that waited for another's first computation never takes an unset 0.
std::atomic<double> cached_offset{-1.0};
// Tick count at which cached_offset was last computed; 0 forces a new computation.
std::atomic<uint64_t> cache_time{0};
std::atomic<double> offset_override{-1.0};
std::atomic<int> computing{0};

bool ReadClock(int clock_id, int64_t& ns) {
  timespec ts{};
  if (clock_gettime(clock_id, &ts) != 0) return false;
  ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  return true;
}

int64_t WallClockMicroseconds() {
  if (const TClockSeam* seam = ClockSeamIfAny()) {
    if (auto fake = seam->wall_us.load(std::memory_order_acquire)) return fake();
  }
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

TDateTime UnixMicrosecondsToDateTime(int64_t us) {
  // Microseconds to seconds to days: 43,200,000,000 us is 43,200 s or 0.5 day, giving 25569.5,
  // noon on 1970-01-01.
  return kUnixDateDelta + static_cast<double>(us) / 1e6 / 86400.0;
}

// Local time minus UTC in seconds, from the system's time-zone data.
long SystemOffsetSeconds() {
  const time_t now = static_cast<time_t>(WallClockMicroseconds() / 1000000);
  tm local{};
  if (localtime_r(&now, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

// Days since 1970-01-01 to a civil date.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  // Moves the origin to 0000-03-01: years then start in March, the leap day comes last, and each
  // 400-year era has 146097 days. For z = 0 this gives era 4, doe 135080, yoe 369, doy 306 and mp
  // 10, hence 1 January of 1969 + 1 = 1970.
  z += 719468;
  // Integer division truncates toward zero, so negative values are shifted by 146096 to round down
  // and keep doe within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

// Inverse of CivilFromDays, with the same March-based year. The day is simply added, so 32 January
// counts as 1 February, but the month must be 1 to 12.
int64_t DaysFromCivil(int y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

// ---- Performance counter ----

int64_t PerformanceCounter() noexcept {
  int64_t c;
  QueryPerformanceCounter(c);
  return c;
}

int64_t PerformanceCounterFrequency() noexcept {
  int64_t f;
  QueryPerformanceFrequency(f);
  return f;
}

void InitPerformanceCounterScale() noexcept {
  int64_t m = 1000;
  int64_t d = PerformanceCounterFrequency();
  // Cancels common factors of ten, since PerformanceCounterMs multiplies before it divides and a
  // large multiplier would overflow sooner. For 1,000,000,000 the pair goes from 1000 / 1000000000
  // to 1 / 1000000; with the factor 1000 a nanosecond counter would overflow 64 bits after about
  // 106 days.
  while (m > 9 && d > 9 && d % 10 == 0) {
    m /= 10;
    d /= 10;
  }
  ms_multiplier.store(m, std::memory_order_relaxed);
  ms_divisor.store(d, std::memory_order_relaxed);
}

int64_t PerformanceCounterMs() noexcept {
  return PerformanceCounter() * ms_multiplier.load(std::memory_order_relaxed) /
         ms_divisor.load(std::memory_order_relaxed);
}

// ---- Tick count ----

uint64_t GetTickCount64() noexcept {
  if (const TClockSeam* seam = ClockSeamIfAny()) {
    if (auto fake = seam->monotonic_ns.load(std::memory_order_acquire)) {
      return static_cast<uint64_t>(fake() / 1000000);
    }
  }
  int64_t ns;
  if (ReadClock(CLOCK_MONOTONIC, ns)) return static_cast<uint64_t>(ns / 1000000);
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

uint64_t RkTickCount() noexcept {
  // A negative offset becomes a huge unsigned number, and the wrapping addition then subtracts as
  // intended.
  return GetTickCount64() + static_cast<uint64_t>(tick_offset.load(std::memory_order_relaxed));
}

uint64_t MillisecondsSince(uint64_t start) noexcept {
  const uint64_t now = RkTickCount();
  return now > start ? now - start : 0;
}

uint64_t TickCountSecondsAgo(uint32_t seconds) noexcept {
  const uint64_t now = RkTickCount();
  const uint64_t span = static_cast<uint64_t>(seconds) * 1000;
  return span >= now ? 0 : now - span;
}

int64_t RkTickOffset() noexcept { return tick_offset.load(std::memory_order_relaxed); }
void SetRkTickOffset(int64_t offset) noexcept {
  tick_offset.store(offset, std::memory_order_relaxed);
}

// ---- Wall clock and local time ----

TDateTime NowUTC() noexcept { return UnixMicrosecondsToDateTime(WallClockMicroseconds()); }

void SetLocalOffsetOverride(double offset) noexcept {
  offset_override.store(offset, std::memory_order_relaxed);
}
double LocalOffsetOverride() noexcept { return offset_override.load(std::memory_order_relaxed); }
void SetCachedLocalOffset(double offset) noexcept {
  cached_offset.store(offset, std::memory_order_relaxed);
}
// Clears just the time: cached_offset keeps its old value, which a thread waiting in
// LocalOffsetFromUTC may still receive.
void ResetLocalOffsetCache() noexcept { cache_time.store(0, std::memory_order_relaxed); }

// The offset is cached for ten minutes (ten seconds in debug mode) and taken
// afresh in the first second of every UTC hour; while one thread computes it,
// others wait up to about 20 ms for its answer.
double LocalOffsetFromUTC() {
  const uint64_t taken = cache_time.load(std::memory_order_relaxed);
  const double cached = cached_offset.load(std::memory_order_relaxed);
  const uint64_t max_age = DebugMode ? 10000 : 600000;
  if (taken != 0 && cached != -1.0 && MillisecondsSince(taken) < max_age) return cached;

  if (computing.fetch_add(1) + 1 > 1) {
    computing.fetch_sub(1);
    for (int i = 0; i < 20 && computing.load() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Any known offset will do here, even an expired one, if the other thread is still busy. With
    // none known, this thread joins the count and computes for itself.
    const double now_cached = cached_offset.load(std::memory_order_relaxed);
    if (now_cached != -1.0) return now_cached;
    computing.fetch_add(1);
  }
  double result;
  try {
    // The hook runs before the override is read, so a value it sets already applies to this call.
    if (LocalOffsetHook hook = FoundationHooks.LocalOffsetOverride.load()) hook();
    const double over = offset_override.load(std::memory_order_relaxed);
    if (over != -1.0) {
      result = over;
    } else {
      result = static_cast<double>(SystemOffsetSeconds()) / 86400.0;
    }
    cached_offset.store(result, std::memory_order_relaxed);
    cache_time.store(RkTickCount(), std::memory_order_relaxed);
  } catch (...) {
    // The count must drop on failure too, otherwise later callers would take the waiting path
    // every time the cache has expired.
    computing.fetch_sub(1);
    throw;
  }
  computing.fetch_sub(1);
  return result;
}

TDateTime NowLocal() { return NowUTC() + LocalOffsetFromUTC(); }
TDateTime Now() { return NowLocal(); }

std::pair<TDateTime, TDateTime> NowLocalAndUTC() {
  const TDateTime utc = NowUTC();
  const TDateTimeParts p = DecodeDateTime(utc);
  // The reset has to come before LocalOffsetFromUTC, so that a clock change on a full UTC hour
  // shows at once.
  if (p.minute == 0 && p.second == 0) ResetLocalOffsetCache();
  return {utc + LocalOffsetFromUTC(), utc};
}

// ---- Calendar ----

TDateTimeParts DecodeDateTime(TDateTime t) noexcept {
  TDateTimeParts p{};
  if (!std::isfinite(t)) return p;
  // Rounding the whole value first lets a carry reach the date: 0.9999999999 becomes 86400000 ms,
  // which is day 1 at 00:00:00.000 and not a second of 60.
  const int64_t total = std::llround(t * static_cast<double>(kMsPerDay));
  int64_t days = total / kMsPerDay;
  int64_t ms = total % kMsPerDay;
  // Keeps the time of day non-negative for dates before day 0: -0.25 gives days 0 and ms
  // -21600000, corrected to day -1 and 64800000 ms, which is 18:00.
  if (ms < 0) {
    ms += kMsPerDay;
    --days;
  }
  CivilFromDays(days - static_cast<int64_t>(kUnixDateDelta), p.year, p.month, p.day);
  p.hour = static_cast<int>(ms / 3600000);
  p.minute = static_cast<int>(ms / 60000 % 60);
  p.second = static_cast<int>(ms / 1000 % 60);
  p.millisecond = static_cast<int>(ms % 1000);
  return p;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int millisecond) noexcept {
  const int64_t days = DaysFromCivil(year, month, day) + static_cast<int64_t>(kUnixDateDelta);
  const int64_t ms =
      ((static_cast<int64_t>(hour) * 60 + minute) * 60 + second) * 1000 + millisecond;
  return static_cast<double>(days) + static_cast<double>(ms) / static_cast<double>(kMsPerDay);
}

// ---- Texts ----

RawByteString FormatTimeText(TDateTime t, bool with_ms) {
  const TDateTimeParts p = DecodeDateTime(t);
  char buf[32];
  if (with_ms) {
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", p.hour, p.minute, p.second,
                  p.millisecond);
  } else {
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", p.hour, p.minute, p.second);
  }
  return buf;
}

RawByteString FormatDateTimeText(TDateTime t, bool with_ms) {
  const TDateTimeParts p = DecodeDateTime(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d ", p.year, p.month, p.day);
  return buf + FormatTimeText(t, with_ms);
}

RawByteString NowText() { return FormatDateTimeText(NowLocalAndUTC().first, false); }
RawByteString NowTextMs() { return FormatDateTimeText(NowLocalAndUTC().first, true); }
RawByteString TimeText() { return FormatTimeText(NowLocalAndUTC().first, false); }
RawByteString TimeTextMs() { return FormatTimeText(NowLocalAndUTC().first, true); }

RawByteString DurationText(TDateTime span) {
  // The limit also keeps the product below in range: 1e9 days are 8.64e16 ms, which fits 64 bits.
  if (!std::isfinite(span) || std::fabs(span) > 1e9) return RawByteString();
  const int64_t total = std::llround(std::fabs(span) * static_cast<double>(kMsPerDay));
  const int64_t days = total / kMsPerDay;
  const int64_t ms = total % kMsPerDay;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(ms / 3600000),
                static_cast<int>(ms / 60000 % 60), static_cast<int>(ms / 1000 % 60));
  // The sign was dropped above, so 1.5 and -1.5 both give "1 Day(s) plus 12:00:00".
  if (days >= 1) return std::to_string(days) + " Day(s) plus " + buf;
  return buf;
}

// ---- Events ----

void TRtlEvent::SetEvent() {
  {
    TRkLockGuard guard(mutex_);
    // Changed under the mutex, so a waiter cannot miss it between testing the flag and going to
    // sleep.
    set_ = true;
  }
  cond_.notify_all();
}

void TRtlEvent::ResetEvent() {
  TRkLockGuard guard(mutex_);
  set_ = false;
}

bool TRtlEvent::WaitFor(int64_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (timeout_ms < 0) {
    cond_.wait(lock, [this] { return set_; });
    return true;
  }
  return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return set_; });
}

void RtlEventSignal(TRtlEvent& event) { event.SetEvent(); }
void RtlEventReset(TRtlEvent& event) { event.ResetEvent(); }

}  // namespace vantorell
