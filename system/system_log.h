#pragma once
// One event line to the machine's log: the log tool of a network storage
// device when one is installed ("/sbin/write_log", else
// "/usr/syno/bin/synologset1"), otherwise the system log (syslog) under the
// identification "Vantorell". Any thread may call LogEvent; the choice of
// the log is made at the first call and kept for the run.
#include <cstdint>

#include "foundation/types.h"

namespace vantorell {

// Event kinds, as the Windows event types.
enum : int32_t {
  EVENTLOG_ERROR_TYPE = 1,
  EVENTLOG_WARNING_TYPE = 2,
  EVENTLOG_INFORMATION_TYPE = 4
};

// Writes Text as one event line (one record: control characters escaped,
// CR as "\r", LF as "\n", tab as "\t", others as "\xNN"; bounded to
// kMaxLogLineBytes); nothing for an empty Text. A kind other than 1, 2 and
// 4 writes nothing to syslog. The tools run without a shell and without
// waiting: the text reaches them as one argument whatever it holds.
void LogEvent(const UnicodeString& text, int32_t kind);

// The console's lines of a daemon: Text is one console line (its ending
// line break dropped; line breaks inside it are its own and escaped, as
// LogEvent does): when not blank it is written as one information entry, with the identification
// "VantorellRemoteService" and the facility "daemon" in the system log (to
// a log tool as LogEvent writes, kind 4). Sets no checkpoint.
void LogConsoleText(const RawByteString& text);

// The identification that the tool lines carry in brackets and that the
// system log uses when it is set (empty at start).
RawByteString GetLogIdentification();
void SetLogIdentification(const RawByteString& ident);

// Whether the lines that LogConsoleText writes reach a log: true where a
// log tool is installed or the system log's socket ("/dev/log") takes a
// connection; else false, with the reason in Why ("/dev/log: " + the
// system's error text). syslog(3) itself drops lines without a word.
bool SystemLogReachable(RawByteString& why);

// Closes the system log (module shut-down).
void FinalizeSystemLog();

}  // namespace vantorell
