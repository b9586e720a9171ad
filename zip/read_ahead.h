#pragma once
// A read-only view of an archive stream that reads ahead: extraction walks
// an archive from item to item, and most items of a package are small, so
// one read of the file serves the local headers and data of many of them,
// and moving between them costs no system call. Reads of a buffer's size or
// more go to the file directly.
//
// The view assumes the file does not change while it is used (the archive
// is read, not updated). One thread; it does not own the source.
#include <cstdint>
#include <vector>

#include "foundation/stream.h"

namespace vantorell {

class TZFReadAhead : public TStream {
 public:
  explicit TZFReadAhead(TStream& source, int64_t buffer_size = 256 * 1024);
  TStream* Source() const { return &source_; }

  int64_t Read(void* buffer, int64_t count) override;
  // Refused (0): the view only reads.
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return size_; }
  void SetSize(int64_t) override;
  const char* ClassName() const override { return "TZFReadAhead"; }

 private:
  // Reads from the source at pos_ (seeking it only when it stands elsewhere).
  int64_t ReadSource(void* buffer, int64_t count);

  TStream& source_;
  std::vector<uint8_t> buffer_;
  int64_t buffer_start_ = 0;
  int64_t buffer_length_ = 0;
  int64_t pos_ = 0;
  int64_t size_ = 0;
  int64_t source_pos_ = -1;  // where the source stands; -1 unknown
};

}  // namespace vantorell
