#pragma once
// Start-up and shut-down of the service module (the product constants, the
// service settings, the web status server's unit), and of the whole
// program: every module's start-up in its fixed order, lowest first, then
// the program's hooks (FillProgramHooks); shut-down in the reverse order.
//
// The order: the foundation (with the CRC-32 hook and the password-string
// routines), the system layer, the ZIP engine's protection formats and
// cipher, the compressors, the settings module (program settings, stored
// passwords), the product constants, the service settings; then the hooks. The settings file's name
// (DefaultConfigFileName or
// "-c") and its first reading (ReadSettings) follow in the program's run,
// once the command line is known.
//
// Main thread only, before any other thread starts and after every thread of
// the service has ended.
namespace vantorell {

void InitializeServiceModule();
void FinalizeServiceModule();

// Every module above the foundation, in the program's order (the test
// programs start the foundation themselves, then call this).
void InitializeModulesAboveFoundation();
void FinalizeModulesAboveFoundation();

// Starts every module for the program with its command line (argc 0: the
// process's own), fills the program's hooks, then opens the global service
// log.
void InitializeProgram(int argc, const char* const* argv);
void FinalizeProgram();

}  // namespace vantorell
