/*
 * Encrypts and decrypts byte strings in memory, with a TAESCryptoTransform of its own for each
 * call. The order is fixed: direction, password, salt, GenerateKeys, then the buffer call.
 * InitPassword already derives keys, but the salt is settled only after it, so the keys are
 * derived again. ExtractSaltTrailer takes apart what EncryptStringAES appends.
 */
#include "zip/aes_strings.h"

#include <cstring>

#include "foundation/checkpoints.h"
#include "foundation/checksum32.h"
#include "foundation/exceptions.h"

namespace vantorell {
namespace {

constexpr size_t kSaltSize = 16;

}  // namespace

uint32_t SaltChecksum(const void* data, size_t length) {
  return CalcChecksum32(data, static_cast<int64_t>(length), 0xFFFFFFFFu);
}

RawByteString EncryptStringAES(const RawByteString& data, const TPasswordString& password,
                               bool with_salt_trailer) {
  // Empty input stays empty, without a trailer even if one was asked for.
  if (data.empty()) return RawByteString();
  CP("AESEAS");
  TAESCryptoTransform transform(256, 2, 0);
  transform.InitTransform(0, nullptr);
  transform.InitPassword(password);
  // Replaces the salt that InitPassword chose; without GenerateKeys after it the old keys would
  // stay in use.
  if (!with_salt_trailer) transform.FSalt.assign(kSaltSize, 0);
  transform.GenerateKeys();
  RawByteString result = data;
  transform.EncryptBuffer(data.data(), 0, static_cast<int32_t>(data.size()), result.data(), 0,
                          false);
  if (with_salt_trailer) {
    const std::vector<uint8_t>& salt = transform.FSalt;
    const uint32_t sum = SaltChecksum(salt.data(), salt.size());
    result.append(reinterpret_cast<const char*>(salt.data()), salt.size());
    for (int i = 0; i < 4; ++i) result.push_back(static_cast<char>((sum >> (8 * i)) & 0xFF));
  }
  return result;
}

void ExtractSaltTrailer(bool has_salt_trailer, TAESCryptoTransform& transform, RawByteString& data,
                        bool zero_salt_when_absent) {
  // Half the key length: 16 bytes for AES-256. Of 25 bytes with a valid trailer, 16 + 4 are cut
  // off and 5 remain as ciphertext.
  const size_t s = static_cast<size_t>(transform.KeyLength() / 2);
  const size_t n = data.size();
  if (has_salt_trailer && n > s + 4) {
    const auto* trailer = reinterpret_cast<const uint8_t*>(data.data()) + (n - s - 4);
    transform.FSalt.assign(trailer, trailer + s);
    uint32_t stored = 0;
    for (int i = 0; i < 4; ++i) stored |= uint32_t(trailer[s + static_cast<size_t>(i)]) << (8 * i);
    if (SaltChecksum(trailer, s) == stored) {
      data.resize(n - s - 4);
    } else {
      // The checksum does not fit, so the bytes count as ciphertext and data keeps its length.
      transform.FSalt.assign(s, 0);
    }
    CP("AESD5");
    transform.GenerateKeys();
  } else if (zero_salt_when_absent) {
    transform.FSalt.assign(s, 0);
    CP("AESD5");
    transform.GenerateKeys();
  }
}

RawByteString DecryptStringAES(const RawByteString& data, const TPasswordString& password,
                               bool has_salt_trailer) {
  CP("AESD0");
  if (data.empty()) return RawByteString();
  CP("AESD1");
  TAESCryptoTransform transform(256, 2, 0);
  CP("AESD2");
  transform.InitTransform(1, nullptr);
  CP("AESD3");
  transform.InitPassword(password);
  CP("AESD4");
  RawByteString cipher_text = data;
  ExtractSaltTrailer(has_salt_trailer, transform, cipher_text, true);
  CP("AESD5");
  RawByteString result = cipher_text;
  CP("AESD6");
  transform.DecryptBuffer(cipher_text.data(), 0, static_cast<int32_t>(cipher_text.size()),
                          result.data(), 0, false);
  CP("AESD7");
  CP("AESDX");
  return result;
}

}  // namespace vantorell
