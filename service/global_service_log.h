#pragma once
// The global service log: one text file per service process,
// "vantorellremserv.log" in the temporary folder, that collects the progress
// of every listing request in groups of lines, each group written whole under
// the lock "GlobalLogCS" with its first line time-stamped.
//
// The temporary folder is shared with other users, so the log is only ever
// opened for appending, never through a symbolic link, and only when it is a
// regular file owned by the service's user; when the start-up line cannot be
// written that way the log stays off for the whole run.
//
// InitializeGlobalServiceLog and FinalizeGlobalServiceLog run on the main
// thread before any other thread starts and after every one has ended;
// WriteGlobalServiceLogGroup may be called from any thread.
#include <cstddef>
#include <vector>

#include "foundation/types.h"

namespace vantorell {

inline constexpr const char* kGlobalServiceLogName = "vantorellremserv.log";

// The log's path: the temporary folder joined with its name by one "/".
UnicodeString GlobalServiceLogPath();
// Set once by the start-up: the first line was written.
bool GlobalServiceLogActive();

// Writes Lines as one group (each line ended by LF); the first StampedLines
// lines begin with the local time and a blank. Skipped (false) when the log is
// off, its lock is not free within 10 seconds or the file cannot be opened
// within one second; write errors are dropped.
bool WriteGlobalServiceLogGroup(const std::vector<RawByteString>& lines, size_t stamped_lines = 1);

// Switches the checkpoint history on, creates the lock and appends the
// program's name + " Started at " + the time; the log is active when that
// line could be written.
void InitializeGlobalServiceLog();
void FinalizeGlobalServiceLog();

}  // namespace vantorell
