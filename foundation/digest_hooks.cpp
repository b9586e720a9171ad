#include "foundation/digest_hooks.h"

namespace vantorell {

namespace digests {

void PresetDigest(TETagDigest& digest) {
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(i + 1);
}

RawByteString DigestToHex(const uint8_t* digest, size_t size) {
  static const char kHex[] = "0123456789ABCDEF";
  RawByteString text(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return text;
}

int64_t CalcETagSliceCount(int64_t size, int64_t slice_size) {
  if (slice_size < 512) throw SoftException("Error: CalcETagSliceCount called with no slice size");
  if (size <= 0) return 0;
  // Same as (size + slice_size - 1) / slice_size, without the overflow near
  // the top of the range.
  return size / slice_size + (size % slice_size != 0 ? 1 : 0);
}

}  // namespace digests
}  // namespace vantorell
