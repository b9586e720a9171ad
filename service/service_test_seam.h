#pragma once
// TServiceSeam: what a test program may change in the service: the clock
// that times the settling of a package that cannot be opened. Only the
// test-seam library defines ServiceSeam; in the service program the weak
// reference stays unresolved and the readers use the system's own after one
// null check.
#include <atomic>
#include <cstdint>

namespace vantorell {

using PackageClockFunc = int64_t (*)();

struct TServiceSeam {
  // Milliseconds; null: the system's tick count.
  std::atomic<PackageClockFunc> PackageClock{nullptr};
};

const TServiceSeam* ServiceSeam() __attribute__((weak));

}  // namespace vantorell
