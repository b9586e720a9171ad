#include "system/external_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "seams/clock_seams.h"
#include "support/temp_dir.h"
#include "system/signals.h"
#include "system/system_hooks.h"

namespace vantorell {
namespace {

// Virtual local time, starting on Monday 2024-01-01 12:00; every sleep
// advances it by the full amount while really sleeping a twentieth of it.
// While a test's hold says the command is not in place yet, the virtual
// clock stands still, so that a slow start on a busy machine cannot use up
// the command's time limit.
constexpr TDateTime kMonday = 45292.5;
std::atomic<int64_t> g_virtual_ms{0};
std::function<bool()> g_hold;

TDateTime FakeNow() { return kMonday + g_virtual_ms.load() / 86400000.0; }
void FakeSleep(uint32_t ms) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (g_hold && g_hold() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  g_virtual_ms += ms;
  std::this_thread::sleep_for(std::chrono::microseconds(ms * 50));
}

// Far past anything the commands of these tests need, also on a loaded
// machine (the virtual clock runs twenty times faster than the real one).
constexpr int32_t kNoPracticalLimit = 86400;

class ExternalCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallSignalHandlers();
    g_virtual_ms = 0;
    SetCommandClockForTest(FakeNow, FakeSleep);
  }
  void TearDown() override {
    g_hold = nullptr;
    SetCommandClockForTest(nullptr, nullptr);
    SystemHooks.HttpGetIntoList = nullptr;
    InstallSignalHandlers();  // as the start-up left them
  }
  // Runs the line with its output captured into Output.
  bool Run(const std::string& line, int32_t timeout_sec = kNoPracticalLimit) {
    const std::string path = dir_ / "out.txt";
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    const bool result = RkExecuteAndWait(Utf8Decode(line), timeout_sec, nullptr, fd);
    close(fd);
    output_ = test::ReadFile(path);
    // A command that was not waited for may still be writing.
    for (int i = 0; i < 6000 && result && line[0] == '#' && output_.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      output_ = test::ReadFile(path);
    }
    return result;
  }
  test::TempDir dir_;
  std::string output_;
};

TEST_F(ExternalCommandTest, MarkersAsATable) {
  struct Case {
    const char* line;
    bool result;
    const char* output;  // nullptr: not checked
    int64_t min_virtual_ms;
    int64_t max_virtual_ms;  // -1: the command ends by itself, at any speed
  };
  const Case cases[] = {
      {"echo x", true, "x\n", 500, -1},
      {"#echo x", true, "x\n", 0, 0},
      {"[1234567]echo x", true, "x\n", 500, -1},
      {"[1]echo monday", true, "monday\n", 500, -1},
      {"[23]echo other", false, "", 0, 0},
      {"[8]echo x", false, "", 0, 0},
      {"[ab]echo x", false, "", 0, 0},
      {"*003*echo x", true, "x\n", 3500, -1},
      {"*abc*echo x", true, "x\n", 500, -1},
      {"$000$echo x", true, "x\n", 500, -1},
      {"@&echo x", true, "x\n", 500, -1},
      {"#$030$[135]echo combined", true, "combined\n", 0, 0},
      {"$002$sleep 10", false, nullptr, 2500, 2500},
      {"$0002$sleep 10", false, nullptr, 2500, 2500},
      {"?$002$sleep 10", true, nullptr, 2500, 2500},
      {"false", false, "", 500, -1},
      {"", false, "", 0, 0},
      {"#!?", false, "", 0, 0},
      {"  echo   'a  b'  ", true, "a  b\n", 500, -1},
  };
  for (const Case& c : cases) {
    g_virtual_ms = 0;
    EXPECT_EQ(Run(c.line), c.result) << c.line;
    if (c.output) {
      EXPECT_EQ(output_, c.output) << c.line;
    }
    EXPECT_GE(g_virtual_ms.load(), c.min_virtual_ms) << c.line;
    if (c.max_virtual_ms >= 0) {
      EXPECT_LE(g_virtual_ms.load(), c.max_virtual_ms) << c.line;
    }
  }
}

TEST_F(ExternalCommandTest, LastMessageAndExitCode) {
  EXPECT_FALSE(Run("exit 3"));
  const std::string message = Utf8Encode(RkExecLastMessage());
  ASSERT_EQ(message.rfind("PID=", 0), 0u) << message;
  EXPECT_GT(std::stol(message.substr(4)), 0);
  EXPECT_EQ(RkExecExitCode(), 3);

  EXPECT_FALSE(Run("$001$sleep 5", 30));
  EXPECT_NE(Utf8Encode(RkExecLastMessage()).find(", Timeout: "), std::string::npos);
  EXPECT_NE(Utf8Encode(RkExecLastMessage()).find(">1s"), std::string::npos);
  EXPECT_EQ(RkExecExitCode(), 259);

  EXPECT_TRUE(Run("?$001$sleep 5", 30));
  EXPECT_EQ(RkExecExitCode(), 0);
}

TEST_F(ExternalCommandTest, NoLimitWaitsForTheEnd) {
  // Half a real second is ten virtual seconds: far past the limit of 1.
  EXPECT_TRUE(Run("!sleep 0.5; echo done", 1));
  EXPECT_EQ(output_, "done\n");
  EXPECT_GT(g_virtual_ms.load(), 1500);
}

TEST_F(ExternalCommandTest, TimeOutEndsTheCommandWithItsChildren) {
  const std::string pid_file = dir_ / "grandchild.pid";
  // The limit counts from the moment the grandchild's number is written.
  g_hold = [&] {
    return !test::FileExists(pid_file) || test::ReadFile(pid_file).find('\n') == std::string::npos;
  };
  EXPECT_FALSE(Run("$005$sleep 30 & echo $! > '" + pid_file + "'; wait"));
  const pid_t grandchild = std::stoi(test::ReadFile(pid_file));
  // Gone, or a zombie waiting for a reaper that is not ours.
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, state;
    ended = !(stat >> pid >> comm >> state) || state == "Z";
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ended);
}

TEST_F(ExternalCommandTest, CallbackStopsTheWait) {
  std::vector<int32_t> seen;
  // The command goes on after the wait; keep it off the test's output.
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const bool result = RkExecuteAndWait(
      u"sleep 1", 30,
      [&](int32_t elapsed) {
        seen.push_back(elapsed);
        return elapsed < 1;
      },
      null_fd);
  close(null_fd);
  EXPECT_FALSE(result);
  EXPECT_EQ(seen, (std::vector<int32_t>{0, 1}));
  const std::string message = Utf8Encode(RkExecLastMessage());
  EXPECT_NE(message.find(", User Callback returned False"), std::string::npos) << message;
}

TEST_F(ExternalCommandTest, QuotedProgramWithBlanks) {
  const std::string script = dir_.Write("dir with blank/run me", "#!/bin/sh\necho \"got $1\"\n");
  ASSERT_EQ(chmod(script.c_str(), 0700), 0);
  EXPECT_TRUE(Run("\"" + script + "\" arg"));
  EXPECT_EQ(output_, "got arg\n");
}

std::string g_url;
uint32_t g_timeout_ms = 0;
bool FakeHttpGet(const RawByteString& url, uint32_t timeout_ms) {
  g_url = url;
  g_timeout_ms = timeout_ms;
  return url.find(":1/") == std::string::npos;
}

TEST_F(ExternalCommandTest, HttpGetLinesGoToTheNetworkClient) {
  EXPECT_THROW(RkExecuteAndWait(u"HTTP GET http://localhost/", 5), PromiseException);
  SystemHooks.HttpGetIntoList = FakeHttpGet;
  const UnicodeString before = RkExecLastMessage();
  EXPECT_FALSE(RkExecuteAndWait(u"HTTP GET http://127.0.0.1:1/x", 7));
  EXPECT_EQ(g_url, "http://127.0.0.1:1/x");
  EXPECT_EQ(g_timeout_ms, 7000u);
  EXPECT_EQ(RkExecLastMessage(), before) << "no process was started";
  EXPECT_TRUE(RkExecuteAndWait(u"!HTTP GET http://localhost/status.php", 7));
  EXPECT_EQ(g_timeout_ms, 86400000u);
  EXPECT_TRUE(RkExecuteAndWait(u"$009$HTTP GET http://localhost/", 7));
  EXPECT_EQ(g_timeout_ms, 9000u);
}

}  // namespace
}  // namespace vantorell
