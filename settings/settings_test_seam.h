#pragma once
// TSettingsSeam: what a test program may change in the saving of INI
// files: the clock (local date-time), the sleep of the retry loops, the
// random numbers of the temporary names, a call made after the temporary
// file is written and before it is renamed, and the process-wide times of
// the last backup rotation and the last repair (kept here instead of in the
// module, so that a test can forget them). Only the test-seam library
// defines SettingsSeam; in the service program the weak reference stays
// unresolved and every reader falls back to the system's own after one null
// check.
#include <atomic>
#include <cstdint>

#include "foundation/types.h"

namespace vantorell {

using IniNowFunc = TDateTime (*)();
using IniSleepFunc = void (*)(uint32_t ms);
using IniRandomFunc = uint32_t (*)(uint32_t range);
using IniBeforeRenameFunc = void (*)(const UnicodeString& temp_name);

struct TSettingsSeam {
  // Null: the system's.
  std::atomic<IniNowFunc> IniNow{nullptr};
  std::atomic<IniSleepFunc> IniSleep{nullptr};
  std::atomic<IniRandomFunc> IniRandom{nullptr};
  // Null: none.
  std::atomic<IniBeforeRenameFunc> IniBeforeRename{nullptr};
  mutable std::atomic<TDateTime> LastIniRotation{0};
  mutable std::atomic<TDateTime> LastIniRepair{0};
};

const TSettingsSeam* SettingsSeam() __attribute__((weak));

}  // namespace vantorell
