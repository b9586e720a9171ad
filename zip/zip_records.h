#pragma once
// The on-disk records of ZIP archives as the engine reads and writes them
// (packed, little-endian), the engine's enumerations, and TDirItem: one item
// of an archive's directory, its central header plus the engine's
// bookkeeping. An item owns its extra-field blocks, its password copy and,
// when OwnsStream is set, its source stream. Plain data; one thread at a time.
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/password_string.h"
#include "foundation/stream.h"
#include "foundation/types.h"
#include "zip/extra_field.h"
#include "zip/item_name.h"

namespace vantorell {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the record layouts are read and written as little-endian memory");

enum : uint32_t {
  kLocalFileHeaderSig = 0x04034B50,
  kCentralFileHeaderSig = 0x02014B50,
  kEndOfCentralDirSig = 0x06054B50,
  kZip64EndOfCentralDirSig = 0x06064B50,
  kZip64EndLocatorSig = 0x07064B50,
  kDataDescriptorSig = 0x08074B50,
};

enum : uint16_t {
  kZip64ExtraId = 0x0001,
  kAesExtraId = 0x9901,
  kUnicodeNameExtraId = 0x554E,
};

// Items whose version needed is at or above this are neither AES-read nor
// verified (no archive this engine writes carries such a value).
constexpr uint16_t kVersionNeededLimit = 0x4114;
// Version made by / needed of the items this engine writes: 2.0, host 11.
constexpr uint16_t kDefaultVersion = 0x0B14;
constexpr uint16_t kZip64Version = 45;

#pragma pack(push, 1)
struct TZFZipFileHeader {
  uint32_t signature;
  uint16_t extractVersion;
  uint16_t genPurposeFlag;
  uint16_t compressionMethod;
  uint16_t lastModTime;
  uint16_t lastModDate;
  uint32_t crc32;
  uint32_t compSize;
  uint32_t uncompSize;
  uint16_t nameLength;
  uint16_t extraLength;
};
static_assert(sizeof(TZFZipFileHeader) == 30);

struct TZFZipCentralDir {
  uint32_t signature;
  uint16_t versionMadeBy;
  uint16_t versionNeededToExtract;
  uint16_t genPurposeFlag;
  uint16_t compressionMethod;
  uint16_t lastModTime;
  uint16_t lastModDate;
  uint32_t crc32;
  uint32_t compSize;
  uint32_t uncompSize;
  uint16_t nameLength;
  uint16_t extraLength;
  uint16_t commentLength;
  uint16_t diskNumberStart;
  uint16_t internalAttributes;
  uint32_t externalAttributes;
  uint32_t relOffsetLH;
};
static_assert(sizeof(TZFZipCentralDir) == 46);

struct TZFZipCentralDirEnd {
  uint32_t signature;
  uint16_t diskNumber;
  uint16_t startDiskNumber;
  uint16_t entriesOnDisk;
  uint16_t entriesCentralDir;
  uint32_t centralDirSize;
  uint32_t offsetStartDir;
  uint16_t commentLength;
};
static_assert(sizeof(TZFZipCentralDirEnd) == 22);

struct TZFZip64CentralDirEnd {
  uint32_t signature;
  uint64_t centralDirEndSize;
  uint16_t versionMadeBy;
  uint16_t versionNeededToExtract;
  uint32_t diskNumber;
  uint32_t startDiskNumber;
  uint64_t entriesOnDisk;
  uint64_t entriesCentralDir;
  uint64_t centralDirSize;
  uint64_t offsetStartDir;
};
static_assert(sizeof(TZFZip64CentralDirEnd) == 56);

struct TZFZip64CentralDirEndLocator {
  uint32_t signature;
  uint32_t startDiskNumber;
  uint64_t offsetStartDirEnd;
  uint32_t totalNumberOfDisks;
};
static_assert(sizeof(TZFZip64CentralDirEndLocator) == 20);

struct TZFZipDataDescriptor {
  uint32_t signature;
  uint32_t crc32;
  uint32_t compSize;
  uint32_t uncompSize;
};
static_assert(sizeof(TZFZipDataDescriptor) == 16);
#pragma pack(pop)

enum TZFCompressionLevel : uint8_t { clNone, clFastest, clNormal, clMax };
enum TZFSpanningMode : uint8_t { smNone, smSpanning, smSplitting };
enum TZip64Mode : uint8_t { zmDisabled, zmAuto, zmAlways };
enum TZFCryptoAlgorithm : uint8_t { caPkzipClassic, caAES_128, caAES_192, caAES_256 };
enum TZFProcessOperation : uint8_t {
  poAdd,
  poMove,
  poDelete,
  poUpdate,
  poExtract,
  poTest,
  poRename,
  poChangeAttr,
  poChangeComment,
  poMakeSFX,
  poMerge
};
enum TZFProgressPhase : uint8_t { ppStart, ppProcess, ppEnd };
enum TZFAction : uint8_t { fxaRetry, fxaIgnore, fxaAbort };

// The Zip64 values of an item: valid where the 32-bit (16-bit) header field
// holds its sentinel.
struct TZFZip64ExtendedInfo {
  uint64_t UncompressedSize = 0;
  uint64_t CompressedSize = 0;
  uint64_t RelativeOffsetOfLocalHeader = 0;
  uint32_t DiskNumberStart = 0;
};

// What only a few items carry: the comment, the extra-field blocks and the
// Zip64 values. Kept apart so that the many items without them cost nothing
// for them.
struct TDirItemExtras {
  RawByteString Comment;
  std::vector<TZFExtraFieldDataBlock> ExtraFields;  // file order
  TZFZip64ExtendedInfo ExtendedInfo;
};

// What only adding, updating and renaming items use; reading and extracting
// never need it.
struct TDirItemUpdate {
  UnicodeString NewName;  // pending rename
  TPasswordString Password;
  std::shared_ptr<TStream> Stream;  // source of an item added from a stream
  bool OwnsStream = false;
  int64_t StreamPosition = 0;
  int64_t StreamSize = 0;
  UnicodeString SrcFileName;
  uint8_t CompressionLevel = 0;
};

// One item of a directory. A directory may hold a million of them, so an
// item is small: its central header, a few marks, its name (TZFItemName) and
// two blocks allocated only for the items that need them: TDirItemExtras
// (read with the item when it has any) and TDirItemUpdate (made by the
// update code). A missing block reads as its default values; the Edit
// functions make it.
struct TDirItem {
  TZFZipCentralDir CentralDir{};
  TZFCryptoAlgorithm CryptoAlgorithm = caPkzipClassic;
  bool UseExtendedInfo = false;  // carries Zip64 information
  bool Modified = false;         // must be written by the commit
  bool SelectedFlag = false;
  TZFProcessOperation Operation = poAdd;
  bool Flag = false;
  uint16_t ActualCompressionMethod = 0;
  TZFItemName Name;

  TDirItem() = default;
  TDirItem(const TDirItem& other);
  TDirItem(TDirItem&&) noexcept = default;
  TDirItem& operator=(const TDirItem& other);
  TDirItem& operator=(TDirItem&&) noexcept = default;
  ~TDirItem() = default;

  const TDirItemExtras& Extras() const;
  TDirItemExtras& EditExtras();
  bool HasExtras() const { return extras_ != nullptr; }
  // Drops the comment, the blocks and the Zip64 values.
  void ClearExtras() { extras_.reset(); }
  const TDirItemUpdate& Update() const;
  TDirItemUpdate& EditUpdate();
  bool HasUpdate() const { return update_ != nullptr; }

  bool IsFolder() const { return (CentralDir.externalAttributes & 0x10) != 0; }
  bool IsEncrypted() const { return (CentralDir.genPurposeFlag & 1) != 0; }
  // The sizes and offset with their Zip64 values where the field is a sentinel.
  uint64_t CompressedSize64() const {
    return CentralDir.compSize == 0xFFFFFFFF ? Extras().ExtendedInfo.CompressedSize
                                             : CentralDir.compSize;
  }
  uint64_t UncompressedSize64() const {
    return CentralDir.uncompSize == 0xFFFFFFFF ? Extras().ExtendedInfo.UncompressedSize
                                               : CentralDir.uncompSize;
  }
  uint64_t LocalHeaderOffset64() const {
    return CentralDir.relOffsetLH == 0xFFFFFFFF ? Extras().ExtendedInfo.RelativeOffsetOfLocalHeader
                                                : CentralDir.relOffsetLH;
  }

 private:
  std::unique_ptr<TDirItemExtras> extras_;
  std::unique_ptr<TDirItemUpdate> update_;
};

// The item's fixed part is what every entry of a directory costs besides its
// name; keep it from growing unnoticed.
static_assert(sizeof(TDirItem) <= 88);

// The Unicode name of an item from its 0x554E extra block: the marker
// "NUCX", a 32-bit count n of UTF-16 units, then n little-endian units.
class TUnicodeExtendedInfo {
 public:
  // False (name unchanged) unless the data starts with "NUCX". A count that
  // is negative or asks for more units than the data holds leaves the block
  // uninterpreted (false).
  bool LoadFromBuffer(const void* buffer, int64_t length);
  bool LoadFromStream(TStream& stream);
  void SaveToStream(TStream& stream) const;
  // The whole block data (marker, count, units).
  std::vector<uint8_t> BlockData() const;

  UnicodeString UnicodeName;
};

// The item's name as UTF-8 (empty for no item): what the diagnostic trace
// lines of the cipher code show.
RawByteString DirItemName(const TDirItem* item);

// A stream without data: reads and writes report the whole count, the
// position stays 0. Item tests decompress into it.
class TNullStream : public TStream {
 public:
  int64_t Read(void*, int64_t count) override { return count; }
  int64_t Write(const void*, int64_t count) override { return count; }
  int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
  int64_t GetSize() override { return 0; }
  void SetSize(int64_t) override {}
  const char* ClassName() const override { return "TNullStream"; }
};

}  // namespace vantorell
