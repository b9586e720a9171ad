#pragma once
// Process-wide facts recorded once at start-up: the command line and its
// parameter count, the debug switch, the main thread and the program's own
// path; and the id of the calling thread.
//
// RecordProcessStart runs in the main thread before any other thread starts
// (from InitializeFoundation); afterwards every value here is read-only and
// may be read from any thread. DebugMode may also be switched by tests.
#include <atomic>
#include <cstdint>
#include <vector>

#include "foundation/types.h"

namespace vantorell {

// The program-wide debug switch: on when "DEBUG" is the first or second
// command-line parameter (exact, case-sensitive).
inline std::atomic<bool> DebugMode{false};

// The calling thread's id (the kernel's thread id, unique among live threads).
uint64_t CurrentThreadID() noexcept;

// The id of the thread that ran the start-up.
uint64_t MainThreadID() noexcept;
// True only in the main thread.
bool IsMainThread() noexcept;
// Marks the calling thread as the main thread (start-up only).
void SetMainThread() noexcept;

// Records the command line (argv as given to main; argc 0 reads the
// process's own command line from the system), the main thread, the program
// path and the debug switch. Called once by the foundation's start-up.
void RecordProcessStart(int argc, const char* const* argv);

// The program and its arguments joined by single blanks, an argument that
// contains a blank or is empty put in double quotes.
const RawByteString& CommandLineText();
// The arguments as the run time received them: ParamStr(0) is the program.
RawByteString ParamStr(int index);
int RtlParamCount();

// The number of parameters counted from CommandLineText (quoted sections
// count as one). Counted once and cached; in debug mode a count that differs
// from RtlParamCount throws "ParamCount discrepancy" (only from the call that
// counted).
int ParamCount();
// The counting rule itself, for a given command-line text.
int CountCommandLineParams(const RawByteString& command_line);

// The absolute path of the running program file.
const RawByteString& ProgramPath();
// Replaces it (the system utilities' start-up, with links resolved).
void SetProgramPath(const RawByteString& path);
// The program's file name without its folder.
RawByteString ProgramFileName();

// Replaces the recorded command line (tests of the parameter rules only):
// re-evaluates the debug switch and leaves the count to be made afresh.
void SetCommandLineForTesting(const std::vector<RawByteString>& argv);

}  // namespace vantorell
