/*
 * Tests daemon start-up from both ends, plus user and group lookups. One test spawns the probe
 * program in daemon mode, waits for that process to exit, then polls for the report file that the
 * detached process leaves. Another puts prepared bytes into a pipe and checks which outcome and
 * text AwaitDaemonStart makes of them.
 */
#include "system/daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "support/temp_dir.h"

extern char** environ;

namespace vantorell {
namespace {

TEST(BecomeDaemon, DetachesIntoANewSessionWithNullDescriptors) {
  test::TempDir dir;
  const std::string report = dir / "report.txt";
  const std::string inherited = dir / "inherited.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // An open descriptor that the daemon must not keep.
  posix_spawn_file_actions_addopen(&actions, 7, inherited.c_str(), O_WRONLY | O_CREAT, 0600);
  // Kept in local strings because argv needs writable char pointers that stay valid through the
  // spawn.
  std::string program = VANTORELL_SYSTEM_PROBE;
  std::string mode = "daemon";
  std::string report_arg = report;
  char* argv[] = {program.data(), mode.data(), report_arg.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the parent exits 0";
  // waitpid covers only the spawned process, so the daemon's report is polled for, up to 500 times
  // 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && !test::FileExists(report); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(test::FileExists(report)) << "the daemon did not report";
  EXPECT_EQ(test::ReadFile(report),
            "cwd=/\n"
            "umask=022\n"
            "fd0=null\n"
            "fd1=null\n"
            "fd2=null\n"
            "new_session=yes\n"
            "session_leader=no\n"
            "tty=no\n"
            "extra_fds=0\n"
            "signal_pipe=yes\n");
}

TEST(AwaitDaemonStart, TheWordOfTheServiceIsTheExitCode) {
  struct Case {
    const char* sent;  // nullptr: the writer stays open and silent
    bool close_after;
    TDaemonStart word;
    const char* text;
  };
  // The first character selects the outcome, a carriage return becomes a line break in the text,
  // and the newline completes the message: "0half a wo" counts as failed despite its 0. The first
  // case keeps the writer open, so a complete line must be enough without end of file.
  const Case cases[] = {
      {"0Vantorell Remote Service running (process 7).\n", false, kStartRunning,
       "Vantorell Remote Service running (process 7)."},
      {"2Another Remote Service is already running.\n", true, kStartAlreadyRunning,
       "Another Remote Service is already running."},
      {"1EStreamError: not a regular file\n", true, kStartFailed,
       "EStreamError: not a regular file"},
      // A text of two lines.
      {"0Running.\rThe system log cannot be reached.\n", true, kStartRunning,
       "Running.\nThe system log cannot be reached."},
      // The service ended (or crashed) before its word.
      {"", true, kStartFailed, "The service ended before it ran; see the system log."},
      {"0half a wo", true, kStartFailed, "The service ended before it ran; see the system log."},
      // Nothing within the wait.
      {nullptr, false, kStartFailed,
       "The service did not say within 0 seconds whether it runs; see the system log."},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    if (c.sent != nullptr) {
      // The messages are short enough for the pipe's buffer, so writing before anyone reads does
      // not block.
      ASSERT_EQ(write(fds[1], c.sent, strlen(c.sent)), static_cast<ssize_t>(strlen(c.sent)));
    }
    if (c.close_after) close(fds[1]);
    RawByteString text;
    // The wait is 200 ms, which the silent case's text gives in whole seconds, hence "0 seconds".
    EXPECT_EQ(AwaitDaemonStart(fds[0], 200, text), c.word) << (c.sent ? c.sent : "(silent)");
    EXPECT_EQ(text, c.text);
    close(fds[0]);
    // Only a write end that is still open is closed here; a second close could hit a reused
    // descriptor number.
    if (!c.close_after) close(fds[1]);
  }
}

// Unknown names give -1 because 0 is a real id, root's. An id without an account comes back as
// "UID:" and its number, which relies on 59999 being unassigned on the test machine.
TEST(UserLookups, KnownAndUnknownNames) {
  EXPECT_EQ(UIDFromUserName("root"), 0);
  EXPECT_EQ(UserNameFromUID(0), "root");
  EXPECT_EQ(UserNameFromUID(59999), "UID:59999");
  EXPECT_EQ(UIDFromUserName("no-such-user-xq7"), -1);
  EXPECT_EQ(GIDFromGroupName("no-such-group-xq7"), -1);
  EXPECT_EQ(GIDFromGroupName("root"), 0);
}

}  // namespace
}  // namespace vantorell
