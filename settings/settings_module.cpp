#include "settings/settings_module.h"

#include "settings/ini_file.h"
#include "settings/program_settings.h"

namespace vantorell {

void InitializeSettingsModule() {
  InitializeIniFiles();
  InitializeProgramSettings();
}

void FinalizeSettingsModule() {
  FinalizeProgramSettings();
  FinalizeIniFiles();
}

}  // namespace vantorell
