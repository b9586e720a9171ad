#include "system/daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
