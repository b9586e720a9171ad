/*
 * Looks up a volume's free space, turns byte counts into short texts and escapes control bytes.
 * The three services do not call one another; SizeToText reads the program-wide default unit when
 * it is passed mode 0.
 */
#include "system/size_texts.h"

#include <cmath>
#include <exception>

#include "foundation/text_utils.h"
#include "system/file_api.h"

namespace vantorell {

int32_t DefaultSizeTextMode = kSizeAuto;

namespace {

// Length of text without leading and trailing blanks.
size_t TrimmedLength(std::string_view text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return 0;
  return text.find_last_not_of(' ') - first + 1;
}

}  // namespace

int64_t GetFreeDiskSpace(const RawByteString& folder) {
  uint64_t free_for_caller = 0, total = 0;
  if (GetDiskFreeSpaceExW(Utf8Decode(folder), free_for_caller, total) == 0) return 0;
  return static_cast<int64_t>(free_for_caller);
}

RawByteString SizeToText(int64_t size, bool with_bytes_unit, int32_t mode) {
  if (size < 0) return " unknown ";
  try {
    constexpr double kKB = 1024.0;
    constexpr double kGB = 1073741824.0;
    constexpr double kMB = kGB / 1024.0;
    // The default may itself lie outside kSizeBytes to kSizeGB, as kSizeAutomatic does; the range
    // test below then picks the unit from the size.
    if (mode == kSizeAuto) mode = DefaultSizeTextMode;
    const double bytes = static_cast<double>(size);
    if (mode < kSizeBytes || mode > kSizeGB) {
      if (size < 1000000) {
        mode = kSizeBytes;
      } else if (size < 1024000000) {
        mode = kSizeKB;
      } else {
        const double g = bytes / kGB;
        // Whole gigabytes keep the short form: 2147483648 gives g = 2.0 and GB, while 1610612736
        // gives 1.5 and is shown as 1536 MB.
        mode = (g >= 9.99 || g == std::floor(g)) ? kSizeGB : kSizeMB;
      }
    }
    double x = bytes;
    const char* unit = with_bytes_unit ? " Bytes" : "     ";
    switch (mode) {
      case kSizeKB:
        x = bytes / kKB;
        unit = " kB";
        break;
      case kSizeMB:
        x = bytes / kMB;
        unit = " MB";
        break;
      case kSizeGB:
        x = bytes / kGB;
        unit = " GB";
        break;
      default:
        break;
    }
    // Dividing by 1000 and printing three decimals makes the decimal separator serve as the
    // thousands separator: 12345 bytes become 12.345. For 512 the text starts as 0.512, so the
    // leading "0." is cut off.
    RawByteString text = FormatFloatScaled(5, 3, x / 1000.0) + unit;
    if (text.starts_with("0.")) text.erase(0, 2);
    while (TrimmedLength(text) >= 2 && text.starts_with("0")) {
      text.erase(0, 1);
    }
    return text;
  } catch (const std::exception&) {
    return RawByteString();
  }
}

RawByteString EscapeControlChars(std::string_view text) {
  RawByteString out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    // The unsigned value matters: as a signed char, a UTF-8 byte from 128 up would be negative and
    // pass this test. A line feed (10) becomes 255, 42.
    if (b < 32) {
      out += '\xff';
      out += static_cast<char>(b + 32);
    } else if (b == 255) {
      out += "\xff\xff";
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace vantorell
