#pragma once
// What tests see of the checksum requests' counts (a friend of
// TChecksumCounts): the program only counts, never reads them. Any thread.
#include <atomic>
#include <cstdint>

#include "service/checksum_request.h"

namespace vantorell {

class TChecksumProbe {
 public:
  // The lines of this process answered ahead of their turn.
  static int64_t LinesReadAhead() {
    return TChecksumCounts::lines_read_ahead_.load(std::memory_order_relaxed);
  }
  // The flushes of checksum results made by this process.
  static int64_t ResultFlushes() {
    return TChecksumCounts::result_flushes_.load(std::memory_order_relaxed);
  }
};

}  // namespace vantorell
