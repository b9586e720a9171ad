#pragma once
// TArchiveSeam: what a test program may change in the archive codecs. Only
// the test-seam library defines ArchiveSeam; in the service program the
// weak reference stays unresolved and every reader falls back to the
// system's own values after one null check.
#include <atomic>
#include <cstdint>

namespace vantorell {

struct TArchiveSeam {
  // The largest block the LZMA decoder may allocate (a larger one fails as
  // out of memory); 0: the 1 GiB dictionary limit.
  std::atomic<uint32_t> LZMAMaxAllocation{0};
};

const TArchiveSeam* ArchiveSeam() __attribute__((weak));

}  // namespace vantorell
