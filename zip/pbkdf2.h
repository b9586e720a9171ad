#pragma once
// Key derivation for the WinZip AES transform and the AES string routines:
// HMAC-SHA1 (RFC 2104) and PBKDF2 with HMAC-SHA1 (RFC 8018), and TPBKDF2, which
// owns a password, a salt and an iteration count and hands out derived bytes.
// SHA-1 is reached through the foundation's digest hooks (the archive module's
// start-up fills them).
//
// Contexts and objects belong to their user; no shared state. A fresh random
// salt comes from the operating system's random source.
#include <cstdint>
#include <vector>

#include "foundation/digest_hooks.h"
#include "foundation/password_string.h"

namespace vantorell {

// The HMAC working record: a plain record that may be copied byte for byte
// (the AES transform saves and restores it that way). Between HMACSHA1Init and
// HMACSHA1Final the pad holds the key XOR 0x36.
struct HMACSHA1Context {
  TSHA1 Sha;
  uint8_t Pad[64];
};

void HMACSHA1Init(HMACSHA1Context& context, const void* key, size_t key_length);
void HMACSHA1Update(HMACSHA1Context& context, const void* data, int32_t length);
// Writes the HMAC; the context is used up (it needs HMACSHA1Init again).
void HMACSHA1Final(HMACSHA1Context& context, TSHA1Digest& digest);

// PBKDF2-HMAC-SHA1 into output_length bytes; always returns 0.
int32_t PBKDF2HMACSHA1(const void* password, size_t password_length, const void* salt,
                       size_t salt_length, int32_t iterations, void* output, size_t output_length);
int32_t PBKDF2Derive(const void* password, size_t password_length, const void* salt,
                     size_t salt_length, int32_t iterations, void* output, size_t output_length);

// Bytes from the operating system's random source, each 0 to 254.
std::vector<uint8_t> RandomSaltBytes(size_t count);

class TPBKDF2 {
 public:
  // A new random salt of salt_size bytes (bytes 0 to 254).
  TPBKDF2(const TPasswordString& password, int32_t salt_size, int32_t iterations);
  // A copy of salt_size bytes of salt.
  TPBKDF2(const TPasswordString& password, const void* salt, int32_t salt_size, int32_t iterations);
  ~TPBKDF2();
  TPBKDF2(const TPBKDF2&) = delete;
  TPBKDF2& operator=(const TPBKDF2&) = delete;

  // count derived bytes (the caller wipes them after use).
  std::vector<uint8_t> GetBytes(int32_t count) const;
  // A copy of the salt.
  std::vector<uint8_t> GetSalt() const { return salt_; }
  int32_t SaltSize() const { return static_cast<int32_t>(salt_.size()); }
  int32_t Iterations() const { return iterations_; }

 private:
  int32_t iterations_;
  std::vector<uint8_t> salt_;
  TPasswordString password_;
};

}  // namespace vantorell
