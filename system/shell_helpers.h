#pragma once
// Quick ways to run a shell command line and use what it prints: a start
// with or without waiting, the captured output of a command, and the
// variables of the shell's environment for those the process itself lacks.
// All command execution goes through RkExecuteAndWait. Any thread may call
// these.
#include <cstdint>

#include "foundation/types.h"
#include "system/external_command.h"

namespace vantorell {

// True when the command was started (and, with Wait, ended with exit code 0
// within the time limit). A command started while the calling thread is
// already inside RunShellCommand runs through SpawnShellAndWait, without a
// limit; it counts as run unless the shell could not run it.
bool RunShellCommand(const RawByteString& command, bool wait, int32_t timeout_sec);

// Everything the command wrote to standard output and standard error, lines
// joined by LF. The output goes into OutputFile, or into a new temporary
// ".txt" file created exclusively with mode 0600 (never through a link);
// the file is deleted afterwards in any case. A failed command gives what it
// wrote, or with raise_on_error an exception whose message holds the
// runner's last message, "Error executing " and the output.
RawByteString GetShellCommandOutput(const RawByteString& command, int32_t timeout_sec,
                                    bool raise_on_error,
                                    const UnicodeString& output_file = UnicodeString(),
                                    const TWaitingCallbackFunc& callback = nullptr);

// The variables that the shell's "set" prints, each line "NAME=value"
// (the shell's quoting removed) preceded by a CR. Filled on first use; one
// process-wide run of the shell while it prints something.
RawByteString GetShellEnvironment();
// Forgets the cached environment (module shut-down, tests).
void ClearShellEnvironment();

// The values of "set" output, the shell's quoting removed: "NAME=value"
// lines, each preceded by a CR. Line breaks inside values become blanks.
RawByteString ParseShellSetOutput(const RawByteString& text);

}  // namespace vantorell
