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

void TZFDeflater::Block(const uint8_t* in, int64_t n, std::vector<uint8_t>& out, bool last) {
  out.clear();
  if (n == 0 && !last) return;
  stream_.next_in = const_cast<Bytef*>(in);
  stream_.avail_in = static_cast<uInt>(n);
  uint8_t chunk[65536];
  for (;;) {
    stream_.next_out = chunk;
    stream_.avail_out = sizeof chunk;
    const int32_t result = ZlibCheckCompress(deflate(&stream_, last ? Z_FINISH : Z_NO_FLUSH));
    out.insert(out.end(), chunk, chunk + (sizeof chunk - stream_.avail_out));
    if (last ? result == Z_STREAM_END : (stream_.avail_in == 0 && stream_.avail_out != 0)) break;
  }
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

void TZFInflater::Reset() {
  if (open_) {
    ZlibCheckDecompress(inflateReset(&stream_));
    return;
  }
  stream_ = z_stream{};
  ZlibCheckDecompress(inflateInit2(&stream_, -MAX_WBITS));
  open_ = true;
}

void TZFInflater::End(bool check) {
  if (!open_) return;
  open_ = false;
  const int32_t result = inflateEnd(&stream_);
  if (check) ZlibCheckDecompress(result);
}

}  // namespace vantorell
