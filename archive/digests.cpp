/*
 * Computes SHA-1 and SHA-256 by keeping libcrypto's own state struct inside the Opaque bytes of
 * the caller's context record. A digest takes an Init, any number of Updates and a Final; the
 * OfBuffer routines run that sequence on a local context for data held in one block. Separate
 * contexts share no state here.
 */
#include "archive/digests.h"

// The low-level digest records of libcrypto are plain structs, which is what
// lets our contexts be copied byte for byte (the EVP contexts are not).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstring>

#include "archive/md5.h"

namespace vantorell {
namespace {

// Checked while compiling, because the casts in Sha1 and Sha256 below would otherwise let
// libcrypto write past Opaque or use a misaligned address.
static_assert(sizeof(SHA_CTX) <= sizeof(TSHA1::Opaque), "TSHA1 must hold SHA_CTX");
static_assert(sizeof(SHA256_CTX) <= sizeof(TSHA256::Opaque), "TSHA256 must hold SHA256_CTX");
static_assert(alignof(SHA_CTX) <= alignof(TSHA1) && alignof(SHA256_CTX) <= alignof(TSHA256));

SHA_CTX* Sha1(TSHA1& c) { return reinterpret_cast<SHA_CTX*>(c.Opaque); }
SHA256_CTX* Sha256(TSHA256& c) { return reinterpret_cast<SHA256_CTX*>(c.Opaque); }

}  // namespace

void SHA1Init(TSHA1& context) {
  std::memset(&context, 0, sizeof(context));
  SHA1_Init(Sha1(context));
}

void SHA1Update(TSHA1& context, const void* data, int32_t count) {
  // The test keeps a negative count from becoming a huge size_t in the cast: -1 would turn into
  // the largest value.
  if (count > 0) SHA1_Update(Sha1(context), data, static_cast<size_t>(count));
}

void SHA1Final(TSHA1& context, TSHA1Digest& digest) {
  SHA1_Final(digest.data(), Sha1(context));
  SHA1Init(context);
}

void SHA1OfBuffer(TSHA1Digest& digest, const void* data, int32_t count) {
  TSHA1 context;
  SHA1Init(context);
  SHA1Update(context, data, count);
  SHA1Final(context, digest);
}

RawByteString SHA1DigestToHex(const TSHA1Digest& digest) {
  return digests::DigestToHex(digest.data(), digest.size());
}

void SHA256Init(TSHA256& context) {
  std::memset(&context, 0, sizeof(context));
  SHA256_Init(Sha256(context));
}

void SHA256Update(TSHA256& context, const void* data, int32_t count) {
  if (count > 0) SHA256_Update(Sha256(context), data, static_cast<size_t>(count));
}

void SHA256Final(TSHA256& context, TSHA256Digest& digest) {
  SHA256_Final(digest.data(), Sha256(context));
  SHA256Init(context);
}

void SHA256OfBuffer(TSHA256Digest& digest, const void* data, int32_t count) {
  TSHA256 context;
  SHA256Init(context);
  SHA256Update(context, data, count);
  SHA256Final(context, digest);
}

RawByteString SHA256DigestToHex(const TSHA256Digest& digest) {
  return digests::DigestToHex(digest.data(), digest.size());
}

}  // namespace vantorell
