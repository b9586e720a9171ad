#pragma once
// What the process keeps from its start, replaced or forgotten by a test
// program as a restart would (TProcessSeam in foundation/process.h).
#include <vector>

#include "foundation/types.h"

namespace vantorell {

// Records argv as the command line (argv[0] the program; the program path
// stays), evaluates the debug switch again and leaves the parameter count
// to be made afresh. From the main thread only.
void SetCommandLineForTesting(const std::vector<RawByteString>& argv);
// Standard input was replaced: an end seen before no longer holds.
void ResetConsoleInputForTesting() noexcept;
// Forgets the in-memory time of the last detailed exception report.
void ResetDetailedReportTimeForTesting();

}  // namespace vantorell
