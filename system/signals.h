#pragma once
// The process's signal handling and its table of child processes.
//
// InstallSignalHandlers runs once at start-up, in the main thread, before
// any other thread exists. Its handlers do only async-signal-safe work:
// - SIGINT, SIGTERM, SIGQUIT record the signal and write a byte to a
//   self-pipe; the main loop turns that into the application's Terminate
//   (ApplyPendingTerminationSignal), so a daemon stopped by the system runs
//   the same orderly stop as the console key "q".
// - SIGHUP records that the settings are to be read again and wakes the
//   main loop, which passes it on as the pipe command "APPL" does
//   (TakePendingReloadSignal); the daemon start sets it to "ignore" while it
//   detaches, and the program installs the handler again afterwards.
// - SIGPIPE is ignored: a write to a closed pipe or socket fails with EPIPE.
// - SIGSEGV, SIGABRT, SIGFPE write one line (and a back-trace) to standard
//   error and to the fatal-signal log, restore the default action and raise
//   the signal again, so the process ends by that signal.
// - SIGCHLD reaps the finished children that are registered in the child
//   table; children that other code started are left to their starters.
// An unhandled C++ exception ends the process with exit code 217 after the
// same kind of line.
//
// The child table is lock-free, so the SIGCHLD handler never waits for a
// lock that the interrupted thread may hold. Any thread may register, query
// and unregister children.
#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "foundation/exceptions.h"
#include "foundation/types.h"

namespace vantorell {

void InstallSignalHandlers();
// (Re)installs the SIGCHLD handler (SA_RESTART | SA_NOCLDSTOP).
void InstallChildHandler();
// (Re)installs the SIGHUP handler.
void InstallReloadHandler();
// True once after each SIGHUP (or several that came together).
bool TakePendingReloadSignal();
// Restores the default actions and closes the self-pipe (module shut-down).
void UninstallSignalHandlers();
// SIGINT, SIGTERM and SIGQUIT end the process at once again (the system's
// default): for a command that only asks and has nothing to tidy up.
void RestoreDefaultTerminationSignals();
// Makes a new self-pipe; BecomeDaemon calls it after closing every
// inherited descriptor.
void RecreateSignalPipe();

// The termination signal received and not yet applied, 0 when none.
int PendingTerminationSignal() noexcept;
// The read end of the self-pipe (readable after any handled signal), -1
// before InstallSignalHandlers. For a main loop that waits with poll.
int SignalWakeupFd() noexcept;
// Empties the self-pipe and returns the pending termination signal (0 when
// none), which is then cleared. Any thread; meant for the main loop.
int TakePendingTerminationSignal();
// When a termination signal is pending and the application object exists:
// clears the signal and calls the application's Terminate (true). Start-up
// puts it into the main loop's FoundationHooks.PendingSignals.
bool ApplyPendingTerminationSignal();

// The file the fatal-signal and unhandled-exception lines are appended to
// (empty: standard error only). It is opened with O_APPEND | O_NOFOLLOW and
// used only when it is a regular file owned by the process's user.
void SetFatalSignalLogPath(const RawByteString& path);

// ---- Child table ----

// Adds Pid (running, status 0). A detached child is reaped and forgotten
// when it ends; nobody asks for its status. Raises SoftException when the
// table is full.
void RegisterChild(pid_t pid, bool detached = false);
// Turns a registered child into a detached one (or forgets it when it has
// already ended).
void DetachChild(pid_t pid);
// Removes Pid from the table (a no-op for an unknown Pid).
void UnregisterChild(pid_t pid);
// True when the registered child has ended; Status is its raw wait status.
// Raises SoftException "Not an interesting child" for an unregistered Pid.
bool ChildExited(pid_t pid, int32_t& status);

// ---- Starting children ----

// Starts "/bin/sh -c Command" with the process's environment, its default
// SIGPIPE action restored. out_fd >= 0 becomes the child's standard output
// and error; new_group puts the child into a process group of its own
// (whose id is its pid). Returns 0 and the pid, or the errno of the failure.
int StartShellChild(const RawByteString& command, int out_fd, bool new_group, pid_t& pid);
// Starts Program with Args (Args[0] is the program's name for itself)
// without a shell and without waiting; the child is reaped when it ends.
// Returns 0, or the errno of the failure.
int StartDetachedProgram(const RawByteString& program, const std::vector<RawByteString>& args);
// Runs Command through "/bin/sh -c" and waits for it without a limit: the
// raw wait status, -1 when no child could be started, 1 for an empty
// Command (nothing is started). A shell that cannot run gives exit code 127.
int32_t SpawnShellAndWait(const RawByteString& command);

}  // namespace vantorell
