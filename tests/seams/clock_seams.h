#pragma once
// The clocks and waits of a test program (TClockSeam in foundation/clocks.h).
// Each setter replaces one; nullptr puts the system's own back. A test that
// replaces one puts it back before it ends.
#include <time.h>

#include <cstdint>

#include "foundation/types.h"

namespace vantorell {

// The monotonic clock (nanoseconds) behind the tick count.
void SetMonotonicClockForTesting(int64_t (*now_ns)());
// The wall clock (microseconds since 1970, UTC).
void SetWallClockForTesting(int64_t (*now_us)());
// The clock reader of the performance counter, and a reset of the counter's
// clock choice and of its one-way failure switch (taken at the counter's
// next reading).
void SetPerformanceClockReaderForTest(int (*reader)(clockid_t, struct timespec*)) noexcept;
void ResetPerformanceCounterForTest() noexcept;
// The wait between TUtf8FileStream's attempts to open or lock a file.
void SetFileRetrySleepForTest(void (*sleep)(int64_t milliseconds));
// The wait between TDBByteArray's attempts to create its temporary file.
void SetTempFileSleepForTest(void (*sleep)(int64_t milliseconds));
// The plain sleep of one slice of the responsive waits.
void SetResponsiveSleepForTesting(void (*sleep)(int64_t milliseconds));
// The local date-time and the sleep of the external commands' time-outs.
void SetCommandClockForTest(TDateTime (*now)(), void (*sleep)(uint32_t ms));

}  // namespace vantorell
