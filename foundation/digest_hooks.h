#pragma once
// The digest records (MD5, SHA-1, SHA-256) and the helpers through which the
// foundation and the system layer reach the digest routines of the archive
// module, which sits above them (the digest hooks of TFoundationHooks,
// foundation_hooks.h). An empty hook means the routine is not there, and the
// helpers in namespace `digests` check that with Promise.
//
// Every context is a plain, fixed-size record owned by its caller: it may live
// on the stack or inside an object and may be copied byte for byte (finish a
// copy to get the digest so far and keep the original running). A context is
// used by one thread at a time.
#include <array>
#include <cstdint>
#include <vector>

#include "foundation/exceptions.h"

namespace vantorell {

// MD5 chaining values A, B, C, D.
using TETagState = std::array<uint32_t, 4>;

// The MD5 context: chaining values, the number of message bits hashed so far
// (low word first) and the input bytes not yet transformed.
struct TETagContext {
  TETagState State;
  uint32_t Count[2];
  uint8_t Buffer[64];
};
static_assert(sizeof(TETagContext) == 88, "the MD5 context is a fixed-size plain record");
// The name the stream and file-copy code use for the same record.
using MD5Context = TETagContext;

// An MD5 digest in the byte order of RFC 1321.
using TETagDigest = std::array<uint8_t, 16>;
// Where one slice digest (16 bytes) is written.
using PETag = uint8_t*;
// Slice digests end to end, 16 bytes per slice in file order, no header.
using TETag = std::vector<uint8_t>;

// SHA-1 and SHA-256 contexts: room for the library's own context record, kept
// opaque so that no header of the library leaks into the lower modules.
struct TSHA1 {
  alignas(8) uint8_t Opaque[96];
};
struct TSHA256 {
  alignas(8) uint8_t Opaque[112];
};
using TSHA1Digest = std::array<uint8_t, 20>;
using TSHA256Digest = std::array<uint8_t, 32>;

// Calls through the hooks for the lower modules; each raises the broken
// promise when its hook is empty. The archive module's own callers use the
// routines of archive/md5.h and archive/digests.h directly.
namespace digests {

void MD5Init(TETagContext& context);
void MD5Update(TETagContext& context, const void* data, int32_t count);
void MD5UpdateBuffer(TETagContext& context, const void* data, int32_t count);
void MD5Final(TETagDigest& digest, TETagContext& context);
void CalcETag(const void* data, int32_t count, PETag target);
void SHA1Init(TSHA1& context);
void SHA1Update(TSHA1& context, const void* data, int32_t count);
void SHA1Final(TSHA1& context, TSHA1Digest& digest);
void SHA256Init(TSHA256& context);
void SHA256Update(TSHA256& context, const void* data, int32_t count);
void SHA256Final(TSHA256& context, TSHA256Digest& digest);

// Digest formatting and slice arithmetic need no hook.
// Sets the 16 bytes to 1, 2, ..., 16 (callers preset a target before computing).
void PresetDigest(TETagDigest& digest);
// Two upper-case hexadecimal digits per byte, high nibble first.
RawByteString DigestToHex(const uint8_t* digest, size_t size);
inline RawByteString MD5DigestToHex(const TETagDigest& digest) {
  return DigestToHex(digest.data(), digest.size());
}
// The number of slices of a file: ceil(size / slice_size), 0 for an empty
// file. A slice size below 512 raises SoftException.
int64_t CalcETagSliceCount(int64_t size, int64_t slice_size);

}  // namespace digests
}  // namespace vantorell
