#pragma once
// Start-up and end of the settings module: the program settings object and
// the stored-password unit. (The hooks through which the system layer opens
// INI files and reads and writes the XML settings file are filled by the
// program's start-up, service/program_hooks.cpp.) Called from main (and test
// set-up) on the main thread, after the foundation's start-up and before
// other threads run.
namespace vantorell {

void InitializeSettingsModule();
void FinalizeSettingsModule();

}  // namespace vantorell
