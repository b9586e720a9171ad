#pragma once
// Traditional PKWARE encryption of ZIP item data (the three-key stream cipher
// of the ZIP format), the running CRC-32 of item data and the 2-byte zlib
// header put in front of raw deflate data before it is inflated.
//
// The key update uses the system's one CRC-32 routine (foundation/checksum32.h).
// No shared state: every caller passes its own keys and CRC value; coding
// works in place on the caller's buffer.
#include <array>
#include <cstdint>

#include "foundation/password_string.h"

namespace vantorell {

// key0, key1, key2, each in a 64-bit slot whose upper half stays 0.
struct TZipKeys {
  uint64_t Key0 = 0;
  uint64_t Key1 = 0;
  uint64_t Key2 = 0;
};

// (c shr 8) xor table[(c xor b) and 0xFF]
uint32_t CrcStep(uint8_t b, uint32_t c);
void UpdateKeys(uint8_t b, TZipKeys& keys);
uint8_t KeyStreamByte(const TZipKeys& keys);
// The start keys, then one update per byte of the password's text (the plain
// copy is wiped afterwards).
void InitKeys(const TPasswordString& password, TZipKeys& keys);
// InitKeys, then decrypts the 12-byte encryption header in place.
void InitKeysAndDecryptHeader(const TPasswordString& password, TZipKeys& keys, uint8_t* header12);
uint8_t EncryptByte(uint8_t plain, TZipKeys& keys);
// Encrypts count bytes from buffer[start] on, in place.
void EncryptBuffer(int32_t count, int32_t start, uint8_t* buffer, TZipKeys& keys);
// Decrypts length bytes in place.
void DecryptBuffer(uint8_t* buffer, int32_t length, TZipKeys& keys);
// Continues the CRC-32 register (no inversion here; the caller seeds and
// finishes it) over the buffer.
void UpdateCRC(const void* buffer, int32_t length, uint32_t& value);
// The zlib header for a compression level; 00 00 outside 0..9.
std::array<uint8_t, 2> ZlibHeaderForLevel(int32_t level);

}  // namespace vantorell
