#pragma once
// The option holders of an archiver: how files are added and extracted
// (TZFOptions), how volumes are sized and named (TZFSpanningOptions), which
// volume is meant (TZFVolumeNumberInfo), the block size that item compression
// takes per step, and the media tests. Plain data owned by one archiver.
#include <cstdint>

#include "foundation/types.h"
#include "zip/engine_helpers.h"
#include "zip/zip_records.h"

namespace vantorell {

enum TZFStorePathMode : uint8_t { spNoPath, spRelativePath, spFullPath, spFullPathWithDrive };
enum TZFOverwriteMode : uint8_t { omPrompt, omAlways, omNever, omIfNewer, omIfOlder };
enum TZFVolumeSize : uint8_t {
  vsAutoDetect,
  vsCustom,
  vs1_44MB,
  vs100MB,
  vs200MB,
  vs250MB,
  vs600MB,
  vs650MB,
  vs700MB,
  vs4700MB
};
enum TZFVolumeNumberKind : uint8_t { vnkFirst, vnkLast, vnkCustom, vnkUnknown };

// Attribute filter of searches for files to add: read-only, hidden, system,
// volume, folder, archive, normal, compressed, not indexed.
constexpr int32_t kDefaultSearchAttr = 10431;  // 0x28BF

class TZFOptions {
 public:
  TZFStorePathMode StorePath = spRelativePath;
  bool Recurse = true;
  TZFFileShareMode ShareMode = smShareDenyNone;
  TZFOverwriteMode OverwriteMode = omAlways;
  bool CreateDirs = true;
  bool ReplaceReadOnly = true;
  bool SetAttributes = true;
  int32_t SearchAttr = kDefaultSearchAttr;
  bool FlushBuffers = true;

  // Copies every option except ShareMode (the target keeps its own).
  void Assign(const TZFOptions& source);
};

class TZFSpanningOptions {
 public:
  bool AdvancedNaming = false;
  int64_t FirstVolumeSize = 0;
  TZFVolumeSize VolumeSize = vsAutoDetect;

  int64_t GetCustomVolumeSize() const { return custom_volume_size_; }
  // Stores max(value, 65,536).
  void SetCustomVolumeSize(int64_t value);
  void Assign(const TZFSpanningOptions& source) { *this = source; }

 private:
  int64_t custom_volume_size_ = 0;
};

class TZFVolumeNumberInfo {
 public:
  TZFVolumeNumberInfo() { InitVolume(); }
  void InitVolume();
  bool IsFirst() const { return Number == 0; }
  void SetFirst(bool flag);
  bool IsLast() const;
  void SetLast(bool flag);
  void SetNumber(int32_t n);
  static bool SameVolume(const TZFVolumeNumberInfo& a, const TZFVolumeNumberInfo& b);

  TZFVolumeNumberKind Kind = vnkUnknown;
  int32_t Number = -1;
  int32_t LastNumber = -1;
};

// The free space a volume's place is taken to offer: no file system is
// asked.
constexpr int64_t kAssumedFreeSpace = 21474836470LL;
// The size limit of the volume, -1 for none.
int64_t GetVolumeSize(const TZFSpanningOptions& options, const TZFVolumeNumberInfo& volume);
// Bytes of source data that item compression takes per step for a level.
int32_t BlockSizeForMode(uint8_t mode);
// CompressionLevel <-> CompressionMode; 0 (clNone) outside the tables.
uint8_t ModeForLevel(int32_t level);
TZFCompressionLevel LevelForMode(int32_t mode);
// Both false on this platform.
inline bool OnRemovableMedia(const UnicodeString&) { return false; }
inline bool CommitNeedsMemoryCopy(const UnicodeString&) { return false; }

}  // namespace vantorell
