#pragma once
// Streams for tests of stream code: a memory stream that records the sizes
// of the reads and writes it is asked for and can be told to take fewer
// bytes than it is given, or to report another class name.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/stream.h"

namespace vantorell::test {

class TRecordingStream : public TMemoryStream {
 public:
  TRecordingStream() = default;
  explicit TRecordingStream(const std::string& content);

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  const char* ClassName() const override { return class_name.c_str(); }

  std::vector<int64_t> reads;   // sizes asked for
  std::vector<int64_t> writes;  // sizes offered
  // Total bytes the stream still takes; -1: no limit. A write beyond it is
  // cut (0 bytes once it is used up).
  int64_t write_budget = -1;
  // Every read fails (-1).
  bool fail_reads = false;
  std::string class_name = "TRecordingStream";
};

}  // namespace vantorell::test
