#pragma once
// Running an external command line through "/bin/sh -c", with a time limit,
// an optional callback that may stop the waiting, and the command markers
// with which a line carries its own options:
//   "!"        no time limit          "?"      a time-out counts as success
//   "#"        do not wait            "@", "&" no effect
//   "[digits]" only on these weekdays (1 Monday ... 7 Sunday)
//   "*nnn*"    wait nnn seconds more after the command
//   "$nnn$", "$nnnn$"  time limit of nnn (nnnn) seconds
// A line that begins with "HTTP GET " is no process: the URL after it is
// fetched through the network client's hook.
//
// A command that runs past its time limit is ended together with its
// process group (every command gets a group of its own). Any thread may run
// commands; the last message and exit code are kept per thread.
#include <atomic>
#include <cstdint>
#include <functional>

#include "foundation/types.h"

namespace vantorell {

enum class TExecType { tShellExec, tCreateCMDProcess, tCreateDirectProcess, tShellScript };

// Receives the waiting time so far in whole seconds; false stops the wait.
using TWaitingCallbackFunc = std::function<bool(int32_t elapsed_seconds)>;

// True when the command was started and, unless "#" was given, ended with
// exit code 0 within the time limit (or ran past it under "?"); for
// "HTTP GET " the success of the request. output_fd >= 0 receives the
// command's standard output and error. Raises only for a broken child table
// or a missing network hook.
bool RkExecuteAndWait(const UnicodeString& command_line, int32_t timeout_sec,
                      const TWaitingCallbackFunc& callback = nullptr, int output_fd = -1);

// The calling thread's results of its last started command: "PID=" + id, or
// "no PID, Error=" + Windows error code, with notes of a time-out or a
// callback that stopped the wait; and the exit code (259 while running,
// errno after a failed start).
UnicodeString RkExecLastMessage();
int64_t RkExecExitCode();

}  // namespace vantorell
