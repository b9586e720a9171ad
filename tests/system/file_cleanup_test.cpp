/*
 * Checks deletion by age and deletion down to a number of newest files on real folders. The
 * deletion tests write files, set their times with SetWriteTime, run DeleteFilesOlderThan or
 * KeepOnlyNewest and compare the names that are left. A file has to be written before its time is
 * set, because writing renews the time. Ages are FILETIME counts of 100 ns, so a single tick can
 * decide whether a file goes.
 */
#include "system/file_cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <set>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "system/file_times.h"

namespace vantorell {
namespace {

// Sets a file's modification time to a FILETIME, to the nanosecond.
void SetWriteTime(const std::string& path, int64_t file_time) {
  // Splits the count into seconds and a rest in ticks of 100 ns, hence the factor 100: 15,000,001
  // ticks after the epoch become 1 s and 500,000,100 ns. Times before 1970 would give a negative
  // rest, which utimensat rejects.
  const int64_t since_1970 = file_time - kFileTimeUnixEpoch;
  timespec times[2];
  times[0].tv_sec = since_1970 / kFileTimeTicksPerSecond;
  times[0].tv_nsec = (since_1970 % kFileTimeTicksPerSecond) * 100;
  times[1] = times[0];
  // AT_SYMLINK_NOFOLLOW sets the time of a link itself, which the test with links depends on.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  // directory_iterator leaves out "." and ".." but lists hidden names, so the sets compared below
  // include them.
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

UnicodeString U16(const std::string& s) { return Utf8Decode(s); }

constexpr int64_t kHour = 3600 * kFileTimeTicksPerSecond;

TEST(FileCleanup, DateTimeToFileTime) {
  int64_t ft = 7;
  ASSERT_TRUE(DateTimeToFileTime(kDateTime1970, ft));
  EXPECT_EQ(ft, kFileTimeUnixEpoch);
  ASSERT_TRUE(DateTimeToFileTime(kDateTime1601, ft));
  EXPECT_EQ(ft, 0);
  ASSERT_TRUE(DateTimeToFileTime(45000.25, ft));
  // The tolerance of 1e-9 days is just under 0.1 ms and allows for the rounding of a
  // floating-point day count.
  EXPECT_NEAR(FileTimeToDateTime(ft), 45000.25, 1e-9);
  ft = 7;
  EXPECT_FALSE(DateTimeToFileTime(kDateTime1601 - 1, ft));
  // 1e12 days are about 8.6e23 ticks, far beyond what 64 bits can hold.
  EXPECT_FALSE(DateTimeToFileTime(1e12, ft));
  EXPECT_FALSE(DateTimeToFileTime(std::nan(""), ft));
  // The value 7 shows that none of the refused conversions wrote to the result.
  EXPECT_EQ(ft, 7);
}

TEST(FileCleanup, DeletesByAgeAndMask) {
  test::TempDir dir;
  const TDateTime cut_time = 45000.5;
  int64_t cut = 0;
  // The files are dated from the converted cut-off, so "equal" and "one tick older" are exact, not
  // rounded.
  ASSERT_TRUE(DateTimeToFileTime(cut_time, cut));
  const struct {
    const char* name;
    int64_t time;
  } files[] = {
      {"Vantorell.listing.$$$.equal", cut},            // not older: stays
      {"Vantorell.listing.$$$.older", cut - 1},        // 100 ns older: goes
      {"Vantorell.listing.$$$.old", cut - kHour},      // goes
      {"Vantorell.listing.$$$.new", cut + kHour},      // stays
      {"Vantorell.listing.other", cut - kHour},        // another mask: stays
      {".Vantorell.listing.$$$.hidden", cut - kHour},  // not matched by the mask
  };
  for (const auto& f : files) SetWriteTime(dir.Write(f.name, "x"), f.time);
  // An old folder that matches the mask is never touched.
  ASSERT_EQ(mkdir((dir / "Vantorell.listing.$$$.folder").c_str(), 0755), 0);
  // Set last, because creating an entry inside a folder would renew the folder's own time.
  SetWriteTime(dir / "Vantorell.listing.$$$.folder", cut - kHour);

  const UnicodeString mask = U16(dir / "Vantorell.listing.$$$.*");
  // Two files are counted: the one a single tick older and the one an hour older.
  EXPECT_EQ(DeleteFilesOlderThan(mask, true, cut_time), 2);
  EXPECT_EQ(Names(dir.path()),
            (std::set<std::string>{"Vantorell.listing.$$$.equal", "Vantorell.listing.$$$.new",
                                   "Vantorell.listing.other", ".Vantorell.listing.$$$.hidden",
                                   "Vantorell.listing.$$$.folder"}));
  EXPECT_EQ(DeleteFilesOlderThan(mask, true, cut_time), 0);
  // A cut-off that cannot be converted deletes nothing.
  EXPECT_EQ(DeleteFilesOlderThan(mask, true, -1e9), 0);
  // A missing folder counts as nothing to delete, not as an error.
  EXPECT_EQ(DeleteFilesOlderThan(U16(dir / "missing/*"), true, cut_time), 0);
}

TEST(FileCleanup, HiddenFilesOnlyWhenAsked) {
  test::TempDir dir;
  SetWriteTime(dir.Write(".old.log", "x"), kFileTimeUnixEpoch);
  SetWriteTime(dir.Write("old.log", "x"), kFileTimeUnixEpoch);
  ASSERT_EQ(mkfifo((dir / "pipe.log").c_str(), 0600), 0);
  SetWriteTime(dir / "pipe.log", kFileTimeUnixEpoch);
  const UnicodeString mask = U16(dir / "*.log");
  // With false the old FIFO stays as well as the hidden file, so just old.log goes. With true the
  // other two follow, which gives 2.
  EXPECT_EQ(DeleteFilesOlderThan(mask, false, 45000.0), 1);
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{".old.log", "pipe.log"}));
  EXPECT_EQ(DeleteFilesOlderThan(mask, true, 45000.0), 2);
  EXPECT_TRUE(Names(dir.path()).empty());
}

TEST(FileCleanup, LinksAreRemovedNotFollowed) {
  test::TempDir dir;
  const std::string target = dir.Write("keep/target.txt", "data");
  // The target is made old too, so its age would not protect it if the link were followed.
  SetWriteTime(target, kFileTimeUnixEpoch);
  ASSERT_EQ(mkdir((dir / "work").c_str(), 0755), 0);
  ASSERT_EQ(symlink(target.c_str(), (dir / "work/link.tmp").c_str()), 0);
  SetWriteTime(dir / "work/link.tmp", kFileTimeUnixEpoch);
  EXPECT_EQ(DeleteFilesOlderThan(U16(dir / "work/*.tmp"), true, 45000.0), 1);
  EXPECT_TRUE(Names(dir / "work").empty());
  EXPECT_EQ(test::ReadFile(target), "data");
}

TEST(FileCleanup, KeepOnlyNewest) {
  // The result is the number of files kept: keeping 5 of 3 gives 3, and a negative number deletes
  // all of them and gives 0.
  const struct {
    int32_t keep;
    int files;
    int32_t want;
  } cases[] = {{5, 3, 3}, {3, 3, 3}, {0, 3, 0}, {1, 4, 1}, {2, 4, 2}, {-1, 2, 0}, {1, 0, 0}};
  for (const auto& c : cases) {
    test::TempDir dir;
    for (int i = 0; i < c.files; ++i) {
      // Names in reverse order of age, so that the search order is no help.
      SetWriteTime(dir.Write("report" + std::to_string(9 - i) + ".txt", "x"),
                   kFileTimeUnixEpoch + i * kHour);
    }
    dir.Write("other.log", "x");
    dir.Write(".report0.txt", "x");  // hidden: neither counted nor deleted
    EXPECT_EQ(KeepOnlyNewest(c.keep, U16(dir / "report*.txt")), c.want) << c.keep << c.files;
    std::set<std::string> want{"other.log", ".report0.txt"};
    // Index 0 is the oldest file. With 4 files of which 2 are kept, the loop starts at 2 and
    // expects report7.txt and report6.txt.
    for (int i = c.files - std::max(c.want, 0); i < c.files; ++i) {
      want.insert("report" + std::to_string(9 - i) + ".txt");
    }
    EXPECT_EQ(Names(dir.path()), want) << c.keep << " " << c.files;
  }
}

TEST(FileCleanup, KeepOnlyNewestGoesOnPastAFileThatStays) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to own a file that an ordinary user cannot delete";
  test::TempDir dir;
  // The child runs as another user and has to get through this folder to reach "shared".
  chmod(dir.path().c_str(), 0755);
  const std::string shared = dir / "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  // Set with chmod, because the mode passed to mkdir is cut by the umask.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);  // sticky: only owners delete
  for (int i = 0; i < 4; ++i) {
    const std::string f = dir.Write("shared/r" + std::to_string(i) + ".txt", "x");
    SetWriteTime(f, kFileTimeUnixEpoch + i * kHour);
    // r0.txt, the oldest, stays with root; the child owns the others and can delete them.
    if (i > 0) {
      ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
    }
  }
  const UnicodeString mask = U16(shared + "/r*.txt");
  const int rc = test::RunInChild([&] {
    // 100 cannot be mistaken for a number of kept files.
    if (setgid(65534) != 0 || setuid(65534) != 0) return 100;
    return KeepOnlyNewest(1, mask);
  });
  // r0.txt cannot be deleted, yet r1.txt and r2.txt still go. The result counts the one file meant
  // to be kept, not the two that remain.
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(Names(shared), (std::set<std::string>{"r0.txt", "r3.txt"}));
}

TEST(FileCleanup, KeepOnlyNewestWithoutFolder) {
  test::TempDir dir;
  const std::string old_cwd = std::filesystem::current_path();
  // The working folder belongs to the whole process, so it is set back before the checks. A mask
  // without a folder is searched for here.
  std::filesystem::current_path(dir.path());
  dir.Write("a1.rep", "x");
  SetWriteTime(dir / "a1.rep", kFileTimeUnixEpoch);
  dir.Write("a2.rep", "x");
  EXPECT_EQ(KeepOnlyNewest(1, u"a*.rep"), 1);
  std::filesystem::current_path(old_cwd);
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"a2.rep"}));
}

}  // namespace
}  // namespace vantorell
