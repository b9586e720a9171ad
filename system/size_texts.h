#pragma once
// Three small services: the free space of the volume that holds a folder (the
// reports decide by it how many files they keep), a byte count as a short
// text (the status page's memory figures) and the escaping of control bytes
// in byte strings (so that a path cannot break a line-oriented record).
// Pure functions of their arguments and the process's number format; any
// thread.
#include <cstdint>
#include <string_view>

#include "foundation/types.h"

namespace vantorell {

// Bytes free for the caller on the volume of folder (UTF-8), or 0 when the
// query fails.
int64_t GetFreeDiskSpace(const RawByteString& folder);

// Units of SizeToText.
enum : int32_t {
  kSizeAuto = 0,  // the program-wide default below
  kSizeBytes = 1,
  kSizeKB = 2,
  kSizeMB = 3,
  kSizeGB = 4,
  kSizeAutomatic = 5,
};
// The unit that mode 0 stands for; automatic unless changed at start-up.
extern int32_t DefaultSizeTextMode;

// Size as a whole number with thousands separators followed by " Bytes"
// (five blanks without with_bytes_unit), " kB", " MB" or " GB"; numbers
// below 1,000 are padded to five characters. Automatic: bytes below
// 1,000,000, kB below 1,024,000,000, then GB from 9.99 GB or for whole GB,
// else MB. A negative size gives " unknown ".
RawByteString SizeToText(int64_t size, bool with_bytes_unit, int32_t mode);

// Every byte below 32 becomes 255 followed by the byte plus 32; 255 becomes
// 255, 255; other bytes stay.
RawByteString EscapeControlChars(std::string_view text);

}  // namespace vantorell
