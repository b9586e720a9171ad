#pragma once
// The program-wide debug switch, as the string lists read it. The process
// facts unit owns the switch; until it is in the tree this header holds the
// same definition.
#if __has_include("foundation/process.h")
#include "foundation/process.h"
#else
#include <atomic>

namespace vantorell {
// On when "DEBUG" is the first or second command-line parameter.
inline std::atomic<bool> DebugMode{false};
}  // namespace vantorell
#endif
