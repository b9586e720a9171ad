#pragma once
// Application-error reports and the exception log.
//
// Code that catches an exception it cannot handle reports it here. A soft
// exception (an expected failure) gets one line; a hard one a full report:
// where and when, the exception, the program and its parameters, the pipe
// counters, the stack trace and, at most once an hour, the complete thread
// report. Reports go to the console and to the exception log
// "<program>_Exceptions.log" in the temporary folder (rotated to
// "<program>_Exceptions.prev.log" above 100 MiB).
//
// Any thread may report. While a report is being made
// (ApplicationErrorReportInProgress is not 0) message delivery and the
// thread timer hold back. The hooks are filled once at start-up by the
// system layer; the exception log is written only once the path hook is
// there.
#include <atomic>
#include <cstdint>
#include <exception>

#include "foundation/text_file.h"
#include "foundation/thread_report.h"
#include "foundation/types.h"

namespace vantorell {

// ---- Reports ----

// Non-zero while a report of this module is being made.
inline std::atomic<int32_t> ApplicationErrorReportInProgress{0};
// Set while a soft error is being shown to the user.
inline std::atomic<bool> ApplicationErrorMessageBoxShowing{false};

// Reports an exception: a soft one is shown (main thread) or ignored; a
// hard one goes to the console and the exception log. Where names the place
// ("Processing RkMsg", "LZMAWorker"); may be empty. A report that finds
// another one running is dropped.
void ReportApplicationError(const std::exception& e, const RawByteString& where);
// The report text; a soft exception's is its message alone.
RawByteString GetExceptionReport(const std::exception& e, const RawByteString& where,
                                 bool with_thread_report);
// Appends the report to the exception log, or to File when the caller
// passes a text file open for writing (the file stays open). Flags:
// reserved, no flag is defined. Nothing happens before the path hook is
// filled.
void WriteExceptionReport(const std::exception& e, const RawByteString& where,
                          TextFile* file = nullptr, uint32_t flags = 0);
// The stack-trace text (E may be nullptr).
RawByteString ExceptionStackTrace(const std::exception* e);

// The temporary folder of the reports: "%TEMP%" translated by the path
// hook, or (without the hook) the TEMP variable, or "/tmp".
RawByteString ReportTempFolder();
// The exception log's path in that folder, and the previous log's path.
RawByteString ExceptionLogFileName();
RawByteString PreviousExceptionLogFileName();
// The file the last report was written to (empty: none yet).
RawByteString LastExceptionLogName();

// What the unhandled-exception handler does before the process ends: saves
// an activity report into the temporary folder, tagged with the class name
// and message (e may be nullptr for an exception of unknown type).
void ReportUnhandledException(const std::exception* e) noexcept;

// Installs the unhandled-exception handler (ReportUnhandledException, then
// the process ends with exit code 217) and the exception-report hook.
void InitializeExceptionReport();
void FinalizeExceptionReport();

}  // namespace vantorell
