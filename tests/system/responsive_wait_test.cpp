/*
 * Checks how a wait divides its time between sleeping and main loop work, and how signals and
 * uncaught exceptions end a process. The wait tests mostly replace the real sleep by one that
 * records its length and moves a fake clock, so they run without delay and give exact slices. The
 * signal tests run in child processes, because handlers, environment changes and a fatal end must
 * not touch the test runner; the exit code carries the result back.
 */
#include "system/responsive_wait.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "foundation/exception_report.h"
#include "foundation/exceptions.h"
#include "foundation/foundation_hooks.h"
#include "foundation/main_thread_queue.h"
#include "foundation/process.h"
#include "foundation/threads.h"
#include "seams/clock_seams.h"
#include "support/child_process.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/test_application.h"
#include "system/signals.h"
#include "system/system_utilities.h"

namespace vantorell {
namespace {

// The slices slept, on a clock that only the slices move.
test::FakeMonotonicClock* fake_clock = nullptr;
std::vector<int64_t> slices;
// Moving the clock by the full slice is what lets the wait reach its end; with a clock that stood
// still it would go on sleeping.
void FakeSliceSleep(int64_t ms) {
  slices.push_back(ms);
  fake_clock->AdvanceMs(ms);
}

// Installs the fake sleep and clock for one test. The state is global, so two scopes must not
// overlap: the end of one would take the clock from the other.
class SliceScope {
 public:
  SliceScope() {
    fake_clock = &clock_;
    slices.clear();
    SetResponsiveSleepForTesting(&FakeSliceSleep);
  }
  ~SliceScope() {
    // The hook goes first, since the fake sleep dereferences fake_clock.
    SetResponsiveSleepForTesting(nullptr);
    fake_clock = nullptr;
  }

 private:
  test::FakeMonotonicClock clock_;
};

TEST(SleepResponsive, TheMainThreadSleepsInSlicesAndWorksAfterEach) {
  struct Case {
    int32_t ms;
    std::vector<int64_t> slices;
  };
  // 250 ms ends with the remainder of 50, while exactly 100 ms must not add an empty slice.
  for (const Case& c : {Case{250, {100, 100, 50}}, Case{0, {}}, Case{100, {100}}}) {
    SCOPED_TRACE(c.ms);
    SliceScope scope;
    test::CountingApplication app;
    SleepResponsive(c.ms);
    EXPECT_EQ(slices, c.slices);
    // A wait of 0 ms still does the pending work once.
    EXPECT_EQ(app.Passes(), c.slices.empty() ? 1 : static_cast<int>(c.slices.size()));
  }
}

TEST(SleepResponsive, TimeSpentWorkingCountsAgainstTheWait) {
  SliceScope scope;
  test::CountingApplication app;
  // After one slice and its work the clock stands at 130, leaving 120, so the next slice is again
  // 100. The work then takes it to 260 and no third slice follows.
  app.AfterPass = [] { fake_clock->AdvanceMs(30); };
  SleepResponsive(250);
  EXPECT_EQ(slices, std::vector<int64_t>({100, 100}));  // 130 + 130 >= 250
}

TEST(SleepResponsive, AWorkerSleepsInOnePieceAndDoesNoMainThreadWork) {
  SliceScope scope;
  test::CountingApplication app;
  // The join comes before the checks, so the vector is not read while the worker may write to it.
  std::thread([] { SleepResponsive(250); }).join();
  EXPECT_EQ(slices, std::vector<int64_t>({250}));
  EXPECT_EQ(app.Passes(), 0);
}

TEST(SleepResponsive, QueuedCallsRunDuringTheMainThreadsWait) {
  test::CountingApplication app;
  std::atomic<bool> ran{false};
  // The call runs on the main thread during its wait, so the loop must come before the join;
  // joining first could leave both threads waiting for each other.
  std::thread worker([&] { TRkThread::Synchronize(nullptr, [&] { ran = true; }); });
  while (!ran) SleepResponsive(5);
  worker.join();
  EXPECT_TRUE(ran);
}

// ---- Termination signals reach the main loop as Terminate ----

// The child's main program: handlers installed, a loop until terminated,
// then the orderly stop (exit code 42).
int RunServiceLikeLoop(test::ProcessSignal& ready) {
  InitSystemUtilities();  // signal handlers (the environment filled the signal hook)
  test::CountingApplication app;
  // Signalled only once the handlers and the application exist; a signal sent earlier could meet
  // the default action and end the child without code 42.
  ready.Signal();
  // The limit on the rounds makes a lost signal end in code 1 instead of a hang.
  for (int i = 0; i < 2000 && !app.Terminated(); ++i) {
    CheckSynchronize(20);
    app.ProcessMessages();
  }
  return app.Terminated() ? 42 : 1;
}

TEST(TerminationSignals, StopTheMainLoopThroughTheOrderlyPath) {
  for (const int sig : {SIGTERM, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(sig);
    // Created before the fork, so that parent and child refer to the same signal.
    test::ProcessSignal ready;
    const pid_t child = test::ForkChild([&] { return RunServiceLikeLoop(ready); });
    ASSERT_TRUE(ready.Wait(10000));
    kill(child, sig);
    EXPECT_EQ(test::WaitChild(child), 42);
  }
}

TEST(TerminationSignals, ABrokenPipeDoesNotEndTheProcess) {
  const int code = test::RunInChild([] {
    InstallSignalHandlers();
    int fds[2];
    if (pipe(fds) != 0) return 1;
    // With no reader left the write raises SIGPIPE, whose default action would end the child
    // before it could return 0.
    close(fds[0]);
    const ssize_t n = write(fds[1], "x", 1);
    return n == -1 && errno == EPIPE ? 0 : 2;
  });
  EXPECT_EQ(code, 0);
}

TEST(FatalSignals, TheirLineGoesToTheExceptionLog) {
  test::TempDir dir;
  const std::string log = dir / (ProgramFileName() + "_Exceptions.log");
  const int code = test::RunInChild([&] {
    // Set in the child only, so the environment of the test runner stays as it was.
    setenv("TEMP", dir.path().c_str(), 1);
    FoundationHooks.ReportTranslatePath.store(nullptr);
    SetFatalSignalLogPath("");
    InstallSignalHandlers();
    // Checked before the crash, so that a wrong log path shows as code 1 and not merely as a
    // missing line.
    if (ExceptionLogFileName() != log) return 1;
    raise(SIGSEGV);
    // Reached only if the process survives the signal. The expected code is 128 plus the signal
    // number, 139 where SIGSEGV is 11.
    return 2;
  });
  EXPECT_EQ(code, 128 + SIGSEGV);
  EXPECT_NE(test::ReadFile(log).find("EAccessViolation: Segmentation Fault / Access Violation"),
            std::string::npos);
}

TEST(FatalSignals, AnUnhandledExceptionSavesAnActivityReportAndEndsWith217) {
  test::TempDir dir;
  const int code = test::RunInChild([&] {
    setenv("TEMP", dir.path().c_str(), 1);
    FoundationHooks.ReportTranslatePath.store(nullptr);
    SetFatalSignalLogPath("");
    InstallSignalHandlers();
    // An exception that leaves a thread's function cannot be caught by the code that joins it; it
    // goes to std::terminate.
    std::thread([] { throw ESeriousError("nobody caught this"); }).join();
    return 2;
  });
  EXPECT_EQ(code, 217);
  bool report = false;
  // The file name has further text on both sides of the known part, so the folder is searched for
  // it.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename();
    if (name.find(".ESeriousError. nobody caught this.activityreport-") != std::string::npos) {
      report = test::ReadFile(e.path()).find("Thread Report") != std::string::npos;
    }
  }
  EXPECT_TRUE(report);
}

}  // namespace
}  // namespace vantorell
