/*
 * Computes HMAC-SHA1, derives key bytes from passwords with PBKDF2 on top of it, and draws random
 * salts. A context carries both the running hash and the padded key, so its calls must come in the
 * order init, updates, final. PBKDF2HMACSHA1 keys one context and spends a copy of it per
 * iteration. TPBKDF2 keeps the inputs and runs the whole derivation anew on each GetBytes.
 */
#include "zip/pbkdf2.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/descriptor_io.h"
#include "zip/protection.h"

namespace vantorell {

void HMACSHA1Init(HMACSHA1Context& context, const void* key, size_t key_length) {
  std::memset(&context, 0, sizeof(context));
  // A key longer than SHA-1's 64-byte block is replaced by its digest: 65 bytes become 20, and the
  // other 44 pad bytes stay zero from the memset. A key of exactly 64 bytes is used as it is.
  if (key_length > 64) {
    TSHA1Digest hashed;
    TSHA1 sha;
    digests::SHA1Init(sha);
    digests::SHA1Update(sha, key, static_cast<int32_t>(key_length));
    digests::SHA1Final(sha, hashed);
    std::memcpy(context.Pad, hashed.data(), hashed.size());
    WipeBytes(hashed.data(), hashed.size());
  } else if (key_length > 0) {
    std::memcpy(context.Pad, key, key_length);
  }
  for (uint8_t& b : context.Pad) b ^= 0x36;
  digests::SHA1Init(context.Sha);
  digests::SHA1Update(context.Sha, context.Pad, 64);
}

void HMACSHA1Update(HMACSHA1Context& context, const void* data, int32_t length) {
  digests::SHA1Update(context.Sha, data, length);
}

void HMACSHA1Final(HMACSHA1Context& context, TSHA1Digest& digest) {
  digests::SHA1Final(context.Sha, digest);   // the inner hash
  for (uint8_t& b : context.Pad) b ^= 0x6A;  // key XOR 0x36 becomes key XOR 0x5C
  digests::SHA1Init(context.Sha);
  digests::SHA1Update(context.Sha, context.Pad, 64);
  // Digest doubles as scratch space: the inner hash in it must be absorbed here before the last
  // call overwrites it with the outer one.
  digests::SHA1Update(context.Sha, digest.data(), static_cast<int32_t>(digest.size()));
  digests::SHA1Final(context.Sha, digest);
}

int32_t PBKDF2HMACSHA1(const void* password, size_t password_length, const void* salt,
                       size_t salt_length, int32_t iterations, void* output, size_t output_length) {
  // The HMAC is keyed once; each iteration works on a copy of the keyed
  // context, which gives the same result as keying it again.
  HMACSHA1Context keyed;
  HMACSHA1Init(keyed, password, password_length);
  uint8_t counter[4] = {0, 0, 0, 0};
  auto* out = static_cast<uint8_t*>(output);
  size_t written = 0;
  while (written < output_length) {
    // Adds one to the big-endian block number, carrying left only while a byte wraps to 0: 00 00
    // 00 FF becomes 00 00 01 00. It runs before the block is made, so the first block is number 1,
    // as PBKDF2 requires.
    for (int i = 3; i >= 0 && ++counter[i] == 0; --i) {
    }
    // T starts at zero so that the first XOR below simply copies u into it.
    TSHA1Digest u, t{};
    for (int32_t k = 1; k <= iterations; ++k) {
      HMACSHA1Context ctx = keyed;
      if (k == 1) {
        HMACSHA1Update(ctx, salt, static_cast<int32_t>(salt_length));
        HMACSHA1Update(ctx, counter, 4);
      } else {
        HMACSHA1Update(ctx, u.data(), static_cast<int32_t>(u.size()));
      }
      HMACSHA1Final(ctx, u);
      WipeBytes(&ctx, sizeof(ctx));
      for (size_t i = 0; i < t.size(); ++i) t[i] ^= u[i];
    }
    // The last block is cut to what is still wanted: 32 bytes take 20 from block 1 and 12 from
    // block 2.
    const size_t n = std::min(t.size(), output_length - written);
    std::memcpy(out + written, t.data(), n);
    written += n;
    WipeBytes(u.data(), u.size());
    WipeBytes(t.data(), t.size());
  }
  WipeBytes(&keyed, sizeof(keyed));
  return 0;
}

int32_t PBKDF2Derive(const void* password, size_t password_length, const void* salt,
                     size_t salt_length, int32_t iterations, void* output, size_t output_length) {
  PBKDF2HMACSHA1(password, password_length, salt, salt_length, iterations, output, output_length);
  return 0;
}

std::vector<uint8_t> RandomSaltBytes(size_t count) {
  std::vector<uint8_t> salt;
  salt.reserve(count);
  uint8_t pool[64];
  while (salt.size() < count) {
    const ssize_t got = RetryOnInterrupt([&] { return ::getrandom(pool, sizeof pool, 0); });
    if (got < 0) {
      throw EOSError(RawByteString("getrandom failed: ") + std::strerror(errno));
    }
    // Dropped bytes leave the salt short, so the outer loop draws again until count bytes are in.
    for (ssize_t i = 0; i < got && salt.size() < count; ++i) {
      // Salt bytes stay below 255, as the salts of other writers do.
      if (pool[i] != 255) salt.push_back(pool[i]);
    }
  }
  return salt;
}

TPBKDF2::TPBKDF2(const TPasswordString& password, int32_t salt_size, int32_t iterations)
    : iterations_(iterations),
      salt_(RandomSaltBytes(salt_size > 0 ? static_cast<size_t>(salt_size) : 0)),
      password_(password) {}

TPBKDF2::TPBKDF2(const TPasswordString& password, const void* salt, int32_t salt_size,
                 int32_t iterations)
    : iterations_(iterations), password_(password) {
  // A null salt or a size of zero or less leaves the salt empty.
  if (salt_size > 0 && salt != nullptr) {
    const auto* p = static_cast<const uint8_t*>(salt);
    salt_.assign(p, p + salt_size);
  }
}

TPBKDF2::~TPBKDF2() {
  WipeBytes(salt_.data(), salt_.size());
  password_.Clear();
}

// Derivation restarts at block 1 on each call, so a shorter count gives a prefix of a longer one.
// A count of zero or less gives an empty vector.
std::vector<uint8_t> TPBKDF2::GetBytes(int32_t count) const {
  std::vector<uint8_t> buffer(count > 0 ? static_cast<size_t>(count) : 0);
  RawByteString plain = password_.ToAnsiString();
  PBKDF2Derive(plain.data(), plain.size(), salt_.data(), salt_.size(), iterations_, buffer.data(),
               buffer.size());
  WipeString(plain);
  return buffer;
}

}  // namespace vantorell
