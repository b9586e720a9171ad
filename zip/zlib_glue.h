#pragma once
// The engine's binding to zlib for ZIP method 8: zlib's negative results
// become exceptions of their own classes, and the two drivers that the item
// writer and reader use. The archive holds raw deflate data (no zlib header
// or Adler-32 trailer): deflate and inflate run in raw mode (window bits
// -15), which stores and reads exactly those bytes. One stream per item, one
// thread.
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "foundation/exceptions.h"

namespace vantorell {

VANTORELL_EXCEPTION(EZlibError, EBaseException);
VANTORELL_EXCEPTION(ECompressionError, EZlibError);
VANTORELL_EXCEPTION(EDecompressionError, EZlibError);

// Code when it is 0 or above; a negative code traces "ZFZlib Compression
// Error <code>" and raises ECompressionError "error <code>".
int32_t ZlibCheckCompress(int32_t code);
// Code when it is 0 or above; a negative code raises EDecompressionError
// "error".
int32_t ZlibCheckDecompress(int32_t code);
// The names the archiver's code uses for the same checks.
inline int32_t ZFCheckCompressResult(int32_t code) { return ZlibCheckCompress(code); }
inline int32_t ZFCheckDecompressResult(int32_t code) { return ZlibCheckDecompress(code); }

// A raw deflate stream of one item at a level 0..9.
class TZFDeflater {
 public:
  explicit TZFDeflater(int32_t level);
  ~TZFDeflater();
  TZFDeflater(const TZFDeflater&) = delete;
  TZFDeflater& operator=(const TZFDeflater&) = delete;

  // Deflates n bytes and replaces out with what deflate gives out for them;
  // last finishes the stream (Z_FINISH). Between blocks nothing is flushed:
  // the stored bytes are those of one deflate stream over the whole item, and
  // the ciphers work on any run of them. Raises ECompressionError when zlib
  // fails or the stream does not end on the last block.
  void Block(const uint8_t* in, int64_t n, std::vector<uint8_t>& out, bool last);
  // Ends the stream; its result goes through the check unless told not to.
  void End(bool check = true);

 private:
  z_stream stream_{};
  bool open_ = false;
};

// A raw inflate stream of one item.
class TZFInflater {
 public:
  TZFInflater();
  ~TZFInflater();
  TZFInflater(const TZFInflater&) = delete;
  TZFInflater& operator=(const TZFInflater&) = delete;
  z_stream& Stream() { return stream_; }
  // One inflate step without flushing; the raw zlib result.
  int32_t Step() { return inflate(&stream_, Z_NO_FLUSH); }
  // Ready for the next item (the state's memory is kept).
  void Reset();
  void End(bool check = true);

 private:
  z_stream stream_{};
  bool open_ = false;
};

}  // namespace vantorell
