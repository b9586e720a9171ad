/*
 * Checks the text of the thread report and the rules for saving it to a file. The report tests
 * bring threads to known checkpoints, call ThreadReport from the main thread and look for exact
 * pieces of the text. Two kinds of process-wide state steer the result: the CheckpointHistory flag
 * and the function pointers in FoundationHooks. Both are changed only through scope objects that
 * restore them. The saving tests also depend on state that FinalizeThreadReport and
 * InitializeThreadReport reset, so they call this pair in that order before they rely on it.
 */
#include "foundation/thread_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "foundation/critical_section.h"
#include "foundation/foundation_hooks.h"
#include "foundation/process.h"
#include "foundation/win32_base.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace vantorell {
namespace {

// Sets a hook for one test and puts the old value back.
template <typename F>
class HookScope {
 public:
  // The exchange installs the new value and fetches the old one in one atomic step. F is deduced
  // from both arguments, so the function passed must have exactly the hook's signature. Two scopes
  // on the same hook must end in reverse order, or the wrong value is put back.
  HookScope(std::atomic<F>& hook, F value) : hook_(hook), saved_(hook.exchange(value)) {}
  ~HookScope() { hook_.store(saved_); }

 private:
  std::atomic<F>& hook_;
  F saved_;
};

// Sets the process-wide history flag for one scope. The tests declare it before their
// ParkedThread, so the flag keeps its value until that worker has been joined.
class HistorySwitch {
 public:
  explicit HistorySwitch(bool on) : saved_(CheckpointHistory) { CheckpointHistory = on; }
  ~HistorySwitch() { CheckpointHistory = saved_; }

 private:
  bool saved_;
};

// A checkpointing thread that runs Steps, then stays registered until the
// object is destroyed.
class ParkedThread {
 public:
  // Returns only after the steps have run and the id is stored, so a report taken next sees the
  // worker at its last checkpoint. The thread is started in the body, not in the initializer list,
  // because it uses the events, which are declared after thread_ and would not exist yet.
  explicit ParkedThread(std::function<void()> steps) {
    thread_ = std::thread([this, steps] {
      ActivateThreadCheckpoints();
      steps();
      id_ = CurrentThreadID();
      ready_.SetEvent();
      // Parking here keeps the last checkpoint current and the thread registered. Ending the
      // checkpoints earlier would take the worker out of the report.
      release_.WaitFor(-1);
      EndThreadCheckpoints(false);
    });
    ready_.WaitFor(-1);
  }
  // The release must come before the join, or the join would wait for ever. The join in turn must
  // finish before the events are destroyed, since the worker still uses release_.
  ~ParkedThread() {
    release_.SetEvent();
    thread_.join();
  }
  uint64_t Id() const { return id_; }

 private:
  std::thread thread_;
  std::atomic<uint64_t> id_{0};
  TRtlEvent ready_, release_;
};

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa". A dashed line that is one dash too long would therefore count as two and fail the
// tests below.
int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

// The piece after the last line feed is kept even when it is empty: "a\nb\n" gives "a", "b" and
// "", and an empty text gives one empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
    lines.push_back(text.substr(start, lf - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

// Number of blank-separated words.
int Words(const std::string& line) {
  std::istringstream in(line);
  int n = 0;
  for (std::string w; in >> w;) ++n;
  return n;
}

// One history entry as the report prints it.
std::string Entry(const std::string& text) {
  // Pads to 20 characters and then adds three blanks: "[0.05]C" has 7 characters and gets 13 + 3.
  // The size is tested first because the unsigned subtraction would wrap for a longer text.
  return text + std::string(text.size() < 20 ? 20 - text.size() : 0, ' ') + "   ";
}

// Fixed answers for the file size and the socket count let the test compare those parts of the
// report literally.
int64_t FakeSize(const RawByteString&) { return 123456; }
int32_t SeventeenSockets() { return 17; }

TEST(ThreadReport, HeaderAndOneBlockPerThread) {
  HistorySwitch history(false);
  HookScope size(FoundationHooks.ReportFileSize, &FakeSize);
  HookScope sockets(FoundationHooks.OpenSocketCount, &SeventeenSockets);
  // Sets the checkpoint of the test's own thread. The header is expected to show it beside the
  // main thread's ID, so this test has to run in the main thread.
  CP("report test step");
  ParkedThread worker([] { CP("parked worker"); });
  const std::string report = ThreadReport();
  const std::string head = "\n\nThread Report\n-----------------\nExecutable: " + ProgramPath() +
                           "\nSize: 123456\nCPU: " + GetCPUText() +
                           "\n\nMain thread ID: " + std::to_string(MainThreadID()) +
                           ", CP: report test step";
  // Only the start is compared as a whole. What follows holds values that differ from run to run,
  // so it is checked by searching for pieces.
  EXPECT_EQ(report.substr(0, head.size()), head) << report;
  EXPECT_NE(report.find("\nReporting Thread ID: " + std::to_string(CurrentThreadID()) + ", CP: "),
            std::string::npos);
  EXPECT_NE(report.find("\nPerformance Counter Resolution: 1000000000 ticks per second.\n\n"
                        "Open Socket Count: 17 of max. 1000000\nNumber of threads: "),
            std::string::npos);
  EXPECT_NE(report.find("\nThread " + std::to_string(MainThreadID()) + " [Main] CP: "),
            std::string::npos);
  EXPECT_NE(report.find("\nThread " + std::to_string(worker.Id()) + " [] CP: parked worker\n"),
            std::string::npos);
  // History off: the report ends after the first pass.
  EXPECT_EQ(Count(report, "-----------------"), 1);
}

TEST(ThreadReport, WithHistoryEveryThreadIsListedTwice) {
  HistorySwitch history(true);
  ParkedThread worker([] { CP("listed twice"); });
  const std::string report = ThreadReport();
  EXPECT_EQ(Count(report, "-----------------"), 2);
  // The leading bracket ties the match to a thread's heading line, so a history entry with the
  // same text is not counted.
  EXPECT_EQ(Count(report, "] CP: listed twice\n"), 2);
}

TEST(ThreadReport, HistoryLinesHoldTenEntriesEachWithTheirTimes) {
  HistorySwitch history(true);
  test::FakeMonotonicClock clock;
  ParkedThread worker([&] {
    // The 22 steps plus A, B and C make 25 entries, which the report should break into lines of
    // 10, 10 and 5. The clock moves after each checkpoint, so the gap shows up at the next one.
    for (int i = 1; i <= 22; ++i) {
      CP("step" + std::to_string(i));
      clock.AdvanceMs(1000);
    }
    CP("A");
    clock.AdvanceMs(3);
    CP("B");
    // 50000 ns are 0.05 ms, which the report prints in square brackets, while the gaps of 3 ms and
    // 1000 ms appear in braces.
    clock.AdvanceNs(50000);
    CP("C");
  });
  const std::string report = ThreadReport(false, {worker.Id()});
  const std::string block = "Thread " + std::to_string(worker.Id()) + " [] CP: C\n";
  // The heading appears once in each pass and the history follows the second one, hence the search
  // from the end. The comparison with the first match below proves that there really are two.
  const size_t second = report.rfind(block);
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(second, report.find(block));
  const std::vector<std::string> lines = Lines(report.substr(second + block.size()));
  ASSERT_GE(lines.size(), 5u);
  const std::regex stamp("\\d\\d:\\d\\d:\\d\\d\\.\\d{5} .*");
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], stamp)) << lines[i];
    // The time stamp at the start of a line counts as one word and no entry contains a blank, so
    // full lines have 11 words and the last has 6.
    EXPECT_EQ(Words(lines[i]), (i < 2 ? 10 : 5) + 1) << lines[i];
  }
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "");
  // Newest first: C came 50 us after B, B 3 ms after A, A 1 s after step22.
  EXPECT_NE(lines[0].find(" " + Entry("[0.05]C") + Entry("{3.00}B") + Entry("{1000.00}A") +
                          Entry("{1000.00}step22")),
            std::string::npos)
      << lines[0];
  // The oldest entry has nothing older to measure against.
  EXPECT_TRUE(lines[2].ends_with(Entry("{1000.00}step2") + Entry("step1"))) << lines[2];
}

TEST(ThreadReport, ShowsTheLockAThreadWaitsForAndItsOwner) {
  HistorySwitch history(false);
  auto cs = std::make_unique<TRkCriticalSection>("report test lock");
  cs->Acquire();
  std::atomic<bool> registered{false};
  std::atomic<uint64_t> id{0};
  std::thread waiter([&] {
    ActivateThreadCheckpoints();
    CP("before the lock");
    id = CurrentThreadID();
    // Set after the id is stored, so the main thread cannot see the flag and still read an id of
    // 0.
    registered = true;
    cs->Acquire();
    cs->Release();
    EndThreadCheckpoints(false);
  });
  while (!registered) std::this_thread::yield();
  std::string report;
  // The flag is raised before the waiter reaches Acquire, so early reports may not show the wait
  // yet. The loop asks again up to 500 times, pausing 2 ms between tries.
  for (int i = 0; i < 500; ++i) {
    report = ThreadReport(false, {id});
    if (report.find("Waiting for CS") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Must precede the join: the waiter cannot end before it has had the lock. The report is checked
  // only afterwards, when no thread is left blocked.
  cs->Release();
  waiter.join();
  EXPECT_NE(report.find("Waiting for CS report test lock owned by thread #" +
                        std::to_string(MainThreadID()) + "\n"),
            std::string::npos)
      << report;
}

TEST(ThreadReport, ShowsTheSecondsAThreadExpectsToWait) {
  HistorySwitch history(false);
  ParkedThread worker([] {
    CP("select");
    SetCheckpointWaitSeconds(30);
  });
  const std::string report = ThreadReport(false, {worker.Id()});
  // Searching for both lines as one text proves that the wait is printed directly below its
  // checkpoint.
  EXPECT_NE(report.find("] CP: select\nExpected wait at this CP: 30 seconds\n"), std::string::npos)
      << report;
}

TEST(ThreadReport, HeaderSwitchAndThreadFilter) {
  HistorySwitch history(false);
  ParkedThread a([] { CP("thread a"); });
  ParkedThread b([] { CP("thread b"); });
  const std::string report = ThreadReport(false, {b.Id()});
  EXPECT_EQ(report.find("Thread Report"), std::string::npos);
  // A backward search limited to position 0 tests for a prefix: without the header the text begins
  // with the main thread's line.
  EXPECT_EQ(report.rfind("Main thread ID: ", 0), 0u);
  EXPECT_EQ(report.find("CP: thread a"), std::string::npos);
  EXPECT_NE(report.find("CP: thread b"), std::string::npos);
}

std::string inner_report;
// Runs inside the outer ThreadReport call. The inner call has to answer at once with the busy text
// and without running the hook again, or the two would call each other without end.
void ReportFromHook() { inner_report = ThreadReport(); }

TEST(ThreadReport, ASecondRequestWhileOneIsBuiltIsBusyAndTheHookRuns) {
  HookScope hook(FoundationHooks.AfterReport, &ReportFromHook);
  inner_report.clear();
  ThreadReport();
  EXPECT_EQ(inner_report, "Thread Report Busy");
}

// ---- Activity reports ----

std::string fallback_folder;
// Hooks are plain function pointers and cannot capture a test's locals, so these functions read
// variables that the test sets beforehand.
RawByteString Fallback() { return fallback_folder; }
int64_t free_bytes = 0;
int64_t FreeBytes(const RawByteString&) { return free_bytes; }
// Only this exact text is translated; other paths come back unchanged.
RawByteString Translate(const RawByteString& path) {
  return path == "%REPORTS%" ? fallback_folder + "/translated" : path;
}

// Lists one level, in no fixed order, and includes subfolders, which the counts below have to
// allow for.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename());
  }
  return names;
}

TEST(SaveThreadReport, WritesANewFileNamedAfterProgramProcessTagAndTime) {
  test::TempDir dir;
  FinalizeThreadReport();
  InitializeThreadReport();
  ASSERT_TRUE(SaveThreadReport(dir.path(), "Hang Report CS a:b", 5000));
  const std::vector<std::string> names = FilesIn(dir.path());
  ASSERT_EQ(names.size(), 1u);
  // The program's name goes into a pattern, so its dots and plus signs are escaped first: "x.y"
  // becomes "x\.y". The colon in the tag "a:b" is expected as a dot in the file name.
  const std::regex form(std::regex_replace(ProgramFileName(), std::regex("[.+]"), "\\$&") + "-PID" +
                        std::to_string(GetCurrentProcessId()) +
                        "\\.Hang Report CS a\\.b\\.activityreport-"
                        "\\d{4}-\\d\\d-\\d\\d \\d\\d\\.\\d\\d\\.\\d\\d\\.\\d{3}\\.txt");
  EXPECT_TRUE(std::regex_match(names[0], form)) << names[0];
  const std::string text = test::ReadFile(dir / names[0]);
  EXPECT_NE(text.find("Thread Report\n-----------------\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat((dir / names[0]).c_str(), &st), 0);
  // The mask removes the file type bits. What remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SaveThreadReport, FolderChoiceAndFreeSpaceLimit) {
  test::TempDir dir;
  fallback_folder = dir.path();
  std::filesystem::create_directory(dir / "translated");
  std::filesystem::create_directory(dir / "given");
  HookScope fallback(FoundationHooks.ReportFallbackFolder, &Fallback);
  HookScope translate(FoundationHooks.ReportTranslatePath, &Translate);
  FinalizeThreadReport();
  InitializeThreadReport();
  // Nothing remembered yet: the fall-back folder.
  ASSERT_TRUE(SaveThreadReport("", "", 0));
  // Three entries: the two subfolders made above and the new report.
  EXPECT_EQ(FilesIn(dir.path()).size(), 3u);
  // A given folder is translated and remembered for the next empty one.
  ASSERT_TRUE(SaveThreadReport("%REPORTS%", "first", 0));
  ASSERT_TRUE(SaveThreadReport("", "second", 0));
  EXPECT_EQ(FilesIn(dir / "translated").size(), 2u);
  // A folder that does not exist falls back.
  ASSERT_TRUE(SaveThreadReport(dir / "missing", "third", 0));
  EXPECT_EQ(FilesIn(dir.path()).size(), 4u);
  // Free space of exactly the minimum: nothing is written.
  HookScope free_space(FoundationHooks.ReportFreeDiskSpace, &FreeBytes);
  // The limit is given in units of 1048576 bytes, so 10 means 10485760. The comparison is strict:
  // exactly that amount is refused, and one byte more is enough.
  free_bytes = 10 * 1048576;
  EXPECT_FALSE(SaveThreadReport(dir / "given", "full", 10));
  free_bytes += 1;
  EXPECT_TRUE(SaveThreadReport(dir / "given", "room", 10));
  EXPECT_EQ(FilesIn(dir / "given").size(), 1u);
  // Resets the remembered folder, so that a later test does not start with one from this temporary
  // directory.
  FinalizeThreadReport();
  InitializeThreadReport();
}

TEST(SaveThreadReport, LocksSaveHangReportsOnlyWhileTheReportRuns) {
  test::TempDir dir;
  FinalizeThreadReport();
  // Between finalize and initialize a hang report is refused and leaves no file. The same call
  // succeeds once the report is initialized again.
  EXPECT_FALSE(SaveHangThreadReport(dir.path(), "hang", 0));
  EXPECT_TRUE(FilesIn(dir.path()).empty());
  InitializeThreadReport();
  EXPECT_TRUE(SaveHangThreadReport(dir.path(), "hang", 0));
  EXPECT_EQ(FilesIn(dir.path()).size(), 1u);
}

}  // namespace
}  // namespace vantorell
