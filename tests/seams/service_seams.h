#pragma once
// Switches of the service for test programs (the service program has none
// of them).
#include "service/service_test_seam.h"

namespace vantorell {

// The clock (milliseconds) that times the settling of a package that cannot
// be opened; null: the system's tick count.
void SetPackageClockForTesting(PackageClockFunc now_ms);

}  // namespace vantorell
