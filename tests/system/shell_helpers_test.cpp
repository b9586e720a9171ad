/*
 * Runs real shell commands through the helpers and checks what comes back: captured output,
 * errors, waiting, the parsed variable list and the cached environment. The fixture points TEMP at
 * a folder of its own and shortens the runner's sleeps, so a test can ask afterwards whether a
 * temporary file was left there. TEMP, the clock and the signal handlers belong to the whole
 * process, so TearDown puts them back for the next test.
 */
#include "system/shell_helpers.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "seams/clock_seams.h"
#include "support/temp_dir.h"
#include "system/signals.h"

namespace vantorell {
namespace {

// The runner polls its child every fifth sleep: a tenth of each sleep is
// enough here (the limits of these commands are never reached).
void FastSleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms / 10)); }

class ShellHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallSignalHandlers();
    SetCommandClockForTest(nullptr, FastSleep);
    const char* old = getenv("TEMP");
    // Copied before the setenv below, which may make the pointer from getenv invalid.
    old_temp_ = old ? old : "";
    had_temp_ = old != nullptr;
    setenv("TEMP", temp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (had_temp_) {
      setenv("TEMP", old_temp_.c_str(), 1);
    } else {
      // An unset TEMP is not the same as an empty one, hence had_temp_ beside the saved text.
      unsetenv("TEMP");
    }
    SetCommandClockForTest(nullptr, nullptr);
    InstallSignalHandlers();  // as the start-up left them
  }
  bool TempFolderEmpty() const {
    return std::filesystem::is_empty(std::filesystem::path(temp_.path()));
  }
  test::TempDir temp_;
  std::string old_temp_;
  bool had_temp_ = false;
};

TEST_F(ShellHelpersTest, OutputOfBothStreamsJoinedByLineFeeds) {
  // Both commands end their output with a line feed, yet one is left between the two texts and
  // none at the end.
  EXPECT_EQ(GetShellCommandOutput("printf 'a\\n'; printf 'b\\n' >&2", 10, false), "a\nb");
  EXPECT_TRUE(TempFolderEmpty()) << "no output file left behind";
  EXPECT_EQ(GetShellCommandOutput("echo oops; exit 3", 10, false), "oops");
  EXPECT_TRUE(TempFolderEmpty());
}

TEST_F(ShellHelpersTest, FailureWithRaiseTellsTheOutput) {
  try {
    GetShellCommandOutput("echo broken >&2; exit 3", 10, true);
    FAIL() << "no exception";
  } catch (const EBaseException& e) {
    const std::string m = e.what();
    EXPECT_EQ(m.rfind("PID=", 0), 0u) << m;
    EXPECT_NE(m.find("\nError executing echo broken >&2; exit 3 >\""), std::string::npos) << m;
    EXPECT_NE(m.find("\": broken"), std::string::npos) << m;
  }
  EXPECT_TRUE(TempFolderEmpty());
}

TEST_F(ShellHelpersTest, CallersOutputFileIsNeverALink) {
  test::TempDir dir;
  const std::string target = dir.Write("precious", "keep");
  const std::string link = dir / "out.txt";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(GetShellCommandOutput("echo x", 10, false, Utf8Decode(link)), "");
  EXPECT_THROW(GetShellCommandOutput("echo x", 10, true, Utf8Decode(link)), EBaseException);
  EXPECT_EQ(test::ReadFile(target), "keep");
  // A plain file of the caller's is emptied, used and removed.
  const std::string own = dir.Write("own.txt", "old text\n");
  EXPECT_EQ(GetShellCommandOutput("echo new", 10, false, Utf8Decode(own)), "new");
  EXPECT_FALSE(test::FileExists(own));
}

TEST_F(ShellHelpersTest, RunShellCommandWithAndWithoutWaiting) {
  EXPECT_TRUE(RunShellCommand("exit 0", true, 10));
  EXPECT_FALSE(RunShellCommand("exit 1", true, 10));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(RunShellCommand("sleep 2 >/dev/null 2>&1", false, 10));
  // The limit equals the length of the sleep, so a call that waited for the command would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(ShellSetOutput, QuotingIsRemoved) {
  struct Case {
    const char* text;
    const char* parsed;
  };
  // An accepted assignment gets a carriage return in front, and a line feed inside a value becomes
  // a space. In 'it'\''s' the quote is closed, an escaped quote added and the quote opened again,
  // which gives it's.
  const Case cases[] = {
      {"A='x y'\nB=plain\n", "\rA=x y\rB=plain"},
      {"C='it'\\''s'\n", "\rC=it's"},
      {"D=$'a\\nb'\n", "\rD=a b"},
      {"E=\"q\\\"x\"\n", "\rE=q\"x"},
      {"F='two\nlines'\nG=1\n", "\rF=two lines\rG=1"},
      {"no assignment\nH=\n", "\rH="},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseShellSetOutput(c.text), c.parsed) << c.text;
}

TEST_F(ShellHelpersTest, EnvironmentIsTakenOncePerRun) {
  // An earlier test may have filled the cache; without this the new variable would be missing from
  // env.
  ClearShellEnvironment();
  setenv("VANTORELL_SHELL_PROBE", "first value", 1);
  const RawByteString env = GetShellEnvironment();
  EXPECT_NE(env.find("\rVANTORELL_SHELL_PROBE=first value"), std::string::npos) << env;
  setenv("VANTORELL_SHELL_PROBE", "second", 1);
  EXPECT_EQ(GetShellEnvironment(), env);
  // Drops the copy that holds the probe variable, so that later callers do not see it.
  ClearShellEnvironment();
  unsetenv("VANTORELL_SHELL_PROBE");
  EXPECT_TRUE(TempFolderEmpty());
}

}  // namespace
}  // namespace vantorell
