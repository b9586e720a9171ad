#include "archive/compressor.h"

namespace vantorell {

TCustomCompressor::TCustomCompressor(TCompressorWriteMethod write,
                                     TCompressorProgressMethod progress)
    : WriteMethod(std::move(write)), ProgressMethod(std::move(progress)) {}

namespace {
// Holds the entry count at 1 for one call and gives it back also when the
// call raises.
class TEntryGuard {
 public:
  explicit TEntryGuard(int32_t& count) : count_(count) {
    if (count_ != 0) throw ECompressInternalError("Compressor state invalid");
    count_ = 1;
  }
  ~TEntryGuard() { count_ = 0; }
  TEntryGuard(const TEntryGuard&) = delete;
  TEntryGuard& operator=(const TEntryGuard&) = delete;

 private:
  int32_t& count_;
};
}  // namespace

void TCustomCompressor::Compress(const void* buffer, int64_t count, bool first, bool last) {
  TEntryGuard guard(entry_count_);
  DoCompress(buffer, count, first, last);
}

void TCustomCompressor::Finish() {
  TEntryGuard guard(entry_count_);
  DoFinish();
}

}  // namespace vantorell
