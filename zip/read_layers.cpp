// The layers of an item's data on its way out of the archive.
#include "zip/read_layers.h"

#include <zlib.h>

#include "foundation/checksum32.h"
#include "foundation/stream.h"
#include "zip/aes_transform.h"
#include "zip/zlib_glue.h"

namespace vantorell {

int64_t TZFPkwareDecryptReader::Read(uint8_t* data, int64_t n) {
  const int64_t got = next_->Read(data, n);
  // The PKWARE keys change with every decrypted byte, so keys_ carries over between calls and the
  // data must arrive in order, without gaps.
  if (got > 0) DecryptBuffer(data, static_cast<int32_t>(got), keys_);
  return got;
}

int64_t TZFAesDecryptReader::Read(uint8_t* data, int64_t n) {
  const int64_t got = next_->Read(data, n);
  if (got > 0) transform_.DecryptBuffer(data, 0, static_cast<int32_t>(got), data, 0, true);
  return got;
}

bool TZFAesDecryptReader::Corrupted(const uint8_t* code, int32_t code_size, const TDirItem* item,
                                    uint32_t crc) {
  if (code_size > 0) {
    TMemoryStream code_stream;
    code_stream.WriteBuffer(code, code_size);
    // Writing left the position at the end; the transform has to read the code from its first
    // byte.
    code_stream.SetPosition(0);
    transform_.ReadAuthenticationCode(code_stream, 0);
  }
  return transform_.IsDirItemCorrupted(item, crc);
}

TZFInflateReader::TZFInflateReader(TZFInflater& inflater, uint8_t* input, int64_t chunk,
                                   TZFReadLayer* next)
    : TZFReadLayer(next), inflater_(inflater), input_(input), chunk_(chunk) {}

int64_t TZFInflateReader::Read(uint8_t* data, int64_t n) {
  if (Ended()) return 0;
  z_stream& z = inflater_.Stream();
  if (need_input_) {
    const int64_t got = next_->Read(input_, chunk_);
    if (got < 0) return -1;
    z.next_in = input_;
    z.avail_in = static_cast<uInt>(got);
    need_input_ = false;
  }
  z.next_out = data;
  z.avail_out = static_cast<uInt>(n);
  const int result = inflater_.Step();
  if (result == Z_STREAM_END) {
    // Z_BUF_ERROR with no input left only means that the step could make no progress, so it ends
    // as a read of 0 bytes and not as an error.
    stream_end_ = true;
  } else if (result < 0 && !(result == Z_BUF_ERROR && z.avail_in == 0)) {
    error_ = result;
    return -1;
  }
  // A full output buffer may leave bytes pending inside zlib, so new input is asked for only when
  // the step left room in data.
  if (!stream_end_ && z.avail_in == 0 && z.avail_out != 0) need_input_ = true;
  return n - z.avail_out;
}

int64_t TZFCheckReader::Read(uint8_t* data, int64_t n) {
  const int64_t got = next_->Read(data, n);
  if (got <= 0) return got;
  // Subtracting avoids overflow in a sum. With 100 declared and 90 produced, 10 more bytes pass
  // but 11 are refused before the CRC or the count changes.
  if (got > declared_ - produced_) {
    overflow_ = true;
    return -1;
  }
  crc_ = CalcChecksum32(data, got, crc_);
  produced_ += got;
  return got;
}

}  // namespace vantorell
