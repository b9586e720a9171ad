#pragma once
// SHA-1 and SHA-256 (FIPS 180-4) over libcrypto. The program's start-up puts
// these routines and those of archive/md5.h into the foundation's digest
// hooks, so that the stream classes and the file copy reach MD5 and SHA
// without including this module.
//
// Contexts are plain records owned by the caller (foundation/digest_hooks.h);
// they may be copied byte for byte. Any number of threads may hash at once on
// separate contexts.
#include <cstdint>

#include "foundation/digest_hooks.h"

namespace vantorell {

void SHA1Init(TSHA1& context);
// Adds count bytes (a negative count adds nothing).
void SHA1Update(TSHA1& context, const void* data, int32_t count);
// Writes the digest and starts the context afresh, ready for a new message.
void SHA1Final(TSHA1& context, TSHA1Digest& digest);
void SHA1OfBuffer(TSHA1Digest& digest, const void* data, int32_t count);
// 40 upper-case hexadecimal characters.
RawByteString SHA1DigestToHex(const TSHA1Digest& digest);

void SHA256Init(TSHA256& context);
void SHA256Update(TSHA256& context, const void* data, int32_t count);
// Writes the digest and starts the context afresh, ready for a new message.
void SHA256Final(TSHA256& context, TSHA256Digest& digest);
void SHA256OfBuffer(TSHA256Digest& digest, const void* data, int32_t count);
// 64 upper-case hexadecimal characters.
RawByteString SHA256DigestToHex(const TSHA256Digest& digest);

}  // namespace vantorell
