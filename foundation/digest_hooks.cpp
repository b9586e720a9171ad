/*
 * Forwards digest calls to routines installed in FoundationHooks, so that lower modules need no
 * link to the module that implements them. Each forwarder looks its hook up at the call and passes
 * it through Promised before using it, so the hooks must be installed before the first digest is
 * computed. The formatting and slice helpers at the end use no hook.
 */
#include "foundation/digest_hooks.h"

#include "foundation/exceptions.h"
#include "foundation/foundation_hooks.h"

namespace vantorell {

namespace digests {

void MD5Init(TETagContext& context) { Promised(FoundationHooks.MD5Init)(context); }
void MD5Update(TETagContext& context, const void* data, int32_t count) {
  Promised(FoundationHooks.MD5Update)(context, data, count);
}
void MD5UpdateBuffer(TETagContext& context, const void* data, int32_t count) {
  Promised(FoundationHooks.MD5UpdateBuffer)(context, data, count);
}
void MD5Final(TETagDigest& digest, TETagContext& context) {
  Promised(FoundationHooks.MD5Final)(digest, context);
}
void CalcETag(const void* data, int32_t count, PETag target) {
  Promised(FoundationHooks.CalcETag)(data, count, target);
}
void SHA1Init(TSHA1& context) { Promised(FoundationHooks.SHA1Init)(context); }
void SHA1Update(TSHA1& context, const void* data, int32_t count) {
  Promised(FoundationHooks.SHA1Update)(context, data, count);
}
// The context comes first here and in SHA256Final, while MD5Final takes the digest first.
void SHA1Final(TSHA1& context, TSHA1Digest& digest) {
  Promised(FoundationHooks.SHA1Final)(context, digest);
}
void SHA256Init(TSHA256& context) { Promised(FoundationHooks.SHA256Init)(context); }
void SHA256Update(TSHA256& context, const void* data, int32_t count) {
  Promised(FoundationHooks.SHA256Update)(context, data, count);
}
void SHA256Final(TSHA256& context, TSHA256Digest& digest) {
  Promised(FoundationHooks.SHA256Final)(context, digest);
}

void PresetDigest(TETagDigest& digest) {
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(i + 1);
}

// The text is sized up front and filled by index: byte i lands at 2i and 2i + 1, so 0xAF as the
// first byte gives "AF". A size of 0 gives the empty text.
RawByteString DigestToHex(const uint8_t* digest, size_t size) {
  static const char kHex[] = "0123456789ABCDEF";
  RawByteString text(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return text;
}

// The slice size is checked before the file size, so a bad one raises even for an empty file.
// Example: 1025 bytes in slices of 512 give 2 full slices and a remainder of 1, so 3.
int64_t CalcETagSliceCount(int64_t size, int64_t slice_size) {
  if (slice_size < 512) throw SoftException("Error: CalcETagSliceCount called with no slice size");
  if (size <= 0) return 0;
  // Same as (size + slice_size - 1) / slice_size, without the overflow near
  // the top of the range.
  return size / slice_size + (size % slice_size != 0 ? 1 : 0);
}

}  // namespace digests
}  // namespace vantorell
