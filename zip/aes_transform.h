#pragma once
// The WinZip AES (AE-2) transform of one archive item, Vx stream or string: a
// password-derived AES key in counter mode, an HMAC-SHA1 authentication code
// over the encrypted bytes, a salt and a 2-byte password verification value
// in front of the data, and the extra field 0x9901 that announces them.
//
// Bytes: encryption header = salt (key length / 2 bytes) + verification value;
// authentication code = the first 10 bytes of the HMAC-SHA1 of every
// encrypted byte of the item (AE-1 items of other tools carry it too). Keys:
// PBKDF2-HMAC-SHA1, 1000 iterations, over password and salt gives the AES key,
// the HMAC key and the verification value.
//
// One transform serves one item on one thread: producing or checking the code
// finishes the HMAC. SaveState/RestoreState return to the keyed state so that
// the key stream and the MAC repeat byte for byte.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/password_string.h"
#include "foundation/stream.h"
#include "zip/extra_field.h"
#include "zip/pbkdf2.h"
#include "zip/rijndael.h"

namespace vantorell {

// One archive item; only passed through here (defined by the ZIP engine).
struct TDirItem;
// The item's name for the diagnostic trace; start-up fills it with the
// engine's item-name routine (empty: the trace lines carry no name).

class TZFCryptoTransform {
 public:
  virtual ~TZFCryptoTransform() = default;
  virtual void InitPassword(const TPasswordString& password) = 0;
  virtual bool CheckPassword(const TPasswordString& password) = 0;
  virtual const uint8_t* GetKey() = 0;
  // 0 encrypt, 1 decrypt; the item is not used.
  virtual void InitTransform(uint8_t direction, const TDirItem* item);
  virtual void Reset() = 0;
  // Both code count bytes at source + offset into dest + offset (in place when
  // source and dest are the same) and return count; the MAC, when updated,
  // always covers the encrypted bytes. `reserved` is ignored.
  virtual int32_t DecryptBuffer(const void* source, int32_t offset, int32_t count, void* dest,
                                int32_t reserved, bool update_mac) = 0;
  virtual int32_t EncryptBuffer(const void* source, int32_t offset, int32_t count, void* dest,
                                int32_t reserved, bool update_mac) = 0;
  virtual std::vector<uint8_t> GetEncryptionHeader() = 0;
  virtual void ReadEncryptionHeader(TStream& stream, int32_t offset) = 0;
  virtual int32_t GetEncryptionHeaderSize() = 0;
  virtual std::vector<uint8_t> GetAuthenticationCode() = 0;
  virtual void ReadAuthenticationCode(TStream& stream, int32_t offset) = 0;
  virtual int32_t GetAuthenticationCodeSize() = 0;
  virtual bool IsDirItemCorrupted(const TDirItem* item, uint32_t crc) = 0;
  virtual TZFExtraFieldDataBlock GetExtraField() = 0;

  uint8_t FDirection = 0;
};

class TAESCryptoTransform : public TZFCryptoTransform {
 public:
  // key_bits 128, 192 or 256; vendor_version 2 from every creator here;
  // actual_method: the item's real compression method (for the extra field).
  TAESCryptoTransform(int32_t key_bits, uint16_t vendor_version, uint16_t actual_method);
  ~TAESCryptoTransform() override;
  TAESCryptoTransform(const TAESCryptoTransform&) = delete;
  TAESCryptoTransform& operator=(const TAESCryptoTransform&) = delete;

  // Stores the password; a decrypting transform that has a salt keeps it,
  // otherwise a fresh random salt is made (unless the owner provided one);
  // then derives the keys.
  void InitPassword(const TPasswordString& password) override;
  // Derives with password and the transform's salt and compares the
  // verification value; changes nothing.
  bool CheckPassword(const TPasswordString& password) override;
  const uint8_t* GetKey() override { return FAesKey.data(); }
  void Reset() override;
  int32_t DecryptBuffer(const void* source, int32_t offset, int32_t count, void* dest,
                        int32_t reserved, bool update_mac) override;
  int32_t EncryptBuffer(const void* source, int32_t offset, int32_t count, void* dest,
                        int32_t reserved, bool update_mac) override;
  std::vector<uint8_t> GetEncryptionHeader() override;
  // Moves offset bytes from the stream's position, reads the salt, derives the
  // keys and reads the stored verification value (which CheckPassword then
  // compares against). A short stream raises as its ReadBuffer does.
  void ReadEncryptionHeader(TStream& stream, int32_t offset) override;
  int32_t GetEncryptionHeaderSize() override { return FKeyLength / 2 + 2; }
  // Finishes the HMAC and returns its first 10 bytes.
  std::vector<uint8_t> GetAuthenticationCode() override;
  void ReadAuthenticationCode(TStream& stream, int32_t offset) override;
  int32_t GetAuthenticationCodeSize() override { return FAuthCodeLength; }
  // Finishes the HMAC; true when its first 10 bytes differ from the code read.
  bool IsDirItemCorrupted(const TDirItem* item, uint32_t crc) override;
  TZFExtraFieldDataBlock GetExtraField() override;

  // PBKDF2 over password and salt: AES key, HMAC key, verification value;
  // AES in counter mode.
  void GenerateKeys();
  void SaveState();
  void RestoreState();

  int32_t KeyLength() const { return FKeyLength; }
  const std::vector<uint8_t>& PasswordVerifier() const { return FPasswordVerifier; }
  const TPBKDF2* KeyDerivation() const { return FKdf.get(); }

  // The salt (key length / 2 bytes). An owner that puts its own salt here and
  // sets FSaltProvided keeps it through InitPassword.
  std::vector<uint8_t> FSalt;
  bool FSaltProvided = false;

 private:
  void RequireCipher() const;

  std::unique_ptr<TPBKDF2> FKdf;
  HMACSHA1Context FHmac{};
  HMACSHA1Context FSavedHmac{};
  std::unique_ptr<TCipher_Rijndael> FCipher;
  uint16_t FKeyLength;
  std::vector<uint8_t> FHmacKey;
  TKeyBuffer FAesKey;  // after GenerateKeys: the key as the cipher encoded it
  std::vector<uint8_t> FPasswordVerifier;
  std::vector<uint8_t> FAuthCode;
  TPasswordString FPassword;
  uint16_t FVendorVersion;
  uint16_t FActualMethod;
  int32_t FAuthCodeLength = 10;
};

}  // namespace vantorell
