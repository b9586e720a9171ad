/*
 * Raises real signals and starts real children to check the process-wide handlers: a broken pipe,
 * termination requests, fatal signals, uncaught exceptions and the reaping of children. A
 * termination signal is recorded by the handler, wakes a poll through a descriptor and is applied
 * later from the main loop. Cases that end the process run in a forked child, whose standard error
 * and log file are then examined. Registered children that are detached get reaped by the handler;
 * unregistered ones must be left to their starters.
 */
#include "system/signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "foundation/application.h"
#include "foundation/foundation_hooks.h"
#include "foundation/process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace vantorell {
namespace {

class SignalsTest : public ::testing::Test {
 protected:
  void SetUp() override { InstallSignalHandlers(); }
  // Back to what the start-up installed.
  void TearDown() override { InstallSignalHandlers(); }
};

TEST_F(SignalsTest, BrokenPipeIsAnErrorNotTheEnd) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With no reader left, the write raises SIGPIPE, whose default action would end the test
  // program.
  close(fds[0]);
  errno = 0;
  EXPECT_EQ(write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
}

TEST_F(SignalsTest, TerminationSignalsAreRecordedAndWakeTheMainLoop) {
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
    EXPECT_EQ(TakePendingTerminationSignal(), 0);
    ASSERT_EQ(raise(sig), 0);
    // Pending looks without clearing; Take clears the record and empties the descriptor, so the
    // next signal starts from 0.
    EXPECT_EQ(PendingTerminationSignal(), sig);
    struct pollfd p = {SignalWakeupFd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 1000), 1) << sig;
    EXPECT_EQ(TakePendingTerminationSignal(), sig);
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the self-pipe is emptied";
  }
}

TEST_F(SignalsTest, TerminationSignalEndsTheMainLoopLikeTerminate) {
  SetMainThread();
  const PendingSignalsFunc started_with = FoundationHooks.PendingSignals;
  FoundationHooks.PendingSignals = [] { ApplyPendingTerminationSignal(); };
  TRkCustomApplication app;
  // Without an application object the signal waits for one.
  ASSERT_EQ(raise(SIGTERM), 0);
  // Returns false and keeps the signal recorded; ProcessMessages below finds it again through the
  // hook once Application is set.
  EXPECT_FALSE(ApplyPendingTerminationSignal());
  Application = &app;
  app.ProcessMessages();
  EXPECT_TRUE(app.Terminated());
  EXPECT_EQ(PendingTerminationSignal(), 0);
  Application = nullptr;
  FoundationHooks.PendingSignals = started_with;
}

TEST_F(SignalsTest, FatalSignalsWriteTheirLineAndEndTheProcessByTheSignal) {
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    int sig;
    const char* text;
  };
  for (const Case& c :
       {Case{SIGSEGV, "SIGV EAccessViolation: Segmentation Fault / Access Violation"},
        Case{SIGABRT, "SoftException: ABRT Error"},
        Case{SIGFPE, "SoftException: Floating Point Fatal Arithmetic Error"}}) {
    test::TempDir dir;
    const std::string log = dir / "crash.log";
    // The block runs in the forked child, so the log path and handlers set there do not reach the
    // parent. KilledBySignal wants death by the signal itself; an exit code would not pass.
    EXPECT_EXIT(
        {
          SetFatalSignalLogPath(log);
          InstallSignalHandlers();
          raise(c.sig);
        },
        ::testing::KilledBySignal(c.sig), c.text);
    EXPECT_NE(test::ReadFile(log).find(c.text), std::string::npos) << c.sig;
  }
}

TEST_F(SignalsTest, FatalLogDoesNotFollowLinks) {
  GTEST_FLAG_SET(death_test_style, "fast");
  test::TempDir dir;
  const std::string target = dir.Write("target", "keep");
  const std::string log = dir / "crash.log";
  ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
  EXPECT_EXIT(
      {
        SetFatalSignalLogPath(log);
        InstallSignalHandlers();
        raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "Segmentation Fault");
  EXPECT_EQ(test::ReadFile(target), "keep");
}

TEST_F(SignalsTest, UnhandledExceptionEndsWithExitCode217) {
  GTEST_FLAG_SET(death_test_style, "fast");
  test::TempDir dir;
  const std::string log = dir / "crash.log";
  // An exception that leaves a thread's function calls std::terminate, so join does not return
  // here.
  EXPECT_EXIT(
      {
        SetFatalSignalLogPath(log);
        InstallSignalHandlers();
        std::thread([] { throw std::runtime_error("lost in a thread"); }).join();
      },
      ::testing::ExitedWithCode(217), "lost in a thread");
  EXPECT_NE(test::ReadFile(log).find("Unhandled exception: Exception: lost in a thread"),
            std::string::npos);
}

TEST_F(SignalsTest, SpawnShellAndWaitReportsTheWaitStatus) {
  struct Case {
    const char* command;
    int exit_code;
  };
  for (const Case& c :
       {Case{"true", 0}, Case{"exit 3", 3}, Case{"no_such_command_xq7 2>/dev/null", 127},
        Case{"sleep 0.05; exit 4", 4}}) {
    // The result is a raw wait status: on Linux exit code 3 arrives as 768, so it must go through
    // the macros.
    const int32_t status = SpawnShellAndWait(c.command);
    ASSERT_TRUE(WIFEXITED(status)) << c.command;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << c.command;
  }
  // Compared raw: an empty command gives the plain value 1, not the status of a child that exited
  // with 1.
  EXPECT_EQ(SpawnShellAndWait(""), 1);
}

TEST_F(SignalsTest, ChildrenThatEndAtOnceAreStillSeenFromSeveralThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        // A child this short can end before its starter has begun to wait; a lost status would
        // leave the count below 4 * 20 = 80.
        const int32_t status = SpawnShellAndWait("exit 5");
        if (WIFEXITED(status) && WEXITSTATUS(status) == 5) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 80);
}

TEST_F(SignalsTest, UnregisteredChildIsAnErrorToAskAbout) {
  int32_t status = 0;
  try {
    ChildExited(999999, status);
    FAIL() << "no exception";
  } catch (const SoftException& e) {
    EXPECT_STREQ(e.what(), "Not an interesting child");
  }
}

// Starts a child without RegisterChild, as other code in the process might. posix_spawn takes
// writable argument pointers, hence the local copies of the texts.
pid_t SpawnPlain(const char* command) {
  pid_t pid = 0;
  char sh[] = "/bin/sh", c[] = "-c";
  std::string text = command;
  char* argv[] = {sh, c, text.data(), nullptr};
  EXPECT_EQ(posix_spawn(&pid, sh, nullptr, nullptr, argv, environ), 0);
  return pid;
}

TEST_F(SignalsTest, ChildrenOfOtherCodeAreLeftToTheirStarters) {
  const pid_t pid = SpawnPlain("exit 6");
  // The child has ended (left unreaped); the handler runs for it and again
  // for the next child.
  siginfo_t info;
  // WNOWAIT waits for the end but leaves the zombie, so the waitpid below still has something to
  // collect. A handler that reaped arbitrary children would make that waitpid fail.
  ASSERT_EQ(waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
  SpawnShellAndWait("true");
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 6);
}

TEST_F(SignalsTest, DetachedChildrenAreReapedWhenTheyEnd) {
  const pid_t fast = SpawnPlain("exit 0");
  const pid_t slow = SpawnPlain("sleep 0.1");
  RegisterChild(fast, true);
  RegisterChild(slow);
  DetachChild(slow);
  // A detached child is forgotten once the handler has reaped it.
  auto forgotten = [](pid_t pid) {
    int32_t status;
    // A normal return means the pid is still registered, whatever the answer; the exception means
    // it is gone.
    try {
      ChildExited(pid, status);
      return false;
    } catch (const SoftException&) {
      return true;
    }
  };
  for (pid_t pid : {fast, slow}) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!forgotten(pid) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(forgotten(pid)) << pid;
    errno = 0;
    // 0 would mean that the child still runs, and its pid that a zombie was waiting; -1 with
    // ECHILD shows it was already reaped.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "no zombie left for " << pid;
    EXPECT_EQ(errno, ECHILD);
  }
}

}  // namespace
}  // namespace vantorell
