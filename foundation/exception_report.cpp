/*
 * Builds reports about exceptions and sends them to a log file, the console, the system log or a
 * message box. ReportApplicationError is the broadest way in: it produces the console text through
 * GetExceptionReportAt and the log entry through WriteExceptionReportAt, which can also be reached
 * on their own. Soft exceptions are cut down to their message throughout. Exceptions that nobody
 * caught go through the terminate handler, which saves a thread report and ends the process.
 * Reports can be made before the upper modules have installed their hooks, so a hook is tested for
 * null before it is called.
 */
#include "foundation/exception_report.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "foundation/console.h"
#include "foundation/critical_section.h"
#include "foundation/error_text.h"
#include "foundation/exceptions.h"
#include "foundation/foundation_hooks.h"
#include "foundation/path_utils.h"
#include "foundation/process.h"
#include "foundation/text_utils.h"
#include "foundation/win32_base.h"

namespace vantorell {

namespace {

constexpr int64_t kLogRotateSize = 104857600;
constexpr int64_t kLogRotateSizeDebug = 1048576;
const char* const kDetailedValueName = "LastDetailedThreadReportLoggedAtUTC";
const char* const kDetailedValueKey = "Status";

// True while ReportApplicationError runs on some thread.
std::atomic<bool> report_guard{false};

// Guards last_detailed_report and last_log_name. It is held just for the access to them, not while
// hooks run or files are written.
std::mutex state_mutex;
TDateTime last_detailed_report = 0.0;
RawByteString last_log_name;

// Counts a report in progress and keeps the reporting thread's checkpoints
// from being overwritten by the report's own steps.
class ReportScope {
 public:
  // Both are counts rather than flags because scopes nest: ReportApplicationError opens one and
  // the functions it calls open their own.
  ReportScope() {
    ApplicationErrorReportInProgress.fetch_add(1, std::memory_order_acq_rel);
    ChangeCheckpointSuppressCount(1);
  }
  ~ReportScope() {
    ChangeCheckpointSuppressCount(-1);
    ApplicationErrorReportInProgress.fetch_sub(1, std::memory_order_acq_rel);
  }
};

// Pads to 16 digits: 0x4010A0 becomes "00000000004010A0".
RawByteString Hex16(uintptr_t address) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016" PRIXPTR, address);
  return buf;
}

RawByteString ClassNameOf(const std::exception& e) { return ExceptionClassName(e); }

// One line per address.
RawByteString BacktraceLine(void* address) {
  char** symbols = backtrace_symbols(&address, 1);
  RawByteString line = symbols != nullptr && symbols[0] != nullptr
                           ? RawByteString(symbols[0])
                           : "$" + Hex16(reinterpret_cast<uintptr_t>(address));
  // backtrace_symbols returns one allocated block, so the array is freed and its strings are not.
  // It may also return null, which free accepts; the address is then shown in hexadecimal.
  std::free(symbols);
  return line;
}

// The given address comes first, then the frames of the current stack, at most 64 of them. The
// stack is the one at the time of this call, not the one where the exception was thrown; that is
// why callers hand in an address of their own.
RawByteString StackTraceText(const std::exception* e, uintptr_t address) {
  RawByteString out;
  if (e != nullptr) out += "Exception class: " + ClassNameOf(*e) + "\n\n";
  out += "Stacktrace:\n\n";
  out += BacktraceLine(reinterpret_cast<void*>(address));
  void* frames[64];
  const int depth = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, depth);
  // The first frames are this module's own.
  for (int i = 2; i < depth; ++i) {
    out += "\n";
    out += symbols != nullptr && symbols[i] != nullptr
               ? RawByteString(symbols[i])
               : "$" + Hex16(reinterpret_cast<uintptr_t>(frames[i]));
  }
  std::free(symbols);
  return out;
}

RawByteString Translate(const RawByteString& path) {
  TranslatePathFunc translate = FoundationHooks.ReportTranslatePath.load(std::memory_order_acquire);
  return translate != nullptr ? translate(path) : path;
}

TPipeCounters PipeCounters() {
  PipeCountersFunc counters = FoundationHooks.PipeCounters.load(std::memory_order_acquire);
  return counters != nullptr ? counters() : TPipeCounters{};
}

RawByteString PipeLines() {
  const TPipeCounters c = PipeCounters();
  return "Client Pipes: " + std::to_string(c.ClientPipes) +
         ", Threads: " + std::to_string(c.ClientPipeThreads) + "\n" +
         "Server Pipes: " + std::to_string(c.ServerPipes) +
         ", Threads: " + std::to_string(c.ServerPipeThreads) + "\n";
}

// The once-an-hour rule for the complete thread report, kept across
// restarts in the settings when the settings hooks are there.
bool DetailedReportAllowed() {
  ReadRegistryStringFunc read = FoundationHooks.ReportReadRegistry.load(std::memory_order_acquire);
  WriteRegistryStringFunc write =
      FoundationHooks.ReportWriteRegistry.load(std::memory_order_acquire);
  if (read == nullptr || write == nullptr) return true;
  const double stored = StrToFloatDefLenient(read(kDetailedValueName, kDetailedValueKey), 0.0);
  const TDateTime now = NowUTC();
  {
    // Test and update share one lock, so of two threads reporting at the same moment only one gets
    // the detailed report.
    TRkLockGuard guard(state_mutex);
    // A test program may ask for the state of a fresh start.
    static std::atomic<uint32_t> seen_resets{0};
    if (ProcessResetRequested(&TProcessSeam::report_time_resets, seen_resets)) {
      last_detailed_report = 0.0;
    }
    const TDateTime last = stored > last_detailed_report ? stored : last_detailed_report;
    // Times are in days, so 1/24 is an hour. Thirty minutes after the last report the difference
    // is about 0.021, below 0.042, and the answer is no; after ninety minutes it is 0.0625 and the
    // answer is yes.
    if (now - last <= 1.0 / 24.0) return false;
    last_detailed_report = now;
  }
  // Ten decimals of a day keep the stored time exact to well under a millisecond.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10f", now);
  write(kDetailedValueName, buf, kDetailedValueKey);
  return true;
}

// Keeps one older log: the previous one is deleted and the current one takes its name. The size is
// looked at before a report is appended, so a log can pass the limit by the report that was
// written last.
void RotateLogIfLarge(const RawByteString& log) {
  FileSizeFunc size = FoundationHooks.ReportFileSize.load(std::memory_order_acquire);
  if (size == nullptr) return;
  const int64_t limit = DebugMode ? kLogRotateSizeDebug : kLogRotateSize;
  if (size(log) <= limit) return;
  const RawByteString previous = PreviousExceptionLogFileName();
  unlink(previous.c_str());
  rename(log.c_str(), previous.c_str());
}

// A final line feed yields one more empty line: "a\nb\n" is written as "a", "b" and "". An empty
// text writes one empty line.
void WriteTextLines(TextFile& file, const RawByteString& text) {
  size_t start = 0;
  while (start <= text.size()) {
    const size_t lf = text.find('\n', start);
    if (lf == RawByteString::npos) {
      file.WriteLn(text.substr(start));
      break;
    }
    file.WriteLn(text.substr(start, lf - start));
    start = lf + 1;
  }
}

void WriteReportBody(const std::exception& e, const RawByteString& where, TextFile& file,
                     bool detailed, uintptr_t address) {
  const RawByteString class_name = ClassNameOf(e);
  const RawByteString message = ExceptionMessage(e);
  const RawByteString checkpoint = CurrentCheckpointText();
  SystemLogErrorFunc syslog = FoundationHooks.SystemLogError.load(std::memory_order_acquire);
  // The system log gets its short entry before the file is touched, so it is there even when
  // writing the file fails. The stack trace follows at the end.
  if (syslog != nullptr) {
    syslog("Exception " + class_name + ": " + message + ", " + where + ", CP: " + checkpoint);
  }
  const RawByteString trace = StackTraceText(&e, address);
  // Each line on its own: a failing line does not end the report.
  auto line = [&file](const RawByteString& text) {
    try {
      file.WriteLn(text);
    } catch (...) {
    }
  };
  line(ReportTitle());
  line("Application Error At " + Hex16(address) + " on " + NowText());
  line("Exception " + class_name + ": " + message);
  line("Where: " + where + ", CP: " + checkpoint);
  line("Executable: " + ProgramPath());
  line("CPU: " + GetCPUText());
  line("Reporting Thread ID: " + std::to_string(CurrentThreadID()));
  if (FoundationHooks.ReportFileSize.load(std::memory_order_acquire) != nullptr) {
    line("Size: " + std::to_string(ExecutableFileSize()));
  }
  for (int i = 1; i <= ParamCount(); ++i) line("Parameter: " + ParamStr(i));
  line("");
  const TPipeCounters c = PipeCounters();
  line("Client Pipes: " + std::to_string(c.ClientPipes) +
       ", Threads: " + std::to_string(c.ClientPipeThreads));
  line("Server Pipes: " + std::to_string(c.ServerPipes) +
       ", Threads: " + std::to_string(c.ServerPipeThreads));
  line("");
  line("Stack Trace");
  line("-----------");
  try {
    WriteTextLines(file, trace);
  } catch (...) {
  }
  line("-----------");
  line("");
  if (detailed) {
    try {
      WriteTextLines(file, ThreadReport());
    } catch (...) {
    }
  } else {
    line("Complete Thread Report Omitted");
  }
  if (syslog != nullptr) syslog("Stack Trace: " + trace);
}

// Does nothing until the path translation hook is installed. With a null file it opens, and later
// closes, the log itself; a file passed in stays open and remains the caller's.
void WriteExceptionReportAt(const std::exception& e, const RawByteString& where, TextFile* file,
                            uintptr_t address) {
  if (FoundationHooks.ReportTranslatePath.load(std::memory_order_acquire) == nullptr) return;
  ReportScope scope;
  // DetailedReportAllowed stands first so that it runs, and notes the time, in debug mode too.
  const bool detailed = DetailedReportAllowed() || DebugMode;
  TextFile own;
  if (file == nullptr) {
    const RawByteString log = ExceptionLogFileName();
    RotateLogIfLarge(log);
    own.AssignFile(log);
    own.AppendOwned(true);
    // A log that cannot be opened ends the report silently. The I/O result is cleared so that the
    // caller does not later take this failure for one of its own.
    if (!own.IsOpen()) {
      ClearIOResult();
      return;
    }
    file = &own;
  }
  // The pending I/O result of a file of our own is not the caller's.
  const auto close_own = [&] {
    if (file != &own) return;
    own.Close();
    ClearIOResult();
  };
  if (IsSoftException(e)) {
    file->WriteLn(ExceptionMessage(e));
    close_own();
    return;
  }
  // Whatever goes wrong in the body, the steps after it still run: the name is noted, our own file
  // is closed and the after-report hook is called.
  try {
    WriteReportBody(e, where, *file, detailed, address);
  } catch (...) {
  }
  const RawByteString name = file->FileName();
  if (!name.empty()) {
    {
      TRkLockGuard guard(state_mutex);
      last_log_name = name.substr(0, 255);
    }
    WriteConsoleLine("Exception details logged to " + name);
  }
  close_own();
  CallAfterReportHook();
}

// Gives the same kind of report as one text instead of writing it to a file. The hourly limit is
// not asked here; with_thread_report alone decides on the thread report.
RawByteString GetExceptionReportAt(const std::exception& e, const RawByteString& where,
                                   bool with_thread_report, uintptr_t address) {
  if (IsSoftException(e)) return ExceptionMessage(e);
  ReportScope scope;
  RawByteString out = "Application Error At " + Hex16(address) + " on " + NowText() + "\n";
  out += "Exception " + ClassNameOf(e) + ": " + ExceptionMessage(e) + "\n";
  out += "Executable:  " + ProgramPath() + "\n";
  out += "Reporting Thread ID: " + std::to_string(CurrentThreadID()) + "\n";
  if (FoundationHooks.ReportFileSize.load(std::memory_order_acquire) != nullptr) {
    // The literal is part of the report's fixed form.
    out += "Size: " + std::to_string(ExecutableFileSize()) + " (32-bit)\n";
  }
  if (!where.empty()) out += where + "\n";
  for (int i = 1; i <= ParamCount(); ++i) out += "Parameter: " + QuoteIfSpaces(ParamStr(i)) + "\n";
  out += "\n" + PipeLines() + "\nStack Trace\n-----------\n";
  out += StackTraceText(&e, address) + "\n\n\n";
  if (with_thread_report) out += ThreadReport();
  out += "-----------\n";
  CallAfterReportHook();
  return out;
}

// Rethrowing the current exception is how its type is found out. The report is made inside the
// catch block, while the reference is valid. When terminate was called with no exception active,
// nothing is reported and just the line below is printed.
[[noreturn]] void FoundationTerminateHandler() {
  const std::exception* known = nullptr;
  std::exception_ptr current = std::current_exception();
  try {
    if (current) std::rethrow_exception(current);
  } catch (const std::exception& e) {
    known = &e;
    ReportUnhandledException(known);
  } catch (...) {
    ReportUnhandledException(nullptr);
  }
  static const char kLine[] = "Unhandled exception (run-time error 217)\n";
  // A plain write to standard error uses no stream buffers or allocation, which may be unusable by
  // now. The minus 1 leaves out the closing zero byte.
  ssize_t ignored = write(2, kLine, sizeof kLine - 1);
  (void)ignored;
  // Leaves without running exit handlers or static destructors, which could fail again in a broken
  // process.
  _exit(217);
}

}  // namespace

// Once the hook is there the folder is what "%TEMP%" translates to; before that it is the TEMP
// variable, or "/tmp" when that is missing or empty.
RawByteString ReportTempFolder() {
  if (FoundationHooks.ReportTranslatePath.load(std::memory_order_acquire) != nullptr) {
    return Translate("%TEMP%");
  }
  const char* temp = std::getenv("TEMP");
  return temp != nullptr && *temp != '\0' ? temp : "/tmp";
}

// A program called Server.exe logs to Server_Exceptions.log in the report folder.
RawByteString ExceptionLogFileName() {
  const RawByteString folder = ReportTempFolder();
  RawByteString program = ProgramFileName();
  const size_t exe = program.find(".exe");
  if (exe != RawByteString::npos) program.erase(exe, 4);
  return JoinWithSeparator(folder, program + "_Exceptions.log", "/");
}

RawByteString PreviousExceptionLogFileName() {
  RawByteString log = ExceptionLogFileName();
  // The 4 characters cut off are ".log", so Server_Exceptions.log becomes
  // Server_Exceptions.prev.log. A change to the ending in ExceptionLogFileName must be matched
  // here.
  return log.substr(0, log.size() - 4) + ".prev.log";
}

RawByteString LastExceptionLogName() {
  TRkLockGuard guard(state_mutex);
  return last_log_name;
}

RawByteString ExceptionStackTrace(const std::exception* e) {
  // The return address has to be taken in the public function itself; one level further down it
  // would point into this module instead of at the caller. The functions below do the same.
  return StackTraceText(e, reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
}

RawByteString GetExceptionReport(const std::exception& e, const RawByteString& where,
                                 bool with_thread_report) {
  return GetExceptionReportAt(e, where, with_thread_report,
                              reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
}

void WriteExceptionReport(const std::exception& e, const RawByteString& where, TextFile* file,
                          uint32_t) {
  WriteExceptionReportAt(e, where, file, reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
}

void ReportApplicationError(const std::exception& e, const RawByteString& where) {
  // While one report is running, a further one is dropped, whether it comes from another thread or
  // from an error inside the report itself. Callers must not count on each call leaving a trace.
  if (report_guard.exchange(true, std::memory_order_acq_rel)) return;
  const uintptr_t address = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  try {
    ReportScope scope;
    if (IsSoftException(e)) {
      // Message boxes are shown on the main thread only; a soft exception on another thread ends
      // here without output.
      if (IsMainThread()) {
        CP("WndMsgBx");
        ApplicationErrorMessageBoxShowing.store(true, std::memory_order_release);
        const UnicodeString text = U(ExceptionMessage(e) + "\n" + where);
        MessageBoxW(nullptr, text.c_str(), u"Application Error", 0);
        ApplicationErrorMessageBoxShowing.store(false, std::memory_order_release);
      }
    } else {
      WriteConsoleLine(GetExceptionReportAt(e, where, true, address));
      WriteExceptionReportAt(e, where, nullptr, address);
      CallAfterReportHook();
    }
  } catch (...) {
  }
  // Reached after a failure too, since the catch above swallows everything; if the guard stayed
  // set, later errors would go unreported.
  report_guard.store(false, std::memory_order_release);
}

// Called from the terminate handler, where an escaping exception would start termination again, so
// failures are swallowed. A null e stands for something not derived from std::exception and is
// tagged "Exception".
void ReportUnhandledException(const std::exception* e) noexcept {
  try {
    const RawByteString tag =
        e != nullptr ? ClassNameOf(*e) + ": " + ExceptionMessage(*e) : RawByteString("Exception");
    SaveThreadReport(ReportTempFolder(), tag, 1024);
  } catch (...) {
  }
}

void InitializeExceptionReport() {
  CP("RkExceptionReport ini");
  // Applies to the whole process and replaces the handler set before, which is not kept.
  // FinalizeExceptionReport does not undo it, so late failures still reach this handler.
  std::set_terminate(&FoundationTerminateHandler);
  CP("RkExceptionReport ini done");
}

void FinalizeExceptionReport() {
  TRkLockGuard guard(state_mutex);
  last_log_name.clear();
}

}  // namespace vantorell
