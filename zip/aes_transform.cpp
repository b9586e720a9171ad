/*
 * Encrypts, decrypts and authenticates entry data with AES in counter mode and HMAC-SHA1, both
 * keyed from a password through PBKDF2. InitTransform comes first, because InitPassword chooses
 * the salt by direction; GenerateKeys then sets up cipher and MAC, which the buffer calls advance
 * together. When writing, the header and the authentication code are fetched from the object; when
 * reading, they are loaded from the stream and compared. Cipher position and MAC are running
 * state, so data must pass through in order.
 */
#include "zip/aes_transform.h"

#include <cstring>

#include "foundation/checkpoints.h"
#include "foundation/digest_hooks.h"
#include "zip/protection.h"
#include "zip/zip_records.h"

namespace vantorell {
namespace {

// Part of the key derivation: with another count the same password and salt give different keys,
// and existing data could not be decrypted.
constexpr int32_t kIterations = 1000;

RawByteString TraceHex(const uint8_t* p, size_t n) { return digests::DigestToHex(p, n); }

}  // namespace

void TZFCryptoTransform::InitTransform(uint8_t direction, const TDirItem*) {
  FDirection = direction;
}

TAESCryptoTransform::TAESCryptoTransform(int32_t key_bits, uint16_t vendor_version,
                                         uint16_t actual_method)
    : FKeyLength(static_cast<uint16_t>(key_bits * 0.125)),
      FVendorVersion(vendor_version),
      FActualMethod(actual_method) {}

TAESCryptoTransform::~TAESCryptoTransform() {
  WipeBytes(&FHmac, sizeof(FHmac));
  WipeBytes(&FSavedHmac, sizeof(FSavedHmac));
  WipeBytes(FHmacKey.data(), FHmacKey.size());
  WipeBytes(FAesKey.data(), FAesKey.size());
  WipeBytes(FPasswordVerifier.data(), FPasswordVerifier.size());
  FPassword.Clear();
}

// A decrypting transform that already has a salt keeps it. Otherwise the PBKDF2 object supplies
// one, which is adopted unless the owner provided a salt of its own.
void TAESCryptoTransform::InitPassword(const TPasswordString& password) {
  FPassword = password;
  const int32_t salt_size = FKeyLength / 2;
  if (FDirection == 1 && !FSalt.empty()) {
    FSalt.resize(static_cast<size_t>(salt_size), 0);
    FKdf = std::make_unique<TPBKDF2>(FPassword, FSalt.data(), salt_size, kIterations);
  } else {
    FKdf = std::make_unique<TPBKDF2>(FPassword, salt_size, kIterations);
    if (FSalt.empty() || !FSaltProvided) FSalt = FKdf->GetSalt();
  }
  GenerateKeys();
}

// Derives one block and cuts it into AES key, MAC key and a 2-byte password verifier. For AES-256
// that is 66 bytes: 0 to 31, 32 to 63, and 64 to 65. The MAC and the cipher start afresh, so a
// call in the middle of the data loses their progress.
void TAESCryptoTransform::GenerateKeys() {
  const size_t length = FKeyLength;
  // A salt the owner provided short is used zero-padded, never read past.
  FSalt.resize(length / 2, 0);
  FKdf = std::make_unique<TPBKDF2>(FPassword, FSalt.data(), static_cast<int32_t>(length / 2),
                                   kIterations);
  std::vector<uint8_t> derived = FKdf->GetBytes(static_cast<int32_t>(2 * length + 2));
  // Wiped before assign, which may move to a new buffer and leave the old key bytes behind.
  WipeBytes(FAesKey.data(), FAesKey.size());
  WipeBytes(FHmacKey.data(), FHmacKey.size());
  FAesKey.assign(derived.begin(), derived.begin() + static_cast<ptrdiff_t>(length));
  FHmacKey.assign(derived.begin() + static_cast<ptrdiff_t>(length),
                  derived.begin() + static_cast<ptrdiff_t>(2 * length));
  FPasswordVerifier.assign(derived.end() - 2, derived.end());
  WipeBytes(derived.data(), derived.size());
  HMACSHA1Init(FHmac, FHmacKey.data(), FHmacKey.size());
  FCipher = TCipher_Rijndael::CreateWithKey(&FAesKey, static_cast<uint16_t>(length));
  FCipher->FMode = TCipherMode::cmCTR;
}

// Derives the verifier for the given password without touching the keys in use. Two bytes can
// agree by chance, once in 65536 wrong passwords, so true is no proof.
bool TAESCryptoTransform::CheckPassword(const TPasswordString& password) {
  const size_t length = FKeyLength;
  std::vector<uint8_t> salt = FSalt;
  salt.resize(length / 2, 0);
  TPBKDF2 kdf(password, salt.data(), static_cast<int32_t>(salt.size()), kIterations);
  std::vector<uint8_t> derived = kdf.GetBytes(static_cast<int32_t>(2 * length + 2));
  const bool fits = FPasswordVerifier.size() == 2 &&
                    std::memcmp(derived.data() + 2 * length, FPasswordVerifier.data(), 2) == 0;
  WipeBytes(derived.data(), derived.size());
  return fits;
}

void TAESCryptoTransform::RequireCipher() const {
  if (!FCipher) throw EBaseException("AES transform used before its keys were derived");
}

// offset applies to source and destination alike. The data is copied first and encoded in place,
// so a separate source stays as it was. A zero or negative count returns 0.
int32_t TAESCryptoTransform::EncryptBuffer(const void* source, int32_t offset, int32_t count,
                                           void* dest, int32_t, bool update_mac) {
  CP("AES0");
  RequireCipher();
  CP("AES1");
  if (count <= 0) return count < 0 ? 0 : count;
  uint8_t* out = static_cast<uint8_t*>(dest) + offset;
  const uint8_t* in = static_cast<const uint8_t*>(source) + offset;
  if (in != out) std::memmove(out, in, static_cast<size_t>(count));
  CP("AES2");
  FCipher->EncodeData(out, out, count);
  CP("AES3");
  // The MAC covers the ciphertext, hence after encoding here and before decoding in DecryptBuffer,
  // where an in-place call would otherwise have overwritten it.
  if (update_mac) HMACSHA1Update(FHmac, out, count);
  CP("AESX");
  return count;
}

int32_t TAESCryptoTransform::DecryptBuffer(const void* source, int32_t offset, int32_t count,
                                           void* dest, int32_t, bool update_mac) {
  RequireCipher();
  if (count <= 0) return count < 0 ? 0 : count;
  const uint8_t* in = static_cast<const uint8_t*>(source) + offset;
  uint8_t* out = static_cast<uint8_t*>(dest) + offset;
  if (update_mac) HMACSHA1Update(FHmac, in, count);
  if (in != out) std::memmove(out, in, static_cast<size_t>(count));
  FCipher->DecodeData(out, out, count);
  return count;
}

std::vector<uint8_t> TAESCryptoTransform::GetEncryptionHeader() {
  std::vector<uint8_t> header = FSalt;
  header.resize(FKeyLength / 2, 0);
  header.insert(header.end(), FPasswordVerifier.begin(), FPasswordVerifier.end());
  header.resize(static_cast<size_t>(GetEncryptionHeaderSize()), 0);
  return header;
}

// Needs the password to be set already, since the keys are derived as soon as the salt is read.
// offset counts from the current stream position.
void TAESCryptoTransform::ReadEncryptionHeader(TStream& stream, int32_t offset) {
  stream.Seek(offset, TSeekOrigin::soCurrent);
  FSalt.assign(FKeyLength / 2, 0);
  stream.ReadBuffer(FSalt.data(), static_cast<int64_t>(FSalt.size()));
  GenerateKeys();
  // Must follow GenerateKeys, which fills this field from the password. Only the stored value lets
  // CheckPassword detect a wrong one.
  FPasswordVerifier.assign(2, 0);
  stream.ReadBuffer(FPasswordVerifier.data(), 2);
}

// Finishes the running MAC, so it belongs after the last buffer. The code is the leading
// FAuthCodeLength bytes of the 20-byte digest.
std::vector<uint8_t> TAESCryptoTransform::GetAuthenticationCode() {
  TSHA1Digest digest;
  HMACSHA1Final(FHmac, digest);
  FAuthCode.assign(digest.begin(), digest.begin() + FAuthCodeLength);
  return FAuthCode;
}

void TAESCryptoTransform::ReadAuthenticationCode(TStream& stream, int32_t offset) {
  stream.Seek(offset, TSeekOrigin::soCurrent);
  FAuthCode.assign(static_cast<size_t>(FAuthCodeLength), 0);
  stream.ReadBuffer(FAuthCode.data(), FAuthCodeLength);
}

// Expects the whole entry to have passed through DecryptBuffer with update_mac, and the stored
// code to have been read. If no code was read, the lengths differ and the entry counts as
// corrupted.
bool TAESCryptoTransform::IsDirItemCorrupted(const TDirItem* item, uint32_t) {
  // The authentication code takes the place of the CRC check.
  TSHA1Digest digest;
  HMACSHA1Final(FHmac, digest);
  const size_t n = static_cast<size_t>(FAuthCodeLength);
  const bool corrupted =
      FAuthCode.size() != n || std::memcmp(digest.data(), FAuthCode.data(), n) != 0;
  if (GetThreadTrace()) {
    const RawByteString name = DirItemName(item);
    WriteThreadTrace("Restored checksum MAC: " + TraceHex(digest.data(), n));
    WriteThreadTrace("Checksum from zip: " + TraceHex(FAuthCode.data(), FAuthCode.size()));
    WriteThreadTrace((corrupted ? "Checksum mismatch for "
                                : "Verified AES Authentication Codes successfully for ") +
                     name);
  }
  return corrupted;
}

// Carries the real compression method, low byte first. Version 2, AES-256 and method 8 give the
// bytes 02 00 41 45 03 08 00.
TZFExtraFieldDataBlock TAESCryptoTransform::GetExtraField() {
  TZFExtraFieldDataBlock block;
  block.HeaderID = 0x9901;
  block.DataSize = 7;
  const uint8_t strength = FKeyLength == 16 ? 1 : FKeyLength == 24 ? 2 : 3;
  block.Data = {static_cast<uint8_t>(FVendorVersion & 0xFF),
                static_cast<uint8_t>(FVendorVersion >> 8),
                'A',
                'E',
                strength,
                static_cast<uint8_t>(FActualMethod & 0xFF),
                static_cast<uint8_t>(FActualMethod >> 8)};
  return block;
}

// MAC and counter are saved as a pair, because restoring only one would put them at different
// places in the data. There is one slot: a second save replaces the first.
void TAESCryptoTransform::SaveState() {
  FSavedHmac = FHmac;
  if (FCipher) FCipher->SaveCounterState();
}

void TAESCryptoTransform::RestoreState() {
  FHmac = FSavedHmac;
  if (FCipher) FCipher->RestoreCounterState();
}

void TAESCryptoTransform::Reset() {
  FPassword.Clear();
  FPassword.NewKey();
  FKeyLength = 0;
  FKdf.reset();
  WipeBytes(FAesKey.data(), FAesKey.size());
  WipeBytes(FHmacKey.data(), FHmacKey.size());
  FAesKey.clear();
  FHmacKey.clear();
  FPasswordVerifier.clear();
  // A salt provided by the owner outlives the reset.
  if (!FSaltProvided) FSalt.clear();
  // From here on RequireCipher throws until keys are derived again.
  FCipher.reset();
}

}  // namespace vantorell
