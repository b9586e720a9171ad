#include "seams/settings_seams.h"

namespace vantorell {

namespace {

TSettingsSeam& Seam() {
  // Never destroyed: a save on a late thread still finds it.
  static TSettingsSeam* seam = new TSettingsSeam();
  return *seam;
}

}  // namespace

// The definition that the INI code's weak reference finds in a program that
// calls a setter of this file (the linker takes the file in only then).
const TSettingsSeam* SettingsSeam() { return &Seam(); }

void SetIniSeamsForTest(IniNowFunc now, IniSleepFunc sleep, IniRandomFunc random) {
  TSettingsSeam& seam = Seam();
  seam.IniNow.store(now);
  seam.IniSleep.store(sleep);
  seam.IniRandom.store(random);
}

void SetIniBeforeRenameHookForTest(IniBeforeRenameFunc hook) { Seam().IniBeforeRename.store(hook); }

void ResetIniMaintenanceTimesForTest() {
  TSettingsSeam& seam = Seam();
  seam.LastIniRotation.store(0);
  seam.LastIniRepair.store(0);
}

}  // namespace vantorell
