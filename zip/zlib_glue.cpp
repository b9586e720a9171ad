#include "zip/zlib_glue.h"

#include <string>

#include "foundation/checkpoints.h"

namespace vantorell {

int32_t ZlibCheckCompress(int32_t code) {
  if (code >= 0) return code;
  if (GetThreadTrace()) WriteThreadTrace("ZFZlib Compression Error " + std::to_string(code));
  throw ECompressionError("error " + std::to_string(code));
}

int32_t ZlibCheckDecompress(int32_t code) {
  if (code >= 0) return code;
  throw EDecompressionError("error");
}

TZFDeflater::TZFDeflater(int32_t level) {
  // The largest memory level gives the longest deflate blocks: a few hundred
  // KiB of state for output as small as other zip tools make at their level.
  ZlibCheckCompress(
      deflateInit2(&stream_, level, Z_DEFLATED, -MAX_WBITS, MAX_MEM_LEVEL, Z_DEFAULT_STRATEGY));
  open_ = true;
}

TZFDeflater::~TZFDeflater() { End(false); }

int64_t TZFDeflater::OutputBound(int64_t n) {
  // What one call may produce at most: zlib's own bound plus the marker of
  // a sync flush.
  return static_cast<int64_t>(deflateBound(nullptr, static_cast<uLong>(n))) + 16;
}

int64_t TZFDeflater::Block(const uint8_t* in, int64_t n, uint8_t* out, int64_t out_size,
                           bool last) {
  stream_.next_in = const_cast<Bytef*>(in);
  stream_.avail_in = static_cast<uInt>(n);
  stream_.next_out = out;
  stream_.avail_out = static_cast<uInt>(out_size);
  const int32_t result = ZlibCheckCompress(deflate(&stream_, last ? Z_FINISH : Z_SYNC_FLUSH));
  // The whole block must have gone in (and, at the end, the stream ended):
  // anything else would lose data silently.
  if (stream_.avail_in != 0 || stream_.avail_out == 0 || (last && result != Z_STREAM_END)) {
    throw ECompressionError("error " + std::to_string(Z_BUF_ERROR));
  }
  return out_size - stream_.avail_out;
}

void TZFDeflater::End(bool check) {
  if (!open_) return;
  open_ = false;
  const int32_t result = deflateEnd(&stream_);
  // Z_DATA_ERROR only says that the stream was ended before its finish.
  if (check && result != Z_DATA_ERROR) ZlibCheckCompress(result);
}

TZFInflater::TZFInflater() {
  ZlibCheckDecompress(inflateInit2(&stream_, -MAX_WBITS));
  open_ = true;
}

TZFInflater::~TZFInflater() { End(false); }

void TZFInflater::End(bool check) {
  if (!open_) return;
  open_ = false;
  const int32_t result = inflateEnd(&stream_);
  if (check) ZlibCheckDecompress(result);
}

}  // namespace vantorell
