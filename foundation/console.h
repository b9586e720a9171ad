#pragma once
// Time-stamped console lines. Only the main thread writes to standard output;
// other threads queue their lines for the main loop.
#include "foundation/types.h"

namespace vantorell {

// Writes one console line: "hh:nn:ss " + Text, or Text alone with NoTime.
// Never reports a failure.
void WriteConsoleLine(const RawByteString& text, bool no_time = false);

}  // namespace vantorell
