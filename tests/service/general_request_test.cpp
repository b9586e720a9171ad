#include "service/general_request.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "seams/clock_seams.h"
#include "service/request_support.h"
#include "support/temp_dir.h"
#include "system/responsive_wait.h"
#include "test_reports.h"

namespace vantorell {
namespace {

namespace fs = std::filesystem;
using test::FileExists;
using test::ReadFile;
using test::TempDir;

std::atomic<int> sleeps{0};
std::atomic<int> copy_sleeps{0};
void CountSleep(int64_t) { ++sleeps; }

class GeneralRequestTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = RequestTiming;
    RequestTiming.Sleep = &CountSleep;
    sleeps = 0;
    // The copy's own open retries do not wait either.
    SetResponsiveSleepForTesting([](int64_t) { ++copy_sleeps; });
    copy_sleeps = 0;
  }
  void TearDown() override {
    RequestTiming = saved_;
    SetResponsiveSleepForTesting(nullptr);
  }

  bool Run(const std::string& request_text) {
    const std::string request = dir_.Write("Vantorell.generalrequest$$1", request_text);
    // In a thread of its own, as a task runs it (the main thread's waits
    // would keep the application's work flowing for real time), with the
    // test's reports.
    bool result = false;
    TRequestReports* const reports = CurrentRequestReports();
    std::thread([&] {
      const TRequestReportsScope scope(reports);
      result = ProcessGeneralRequest(U(request), U(dir_.path() + "/"));
    }).join();
    return result;
  }
  static void SetMTime(const std::string& path, time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  static time_t MTime(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mtime;
  }

  TempDir dir_;
  TempDir outside_;
  TRequestTiming saved_;
};

TEST_F(GeneralRequestTest, RenameDeleteAndDelimiter) {
  dir_.Write("a/b.txt", "moved");
  dir_.Write("x\\y", "backslash name");
  dir_.Write("gone.txt", "1");
  // Backslashes separate folders until "DELM:/"; unknown commands and empty
  // lines do nothing and fail nothing.
  EXPECT_TRUE(
      Run("\xEF\xBB\xBF"
          "FROM:a\\b.txt\nRENM:c.txt\nXXXX:abc\n\nDELE:gone.txt\nDELM:/\nDELE:x\\y\n"));
  EXPECT_EQ(ReadFile(dir_ / "c.txt"), "moved");
  EXPECT_FALSE(FileExists(dir_ / "a/b.txt"));
  EXPECT_FALSE(FileExists(dir_ / "gone.txt"));
  EXPECT_FALSE(FileExists(dir_ / "x\\y"));
  EXPECT_EQ(sleeps, 0);
}

TEST_F(GeneralRequestTest, CopyReplacesTheTargetOnlyWhenComplete) {
  const std::string source = dir_.Write("src.bin", std::string(3000000, 'S'));
  dir_.Write("dst.bin", "old content");
  SetMTime(source, 1500000000);
  EXPECT_TRUE(Run("FROM:src.bin\nCOPY:dst.bin"));
  EXPECT_EQ(ReadFile(dir_ / "dst.bin"), std::string(3000000, 'S'));
  EXPECT_EQ(MTime(dir_ / "dst.bin"), 1500000000);
  EXPECT_FALSE(fs::exists(dir_ / "dst.bin.$syncremsrv"));
  EXPECT_EQ(ReadFile(source), std::string(3000000, 'S'));

  // A copy that cannot be made leaves the old target as it was.
  EXPECT_FALSE(Run("FROM:missing.bin\nCOPY:dst.bin"));
  EXPECT_EQ(sleeps, 9);
  EXPECT_EQ(copy_sleeps, 200);  // each attempt tries to open 21 times
  EXPECT_EQ(ReadFile(dir_ / "dst.bin"), std::string(3000000, 'S'));
  EXPECT_FALSE(fs::exists(dir_ / "dst.bin.$syncremsrv"));
}

TEST_F(GeneralRequestTest, FailuresAreRetriedAndKeepTheSource) {
  dir_.Write("a.txt", "A");
  fs::create_directory(dir_ / "folder");
  // The failing rename keeps the source for the next one; deleting a folder
  // or a missing file fails; a rename without a source fails.
  EXPECT_FALSE(Run("FROM:a.txt\nRENM:nofolder/x.txt\nRENM:b.txt"));
  EXPECT_EQ(ReadFile(dir_ / "b.txt"), "A");
  EXPECT_EQ(sleeps, 9);
  const char* failing[] = {"DELE:folder", "DELE:nothing.txt", "RENM:c.txt", "COPY:c.txt"};
  for (const char* line : failing) {
    SCOPED_TRACE(line);
    sleeps = 0;
    EXPECT_FALSE(Run(line));
    EXPECT_EQ(sleeps, 9);
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
  // A named pipe (a writer holds it open and never writes) is no source: the
  // copy fails like one of a file that cannot be read, and waits for nothing.
  ASSERT_EQ(mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  const int writer = open((dir_ / "pipe").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  sleeps = 0;
  EXPECT_FALSE(Run("FROM:pipe\nCOPY:c.txt"));
  close(writer);
  EXPECT_EQ(sleeps, 9);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "c.txt")));
}

TEST_F(GeneralRequestTest, LinesLongerThanAnyPathFailUnread) {
  dir_.Write("d.txt", "x");
  EXPECT_FALSE(Run("DELE:" + std::string(kMaxRequestLineBytes, 'F') + "\nDELE:d.txt\n"));
  EXPECT_EQ(sleeps, 0) << "no attempts";
  EXPECT_FALSE(FileExists(dir_ / "d.txt"));
}

TEST_F(GeneralRequestTest, PathsThatLeaveTheFolderAreRefused) {
  const std::string victim = outside_.Write("victim", "untouched");
  fs::create_directory(dir_ / "sub");
  fs::create_symlink(outside_.path(), dir_ / "outlink");
  fs::create_symlink(victim, dir_ / "filelink");
  dir_.Write("in.txt", "inside");
  const std::string rel = "../" + fs::path(outside_.path()).filename().string() + "/victim";
  const std::string requests[] = {
      "DELE:" + rel,
      "DELE:sub/../" + rel,
      "DELE:..\\" + fs::path(outside_.path()).filename().string() + "\\victim",
      "DELE:outlink/victim",
      "FROM:" + rel + "\nRENM:stolen",
      "FROM:in.txt\nRENM:outlink/victim",
      "FROM:in.txt\nCOPY:outlink/victim",
      "FROM:in.txt\nCOPY:" + rel,
      "FROM:filelink\nCOPY:stolen",
      "FROM:outlink/victim\nCOPY:stolen",
      "DELE:sub/..",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    sleeps = 0;
    // A refused command fails like one whose file is missing.
    EXPECT_FALSE(Run(request));
    EXPECT_EQ(sleeps, 9);
    EXPECT_EQ(ReadFile(victim), "untouched");
    EXPECT_FALSE(fs::exists(dir_ / "stolen"));
  }
  EXPECT_EQ(ReadFile(dir_ / "in.txt"), "inside");
  EXPECT_TRUE(fs::is_directory(dir_ / "sub"));
  // A link inside the folder may itself be deleted or renamed: that touches
  // nothing outside.
  EXPECT_TRUE(Run("FROM:filelink\nRENM:renamed-link\nDELE:renamed-link"));
  EXPECT_EQ(ReadFile(victim), "untouched");
}

TEST_F(GeneralRequestTest, PlantedLinksAtTheCopyNamesAreNotFollowed) {
  const std::string victim = outside_.Write("victim", "untouched");
  dir_.Write("src", "new");
  // Under a name a temporary file might have, and under the target's name.
  fs::create_symlink(victim, dir_ / "dst.$syncremsrv");
  fs::create_symlink(victim, dir_ / "dst");
  EXPECT_TRUE(Run("FROM:src\nCOPY:dst"));
  EXPECT_EQ(ReadFile(victim), "untouched");
  EXPECT_FALSE(fs::is_symlink(dir_ / "dst"));
  EXPECT_EQ(ReadFile(dir_ / "dst"), "new");
}

// A stop while a line is still being tried: the request is not done, and
// what stays of it is only what has not run yet, with the delimiter and the
// source that the rest relies on.
std::atomic<bool> stopping{false};
TEST_F(GeneralRequestTest, AStopKeepsTheRestOfTheRequestForTheNextStart) {
  dir_.Write("a.txt", "renamed");
  dir_.Write("d.txt", "deleted");
  test::TTestReports reports;
  reports.stopping = [] { return stopping.load(); };
  reports.Install();
  // The copy's source is missing: the first wait between its attempts is
  // where the stop arrives.
  RequestTiming.Sleep = [](int64_t) { stopping = true; };
  const std::string text =
      "DELM:/\nFROM:a.txt\nRENM:b.txt\nDELE:d.txt\nFROM:c.txt\nCOPY:e.txt\nDELE:later.txt\n";
  EXPECT_FALSE(Run(text));
  EXPECT_EQ(ReadFile(dir_ / "Vantorell.generalrequest$$1"),
            "DELM:/\nFROM:c.txt\nCOPY:e.txt\nDELE:later.txt\n");
  EXPECT_EQ(ReadFile(dir_ / "b.txt"), "renamed");
  EXPECT_FALSE(FileExists(dir_ / "d.txt"));
  EXPECT_FALSE(FileExists(dir_ / "e.txt"));

  // The next start: the rename and the delete that are done are not tried
  // again (they would fail for good), the rest runs.
  stopping = false;
  RequestTiming.Sleep = &CountSleep;
  dir_.Write("c.txt", "copied");
  dir_.Write("later.txt", "x");
  const std::string request = dir_ / "Vantorell.generalrequest$$1";
  bool result = false;
  std::thread([&] {
    const TRequestReportsScope scope(&reports);
    result = ProcessGeneralRequest(U(request), U(dir_.path() + "/"));
  }).join();
  EXPECT_TRUE(result);
  EXPECT_EQ(ReadFile(dir_ / "e.txt"), "copied");
  EXPECT_EQ(ReadFile(dir_ / "b.txt"), "renamed");
  EXPECT_FALSE(FileExists(dir_ / "later.txt"));
  EXPECT_EQ(sleeps, 0);
}

// What stays of a request cut short reads as the lines did: names that are
// not UTF-8 keep their bytes, a source keeps the delimiter it was read
// under, and the file keeps its mode.
TEST_F(GeneralRequestTest, TheRestOfAStoppedRequestNamesTheSameFiles) {
  test::TTestReports reports;
  reports.stopping = [] { return stopping.load(); };
  reports.Install();
  stopping = false;
  RequestTiming.Sleep = [](int64_t) { stopping = true; };
  const std::string text = "FROM:sub\\caf\xE9.txt\nDELM:/\nCOPY:x\\y\xE9.txt\n";
  const std::string request = dir_.Write("Vantorell.generalrequest$$1", text);
  ASSERT_EQ(chmod(request.c_str(), 0604), 0);
  bool result = true;
  std::thread([&] {
    const TRequestReportsScope scope(&reports);
    result = ProcessGeneralRequest(U(request), U(dir_.path() + "/"));
  }).join();
  EXPECT_FALSE(result);
  EXPECT_EQ(ReadFile(request), text);
  struct stat st {};
  ASSERT_EQ(stat(request.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1)
      << "nothing but the request is left";

  // The next start copies the file the request named.
  stopping = false;
  RequestTiming.Sleep = &CountSleep;
  dir_.Write("sub/caf\xE9.txt", "latin-1");
  std::thread([&] {
    const TRequestReportsScope scope(&reports);
    result = ProcessGeneralRequest(U(request), U(dir_.path() + "/"));
  }).join();
  EXPECT_TRUE(result);
  EXPECT_EQ(ReadFile(dir_ / "x\\y\xE9.txt"), "latin-1");
}

TEST(RelativeInsideFolderTest, StaysBelowTheFolder) {
  struct Case {
    const char16_t* argument;
    const char16_t* expected;  // nullptr: refused
  } const cases[] = {
      {u"a/b.txt", u"a/b.txt"},
      {u"/a", u"a"},
      {u"./a//b/", u"a/b"},
      {u"a/../b", u"b"},
      {u"..", nullptr},
      {u"a/../..", nullptr},
      {u"", u""},  // the folder itself is inside
      {u".", u""},
      {u"a/..", u""},
      {u"...", u"..."},
      {u"a\\..\\..\\b", u"a\\..\\..\\b"},
  };
  for (const auto& c : cases) {
    UnicodeString result;
    const bool inside = RelativeInsideFolder(c.argument, result);
    EXPECT_EQ(inside, c.expected != nullptr) << Utf8Encode(c.argument);
    if (c.expected) {
      EXPECT_EQ(result, c.expected);
    }
  }
  // The system would read such a path only up to its U+0000.
  UnicodeString result;
  EXPECT_FALSE(RelativeInsideFolder(UnicodeString(u"a\0/../b", 7), result));
}

}  // namespace
}  // namespace vantorell
