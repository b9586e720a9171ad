#pragma once
// The bytes of the Vx formats and the option record that drives the
// writers. A single Vx stream ("RKVXXVKR") carries one file: a 128-byte
// header, the stored name, an optional metadata block, an optional extra
// text, an optional crypto header (the 16-byte AES salt), the data (stored,
// Snappy-compressed twice per 4 MiB piece, or one LZMA stream in blocks) and
// an end block with the MD5 of the data. A multi-file stream ("RKVXMULT")
// holds one single stream per file behind 16-byte part headers and a
// directory at its end. Everything is little-endian.
//
// Encrypted data is AES-256 in counter mode (keys by PBKDF2-HMAC-SHA1 from
// the password and the salt) and carries no authentication code: the
// end-block MD5 of the plain data catches accidents, not tampering.
//
// Plain data and pure functions; any thread.
#include <cstdint>
#include <vector>

#include "foundation/exceptions.h"
#include "foundation/password_string.h"
#include "foundation/stream.h"
#include "foundation/types.h"

namespace vantorell {

class TLZMACompressor;

// The Vx exceptions stand outside the system's own exception tree.
VANTORELL_EXCEPTION(TRkVxStreamException, EBaseException);
VANTORELL_EXCEPTION(TRkVxStreamPasswordException, TRkVxStreamException);
VANTORELL_EXCEPTION(TRkThisIsAMultiVxStreamException, TRkVxStreamException);
VANTORELL_EXCEPTION(TRkMultiVxStreamException, EBaseException);
VANTORELL_EXCEPTION(TRkInvalidMultiVxStreamException, TRkMultiVxStreamException);
VANTORELL_EXCEPTION(TRkIsASingleVxStreamException, EBaseException);

constexpr char kVxSingleMagic[] = "RKVXXVKR";
constexpr char kVxMultiMagic[] = "RKVXMULT";
constexpr int64_t kVxHeaderSize = 128;
constexpr int64_t kVxHashSize = 16;
constexpr int64_t kVxPieceSize = 4194304;
constexpr int64_t kVxSaltSize = 16;

constexpr uint32_t kVxCryptoNone = 0;
constexpr uint32_t kVxCryptoAES256 = 0x01000001;
constexpr uint32_t kVxCompressionStored = 0;
constexpr uint32_t kVxCompressionSnappy = 0x03000001;
constexpr uint32_t kVxCompressionLZMA = 0x03000002;
constexpr uint32_t kVxHashMD5 = 0x02000001;
constexpr uint32_t kVxEndBlockMark = 0x04000001;

// The 128-byte header of a single stream; a multi-file stream keeps its
// path delimiter at offset 10 and its directory record size at offset 100.
struct TVxHeader {
  char Magic[8] = {};
  uint16_t Version = 0;
  uint16_t DelimiterChar = 0;  // offset 10
  int32_t PartFlag = 0;
  int64_t HeaderSize = 0;
  int64_t CryptoHeaderSize = 0;
  int64_t OriginalSize = 0;
  int64_t HashSize = 0;
  uint32_t CryptoAlgorithm = 0;
  uint32_t CompressionAlgorithm = 0;
  uint32_t HashAlgorithm = 0;
  uint32_t PasswordCheck = 0;
  int32_t FileNameLength = 0;
  int64_t CreationTime = 0;
  int64_t AccessTime = 0;
  int64_t ModificationTime = 0;
  int32_t CryptoHeaderOffset = 0;
  int32_t DataOffset = 0;
  uint16_t DirectoryRecordSize = 0;  // offset 100
  uint16_t ExtraTextLengthLow = 0;   // offset 102
  uint32_t FileNameCRC = 0;
  int32_t FileAttributes = 0;
  uint16_t Extra1 = 0, Extra2 = 0, Extra3 = 0;
  int32_t MetaSize = 0;              // offset 118
  uint16_t ExtraTextLengthHigh = 0;  // offset 122
  uint32_t HeaderCRC = 0;            // offset 124

  void Encode(uint8_t (&bytes)[kVxHeaderSize]) const;
  static TVxHeader Decode(const uint8_t* bytes);
  bool HasMagic(const char* magic) const;
  int64_t ExtraTextLength() const {
    return static_cast<int64_t>(ExtraTextLengthLow) |
           (static_cast<int64_t>(ExtraTextLengthHigh) << 16);
  }
  void SetExtraTextLength(int64_t n) {
    ExtraTextLengthLow = static_cast<uint16_t>(n & 0xFFFF);
    ExtraTextLengthHigh = static_cast<uint16_t>((n >> 16) & 0xFFFF);
  }
};

// CalcChecksum32 of bytes 0 to 123 from 0xFFFFFFFF.
uint32_t VxHeaderCRC(const uint8_t* bytes);

// Block header {Val1, Val2}: a data block (payload length, piece length or
// -1 for LZMA) or the end block {-1, 0x04000001}.
struct TVxBlockHeader {
  int32_t Val1 = 0;
  int32_t Val2 = 0;
};

struct TVxOptions {
  TPasswordString Password;
  int32_t Encryption = 0;        // 0 none, 1 or more AES-256
  int32_t CompressionLevel = 0;  // 0 stored, 1 Snappy, 2+ LZMA level - 1
  UnicodeString FileName;
  UnicodeString ExtraText;
  int64_t CreationTime = 0;
  int64_t AccessTime = 0;
  int64_t ModificationTime = 0;
  int32_t FileAttributes = 0;
  int32_t PartFlag = 0;
  uint16_t Extra1 = 0, Extra2 = 0, Extra3 = 0;
  // A compressor to borrow instead of creating one (not owned).
  TLZMACompressor* LZMACompressor = nullptr;
  bool StoreFullPaths = false;
  // Salts used instead of random ones, so that a later pass repeats.
  std::vector<uint8_t> SaltPreset;
  std::vector<uint8_t> MetaSaltPreset;
  // Metadata written as the meta block (not owned).
  TStream* MetaStream = nullptr;
  bool LockSources = false;
};

// Every field zero or empty, then CompressionLevel 1 and StoreFullPaths.
void DefaultVxOptions(TVxOptions& options);

// The part header of a multi-file stream.
struct TVxPartHeader {
  char Tag[8] = {};
  int64_t Size = 0;
  void Encode(uint8_t (&bytes)[16]) const;
  static TVxPartHeader Decode(const uint8_t* bytes);
  bool HasTag(const char* tag) const;  // tag of up to 8 bytes, zero-padded
};

// One directory record of a multi-file stream (100 bytes on disk).
struct TMultiVxDirectoryRecord {
  static constexpr int64_t kSize = 100;
  uint8_t Deleted = 0;
  int64_t Offset = 0;
  int64_t CompressedSize = 0;
  int64_t OriginalSize = 0;
  int64_t CreationTime = 0;
  int64_t AccessTime = 0;
  int64_t ModificationTime = 0;
  uint32_t CompressionAlgorithm = 0;
  int32_t CompressionLevel = 0;
  int32_t FileNameLength = 0;
  int32_t FileAttributes = 0;
  uint16_t Extra1 = 0, Extra2 = 0, Extra3 = 0;
  int32_t RecordFlags = 0;
  uint32_t CryptoAlgorithm = 0;
  int32_t ExtraTextLength = 0;
  int64_t NetDataSize = 0;

  void Encode(uint8_t* bytes) const;  // 100 bytes, reserved ones zero
  static TMultiVxDirectoryRecord Decode(const uint8_t* bytes);
};

// Little-endian helpers of the formats.
inline uint32_t VxLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t VxLE64(const uint8_t* p) {
  return static_cast<uint64_t>(VxLE32(p)) | static_cast<uint64_t>(VxLE32(p + 4)) << 32;
}
inline void VxPut32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void VxPut64(uint8_t* p, uint64_t v) {
  VxPut32(p, static_cast<uint32_t>(v));
  VxPut32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace vantorell
