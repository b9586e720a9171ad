/*
 * Passes the module's start-up and end on to the program settings object.
 */
#include "settings/settings_module.h"

#include "settings/program_settings.h"

namespace vantorell {

void InitializeSettingsModule() { InitializeProgramSettings(); }

void FinalizeSettingsModule() { FinalizeProgramSettings(); }

}  // namespace vantorell
