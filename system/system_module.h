#pragma once
// Start-up and shut-down of the system layer, called once from main (and
// from test set-up) after the foundation's and before any higher module's.
namespace vantorell {

void InitializeSystem();
void FinalizeSystem();

}  // namespace vantorell
