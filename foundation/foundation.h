#pragma once
// Start-up and shut-down of the foundation module, called from main (and
// from the test programs' set-up) before any other module starts and after
// every other module has stopped. Main thread only.
namespace vantorell {

// Records the command line, the main thread, the debug switch and the
// program path, sets up the clocks, creates the checkpoint registry, fills
// the CRC-32 and password hooks and sets the temporary folder from TEMP.
// argc 0 reads the process's own command line from the system.
void InitializeFoundation(int argc, const char* const* argv);
// Ends checkpoint recording and frees the foundation's shared state.
void FinalizeFoundation();

}  // namespace vantorell
