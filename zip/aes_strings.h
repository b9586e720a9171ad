#pragma once
// Byte strings encrypted with a password through the WinZip AES transform:
// AES-256 in counter mode, no verification value and no authentication code.
//
// Layout of the output: the ciphertext (as long as the input), then, with the
// salt trailer, the 16-byte salt and the 4-byte little-endian SaltChecksum of
// it. Without the trailer both sides use an all-zero salt, so the result
// depends on password and data alone (the SFTP host-key passphrase relies on
// that). Decryption with a wrong password gives wrong bytes and no error;
// callers that need a check add their own.
//
// No shared state; any thread. The salt comes from the operating system's
// random source.
#include <cstdint>

#include "foundation/password_string.h"
#include "foundation/types.h"
#include "zip/aes_transform.h"

namespace vantorell {

RawByteString EncryptStringAES(const RawByteString& data, const TPasswordString& password,
                               bool with_salt_trailer);
RawByteString DecryptStringAES(const RawByteString& data, const TPasswordString& password,
                               bool has_salt_trailer);

// With has_salt_trailer and more than salt + 4 bytes: when the last 4 bytes are
// the checksum of the salt before them, that salt keys the transform and the
// trailer is cut off data; otherwise (and, with zero_salt_when_absent, without
// a trailer) the zero salt keys it and data stays whole.
void ExtractSaltTrailer(bool has_salt_trailer, TAESCryptoTransform& transform, RawByteString& data,
                        bool zero_salt_when_absent);

// The CRC-32 register over the bytes from 0xFFFFFFFF, not inverted at the end
// (the complement of the standard CRC-32).
uint32_t SaltChecksum(const void* data, size_t length);

}  // namespace vantorell
