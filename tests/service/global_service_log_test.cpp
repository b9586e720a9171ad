/*
 * Runs the global service log against real files in a private temporary folder. The log is state
 * shared by the whole process, so each test opens it with InitializeGlobalServiceLog and the
 * fixture closes it again. The tests read the file back to check the stamps, that groups written
 * by several threads stay together, and that the log stays off when its path holds a link or
 * another user's file.
 */
#include "service/global_service_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/environment.h"
#include "foundation/process.h"
#include "support/temp_dir.h"

namespace vantorell {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final line break adds no empty entry, so the line counts below are exact.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Points the temporary folder at a private one for the test.
class GlobalServiceLogTest : public testing::Test {
 protected:
  void SetUp() override {
    old_temp_ = GetConfiguredTempFolder();
    SetConfiguredTempFolder(U(dir_.path()));
  }
  void TearDown() override {
    // Closes the log before the folder setting changes back. A test may already have closed it, so
    // a second call has to be harmless.
    FinalizeGlobalServiceLog();
    SetConfiguredTempFolder(old_temp_);
  }
  std::string LogPath() const { return dir_ / "vantorellremserv.log"; }

  TempDir dir_;
  UnicodeString old_temp_;
};

TEST_F(GlobalServiceLogTest, EveryStartAppendsAndGroupsAreStamped) {
  EXPECT_EQ(Utf8Encode(GlobalServiceLogPath()), LogPath());
  InitializeGlobalServiceLog();
  ASSERT_TRUE(GlobalServiceLogActive());
  EXPECT_TRUE(WriteGlobalServiceLogGroup({"STATUS: one", "LOGEND."}));
  // The 2 asks for stamps on the first two lines; without it, as above, only the first line of a
  // group gets one.
  EXPECT_TRUE(WriteGlobalServiceLogGroup({"LOG APPEND ERROR: 5", "STATUS: two"}, 2));
  FinalizeGlobalServiceLog();
  InitializeGlobalServiceLog();

  const std::vector<std::string> lines = Lines(ReadFile(LogPath()));
  // Two start lines plus two groups of two lines; a restart that emptied the file would leave only
  // one line.
  ASSERT_EQ(lines.size(), 6u);
  const std::string started = ProgramFileName() + " Started at ";
  EXPECT_EQ(lines[0].rfind(started, 0), 0u) << lines[0];
  // "yyyy-mm-dd hh:nn:ss " in front of the stamped lines only.
  EXPECT_EQ(lines[1].substr(19), " STATUS: one");
  EXPECT_EQ(lines[2], "LOGEND.");
  EXPECT_EQ(lines[3].substr(19), " LOG APPEND ERROR: 5");
  EXPECT_EQ(lines[4].substr(19), " STATUS: two");
  EXPECT_EQ(lines[5].rfind(started, 0), 0u) << lines[5];
  EXPECT_EQ(fs::status(LogPath()).type(), fs::file_type::regular);
}

TEST_F(GlobalServiceLogTest, GroupsFromManyThreadsStayWhole) {
  InitializeGlobalServiceLog();
  ASSERT_TRUE(GlobalServiceLogActive());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int g = 0; g < 40; ++g) {
        std::vector<RawByteString> group;
        for (int l = 0; l < 5; ++l) {
          group.push_back("T" + std::to_string(t) + " G" + std::to_string(g) + " L" +
                          std::to_string(l));
        }
        // The result is not checked here; a lost group shows up in the line count below.
        WriteGlobalServiceLogGroup(group);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::vector<std::string> lines = Lines(ReadFile(LogPath()));
  // One start line and 800 group lines, 801 in all.
  ASSERT_EQ(lines.size(), 1u + 4 * 40 * 5);
  // Groups may come in any order, so each block of five is checked only against its own first
  // line.
  for (size_t i = 1; i < lines.size(); i += 5) {
    const std::string head = lines[i].substr(20);  // after the time stamp
    // Cuts the line number off: "T2 G17 L0" becomes "T2 G17".
    const std::string group = head.substr(0, head.rfind(' '));
    for (int l = 0; l < 5; ++l) {
      const std::string expected = group + " L" + std::to_string(l);
      EXPECT_EQ(l == 0 ? head : lines[i + l], expected);
    }
  }
}

TEST_F(GlobalServiceLogTest, StaysOffUnlessItIsOurOwnRegularFile) {
  // A link planted under the log's name in the shared folder.
  const std::string victim = dir_.Write("victim", "untouched");
  fs::create_symlink(victim, LogPath());
  InitializeGlobalServiceLog();
  EXPECT_FALSE(GlobalServiceLogActive());
  EXPECT_FALSE(WriteGlobalServiceLogGroup({"STATUS: x"}));
  EXPECT_EQ(ReadFile(victim), "untouched");
  FinalizeGlobalServiceLog();
  // Removes the link itself, not the file it points to, and frees the name for the second case.
  fs::remove(LogPath());

  if (geteuid() != 0) GTEST_SKIP() << "another user's file needs root to make";
  dir_.Write("vantorellremserv.log", "theirs\n");
  ASSERT_EQ(chown(LogPath().c_str(), 65534, 65534), 0);
  InitializeGlobalServiceLog();
  EXPECT_FALSE(GlobalServiceLogActive());
  EXPECT_EQ(ReadFile(LogPath()), "theirs\n");
}

}  // namespace
}  // namespace vantorell
