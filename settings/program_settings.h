#pragma once
// The one program-wide settings object: the default mode of stored
// passwords (what mode 4 stands for) and the logging switches, plus the
// procedure through which the first application-error or thread report
// switches logging on.
//
// ProgramSettings() is created by InitializeProgramSettings and freed by
// FinalizeProgramSettings; its fields are atomics that any thread may read
// and write without a lock.
#include <atomic>
#include <cstdint>

namespace vantorell {

class tProgramSettings {
 public:
  // Logging switches; bit 0x10000 is the one the report hook sets.
  std::atomic<uint32_t> LoggingBits{0};
  std::atomic<bool> LoggingSwitchedOn{false};
  // The stored-password mode that mode 4 stands for (the service sets 1).
  std::atomic<uint8_t> DefaultPasswordMode{0};
};

inline constexpr uint32_t kLoggingCheckpointHistory = 0x10000;

// The program-wide object; nullptr before start-up and after the end.
tProgramSettings* ProgramSettings();

// Called after every application-error report and thread report (the
// start-up puts it into the foundation's after-report hook): switches the
// checkpoint history and logging on once and stores the logging switches as
// signed decimal text ("Logging" in section "Main" of the user settings) so
// that later runs keep it. Never throws.
void LoggingSwitchedOnHook();

// Start-up and end of the program settings and the stored-password unit.
void InitializeProgramSettings();
void FinalizeProgramSettings();

}  // namespace vantorell
