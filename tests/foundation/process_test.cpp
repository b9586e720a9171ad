/*
 * Covers the process-wide services: command line parsing with its debug switch, thread identity,
 * the guard against use by two threads, small number and text helpers, and the application's
 * message loop. The command line and DebugMode are global, so tests that change them must put them
 * back. Errors from worker threads are turned into text there and compared in the main thread. The
 * last test builds a pseudo-terminal in a child process, because foreground and background exist
 * only in relation to a controlling terminal.
 */
#include "foundation/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
using namespace std::string_literals;

#include <future>
#include <thread>

#include "foundation/application.h"
#include "foundation/console.h"
#include "foundation/critical_section.h"
#include "foundation/exceptions.h"
#include "foundation/exclusive_use.h"
#include "foundation/main_thread_queue.h"
#include "foundation/small_functions.h"
#include "seams/process_seams.h"
#include "support/child_process.h"

namespace vantorell {
namespace {

// Gives the class and message of a raised error as one text, which a worker thread can hand back
// through its future. Exceptions not derived from EBaseException pass through.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EBaseException& e) {
    return std::string(e.ClassName()) + ": " + e.Message();
  }
  return "no error";
}

// Restores the test program's own command line afterwards.
class CommandLineScope {
 public:
  CommandLineScope() {
    // The bound is inclusive: index 0 is the program name, which the count leaves out.
    for (int i = 0; i <= RtlParamCount(); ++i) saved_.push_back(ParamStr(i));
  }
  ~CommandLineScope() {
    SetCommandLineForTesting(saved_);
    // Must come after the command line is restored, because setting a command line also sets this
    // flag.
    DebugMode = false;
  }

 private:
  std::vector<RawByteString> saved_;
};

TEST(Process, ParameterCountFollowsTheCommandLineText) {
  struct Case {
    const char* text;
    int count;
  };
  // Blanks and control characters separate parameters except inside quotes. A quoted piece joins
  // the text that touches it, so "a b"c is one parameter. An empty pair of quotes still counts as
  // one, and an unterminated quote runs to the end. The \x01 literal is split because a following
  // b would be read as part of the hex escape.
  const Case cases[] = {
      {"prog a b", 2},
      {"  prog", 0},
      {"\"my prog\" \"a b\" c", 2},
      {"prog \"a b\"c d", 2},
      {"prog \"\"", 1},
      {"\"unterminated prog", 0},
      {"prog\ta\x01"
       "b",
       2},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(CountCommandLineParams(c.text), c.count) << c.text;
}

TEST(Process, DebugSwitchFromTheFirstOrSecondParameter) {
  CommandLineScope scope;
  struct Case {
    std::vector<RawByteString> argv;
    bool debug;
  };
  // The switch is matched in exact upper case and looked for in the first two parameters only.
  const Case cases[] = {
      {{"prog", "DEBUG"}, true},  {{"prog", "start", "DEBUG"}, true},
      {{"prog", "debug"}, false}, {{"prog", "a", "b", "DEBUG"}, false},
      {{"prog"}, false},
  };
  for (const Case& c : cases) {
    SetCommandLineForTesting(c.argv);
    EXPECT_EQ(DebugMode.load(), c.debug) << c.argv.back();
  }
  SetCommandLineForTesting({"/usr/bin/prog", "with blank", "", "x"});
  // Arguments that are empty or contain a blank are put in quotes, so that counting the text finds
  // them again.
  EXPECT_EQ(CommandLineText(), "/usr/bin/prog \"with blank\" \"\" x");
  EXPECT_EQ(ParamCount(), 3);
  EXPECT_EQ(ParamStr(1), "with blank");
  EXPECT_EQ(ParamStr(9), "");
}

TEST(Process, ParamCountDiscrepancyInDebugMode) {
  CommandLineScope scope;
  // A quote inside an argument makes the text count differently.
  SetCommandLineForTesting({"prog", "DEBUG", "a\"b c"});
  ASSERT_TRUE(DebugMode);
  // The last argument is quoted for its blank, and the text becomes prog DEBUG "a"b c". Its inner
  // quote closes the quoting early, so counting sees DEBUG, ab and c", which is 3, against the 2
  // real arguments.
  EXPECT_EQ(ErrorOf([] { ParamCount(); }), "Exception: ParamCount discrepancy");
  EXPECT_EQ(ParamCount(), 3);  // only the call that counted complains
  EXPECT_EQ(RtlParamCount(), 2);
}

TEST(Process, MainThreadAndProgramPath) {
  EXPECT_TRUE(IsMainThread());
  EXPECT_EQ(MainThreadID(), CurrentThreadID());
  // The async policy forces a new thread. A deferred call would run in this one and return true.
  EXPECT_FALSE(std::async(std::launch::async, [] { return IsMainThread(); }).get());
  EXPECT_NE(std::async(std::launch::async, [] { return CurrentThreadID(); }).get(),
            CurrentThreadID());
  EXPECT_EQ(ProgramPath().front(), '/');
  // Depends on the test binary's name, so renaming the binary breaks this line.
  EXPECT_EQ(ProgramFileName(), "test_foundation");
}

TEST(ExclusiveUse, OneThreadAtATime) {
  TRkExclusiveUse guard;
  guard.Enter("client");
  guard.Enter("client");
  EXPECT_EQ(guard.Count(), 2);
  const std::string error =
      std::async(std::launch::async, [&] { return ErrorOf([&] { guard.Enter("client"); }); }).get();
  EXPECT_EQ(error, "RkException: Exclusive Use Violation: client");
  // The refused Enter has taken back its own increment; otherwise two Leaves would not free the
  // guard.
  EXPECT_EQ(guard.Count(), 2);
  guard.Leave();
  guard.Leave();
  EXPECT_EQ(guard.Count(), 0);
  EXPECT_EQ(guard.Owner(), 0u);
  // Now another thread may use it.
  EXPECT_EQ(std::async(std::launch::async,
                       [&] {
                         return ErrorOf([&] {
                           guard.Enter("client");
                           guard.Leave();
                         });
                       })
                .get(),
            "no error");
}

TEST(ExclusiveUse, FailedEntersLeaveTheCountAsItWas) {
  TRkExclusiveUse guard;
  guard.Leave();  // unbalanced: the count goes below zero
  EXPECT_EQ(guard.Count(), -1);
  // Enter raises the count from -1 to 0, finds it not positive, and restores it before raising.
  // The second try reports 0 again, which shows that the first left nothing behind.
  EXPECT_EQ(ErrorOf([&] { guard.Enter("x"); }), "RkException: TRkExclusiveUse Error, Value=0: x");
  EXPECT_EQ(guard.Count(), -1);
  EXPECT_EQ(ErrorOf([&] { guard.Enter("y"); }), "RkException: TRkExclusiveUse Error, Value=0: y");
  EXPECT_EQ(guard.Count(), -1);
}

TEST(ExclusiveUse, LeaveByAnotherThreadInDebugMode) {
  TRkExclusiveUse guard;
  guard.Enter("z");
  DebugMode = true;
  const std::string error =
      std::async(std::launch::async, [&] { return ErrorOf([&] { guard.Leave(); }); }).get();
  DebugMode = false;
  EXPECT_EQ(error, "RkException: Exclusive Use Error: FOwnedByThread<>GetCurrentThreadID in Leave");
  // The refused Leave did not lower the count, so the owner's own Leave takes it from 1 to 0.
  guard.Leave();
  EXPECT_EQ(guard.Count(), 0);
}

TEST(SmallFunctions, NumbersAndConditions) {
  EXPECT_EQ(Max(int32_t{3}, int32_t{-4}), 3);
  // Values beyond 32 bits reveal an overload that truncates: the low half of 1 << 40 is 0, which
  // would lose against 5.
  EXPECT_EQ(Max(int64_t{1} << 40, int64_t{5}), int64_t{1} << 40);
  EXPECT_EQ(Max(1.5, 2.5), 2.5);
  EXPECT_EQ(Min(int32_t{3}, int32_t{-4}), -4);
  EXPECT_EQ(Min(int64_t{-1} << 40, int64_t{5}), int64_t{-1} << 40);
  EXPECT_EQ(IfThen(true, 1, 2), 1);
  EXPECT_EQ(IfThen(false, int64_t{1}, int64_t{2}), 2);
  EXPECT_EQ(IfThen(false, "yes", "no"), "no");
  EXPECT_EQ(IfThen(true, false, true), false);
  EXPECT_EQ(CompareInt(1, 2), -1);
  EXPECT_EQ(CompareInt(2, 2), 0);
  EXPECT_EQ(CompareInt64(int64_t{1} << 33, 0), 1);
}

TEST(SmallFunctions, TrimWhiteSpaceKeepsTrailingLineBreaks) {
  struct Case {
    UnicodeString in;
    UnicodeString out;
  };
  // At the start, line breaks, tabs, blanks and NULs all go; at the end, blanks and NULs do. So
  // "abc\t " loses its blank and stops at the tab. The s suffix keeps the text after an embedded
  // NUL.
  const Case cases[] = {
      {u"\r\nabc", u"abc"},
      {u"abc\r\n", u"abc\r\n"},
      {u" \t\0 x y \0 "s, u"x y"},
      {u"abc\t ", u"abc\t"},
      {u"   ", u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimWhiteSpace(c.in), c.out);
    EXPECT_EQ(TrimStr(c.in), c.out);
  }
  EXPECT_EQ(PosRemember(u"b", u"abcb"), 2);
  // Holds the result of the latest search, including 0 after a miss.
  EXPECT_EQ(LastPosRemember(), 2);
  EXPECT_EQ(PosRemember(u"", u"abc"), 1);
  EXPECT_EQ(PosRemember(u"z", u"abc"), 0);
  EXPECT_EQ(LastPosRemember(), 0);
}

// An application whose console keys come from the test.
class ScriptedApplication : public TRkCustomApplication {
 public:
  std::string keys;

 protected:
  bool ReadConsoleKey(char& key) override {
    if (keys.empty()) return false;
    key = keys[0];
    keys.erase(0, 1);
    return true;
  }
};

TEST(Application, OnePassOfTheMainLoop) {
  ScriptedApplication app;
  // Each pass runs the calls other threads queued for the main thread.
  int calls = 0;
  const auto queue_one = [&calls] {
    // The join ensures the call is queued before the next pass. It also requires queueing to
    // return without waiting, as the main thread is not serving the queue here.
    std::thread([&calls] { QueueMainThreadCall(nullptr, [&calls] { ++calls; }); }).join();
  };
  // One key is read per pass: x is ignored in the first, q ends the program in the second.
  app.keys = "xq";
  queue_one();
  app.ProcessMessages();
  EXPECT_FALSE(app.Terminated());
  queue_one();
  app.ProcessMessages();
  EXPECT_TRUE(app.Terminated());
  EXPECT_EQ(calls, 2);
  testing::internal::CaptureStdout();
  EXPECT_EQ(app.MessageBox("Something to say", "Caption", 0x2010), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" Something to say\n"), std::string::npos);
  EXPECT_EQ(out.find("Caption"), std::string::npos);
}

// A console key on a terminal: read by the program in the foreground, left
// alone by one in the background (reading would stop it with SIGTTIN).
TEST(Application, OnlyAForegroundProgramReadsTheTerminal) {
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test program itself.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminals here";
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // Copied at once, because ptsname may return a static buffer that a later call overwrites.
  const std::string slave_name = ptsname(master);
  // Exit codes: 0 background left the key and foreground read it; 10 + n:
  // the background program stopped (1) or terminated (2); 20: set-up failed;
  // 30: the foreground program did not read the key.
  const int code = test::RunInChild([&] {
    // A new session has no controlling terminal yet, which lets TIOCSCTTY attach this one and puts
    // the child's group in its foreground.
    if (setsid() < 0) return 20;
    const int slave = open(slave_name.c_str(), O_RDWR);
    if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) < 0) return 20;
    // The line break is needed: a terminal in its default line mode delivers input only when a
    // line is complete.
    if (write(master, "q\n", 2) != 2) return 20;
    // The terminal hands written bytes on in the background: wait until the
    // key is there to be read.
    pollfd ready{slave, POLLIN, 0};
    if (poll(&ready, 1, 10000) != 1) return 20;
    // Earlier tests may have seen the test program's own input end.
    ResetConsoleInputForTesting();
    const pid_t background = fork();
    if (background == 0) {
      // Its own process group is not the terminal's foreground group, which makes this process a
      // background one.
      setpgid(0, 0);
      dup2(slave, STDIN_FILENO);
      TRkCustomApplication app;
      app.ProcessMessages();
      // Leaves without running the exit handlers and stream flushes inherited from the parent
      // process.
      _exit(app.Terminated() ? 2 : 0);
    }
    if (background < 0) return 20;
    int status = 0;
    // WUNTRACED also reports a stopped child. Without it, a child stopped by SIGTTIN would leave
    // this wait hanging.
    if (waitpid(background, &status, WUNTRACED) != background) return 20;
    if (WIFSTOPPED(status)) {
      kill(background, SIGKILL);
      waitpid(background, &status, 0);
      return 11;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 12;
    // Comes after the background run, since reading uses up the key: the q must still be there for
    // this process.
    dup2(slave, STDIN_FILENO);
    TRkCustomApplication app;
    app.ProcessMessages();
    return app.Terminated() ? 0 : 30;
  });
  // Kept open until the child is done, because closing the master hangs up the terminal.
  close(master);
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace vantorell
