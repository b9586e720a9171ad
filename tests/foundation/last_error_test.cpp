/*
 * Checks a Windows-style last error kept in errno, a nanosecond performance counter with
 * fallbacks, and a few small Win32-style calls. Setting an error stores an errno value and reading
 * translates it back, so several codes return as a coarser one. The counter remembers its clock
 * and any failure across calls, so the test swaps the clock reader, resets that memory where a
 * fresh start is wanted, and restores both at the end.
 */
#include "foundation/last_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "foundation/win32_base.h"
#include "seams/clock_seams.h"

namespace vantorell {
namespace {

TEST(LastError, RoundTripsThroughErrno) {
  struct Case {
    uint32_t set;
    uint32_t get;
  };
  // Pairs that differ show what the trip through errno loses: 267 is stored as ENOENT and reads
  // back as 2, while 29, 218 and the unknown 999999 all come back as 5.
  const Case cases[] = {
      {0, 0},     {2, 2},     {5, 5},     {6, 6},     {17, 17}, {87, 87}, {123, 123},
      {145, 145}, {170, 170}, {183, 183}, {112, 112}, {4, 4},   {55, 55}, {29, 5},
      {267, 2},   {218, 5},   {13, 13},   {30, 5},    {86, 86}, {18, 5},  {999999, 5},
  };
  for (const auto& c : cases) {
    SetLastError(c.set);
    EXPECT_EQ(GetLastError(), c.get) << "SetLastError(" << c.set << ")";
  }
  SetLastError(218);
  EXPECT_EQ(errno, ECANCELED);
  SetLastError(29);
  EXPECT_EQ(errno, EPERM);
}

TEST(LastError, ReadsPlainSystemErrors) {
  struct Case {
    int err;
    uint32_t win;
  };
  // Reading is not the mirror of setting: ENOTDIR gives 267, though setting 267 stores ENOENT.
  // Values without an entry, such as -1, give 5.
  const Case cases[] = {
      {0, 0},         {EPERM, 5},    {EACCES, 5},         {ENOENT, 2},      {EBADF, 6},
      {EAGAIN, 170},  {EEXIST, 183}, {EXDEV, 17},         {ENOTDIR, 267},   {EISDIR, 87},
      {EINVAL, 87},   {ENOTTY, 87},  {ENAMETOOLONG, 123}, {ENOTEMPTY, 145}, {ELOOP, 123},
      {102, 5},       {ENOSPC, 112}, {EDQUOT, 112},       {EMFILE, 4},      {ENFILE, 4},
      {ETIMEDOUT, 5}, {-1, 5},
  };
  for (const auto& c : cases) {
    // Set right before the read, because a library call in between could change errno.
    errno = c.err;
    EXPECT_EQ(GetLastError(), c.win) << "errno " << c.err;
  }
  // The second argument is the answer for an unmapped code. A mapped one ignores it, as 267 does
  // with 0.
  EXPECT_EQ(ErrnoToWinError(-3, 77), 77);
  EXPECT_EQ(ErrnoToWinError(110, 0), 0);
  EXPECT_EQ(WinErrorToErrno(29, 42), 42);
  EXPECT_EQ(WinErrorToErrno(267, 0), ENOENT);
}

TEST(LastError, IsPerThread) {
  SetLastError(183);
  uint32_t other = 1;
  std::thread t([&] {
    SetLastError(2);
    other = GetLastError();
  });
  t.join();
  EXPECT_EQ(other, 2u);
  EXPECT_EQ(GetLastError(), 183u);
}

int FailingClock(clockid_t, struct timespec*) {
  errno = EINVAL;
  return -1;
}
// Refuses just the raw clock, so selection has to move on to CLOCK_MONOTONIC, which still gives
// real readings.
int OnlyPlainMonotonic(clockid_t id, struct timespec* ts) {
  if (id == CLOCK_MONOTONIC_RAW) return -1;
  return clock_gettime(id, ts);
}

TEST(PerformanceCounter, NanosecondsAndFallBackForGood) {
  int64_t f = 0;
  EXPECT_TRUE(QueryPerformanceFrequency(f));
  EXPECT_EQ(f, 1000000000);

  SetPerformanceClockReaderForTest(nullptr);
  ResetPerformanceCounterForTest();
  int64_t a = 0, b = 0;
  EXPECT_TRUE(QueryPerformanceCounter(a));
  EXPECT_EQ(SelectMonotonicClock(), CLOCK_MONOTONIC_RAW);
  EXPECT_TRUE(QueryPerformanceCounter(b));
  EXPECT_GE(b, a);

  SetPerformanceClockReaderForTest(&OnlyPlainMonotonic);
  ResetPerformanceCounterForTest();
  EXPECT_TRUE(QueryPerformanceCounter(a));
  EXPECT_EQ(SelectMonotonicClock(), CLOCK_MONOTONIC);

  // There is no reset here: the clock already chosen starts failing in use. The counter then
  // returns false but still fills in a time, taken from millisecond ticks and so a multiple of
  // 1000000.
  SetPerformanceClockReaderForTest(&FailingClock);
  EXPECT_FALSE(QueryPerformanceCounter(a));
  EXPECT_EQ(a % 1000000, 0);
  EXPECT_GT(a, 0);
  // Once the clock failed, the counter stays on the tick count.
  SetPerformanceClockReaderForTest(nullptr);
  EXPECT_FALSE(QueryPerformanceCounter(a));

  // With a reader that fails from the start, selection still ends at CLOCK_MONOTONIC, and the
  // failure shows up in the query.
  SetPerformanceClockReaderForTest(&FailingClock);
  ResetPerformanceCounterForTest();
  EXPECT_EQ(SelectMonotonicClock(), CLOCK_MONOTONIC);
  EXPECT_FALSE(QueryPerformanceCounter(a));

  SetPerformanceClockReaderForTest(nullptr);
  ResetPerformanceCounterForTest();
}
TEST(Win32Base, SmallCalls) {
  EXPECT_EQ(HiWord(0x12345678u), 0x1234u);
  EXPECT_EQ(HiWord(0xFFFFu), 0u);
  EXPECT_EQ(GetCurrentProcessId(), static_cast<int64_t>(getpid()));

  testing::internal::CaptureStdout();
  // The text goes to standard output with a newline and the caption is left out. Null text and
  // caption are accepted.
  EXPECT_EQ(MessageBoxW(nullptr, u"Something went wrong", u"Application Error", 0x2010), 0);
  EXPECT_EQ(MessageBoxW(nullptr, nullptr, nullptr, 0), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Something went wrong\n"), std::string::npos);
  EXPECT_EQ(out.find("Application Error"), std::string::npos);

  TRTLCriticalSection cs;
  InitializeCriticalSection(cs);
  EnterCriticalSection(cs);
  EnterCriticalSection(cs);  // recursive
  LeaveCriticalSection(cs);
  LeaveCriticalSection(cs);
  DeleteCriticalSection(cs);
}

}  // namespace
}  // namespace vantorell
