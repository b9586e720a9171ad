#pragma once
// Start-up and end of the settings module: the program settings object and
// the stored-password unit. Called from main (and test set-up) on the main
// thread, after the foundation's start-up and before other threads run.
namespace vantorell {

void InitializeSettingsModule();
void FinalizeSettingsModule();

}  // namespace vantorell
