#include "settings/settings_module.h"

#include "settings/ini_file.h"
#include "settings/program_settings.h"
#include "settings/registry.h"
#include "system/user_settings.h"

namespace vantorell {

void InitializeSettingsModule() {
  InitializeIniFiles();
  // The system layer's registry-style values that are not the user's own
  // live in the XML settings file.
  DirectReadRegistryHook.store(&ReadXmlRegistryString);
  RegistryWriteStringHook.store(&WriteXmlRegistryString);
  InitializeProgramSettings();
}

void FinalizeSettingsModule() {
  RegistryWriteStringHook.store(nullptr);
  DirectReadRegistryHook.store(nullptr);
  FinalizeProgramSettings();
  FinalizeIniFiles();
}

}  // namespace vantorell
