/*
 * Checks what an exception turns into: a report text, an entry in the log file, or lines on the
 * console. The reporting code reaches paths, file sizes, pipe counters and settings through hooks,
 * which the tests point at small functions of their own. Scope objects swap hooks and the command
 * line and put them back, and the log fixture sends the log into a private folder. Where a whole
 * layout is checked, the text is split at the stack trace, because the part before it is
 * predictable and the frames are not.
 */
#include "foundation/exception_report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "foundation/clocks.h"
#include "foundation/exceptions.h"
#include "foundation/foundation_hooks.h"
#include "foundation/process.h"
#include "seams/clock_seams.h"
#include "seams/process_seams.h"
#include "support/temp_dir.h"

namespace vantorell {
namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Swaps a hook for the life of the object; exchange stores the new value and returns the old one
// in a single step. Where F is deduced, both arguments must give the same type, so the function
// has to fit the hook exactly.
template <typename F>
class HookScope {
 public:
  HookScope(std::atomic<F>& hook, F value) : hook_(hook), saved_(hook.exchange(value)) {}
  ~HookScope() { hook_.store(saved_); }

 private:
  std::atomic<F>& hook_;
  F saved_;
};

// The hooks are plain function pointers without room for captured state, so the test functions get
// their data from variables such as this one.
std::string temp_folder;
// Only the exact text %TEMP% is replaced; a path that merely contains it passes unchanged.
RawByteString TranslateTemp(const RawByteString& path) {
  return path == "%TEMP%" ? temp_folder : path;
}
int64_t RealSize(const RawByteString& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}
// Four different numbers, so that two swapped counters would show in the expected pipe lines.
TPipeCounters SomePipes() { return {1, 2, 3, 4}; }

std::map<std::string, std::string> settings;
// Reading and writing must build the same key/name entry, although the writer takes the value
// between name and key. A name not written yet reads as an empty text.
RawByteString ReadSetting(const RawByteString& name, const RawByteString& key) {
  return settings[key + "/" + name];
}
void WriteSetting(const RawByteString& name, const RawByteString& value, const RawByteString& key) {
  settings[key + "/" + name] = value;
}

std::atomic<int64_t> wall_us{0};
int64_t FakeWall() { return wall_us.load(); }

std::atomic<int> after_reports{0};
void CountAfterReport() { after_reports++; }

// Keeps the recorded command line and restores it.
class CommandLineScope {
 public:
  explicit CommandLineScope(const std::vector<RawByteString>& args) {
    for (int i = 0; i <= RtlParamCount(); ++i) saved_.push_back(ParamStr(i));
    std::vector<RawByteString> argv = {saved_[0]};
    argv.insert(argv.end(), args.begin(), args.end());
    SetCommandLineForTesting(argv);
  }
  ~CommandLineScope() { SetCommandLineForTesting(saved_); }

 private:
  std::vector<RawByteString> saved_;
};

// The exception log goes into a private folder through the path hook.
class ExceptionLogTest : public testing::Test {
 protected:
  // Both the remembered time and the stored one are cleared, so that no test is held to an hour
  // started by another.
  void SetUp() override {
    temp_folder = dir.path();
    ResetDetailedReportTimeForTesting();
    settings.clear();
  }
  std::string Log() { return test::ReadFile(ExceptionLogFileName()); }

  // Declared before the hooks: members are destroyed in reverse order, so the hooks are put back
  // before the folder object goes.
  test::TempDir dir;
  HookScope<TranslatePathFunc> translate{FoundationHooks.ReportTranslatePath, &TranslateTemp};
  HookScope<FileSizeFunc> size{FoundationHooks.ReportFileSize, &RealSize};
};

TEST(GetExceptionReport, ASoftExceptionIsItsMessageAlone) {
  EXPECT_EQ(GetExceptionReport(SoftException("expected failure"), "here", true),
            "expected failure");
}

TEST(GetExceptionReport, AHardExceptionsFullText) {
  HookScope size(FoundationHooks.ReportFileSize, &RealSize);
  HookScope pipes(FoundationHooks.PipeCounters, &SomePipes);
  // In this report a value with a blank gets quotes after the equals sign: the argument a b=c d is
  // printed as a b="c d".
  CommandLineScope args({"a b=c d", "plain"});
  const ESeriousError e("broken state");
  const std::string report = GetExceptionReport(e, "Processing RkMsg", false);
  const std::regex head(
      "Application Error At [0-9A-F]{16} on \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n"
      "Exception ESeriousError: broken state\n"
      "Executable:  .*\n"
      "Reporting Thread ID: \\d+\n"
      "Size: \\d+ \\(32-bit\\)\n"
      "Processing RkMsg\n"
      "Parameter: a b=\"c d\"\n"
      "Parameter: plain\n"
      "\n"
      "Client Pipes: 1, Threads: 2\n"
      "Server Pipes: 3, Threads: 4\n"
      "\n"
      "Stack Trace\n"
      "-----------\n");
  // The text from the class line on holds stack frames that differ between builds, so the regular
  // expression covers only what comes before it.
  const size_t trace = report.find("Exception class: ESeriousError\n\nStacktrace:\n\n");
  ASSERT_NE(trace, std::string::npos) << report;
  EXPECT_TRUE(std::regex_match(report.substr(0, trace), head)) << report;
  EXPECT_TRUE(report.ends_with("\n\n\n-----------\n")) << report;
  // Searched as plain text, because a path may hold characters with a meaning in a regular
  // expression.
  EXPECT_NE(report.find("Executable:  " + ProgramPath() + "\n"), std::string::npos);
  // Without Where, no line for it; with the thread report, its text.
  const std::string bare = GetExceptionReport(e, "", true);
  EXPECT_NE(bare.find("Reporting Thread ID: " + std::to_string(CurrentThreadID()) + "\nSize: "),
            std::string::npos);
  EXPECT_NE(bare.find("Thread Report\n-----------------\n"), std::string::npos);
}

TEST(ExceptionStackTrace, ClassLineOnlyWithAnException) {
  // With position 0, rfind tries only the start of the text, so a result of 0 means that it begins
  // this way.
  EXPECT_EQ(ExceptionStackTrace(nullptr).rfind("Stacktrace:\n\n", 0), 0u);
  const EConvertError e("x");
  EXPECT_EQ(ExceptionStackTrace(&e).rfind("Exception class: EConvertError\n\nStacktrace:\n\n", 0),
            0u);
}

TEST(WriteExceptionReport, NothingWithoutThePathHook) {
  test::TempDir dir;
  // A bare nullptr would deduce F as std::nullptr_t against the hook's own type and not compile,
  // hence the cast.
  HookScope translate(FoundationHooks.ReportTranslatePath, static_cast<TranslatePathFunc>(nullptr));
  const std::string temp = getenv("TEMP") != nullptr ? getenv("TEMP") : "";
  // TEMP leads to an empty folder, so that a log written there without the hook would be seen.
  setenv("TEMP", dir.path().c_str(), 1);
  WriteExceptionReport(ESeriousError("unlogged"), "here");
  setenv("TEMP", temp.c_str(), 1);  // the test program's own
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(ExceptionLogTest, AHardExceptionsLogEntryAndConsoleLine) {
  HookScope pipes(FoundationHooks.PipeCounters, &SomePipes);
  HookScope after(FoundationHooks.AfterReport, &CountAfterReport);
  after_reports = 0;
  CommandLineScope args({"x y"});
  CaptureStdout();
  WriteExceptionReport(ESeriousError("disk on fire"), "");
  const std::string out = GetCapturedStdout();
  const std::string log_name = ExceptionLogFileName();
  EXPECT_EQ(log_name, dir / (ProgramFileName() + "_Exceptions.log"));
  EXPECT_NE(out.find("Exception details logged to " + log_name), std::string::npos) << out;
  EXPECT_EQ(LastExceptionLogName(), log_name);
  EXPECT_GE(after_reports.load(), 1);
  // The log entry is laid out unlike GetExceptionReport's text: it starts with an empty line, has
  // Where, CP and CPU lines, and gives Size without the bit width. An empty Where still keeps its
  // line.
  const std::regex entry(
      "\n"
      "Application Error At [0-9A-F]{16} on [^\n]+\n"
      "Exception ESeriousError: disk on fire\n"
      "Where: , CP: [^\n]*\n"
      "Executable: [^\n]+\n"
      "CPU: " +
      GetCPUText() +
      "\n"
      "Reporting Thread ID: \\d+\n"
      "Size: \\d+\n"
      "Parameter: x y\n"
      "\n"
      "Client Pipes: 1, Threads: 2\n"
      "Server Pipes: 3, Threads: 4\n"
      "\n"
      "Stack Trace\n"
      "-----------\n");
  const std::string log = Log();
  const size_t trace = log.find("Exception class: ESeriousError\n");
  ASSERT_NE(trace, std::string::npos) << log;
  EXPECT_TRUE(std::regex_match(log.substr(0, trace), entry)) << log;
  EXPECT_NE(log.find("\n-----------\n\n\n\nThread Report\n", trace), std::string::npos) << log;
}

TEST_F(ExceptionLogTest, ASoftExceptionIsOneLine) {
  WriteExceptionReport(SoftException("only a line"), "here");
  EXPECT_EQ(Log(), "only a line\n");
}

TEST_F(ExceptionLogTest, TheCompleteThreadReportAtMostOnceAnHour) {
  HookScope read(FoundationHooks.ReportReadRegistry, &ReadSetting);
  HookScope write(FoundationHooks.ReportWriteRegistry, &WriteSetting);
  wall_us = 1800000000LL * 1000000;  // 2027-01-15
  SetWallClockForTesting(&FakeWall);
  // Logs one exception and looks only at the text added since, by cutting the log at its former
  // size. True means that the note about an omitted thread report is absent.
  const auto detailed = [&](const char* message) {
    const size_t before = Log().size();
    WriteExceptionReport(ESeriousError(message), "throttle");
    const std::string entry = Log().substr(before);
    EXPECT_NE(entry.find(message), std::string::npos);
    return entry.find("Complete Thread Report Omitted") == std::string::npos;
  };
  // Gives the first Log() call an empty file to read.
  std::ofstream(ExceptionLogFileName()).close();
  EXPECT_TRUE(detailed("first"));
  const std::string stored = settings["Status/LastDetailedThreadReportLoggedAtUTC"];
  EXPECT_TRUE(std::regex_match(stored, std::regex("\\d+\\.\\d{10}"))) << stored;
  EXPECT_NEAR(std::stod(stored), NowUTC(), 1e-6);
  wall_us += 3599LL * 1000000;
  EXPECT_FALSE(detailed("second"));
  // DebugMode gives the complete report inside the hour without moving the stored time: the last
  // call comes 3601 seconds after the first report but only 2 after this one, and is complete
  // again.
  DebugMode = true;
  EXPECT_TRUE(detailed("debug"));
  DebugMode = false;
  // The stored time counts after a restart too.
  ResetDetailedReportTimeForTesting();
  EXPECT_FALSE(detailed("after restart"));
  wall_us += 2LL * 1000000;
  EXPECT_TRUE(detailed("an hour later"));
  SetWallClockForTesting(nullptr);
}

TEST_F(ExceptionLogTest, ALogAbove100MiBIsRotated) {
  const std::string log = ExceptionLogFileName();
  const std::string previous = PreviousExceptionLogFileName();
  EXPECT_EQ(previous, dir / (ProgramFileName() + "_Exceptions.prev.log"));
  // 100 * 1024 * 1024 = 104857600 is the largest size at which the log still grows; one byte more
  // moves it to the previous name.
  for (const int64_t size : {104857600LL, 104857601LL}) {
    SCOPED_TRACE(size);
    dir.Write(ProgramFileName() + "_Exceptions.prev.log", "older log\n");
    // Empties the log of the round before; in the first round there is none yet, so ENOENT is
    // accepted.
    ASSERT_EQ(truncate(log.c_str(), 0) == 0 || errno == ENOENT, true);
    std::ofstream(log).close();
    // Extends the file to the full size without writing its bytes.
    ASSERT_EQ(truncate(log.c_str(), size), 0);
    WriteExceptionReport(SoftException("after rotation"), "");
    if (size > 104857600) {
      EXPECT_EQ(RealSize(previous), size);
      EXPECT_EQ(Log(), "after rotation\n");
    } else {
      EXPECT_EQ(test::ReadFile(previous), "older log\n");
      // The 14 characters of the message and its line end make 15.
      EXPECT_EQ(RealSize(log), size + 15);
    }
  }
}

TEST_F(ExceptionLogTest, ALinkInThePlaceOfTheLogIsNotFollowed) {
  const std::string target = dir.Write("target", "untouched\n");
  ASSERT_EQ(symlink(target.c_str(), ExceptionLogFileName().c_str()), 0);
  WriteExceptionReport(SoftException("must not land"), "");
  EXPECT_EQ(test::ReadFile(target), "untouched\n");
}

TEST_F(ExceptionLogTest, ToAGivenTextFile) {
  TextFile trace(dir / "trace.txt");
  RewriteUTF8(trace);
  WriteExceptionReport(ESeriousError("into the file"), "LZMAWorker", &trace, 0);
  WriteExceptionReport(SoftException("a second one"), "CompressZIPBuffer", &trace, 0);
  ASSERT_TRUE(trace.IsOpen());  // the caller's file stays open
  CloseText(trace);
  const std::string text = test::ReadFile(dir / "trace.txt");
  EXPECT_NE(text.find("Exception ESeriousError: into the file\nWhere: LZMAWorker, CP: "),
            std::string::npos);
  // The soft exception adds its message as the last line, with no Where after it.
  EXPECT_TRUE(text.ends_with("\na second one\n")) << text;
  EXPECT_FALSE(std::filesystem::exists(ExceptionLogFileName()));
}

TEST_F(ExceptionLogTest, ReportApplicationErrorBySortOfExceptionAndThread) {
  HookScope after(FoundationHooks.AfterReport, &CountAfterReport);
  // A soft exception in a worker: nothing at all.
  const SoftException quiet("quiet");
  CaptureStdout();
  std::thread([&] { ReportApplicationError(quiet, "worker"); }).join();
  EXPECT_EQ(GetCapturedStdout(), "");
  // In the main thread: one console line with the message and Where.
  const SoftException soft("shown");  // its own console echo comes first
  CaptureStdout();
  ReportApplicationError(soft, "main place");
  const std::string shown = GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(shown, std::regex("\\d\\d:\\d\\d:\\d\\d shown\nmain place\n")))
      << shown;
  EXPECT_FALSE(std::filesystem::exists(ExceptionLogFileName()));
  // A hard one: the report on the console, the log entry and the hook.
  after_reports = 0;
  CaptureStdout();
  // Built while output is captured, so the text may hold its construction echo too; the check
  // looks for a piece instead of comparing the whole.
  ReportApplicationError(ESeriousError("hard failure"), "main place");
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("Exception ESeriousError: hard failure\n"), std::string::npos);
  EXPECT_NE(Log().find("Where: main place, CP: "), std::string::npos);
  // WriteExceptionReport alone is expected to call the hook at least once; reporting through this
  // function must bring at least one call more.
  EXPECT_GE(after_reports.load(), 2);
  EXPECT_EQ(ApplicationErrorReportInProgress.load(), 0);
}

}  // namespace
}  // namespace vantorell
