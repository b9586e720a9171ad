#pragma once
// Switches of the INI file saving for test programs and fuzz targets (the
// service program has none of them).
#include "settings/settings_test_seam.h"

namespace vantorell {

// The clock (local date-time), the sleep of the retry loops and the random
// numbers of the temporary names (null: the system's).
void SetIniSeamsForTest(IniNowFunc now, IniSleepFunc sleep, IniRandomFunc random);
// A call made after the temporary file is written, before it is renamed
// (null: none).
void SetIniBeforeRenameHookForTest(IniBeforeRenameFunc hook);
// Forgets the process-wide times of the last rotation and the last repair.
void ResetIniMaintenanceTimesForTest();

}  // namespace vantorell
