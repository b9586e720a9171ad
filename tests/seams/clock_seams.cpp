#include "seams/clock_seams.h"

#include "foundation/clocks.h"

namespace vantorell {

namespace {
TClockSeam seam;
}  // namespace

// The definition that the program's weak reference finds once a test calls
// one of the setters below (the linker takes this file in only then).
const TClockSeam* ClockSeam() { return &seam; }

void SetMonotonicClockForTesting(int64_t (*now_ns)()) {
  seam.monotonic_ns.store(now_ns, std::memory_order_release);
}

void SetWallClockForTesting(int64_t (*now_us)()) {
  seam.wall_us.store(now_us, std::memory_order_release);
}

void SetPerformanceClockReaderForTest(int (*reader)(clockid_t, struct timespec*)) noexcept {
  seam.performance_reader.store(reader);
}

void ResetPerformanceCounterForTest() noexcept { seam.performance_resets.fetch_add(1); }

void SetFileRetrySleepForTest(void (*sleep)(int64_t)) { seam.file_retry_sleep.store(sleep); }

void SetTempFileSleepForTest(void (*sleep)(int64_t)) { seam.temp_file_sleep.store(sleep); }

void SetResponsiveSleepForTesting(void (*sleep)(int64_t)) {
  seam.slice_sleep.store(sleep, std::memory_order_release);
}

void SetCommandClockForTest(TDateTime (*now)(), void (*sleep)(uint32_t)) {
  seam.command_now.store(now);
  seam.command_sleep.store(sleep);
}

}  // namespace vantorell
