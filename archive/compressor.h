#pragma once
// The compressor framework: abstract block compressors and decompressors
// through which the Vx streams drive a codec without knowing which one. A
// compressor is pushed data (Compress, then Finish) and hands every piece of
// compressed output to its write method; a decompressor pulls compressed
// input through its read method and fills the caller's buffers.
//
// A compressor or decompressor is driven by one thread at a time; the entry
// count of a compressor only detects re-entry (it is not a lock). The write
// and progress methods may be called on another thread than the caller's
// (see the LZMA compressor).
#include <cstdint>
#include <functional>

#include "foundation/exceptions.h"

namespace vantorell {

// Compression failures: corrupt or undecodable input (ECompressDataError),
// misuse or an internal failure (ECompressInternalError).
VANTORELL_EXCEPTION(ECompressError, ESeriousError);
VANTORELL_EXCEPTION(ECompressDataError, ECompressError);
VANTORELL_EXCEPTION(ECompressInternalError, ECompressError);

// Receives one piece of compressed output.
using TCompressorWriteMethod = std::function<void(const void* buffer, int64_t count)>;
// Receives the number of input bytes processed since the last report.
using TCompressorProgressMethod = std::function<void(int64_t bytes)>;
// Supplies up to count bytes of compressed input; 0: none available now.
using TDecompressorReadMethod = std::function<int64_t(void* buffer, int64_t count)>;

// Base of the property objects a compressor may receive at construction.
class TCompressorProps {
 public:
  virtual ~TCompressorProps() = default;
};

class TCustomCompressor {
 public:
  // The level and the properties are for the descendant.
  TCustomCompressor(TCompressorWriteMethod write, TCompressorProgressMethod progress);
  virtual ~TCustomCompressor() = default;
  TCustomCompressor(const TCustomCompressor&) = delete;
  TCustomCompressor& operator=(const TCustomCompressor&) = delete;

  // Pushes one piece; first marks the first piece of a stream, last the
  // piece that ends it. A nested or concurrent call raises
  // ECompressInternalError "Compressor state invalid" and leaves the running
  // call undisturbed.
  void Compress(const void* buffer, int64_t count, bool first, bool last);
  // Pushes out everything still buffered (same guard).
  void Finish();

  void SetWriteMethod(TCompressorWriteMethod write) { WriteMethod = std::move(write); }
  void SetProgressMethod(TCompressorProgressMethod progress) {
    ProgressMethod = std::move(progress);
  }

 protected:
  virtual void DoCompress(const void* buffer, int64_t count, bool first, bool last) = 0;
  virtual void DoFinish() = 0;

  TCompressorWriteMethod WriteMethod;
  TCompressorProgressMethod ProgressMethod;

 private:
  int32_t entry_count_ = 0;
};

class TCustomDecompressor {
 public:
  explicit TCustomDecompressor(TDecompressorReadMethod read) : ReadMethod(std::move(read)) {}
  virtual ~TCustomDecompressor() = default;
  TCustomDecompressor(const TCustomDecompressor&) = delete;
  TCustomDecompressor& operator=(const TCustomDecompressor&) = delete;

  // Bytes written into buffer; 0: nothing more can be produced from the
  // input so far (or the stream ended). Final: no more input will come.
  virtual int64_t DecompressInto(void* buffer, int64_t count, bool final) = 0;
  // Prepares for a new stream.
  virtual void Reset() = 0;

 protected:
  TDecompressorReadMethod ReadMethod;
};

}  // namespace vantorell
