/*
 * Logs each requested size before any simulated failure or cut, then defers to TMemoryStream.
 */
#include "support/test_streams.h"

#include <algorithm>

namespace vantorell::test {

TRecordingStream::TRecordingStream(const std::string& content) {
  // The qualified call keeps this fill out of writes.
  TMemoryStream::Write(content.data(), static_cast<int64_t>(content.size()));
  Seek(0, TSeekOrigin::soBeginning);
}

int64_t TRecordingStream::Read(void* buffer, int64_t count) {
  reads.push_back(count);
  if (fail_reads) return -1;
  return TMemoryStream::Read(buffer, count);
}

int64_t TRecordingStream::Write(const void* buffer, int64_t count) {
  writes.push_back(count);
  if (write_budget >= 0) {
    // With a budget of 5, a write of 8 stores 5; the next returns 0.
    count = std::min(count, write_budget);
    write_budget -= count;
    if (count == 0) return 0;
  }
  return TMemoryStream::Write(buffer, count);
}

}  // namespace vantorell::test
