#pragma once
// Interim: the program-wide debug switch until the console unit provides it.
namespace vantorell {
inline bool DebugMode = false;
}  // namespace vantorell
