/*
 * Copies options, identifies volumes, and turns option values into byte counts and compression
 * modes. A volume is first by its Number alone, but last by LastNumber once that is known and by
 * Kind until then. SameVolume and GetVolumeSize decide through these tests, so a change to Number
 * or Kind also changes which size limit applies.
 */
#include "zip/archive_options.h"

#include <algorithm>

namespace vantorell {

void TZFOptions::Assign(const TZFOptions& source) {
  const TZFFileShareMode keep = ShareMode;
  *this = source;
  ShareMode = keep;
}

void TZFSpanningOptions::SetCustomVolumeSize(int64_t value) {
  custom_volume_size_ = std::max<int64_t>(value, 65536);
}

void TZFVolumeNumberInfo::InitVolume() {
  Kind = vnkUnknown;
  Number = -1;
  LastNumber = -1;
}

void TZFVolumeNumberInfo::SetFirst(bool flag) {
  if (!flag) return;
  Number = 0;
  Kind = vnkFirst;
}

bool TZFVolumeNumberInfo::IsLast() const {
  if (LastNumber == -1) return Kind == vnkLast;
  return Number == LastNumber;
}

void TZFVolumeNumberInfo::SetLast(bool flag) {
  if (!flag) return;
  // With LastNumber still -1 this leaves Number at -1 and Kind alone marks the volume as last;
  // with LastNumber 4, Number becomes 4.
  Number = LastNumber;
  Kind = vnkLast;
}

void TZFVolumeNumberInfo::SetNumber(int32_t n) {
  Kind = vnkCustom;
  Number = n;
}

bool TZFVolumeNumberInfo::SameVolume(const TZFVolumeNumberInfo& a, const TZFVolumeNumberInfo& b) {
  if (a.IsLast()) return b.IsLast();
  if (a.IsFirst()) return b.IsFirst();
  // A volume without a number holds -1, which says nothing about its place, so Kind decides
  // instead.
  if (a.Number >= 0) return a.Number == b.Number;
  return a.Kind == b.Kind;
}

int64_t GetVolumeSize(const TZFSpanningOptions& options, const TZFVolumeNumberInfo& volume) {
  if (volume.IsFirst() && options.FirstVolumeSize > 0) return options.FirstVolumeSize;
  switch (options.VolumeSize) {
    case vsAutoDetect:
      return -1;
    case vsCustom:
      return options.GetCustomVolumeSize();
    case vs1_44MB:
      return 1457664;
    case vs100MB:
      return 104857600;
    case vs200MB:
      return 209715200;
    case vs250MB:
      return 262144000;
    case vs600MB:
      return 629145600;
    case vs650MB:
      return 681574400;
    case vs700MB:
      return 734003200;
    case vs4700MB:
      return 4928307200LL;
  }
  return -1;
}

int32_t BlockSizeForMode(uint8_t mode) {
  if (mode >= 1 && mode <= 3) return 0x80000;
  if (mode >= 7 && mode <= 9) return 0x180000;
  return 0x100000;
}

uint8_t ModeForLevel(int32_t level) {
  switch (level) {
    case clFastest:
      return 1;
    case clNormal:
      return 6;
    case clMax:
      return 9;
    default:
      return 0;
  }
}

// Several modes share a level, so the way back is not exact: mode 5 gives clNormal, for which
// ModeForLevel returns 6.
TZFCompressionLevel LevelForMode(int32_t mode) {
  if (mode >= 1 && mode <= 3) return clFastest;
  if (mode >= 4 && mode <= 6) return clNormal;
  if (mode >= 7 && mode <= 9) return clMax;
  return clNone;
}

}  // namespace vantorell
