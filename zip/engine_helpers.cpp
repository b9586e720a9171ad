/*
 * Gives the engine its path, file and name operations, mostly by passing calls on to the
 * wide-string utilities. Logic of its own is added for making folder chains, replacing text,
 * packing DOS dates, checking UTF-8 and choosing a name's stored bytes. Encoding and decoding of
 * names belong together: the writer stores UTF-8 for names outside ASCII, and the reader
 * recognises it from the bytes alone through ZipUTF8Kind. The functions keep no state between
 * calls; a search lives in the caller's TSearchRecW, which ZipFindFirst, ZipFindNext and
 * ZipFindClose receive in turn.
 */
#include "zip/engine_helpers.h"

#include <cmath>
#include <ctime>

#include "foundation/checkpoints.h"
#include "foundation/exceptions.h"
#include "foundation/path_utils.h"
#include "foundation/text_utils.h"
#include "foundation/unicode.h"
#include "system/file_api.h"
#include "zip/wide_sys_utils.h"

namespace vantorell {

UnicodeString ZipIncludeTrailingSlash(const UnicodeString& path) {
  if (!path.empty() && path.back() == u'/') return path;
  return path + u"/";
}

UnicodeString ZipExcludeTrailingSlash(const UnicodeString& path) {
  if (!path.empty() && path.back() == u'/') return path.substr(0, path.size() - 1);
  return path;
}

bool ZipDirectoryExists(const UnicodeString& path) { return WideDirectoryExists(path); }

bool ZipFileExists(const UnicodeString& path) {
  // A folder does not count as a file here, even if the first test accepts it.
  return WideFileExists(path) && !WideDirectoryExists(path);
}

// Works from the top down by calling itself for the parent first, and stops at the first folder
// that exists. A path of just "/" becomes empty without its slash and counts as present.
bool ZipForceDirectories(const UnicodeString& path) {
  if (path.empty()) throw EInOutError("Cannot create empty directory");
  const UnicodeString dir = ZipExcludeTrailingSlash(path);
  if (dir.empty() || WideDirectoryExists(dir)) return true;
  const UnicodeString parent = WideExtractFilePath(dir);
  // Comparing parent with dir ends the recursion when the path cannot be shortened further.
  if (!parent.empty() && parent != dir && !ZipForceDirectories(parent)) return false;
  // The second test accepts a folder that something else created in the meantime.
  return CreateDirectoryW(dir) || WideDirectoryExists(dir);
}

UnicodeString ZipLowerCase(const UnicodeString& text) {
  // Most names are ASCII: no case table needed for them.
  UnicodeString out = text;
  for (char16_t& c : out) {
    // Starts over from the untouched text, so the part already lowered in out is dropped and the
    // whole name goes through one conversion.
    if (c >= 0x80) return WideLowerCase(text);
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  }
  return out;
}

bool ZipMatchesMask(const UnicodeString& name, const UnicodeString& mask, int32_t /*flags*/) {
  return MatchesWildcard(name, mask, true);
}

// Searches in hay but copies from text, so the parts that do not match keep their case. The
// offsets serve both strings, which relies on upper-casing keeping the length. An empty pattern is
// refused first because it would match at every position without moving on.
UnicodeString ZipStringReplace(const UnicodeString& text, const UnicodeString& old_pattern,
                               const UnicodeString& new_pattern, int32_t flags) {
  if (old_pattern.empty()) return text;
  const bool ignore_case = (flags & rfIgnoreCase) != 0;
  const UnicodeString hay = ignore_case ? WideUpperCase(text) : text;
  const UnicodeString needle = ignore_case ? WideUpperCase(old_pattern) : old_pattern;
  UnicodeString out;
  size_t pos = 0;
  while (pos <= text.size()) {
    const size_t hit = hay.find(needle, pos);
    if (hit == UnicodeString::npos) break;
    out += text.substr(pos, hit - pos) + new_pattern;
    // Continues behind the match in the source, so inserted text is never searched again:
    // replacing "a" by "aa" comes to an end.
    pos = hit + old_pattern.size();
    if ((flags & rfReplaceAll) == 0) break;
  }
  return out + text.substr(std::min(pos, text.size()));
}

bool ZipDeleteFile(const UnicodeString& path) { return WideDeleteFile(path); }
bool ZipRenameFile(const UnicodeString& old_path, const UnicodeString& new_path) {
  return WideRenameFile(old_path, new_path);
}

int32_t ZipFindFirst(const UnicodeString& path, int32_t attr, TSearchRecW& rec) {
  const int32_t result = WideFindFirst(path, attr, rec);
  if (result != 0 && GetThreadTrace()) {
    WriteThreadTrace("Zip: find error " + std::to_string(result) + " for " + Utf8Encode(path));
  }
  return result;
}
int32_t ZipFindNext(TSearchRecW& rec) { return WideFindNext(rec); }
void ZipFindClose(TSearchRecW& rec) { WideFindClose(rec); }

int32_t ZipFileGetAttr(const UnicodeString& path) {
  const int32_t attr = WideFileGetAttr(path);
  if (attr == -1 && ZipFileExists(path)) return 4;
  return attr;
}

bool ZipFileSetAttr(const UnicodeString& path, int32_t attr) {
  WideFileSetAttr(path, attr);
  return true;
}

UnicodeString ZipExtractRelativePath(const UnicodeString& base, const UnicodeString& target) {
  return WideExtractRelativePath(base, target);
}
UnicodeString ZipExtractFileName(const UnicodeString& path) { return WideExtractFileName(path); }
UnicodeString ZipExpandPath(const UnicodeString& path) { return WideExpandFileName(path); }
UnicodeString ZipExtractFilePath(const UnicodeString& path) { return WideExtractFilePath(path); }
UnicodeString ZipExtractFileExt(const UnicodeString& path) { return WideExtractFileExt(path); }

int32_t ZipShareModeFlags(TZFFileShareMode mode) {
  switch (mode) {
    case smShareCompat:
      return 0;
    case smShareExclusive:
      return 0x10;
    case smShareDenyWrite:
      return 0x20;
    case smShareDenyRead:
      return 0x30;
    case smShareDenyNone:
      return 0x40;
  }
  // Reached by a value outside the enumeration, which is treated like smShareDenyNone.
  return 0x40;
}

UnicodeString ZipGetTempFolder() { return GetTempFolder(); }

// Packs year since 1980, month and day above hour, minute and half seconds. 2024-05-17 13:45:31
// gives the date 0x58B1 and the time 0x6DAF, where second 31 is stored as 15. From 2044 on the top
// bit is set and the result is negative.
int32_t ZipDateTimeToDos(TDateTime value) {
  // Days since 1899-12-30; the Unix epoch is day 25569.
  const double seconds = std::floor((value - 25569.0) * 86400.0 + 0.5);
  // Checked before the cast, since converting a NaN, an infinity or a huge value to time_t is
  // undefined.
  if (!std::isfinite(seconds) || seconds < 315532800.0 || seconds > 4354819199.0) {
    // Outside 1980-01-01 .. 2107-12-31: the earliest DOS date.
    return static_cast<int32_t>((0u << 25) | (1u << 21) | (1u << 16));
  }
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  const uint32_t date = static_cast<uint32_t>(((tm.tm_year + 1900 - 1980) << 9) |
                                              ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  const uint32_t time =
      static_cast<uint32_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  return static_cast<int32_t>((date << 16) | time);
}

int32_t ZipFileAge(const UnicodeString& path) {
  TDateTime age = 0;
  // -1 cannot be mistaken for a packed date, because its month bits would read 15.
  if (!FileAgeW(path, age, false)) return -1;
  return ZipDateTimeToDos(age);
}

// Skips the leading ASCII bytes, then checks each sequence by its lead byte and stops at the first
// bad one. A sequence cut off by the end of the data is bad too.
int32_t ZipUTF8Kind(const RawByteString& bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n && p[i] < 0x80) ++i;
  if (i == n) return 0;
  // Tests the bounds before reading, so a lead byte at the very end does not read past the data.
  auto cont = [&](size_t at, uint8_t lo, uint8_t hi) {
    return at < n && p[at] >= lo && p[at] <= hi;
  };
  while (i < n) {
    const uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
    } else if (b >= 0xC2 && b <= 0xDF) {
      if (!cont(i + 1, 0x80, 0xBF)) return 2;
      i += 2;
    } else if (b == 0xE0) {
      // A second byte below A0 would encode a character under U+0800, which has a shorter form.
      if (!cont(i + 1, 0xA0, 0xBF) || !cont(i + 2, 0x80, 0xBF)) return 2;
      i += 3;
    } else if (b >= 0xE1 && b <= 0xEF) {
      if (!cont(i + 1, 0x80, 0xBF) || !cont(i + 2, 0x80, 0xBF)) return 2;
      i += 3;
    } else if (b == 0xF0) {
      // Likewise, a second byte below 90 would encode a character under U+10000.
      if (!cont(i + 1, 0x90, 0xBF) || !cont(i + 2, 0x80, 0xBF) || !cont(i + 3, 0x80, 0xBF)) {
        return 2;
      }
      i += 4;
    } else if (b >= 0xF1 && b <= 0xF3) {
      if (!cont(i + 1, 0x80, 0xBF) || !cont(i + 2, 0x80, 0xBF) || !cont(i + 3, 0x80, 0xBF)) {
        return 2;
      }
      i += 4;
    } else if (b == 0xF4) {
      // 8F is the limit because F4 90 would lie beyond U+10FFFF, the last code point.
      if (!cont(i + 1, 0x80, 0x8F) || !cont(i + 2, 0x80, 0xBF) || !cont(i + 3, 0x80, 0xBF)) {
        return 2;
      }
      i += 4;
    } else {
      return 2;
    }
  }
  return 1;
}

// Both encodings agree exactly when the name is ASCII. For U+00E9 they are E9 and C3 A9, so UTF-8
// is chosen and the result is true, which makes SaveDir set the name flag.
bool ZipEncodeItemName(const UnicodeString& name, RawByteString& raw) {
  RawByteString latin1 = UnicodeToLatin1(name);
  RawByteString utf8 = Utf8Encode(name);
  if (latin1 != utf8) {
    raw = std::move(utf8);
    return true;
  }
  raw = std::move(latin1);
  return false;
}

bool ZipDecodeItemName(const RawByteString& raw, UnicodeString& name) {
  // Pure ASCII is kind 0, so it takes the one-byte path and returns false, in line with
  // ZipEncodeItemName.
  if (ZipIsUTF8(raw)) {
    name = Utf8Decode(raw);
    return true;
  }
  // The system code page of this platform: one byte per character.
  name = Latin1ToUnicode(raw);
  return false;
}

}  // namespace vantorell
