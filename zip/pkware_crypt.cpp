/*
 * Codes item data with the three-key PKWARE stream cipher, continues its CRC-32 and picks a zlib
 * header. Each byte is XORed with a key stream byte made from Key2, then the plain byte is mixed
 * into all three keys. Keys must therefore be set up from the password first and see the data in
 * order, without gaps.
 */
#include "zip/pkware_crypt.h"

#include "foundation/checksum32.h"

namespace vantorell {

uint32_t CrcStep(uint8_t b, uint32_t c) { return CalcChecksum32(&b, 1, c); }

void UpdateKeys(uint8_t b, TZipKeys& keys) {
  keys.Key0 = CrcStep(b, static_cast<uint32_t>(keys.Key0));
  // The low byte of the Key0 just updated goes in, so the order of these three steps matters. The
  // product wraps at 32 bits, which keeps the slot's upper half 0.
  keys.Key1 = static_cast<uint32_t>(
      (static_cast<uint32_t>(keys.Key1) + (keys.Key0 & 0xFF)) * 134775813u + 1u);
  keys.Key2 = CrcStep(static_cast<uint8_t>(keys.Key1 >> 24), static_cast<uint32_t>(keys.Key2));
}

uint8_t KeyStreamByte(const TZipKeys& keys) {
  // For Key2 = 0x34567890, t ends in 0x7892; 0x7892 * 0x7893 ends in 0xABD6, so the byte is 0xAB.
  const uint32_t t = static_cast<uint32_t>(keys.Key2) | 2u;
  return static_cast<uint8_t>(((t * (t ^ 1u)) & 0xFFFFu) >> 8);
}

void InitKeys(const TPasswordString& password, TZipKeys& keys) {
  keys.Key0 = 0x12345678u;
  keys.Key1 = 0x23456789u;
  keys.Key2 = 0x34567890u;
  RawByteString plain = password.ToAnsiString();
  for (char c : plain) UpdateKeys(static_cast<uint8_t>(c), keys);
  WipeString(plain);
}

void InitKeysAndDecryptHeader(const TPasswordString& password, TZipKeys& keys, uint8_t* header12) {
  InitKeys(password, keys);
  // Decrypting the header also advances the keys to where the item's data begins.
  DecryptBuffer(header12, 12, keys);
}

uint8_t EncryptByte(uint8_t plain, TZipKeys& keys) {
  const uint8_t k = KeyStreamByte(keys);
  UpdateKeys(plain, keys);
  return static_cast<uint8_t>(plain ^ k);
}

void EncryptBuffer(int32_t count, int32_t start, uint8_t* buffer, TZipKeys& keys) {
  for (int32_t i = start; i < start + count; ++i) buffer[i] = EncryptByte(buffer[i], keys);
}

void DecryptBuffer(uint8_t* buffer, int32_t length, TZipKeys& keys) {
  for (int32_t i = 0; i < length; ++i) {
    // The plain byte must be recovered before the update, since the keys advance by plain bytes in
    // both directions.
    const uint8_t plain = static_cast<uint8_t>(buffer[i] ^ KeyStreamByte(keys));
    UpdateKeys(plain, keys);
    buffer[i] = plain;
  }
}

void UpdateCRC(const void* buffer, int32_t length, uint32_t& value) {
  value = CalcChecksum32(buffer, length, value);
}

std::array<uint8_t, 2> ZlibHeaderForLevel(int32_t level) {
  switch (level) {
    case 0:
      return {0x78, 0xDA};
    case 1:
    case 2:
      return {0x78, 0x01};
    case 3:
    case 4:
      return {0x78, 0x5E};
    case 5:
    case 6:
      return {0x78, 0x9C};
    case 7:
    case 8:
    case 9:
      return {0x78, 0xDA};
    default:
      return {0x00, 0x00};
  }
}

}  // namespace vantorell
