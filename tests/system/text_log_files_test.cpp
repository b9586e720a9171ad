#include "system/text_log_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "foundation/error_text.h"
#include "seams/system_seams.h"
#include "support/temp_dir.h"

namespace vantorell {
namespace {

// Counts the pauses instead of sleeping.
class AppendFixture : public testing::Test {
 protected:
  void SetUp() override {
    current = this;
    SetAppendRetrySleepForTesting([](std::chrono::milliseconds pause) {
      EXPECT_EQ(pause.count(), 200);
      ++current->pauses_;
      if (current->on_pause_) current->on_pause_();
    });
  }
  void TearDown() override {
    SetAppendRetrySleepForTesting(nullptr);
    current = nullptr;
  }
  static inline AppendFixture* current = nullptr;

  int Append(const std::string& path, int32_t seconds, const std::string& line = "") {
    TextFile file(path);
    const int rc = AppendOrCreateTextFile(file, seconds);
    if (rc == 0 && !line.empty()) {
      file.WriteLn(line);
      file.Close();
    }
    return rc;
  }

  test::TempDir dir_;
  int pauses_ = 0;
  std::function<void()> on_pause_;  // after each counted pause
};

TEST_F(AppendFixture, CreatesFolderAndFileInTheFirstAttempt) {
  const std::string path = dir_ / "a/b/c/log.txt";
  EXPECT_EQ(Append(path, 60, "first"), 0);
  EXPECT_EQ(Append(path, 60, "second"), 0);
  EXPECT_EQ(test::ReadFile(path), "first\nsecond\n");
  EXPECT_EQ(pauses_, 0);
  EXPECT_EQ(IOResult(), 0);
}

TEST_F(AppendFixture, RefusesLinksAndForeignFiles) {
  const std::string target = dir_.Write("target.txt", "keep");
  ASSERT_EQ(symlink(target.c_str(), (dir_ / "link.log").c_str()), 0);
  EXPECT_NE(Append(dir_ / "link.log", 0, "evil"), 0);
  EXPECT_EQ(test::ReadFile(target), "keep");

  ASSERT_EQ(symlink((dir_ / "nowhere.txt").c_str(), (dir_ / "dangling.log").c_str()), 0);
  EXPECT_NE(Append(dir_ / "dangling.log", 0, "evil"), 0);
  EXPECT_FALSE(test::FileExists(dir_ / "nowhere.txt"));

  // A named pipe is refused at once, not waited on.
  ASSERT_EQ(mkfifo((dir_ / "pipe.log").c_str(), 0600), 0);
  EXPECT_EQ(Append(dir_ / "pipe.log", 0), 5);
  // A folder under the name.
  ASSERT_EQ(mkdir((dir_ / "folder.log").c_str(), 0755), 0);
  EXPECT_NE(Append(dir_ / "folder.log", 0), 0);
  EXPECT_EQ(pauses_, 0);  // seconds 0: a single attempt
}

TEST_F(AppendFixture, RefusesFilesOfOtherUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const std::string path = dir_.Write("theirs.log", "x");
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(Append(path, 0, "evil"), 5);
  EXPECT_EQ(test::ReadFile(path), "x");
}

TEST_F(AppendFixture, RetriesFiveTimesPerSecond) {
  // A file where the folder should be: the folder can never be made.
  dir_.Write("blocker", "x");
  const std::string path = dir_ / "blocker/sub/log.txt";
  const struct {
    int32_t seconds;
    int pauses;
  } cases[] = {{0, 0}, {1, 5}, {2, 10}, {-1, 0}};
  for (const auto& c : cases) {
    pauses_ = 0;
    EXPECT_NE(Append(path, c.seconds), 0);
    EXPECT_EQ(pauses_, c.pauses) << c.seconds;
  }
}

TEST_F(AppendFixture, SucceedsOnceTheObstacleIsGone) {
  // A file stands where the folder must be; once it is gone, the next
  // attempt makes the folder and the log.
  dir_.Write("late", "x");
  const std::string path = dir_ / "late/log.txt";
  on_pause_ = [&] {
    if (pauses_ == 3) unlink((dir_ / "late").c_str());
  };
  EXPECT_EQ(Append(path, 1, "line"), 0);
  EXPECT_EQ(pauses_, 3);
  EXPECT_EQ(test::ReadFile(path), "line\n");
}

}  // namespace
}  // namespace vantorell
