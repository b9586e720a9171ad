#pragma once
// Switches of the archive codecs for test programs and fuzz targets (the
// service program has none of them).
#include <cstdint>

namespace vantorell {

// The largest block the LZMA decoder may allocate (a larger one fails as
// out of memory), for fuzzing under a small memory limit; 0 puts back the
// 1 GiB dictionary limit.
void SetLZMAMaxAllocationForTesting(uint32_t bytes);

}  // namespace vantorell
