#pragma once
// TServiceSeam: what a test program may change in the service: the clock
// that times the settling of a package that cannot be opened, the fixed
// waits and age rules of the request handling and the smallest part size of
// a listing. Only the test-seam library defines ServiceSeam; in the service
// program the weak reference stays unresolved and the readers use the
// system's own after one null check.
#include <atomic>
#include <cstdint>

#include "service/request_support.h"

namespace vantorell {

using PackageClockFunc = int64_t (*)();

struct TServiceSeam {
  // Milliseconds; null: the system's tick count.
  std::atomic<PackageClockFunc> PackageClock{nullptr};
  // Written by a test while no request is handled.
  TRequestTiming RequestTiming;
  // The smallest SPLITAFTER value a request may set (0: 100,000).
  std::atomic<int32_t> MinimumSplitAfter{0};
};

const TServiceSeam* ServiceSeam() __attribute__((weak));

}  // namespace vantorell
