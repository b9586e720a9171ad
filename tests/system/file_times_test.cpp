/*
 * Checks conversions between Unix seconds, file times in 100 ns ticks, day-count values and packed
 * DOS date-times, then symbolic link reading and time setting on real files. The conversion tests
 * compare against fixed numbers, except for local time, which uses the machine's own offset from
 * LocalOffsetDays. The time-setting test builds its input with UnixTimeToFileTime and reads the
 * result back through stat and lstat.
 */
#include "system/file_times.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "support/temp_dir.h"

namespace vantorell {
namespace {

// tm_gmtoff counts seconds east of UTC, so two hours ahead gives 7200 / 86400, about 0.083 days.
double LocalOffsetDays(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm.tm_gmtoff / 86400.0;
}

TEST(FileTimes, ExactConversions) {
  EXPECT_EQ(UnixTimeToFileTime(0, 0), kFileTimeUnixEpoch);
  // 999999999 ns is 9999999 whole ticks, and the full second adds 10000000.
  EXPECT_EQ(UnixTimeToFileTime(1, 999999999), kFileTimeUnixEpoch + 19999999);
  EXPECT_EQ(UnixTimeToFileTime(1, 1000000000), kFileTimeUnixEpoch + 10000000);  // out of range
  EXPECT_EQ(UnixTimeToFileTime(-1, 500), kFileTimeUnixEpoch - 10000000);        // dropped
  EXPECT_EQ(FileTimeToUnixSeconds(kFileTimeUnixEpoch + 127000000), 12);         // 12.7 s -> 12
  EXPECT_EQ(FileTimeToUnixSeconds(kFileTimeUnixEpoch), 0);

  EXPECT_EQ(FileTimeToDateTime(kFileTimeUnixEpoch), 25569.0);
  // File time 0 lies 134774 days before the Unix epoch, whose day number is 25569: 25569 - 134774
  // = -109205.
  EXPECT_EQ(FileTimeToDateTime(0), -109205.0);
  EXPECT_EQ(FileTimeToDateTime(kFileTimeUnixEpoch + kFileTimeTicksPerDay / 2), 25569.5);
  // 2001-09-09 01:46:40 UTC
  EXPECT_NEAR(FileTimeToDateTime(UnixTimeToFileTime(1000000000, 0)), 25569.0 + 1000000000 / 86400.0,
              1e-9);

  // The offset in force now is expected for both old instants below, not the one that applied at
  // those times.
  const double off = LocalOffsetDays(time(nullptr));
  EXPECT_NEAR(FileTimeToLocalDateTime(kFileTimeUnixEpoch), 25569.0 + off, 1e-9);
  EXPECT_NEAR(FileTimeToLocalDateTime(0), -109205.0 + off, 1e-9);
}

TEST(FileTimes, DosDateTime) {
  struct Case {
    int64_t seconds;
    uint32_t want;
  };
  // The high half packs years since 1980, month and day, the low half hours, minutes and seconds /
  // 2. For 0x2B290DD4 that is 21, 9, 9 and 1, 46, 20.
  const Case cases[] = {
      {315532800, 0x00210000},          // 1980-01-01 00:00:00
      {315532799, 0x00210000},          // before 1980: clamped
      {1000000000, 0x2B290DD4},         // 2001-09-09 01:46:40
      {1000000001, 0x2B290DD4},         // odd seconds round down
      {951782400 + 86399, 0x285DBF7D},  // 2000-02-29 23:59:59
      {4354819199, 0xFF9FBF7D},         // 2107-12-31 23:59:59
      {4354819200, 0xFF9FBF7D},         // after 2107: clamped
  };
  for (const auto& c : cases) {
    // Compared unsigned, since years from 2044 on set the top bit.
    EXPECT_EQ(static_cast<uint32_t>(UnixSecondsToDosDateTime(c.seconds)), c.want) << c.seconds;
  }
}

TEST(FileTimes, ReadSymbolicLink) {
  test::TempDir dir;
  const std::string a = dir / "a", b = a + "/b";
  mkdir(a.c_str(), 0755);
  mkdir(b.c_str(), 0755);
  ASSERT_EQ(symlink("../c", (b + "/l").c_str()), 0);
  ASSERT_EQ(symlink("/abs/target", (b + "/abs").c_str()), 0);
  const UnicodeString l = U(b + "/l");
  // The relative target is resolved against the link's own folder a/b, giving a/c, although no
  // such file exists.
  EXPECT_EQ(ReadSymbolicLink(l, true), U(a + "/c"));
  EXPECT_EQ(ReadSymbolicLink(l, false), u"../c");
  EXPECT_EQ(ReadSymbolicLink(U(b + "/abs"), true), u"/abs/target");
  EXPECT_EQ(ReadSymbolicLink(U(b + "/abs"), false), u"/abs/target");

  // A long target comes back whole.
  const std::string long_target = "/" + std::string(1999, 'x');
  // readlink cuts off silently when its buffer is too small, so 2000 characters show whether the
  // reader copes with that.
  ASSERT_EQ(symlink(long_target.c_str(), (b + "/long").c_str()), 0);
  EXPECT_EQ(ReadSymbolicLink(U(b + "/long"), false), U(long_target));

  dir.Write("regular", "x");
  // A regular file, a missing name and a URL all give an empty string.
  EXPECT_EQ(ReadSymbolicLink(U(dir / "regular"), true), u"");
  EXPECT_EQ(ReadSymbolicLink(U(dir / "missing"), true), u"");
  EXPECT_EQ(ReadSymbolicLink(u"ftp://host/x", true), u"");
}

TEST(FileTimes, SetFileTimes) {
  test::TempDir dir;
  const std::string f = dir.Write("f", "data");
  const int64_t noon = UnixTimeToFileTime(1600000000, 700000000);  // .7 s
  ASSERT_TRUE(SetFileTimes(U(f), noon, noon, noon - 10 * kFileTimeTicksPerSecond, false));
  struct stat st {};
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 0);  // the sub-second part is dropped
  // The third time argument is the access time.
  EXPECT_EQ(st.st_atim.tv_sec, 1600000000 - 10);

  EXPECT_FALSE(SetFileTimes(U(dir / "missing"), noon, noon, noon, false));

  // Without following, a link's own times change and its target's stay.
  ASSERT_EQ(symlink(f.c_str(), (dir / "link").c_str()), 0);
  const int64_t later = UnixTimeToFileTime(1700000000, 0);
  ASSERT_TRUE(SetFileTimes(U(dir / "link"), later, later, later, true));
  // The target is checked by its own path, and lstat below reads the link itself.
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  ASSERT_EQ(lstat((dir / "link").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  // With the last argument false, the same call goes through the link and changes the target.
  ASSERT_TRUE(SetFileTimes(U(dir / "link"), later, later, later, false));
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
}

}  // namespace
}  // namespace vantorell
