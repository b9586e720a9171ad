/*
 * Checks the time functions: wall-clock texts, durations, tick counts, the cached offset between
 * local time and UTC, calendar conversion and TRtlEvent. FixedWallClock replaces the wall clock
 * and FakeMonotonicClock the tick source, so most expected values are exact. The offset comes from
 * a cache that is refilled through an override hook or from the system. Since cache, override,
 * hook and tick offset are process-wide, each test has to leave them as it found them.
 */
#include "foundation/clocks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <stdexcept>
#include <thread>

#include "foundation/foundation_hooks.h"
#include "seams/clock_seams.h"
#include "support/fake_clock.h"

namespace vantorell {
namespace {

// Wall clock and offset under the test's control.
class FixedWallClock {
 public:
  FixedWallClock() : saved_hook_(FoundationHooks.LocalOffsetOverride) {
    SetWallClockForTesting([] { return now_us.load(); });
    // An offset cached by an earlier test would otherwise still be served.
    ResetLocalOffsetCache();
  }
  ~FixedWallClock() {
    SetWallClockForTesting(nullptr);
    // The value -1.0 stands for no override, and the cache is emptied last so that nothing
    // computed under the test's settings survives.
    SetLocalOffsetOverride(-1.0);
    FoundationHooks.LocalOffsetOverride = saved_hook_;
    ResetLocalOffsetCache();
  }
  static std::atomic<int64_t> now_us;

 private:
  LocalOffsetHook saved_hook_;
};
std::atomic<int64_t> FixedWallClock::now_us{0};

// 2024-03-05 10:30:00 UTC in microseconds since 1970.
constexpr int64_t kMarch5 = 1709634600LL * 1000000;

TEST(Clocks, TimeTextsShowZeroPaddedMilliseconds) {
  FixedWallClock wall;
  SetLocalOffsetOverride(0.0);
  struct Case {
    int64_t us_after_second;
    const char* time;
    const char* date_time;
  };
  const Case cases[] = {
      {5000, "10:30:00.005", "2024-03-05 10:30:00.005"},
      {50000, "10:30:00.050", "2024-03-05 10:30:00.050"},
      {999000, "10:30:00.999", "2024-03-05 10:30:00.999"},
      {0, "10:30:00.000", "2024-03-05 10:30:00.000"},
  };
  for (const Case& c : cases) {
    FixedWallClock::now_us = kMarch5 + c.us_after_second;
    EXPECT_EQ(TimeTextMs(), c.time);
    EXPECT_EQ(NowTextMs(), c.date_time);
  }
  EXPECT_EQ(TimeText(), "10:30:00");
  EXPECT_EQ(NowText(), "2024-03-05 10:30:00");
  // An override acts in days, whatever the time zone says.
  SetLocalOffsetOverride(0.5);
  ResetLocalOffsetCache();
  // Half a day on top of 10:30 gives 22:30.
  EXPECT_EQ(TimeText(), "22:30:00");
  EXPECT_NEAR(NowLocal() - NowUTC(), 0.5, 1e-9);
}

TEST(Clocks, DurationTexts) {
  struct Case {
    double span;
    const char* text;
  };
  // Whole days are split off first: 2.25 gives 2 days and a quarter day, which is 6 hours. Spans
  // that are not finite give an empty text.
  const Case cases[] = {
      {0.5, "12:00:00"}, {2.25, "2 Day(s) plus 06:00:00"}, {1.0, "1 Day(s) plus 00:00:00"},
      {0.0, "00:00:00"}, {90.0 / 86400, "00:01:30"},       {std::nan(""), ""},
      {INFINITY, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DurationText(c.span), c.text) << c.span;
}

TEST(Clocks, TickArithmetic) {
  test::FakeMonotonicClock clock(5000000000000LL);  // 5,000,000 ms
  EXPECT_EQ(RkTickCount(), 5000000u);
  EXPECT_EQ(MillisecondsSince(RkTickCount()), 0u);
  // A start 10 ms ahead counts as no time passed; a plain unsigned subtraction would wrap to a
  // huge number.
  EXPECT_EQ(MillisecondsSince(RkTickCount() + 10), 0u);
  EXPECT_EQ(MillisecondsSince(RkTickCount() - 3600000), 3600000u);
  EXPECT_EQ(TickCountSecondsAgo(5000), 0u);
  // The clock stands at 5,000,000 ms, and 4999 s before that is 1000 ms.
  EXPECT_EQ(TickCountSecondsAgo(4999), 1000u);
  EXPECT_EQ(TickCountSecondsAgo(0), 5000000u);
  EXPECT_EQ(PerformanceCounterMs(), 5000000);
  // Far above 32 bits, as in debug mode: differences still work.
  SetRkTickOffset(int64_t{777} << 32);
  const uint64_t start = RkTickCount();
  EXPECT_GT(start, uint64_t{1} << 32);
  clock.AdvanceMs(1234);
  EXPECT_EQ(MillisecondsSince(start), 1234u);
  // The offset applies to the whole process and would shift the ticks of later tests.
  SetRkTickOffset(0);
}

TEST(Clocks, OffsetIsCachedAndTakenAfreshAtTheFullHour) {
  FixedWallClock wall;
  FixedWallClock::now_us = kMarch5;
  // This call also fills the cache, so the 0.25 set next replaces a fresh entry and is believed.
  const double system_offset = LocalOffsetFromUTC();
  SetCachedLocalOffset(0.25);  // a stale value: still served while the cache is young
  EXPECT_EQ(LocalOffsetFromUTC(), 0.25);
  // The first second of an hour makes the next look-up read the offset afresh.
  FixedWallClock::now_us = kMarch5 + 1800LL * 1000000 + 300000;  // 11:00:00.300
  const auto [local, utc] = NowLocalAndUTC();
  EXPECT_NEAR(local - utc, system_offset, 1e-9);
  // The refresh has also replaced the stale 0.25 in the cache, not just in the pair returned
  // above.
  EXPECT_EQ(LocalOffsetFromUTC(), system_offset);
}

TEST(Clocks, TheOverrideHookDecidesAndItsErrorsPassOn) {
  FixedWallClock wall;
  FixedWallClock::now_us = kMarch5;
  static int calls;
  // A static keeps its value when the test is repeated in one process, so it is cleared by hand.
  calls = 0;
  // As the system layer fills it: without a settings file of the thread's
  // own it leaves everything as it is.
  FoundationHooks.LocalOffsetOverride = [] { ++calls; };
  const double offset = LocalOffsetFromUTC();
  EXPECT_EQ(calls, 1);
  // A hook returns nothing; it takes effect through the override and the cached offset that it
  // sets.
  FoundationHooks.LocalOffsetOverride = [] {
    SetLocalOffsetOverride(1.0 / 24);
    SetCachedLocalOffset(1.0 / 24);
  };
  ResetLocalOffsetCache();
  EXPECT_NEAR(LocalOffsetFromUTC(), 1.0 / 24, 1e-12);
  SetLocalOffsetOverride(-1.0);
  FoundationHooks.LocalOffsetOverride = [] { throw std::runtime_error("settings unreadable"); };
  ResetLocalOffsetCache();
  EXPECT_THROW(LocalOffsetFromUTC(), std::runtime_error);
  // The computation marker was released: the next call computes again.
  FoundationHooks.LocalOffsetOverride = nullptr;
  EXPECT_EQ(LocalOffsetFromUTC(), offset);
}

TEST(Clocks, CalendarRoundTrip) {
  struct Case {
    int y, mo, d, h, mi, s, ms;
  };
  // Starts at day zero of TDateTime. The milliseconds in the last two rows must survive being
  // stored as a fraction of a day.
  const Case cases[] = {{1899, 12, 30, 0, 0, 0, 0},
                        {1970, 1, 1, 0, 0, 0, 0},
                        {2000, 2, 29, 23, 59, 59, 999},
                        {2024, 3, 5, 10, 30, 0, 5}};
  for (const Case& c : cases) {
    const TDateTime t = EncodeDateTime(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms);
    const TDateTimeParts p = DecodeDateTime(t);
    EXPECT_EQ(std::vector<int>({p.year, p.month, p.day, p.hour, p.minute, p.second, p.millisecond}),
              std::vector<int>({c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms}));
  }
  EXPECT_EQ(EncodeDateTime(1970, 1, 1, 0, 0, 0, 0), kUnixDateDelta);
}

TEST(Clocks, EventsHandWorkOver) {
  TRtlEvent event;
  EXPECT_FALSE(event.WaitFor(0));
  auto waiter = std::async(std::launch::async, [&] { return event.WaitFor(10000); });
  // It does not matter whether the waiter is already waiting: the event stays set, so a late
  // waiter returns at once.
  RtlEventSignal(event);
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(event.WaitFor(0));  // stays set until reset
  RtlEventReset(event);
  EXPECT_FALSE(event.WaitFor(1));
}

}  // namespace
}  // namespace vantorell
