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
// Changes whenever the command line is recorded.
uint64_t CommandLineStamp() noexcept;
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

// ---- Test seam ----

// A test program's requests to forget what the process keeps from its
// start, as a restart would. A test program defines ProcessSeam
// (tests/seams); the service program does not, so its weak reference stays
// null there. Each member counts requests.
struct TProcessSeam {
  // ParamCount counts afresh.
  std::atomic<uint32_t> param_count_resets{0};
  // An end of standard input seen before no longer holds.
  std::atomic<uint32_t> console_input_resets{0};
  // The in-memory time of the last detailed exception report is forgotten.
  std::atomic<uint32_t> report_time_resets{0};
};
const TProcessSeam* ProcessSeam() __attribute__((weak));

// True when the count that member selects changed since the last call with
// the same seen value (which this call updates); always false without the
// seam.
inline bool ProcessResetRequested(std::atomic<uint32_t> TProcessSeam::*count,
                                  std::atomic<uint32_t>& seen) noexcept {
  if (ProcessSeam == nullptr) return false;
  const TProcessSeam* seam = ProcessSeam();
  if (seam == nullptr) return false;
  const uint32_t requested = (seam->*count).load();
  return seen.exchange(requested) != requested;
}

}  // namespace vantorell
