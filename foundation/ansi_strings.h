#pragma once
// Byte-string helpers that go with the byte-string lists: a stream over one
// byte string (request and reply bodies) and small byte-string utilities.
// Pure functions; a TAnsiStringStream belongs to one thread at a time.
#include <cstdint>
#include <string_view>

#include "foundation/stream.h"
#include "foundation/types.h"

namespace vantorell {

// A stream over one byte string. Writing cuts the string at the end of the
// written part; positions stay within 0 .. length.
class TAnsiStringStream : public TStream {
 public:
  TAnsiStringStream() = default;
  explicit TAnsiStringStream(RawByteString data) : data_(std::move(data)) {}
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  // From the end, the offset counts backwards (length - offset).
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return static_cast<int64_t>(data_.size()); }
  void SetSize(int64_t new_size) override;
  const char* ClassName() const override { return "TAnsiStringStream"; }

  const RawByteString& DataString() const { return data_; }

 private:
  RawByteString data_;
  int64_t position_ = 0;
};

// s without the bytes 0x00-0x20 at both ends.
RawByteString TrimA(std::string_view s);
// ASCII letters changed; every other byte unchanged.
RawByteString UpperCaseA(std::string_view s);
RawByteString LowerCaseA(std::string_view s);
// quote + s with every quote doubled + quote.
RawByteString QuotedStrA(std::string_view s, char quote);
RawByteString IntToStrA(int32_t n);
RawByteString Int64ToStrA(int64_t n);
RawByteString UInt64ToStrA(uint64_t n);
// 1-based position of the first sub in s at or after offset, else 0. An empty
// sub, an offset below 1 or past the last byte gives 0.
int32_t PosExA(std::string_view sub, std::string_view s, int32_t offset);

}  // namespace vantorell
