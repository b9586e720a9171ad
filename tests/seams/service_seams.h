#pragma once
// Switches of the service for test programs (the service program has none
// of them).
#include "seams/service_seams.h"
#include "service/service_test_seam.h"

namespace vantorell {

// The clock (milliseconds) that times the settling of a package that cannot
// be opened; null: the system's tick count.
void SetPackageClockForTesting(PackageClockFunc now_ms);

// The fixed waits and age rules of the request handling, to change (and to
// save and put back) while no request is handled.
TRequestTiming& RequestTimingForTest();

// The smallest SPLITAFTER value a request may set (0: 100,000).
void SetMinimumSplitAfterForTesting(int32_t entries);

}  // namespace vantorell
