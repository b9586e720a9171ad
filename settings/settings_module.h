#pragma once
// Start-up and end of the settings module: the INI files, the program
// settings object (with the after-report hook that switches logging on) and
// the stored-password unit; the system layer's registry-style read and write
// of the XML settings file go through hooks filled here. Called from main (and test set-up) on the
// main thread, after the foundation's start-up and before other threads run.
namespace vantorell {

void InitializeSettingsModule();
void FinalizeSettingsModule();

}  // namespace vantorell
