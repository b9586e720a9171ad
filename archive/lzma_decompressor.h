#pragma once
// TLZMA1Decompressor: turns a raw LZMA stream (the 5-byte properties header,
// the range-coded data, optionally closed by an end marker) back into bytes.
// It pulls compressed input through the read method in pieces of up to
// 65,536 bytes (the properties header alone, 5 bytes) and fills the
// caller's output buffer; decoding may stop anywhere. The decoder is
// liblzma's raw LZMA1 decoder.
//
// The dictionary size comes from the input: above 1,073,741,824 it is
// refused before anything is allocated (a wrong password makes a decrypted
// header look like a huge dictionary). A caller that knows how many bytes
// the stream restores may cap the dictionary at that (SetOutputLimit): a
// valid stream never refers further back than its own output.
//
// One thread at a time drives a decompressor.
#include <cstdint>
#include <memory>

#include "archive/compressor.h"

namespace vantorell {

struct TLZMADecoderState;

class TLZMACustomDecompressor : public TCustomDecompressor {
 public:
  explicit TLZMACustomDecompressor(TDecompressorReadMethod read);
  ~TLZMACustomDecompressor() override;

  int64_t DecompressInto(void* buffer, int64_t count, bool final) override;
  // The next DecompressInto reads a new properties header.
  void Reset() override { FHeaderProcessed = false; }

 protected:
  // Decodes from input into output; the counts go in as the space and come
  // back as what was used and made. 0 ok, 1 data error, 2 out of memory,
  // other values a failure.
  virtual int32_t DecodeToBuffer(uint8_t* out, int64_t& out_count, const uint8_t* in,
                                 int64_t& in_count) = 0;
  virtual void FreeDecoderState() = 0;
  virtual void ProcessHeader() = 0;

  bool FHeaderProcessed = false;
  int64_t input_position_ = 0;
  int64_t input_available_ = 0;
  std::unique_ptr<uint8_t[]> input_;
};

class TLZMA1Decompressor : public TLZMACustomDecompressor {
 public:
  explicit TLZMA1Decompressor(TDecompressorReadMethod read);
  ~TLZMA1Decompressor() override;

  // The number of bytes the stream restores (negative: unknown); the
  // dictionary is never made larger than that.
  void SetOutputLimit(int64_t limit) { output_limit_ = limit; }

 protected:
  int32_t DecodeToBuffer(uint8_t* out, int64_t& out_count, const uint8_t* in,
                         int64_t& in_count) override;
  void FreeDecoderState() override;
  void ProcessHeader() override;

 private:
  std::unique_ptr<TLZMADecoderState> state_;
  int64_t output_limit_ = -1;
};

}  // namespace vantorell
