/*
 * Turns the stream header, the part header and the directory record of the Vx formats into their
 * fixed byte layouts and back, one field at a time at fixed offsets, so neither struct padding nor
 * the machine's byte order reaches the disk. Each Encode has a Decode that mirrors it; an offset
 * changed in one must change in the other, or existing archives are misread. Decoding checks
 * nothing: magic, tag, checksum and sizes are left to the caller, who compares them through
 * HasMagic, HasTag and VxHeaderCRC. The functions share no state.
 */
#include "archive/vx_format.h"

#include <algorithm>
#include <cstring>

#include "foundation/checksum32.h"

namespace vantorell {

namespace {
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
// Both bytes are promoted to int before the shift, so the high byte isn't lost: 0x34, 0x12 gives
// 0x34 | 0x1200 = 0x1234.
uint16_t LE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
}  // namespace

// HeaderCRC is written as it stands, not computed here. A valid header takes two steps: encode the
// other fields, then put VxHeaderCRC of those bytes at offset 124.
void TVxHeader::Encode(uint8_t (&b)[kVxHeaderSize]) const {
  std::memset(b, 0, sizeof b);
  std::memcpy(b, Magic, 8);
  Put16(b + 8, Version);
  Put16(b + 10, DelimiterChar);
  VxPut32(b + 12, static_cast<uint32_t>(PartFlag));
  VxPut64(b + 16, static_cast<uint64_t>(HeaderSize));
  VxPut64(b + 24, static_cast<uint64_t>(CryptoHeaderSize));
  VxPut64(b + 32, static_cast<uint64_t>(OriginalSize));
  VxPut64(b + 40, static_cast<uint64_t>(HashSize));
  VxPut32(b + 48, CryptoAlgorithm);
  VxPut32(b + 52, CompressionAlgorithm);
  VxPut32(b + 56, HashAlgorithm);
  VxPut32(b + 60, PasswordCheck);
  VxPut32(b + 64, static_cast<uint32_t>(FileNameLength));
  VxPut64(b + 68, static_cast<uint64_t>(CreationTime));
  VxPut64(b + 76, static_cast<uint64_t>(AccessTime));
  VxPut64(b + 84, static_cast<uint64_t>(ModificationTime));
  VxPut32(b + 92, static_cast<uint32_t>(CryptoHeaderOffset));
  VxPut32(b + 96, static_cast<uint32_t>(DataOffset));
  Put16(b + 100, DirectoryRecordSize);
  // The extra text length is split over offsets 102 and 122: a length of 70000 (0x11170) is stored
  // as low 4464 and high 1.
  Put16(b + 102, ExtraTextLengthLow);
  VxPut32(b + 104, FileNameCRC);
  VxPut32(b + 108, static_cast<uint32_t>(FileAttributes));
  Put16(b + 112, Extra1);
  Put16(b + 114, Extra2);
  Put16(b + 116, Extra3);
  VxPut32(b + 118, static_cast<uint32_t>(MetaSize));
  Put16(b + 122, ExtraTextLengthHigh);
  VxPut32(b + 124, HeaderCRC);
}

// Needs 128 readable bytes. Sizes and lengths are signed, so four 0xFF bytes at offset 64 give a
// FileNameLength of -1; range checks must cover negative values too.
TVxHeader TVxHeader::Decode(const uint8_t* b) {
  TVxHeader h;
  std::memcpy(h.Magic, b, 8);
  h.Version = LE16(b + 8);
  h.DelimiterChar = LE16(b + 10);
  h.PartFlag = static_cast<int32_t>(VxLE32(b + 12));
  h.HeaderSize = static_cast<int64_t>(VxLE64(b + 16));
  h.CryptoHeaderSize = static_cast<int64_t>(VxLE64(b + 24));
  h.OriginalSize = static_cast<int64_t>(VxLE64(b + 32));
  h.HashSize = static_cast<int64_t>(VxLE64(b + 40));
  h.CryptoAlgorithm = VxLE32(b + 48);
  h.CompressionAlgorithm = VxLE32(b + 52);
  h.HashAlgorithm = VxLE32(b + 56);
  h.PasswordCheck = VxLE32(b + 60);
  h.FileNameLength = static_cast<int32_t>(VxLE32(b + 64));
  h.CreationTime = static_cast<int64_t>(VxLE64(b + 68));
  h.AccessTime = static_cast<int64_t>(VxLE64(b + 76));
  h.ModificationTime = static_cast<int64_t>(VxLE64(b + 84));
  h.CryptoHeaderOffset = static_cast<int32_t>(VxLE32(b + 92));
  h.DataOffset = static_cast<int32_t>(VxLE32(b + 96));
  h.DirectoryRecordSize = LE16(b + 100);
  h.ExtraTextLengthLow = LE16(b + 102);
  h.FileNameCRC = VxLE32(b + 104);
  h.FileAttributes = static_cast<int32_t>(VxLE32(b + 108));
  h.Extra1 = LE16(b + 112);
  h.Extra2 = LE16(b + 114);
  h.Extra3 = LE16(b + 116);
  h.MetaSize = static_cast<int32_t>(VxLE32(b + 118));
  h.ExtraTextLengthHigh = LE16(b + 122);
  h.HeaderCRC = VxLE32(b + 124);
  return h;
}

// Compares exactly 8 bytes, as Magic has no terminating zero; the argument must be at least that
// long.
bool TVxHeader::HasMagic(const char* magic) const { return std::memcmp(Magic, magic, 8) == 0; }

// Stops at byte 124, where the checksum itself is stored, so the result is the same before and
// after that field is filled in.
uint32_t VxHeaderCRC(const uint8_t* bytes) { return CalcChecksum32(bytes, 124, 0xFFFFFFFF); }

// Replaces the whole record, so a password, salts or borrowed pointers set earlier are lost; call
// it before setting options.
void DefaultVxOptions(TVxOptions& options) {
  options = TVxOptions();
  options.CompressionLevel = 1;
  options.StoreFullPaths = true;
}

void TVxPartHeader::Encode(uint8_t (&b)[16]) const {
  std::memcpy(b, Tag, 8);
  VxPut64(b + 8, static_cast<uint64_t>(Size));
}

TVxPartHeader TVxPartHeader::Decode(const uint8_t* b) {
  TVxPartHeader h;
  std::memcpy(h.Tag, b, 8);
  h.Size = static_cast<int64_t>(VxLE64(b + 8));
  return h;
}

// Padding makes this a match of the whole tag, not of a prefix: "FREESAC" is compared as 7 letters
// and a zero, and "FREE" doesn't match it. Characters past the eighth are ignored.
bool TVxPartHeader::HasTag(const char* tag) const {
  char padded[8] = {};
  std::memcpy(padded, tag, std::min<size_t>(std::strlen(tag), 8));
  return std::memcmp(Tag, padded, 8) == 0;
}

void TMultiVxDirectoryRecord::Encode(uint8_t* b) const {
  // The fields end at byte 90; this clears the reserved bytes 91 to 99. kSize is used because b is
  // a plain pointer, whose sizeof would not be the record's size.
  std::memset(b, 0, kSize);
  b[0] = Deleted;
  VxPut64(b + 1, static_cast<uint64_t>(Offset));
  VxPut64(b + 9, static_cast<uint64_t>(CompressedSize));
  VxPut64(b + 17, static_cast<uint64_t>(OriginalSize));
  VxPut64(b + 25, static_cast<uint64_t>(CreationTime));
  VxPut64(b + 33, static_cast<uint64_t>(AccessTime));
  VxPut64(b + 41, static_cast<uint64_t>(ModificationTime));
  VxPut32(b + 49, CompressionAlgorithm);
  VxPut32(b + 53, static_cast<uint32_t>(CompressionLevel));
  VxPut32(b + 57, static_cast<uint32_t>(FileNameLength));
  VxPut32(b + 61, static_cast<uint32_t>(FileAttributes));
  Put16(b + 65, Extra1);
  Put16(b + 67, Extra2);
  Put16(b + 69, Extra3);
  VxPut32(b + 71, static_cast<uint32_t>(RecordFlags));
  VxPut32(b + 75, CryptoAlgorithm);
  VxPut32(b + 79, static_cast<uint32_t>(ExtraTextLength));
  VxPut64(b + 83, static_cast<uint64_t>(NetDataSize));
}

// Reserved bytes are not read, so anything stored there is lost when the record is encoded again.
TMultiVxDirectoryRecord TMultiVxDirectoryRecord::Decode(const uint8_t* b) {
  TMultiVxDirectoryRecord r;
  r.Deleted = b[0];
  r.Offset = static_cast<int64_t>(VxLE64(b + 1));
  r.CompressedSize = static_cast<int64_t>(VxLE64(b + 9));
  r.OriginalSize = static_cast<int64_t>(VxLE64(b + 17));
  r.CreationTime = static_cast<int64_t>(VxLE64(b + 25));
  r.AccessTime = static_cast<int64_t>(VxLE64(b + 33));
  r.ModificationTime = static_cast<int64_t>(VxLE64(b + 41));
  r.CompressionAlgorithm = VxLE32(b + 49);
  r.CompressionLevel = static_cast<int32_t>(VxLE32(b + 53));
  r.FileNameLength = static_cast<int32_t>(VxLE32(b + 57));
  r.FileAttributes = static_cast<int32_t>(VxLE32(b + 61));
  r.Extra1 = LE16(b + 65);
  r.Extra2 = LE16(b + 67);
  r.Extra3 = LE16(b + 69);
  r.RecordFlags = static_cast<int32_t>(VxLE32(b + 71));
  r.CryptoAlgorithm = VxLE32(b + 75);
  r.ExtraTextLength = static_cast<int32_t>(VxLE32(b + 79));
  r.NetDataSize = static_cast<int64_t>(VxLE64(b + 83));
  return r;
}

}  // namespace vantorell
