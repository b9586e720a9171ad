#pragma once
// A reader of the two listing formats, written from the formats alone (not
// from the service's writer), and what the tests expect of an entry on disk.
// Every parser throws std::runtime_error with the reason when its input
// breaks the format.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vantorell::test {

// ---- Text format ----

struct TextEntry {
  std::string name;  // unescaped UTF-8
  uint32_t attr = 0;
  uint64_t size = 0;
  uint64_t mtime = 0;  // FILETIME
  uint32_t reserved = 0;
};
struct TextFolder {
  std::string path;  // unescaped; "" for the base folder
  std::vector<TextEntry> entries;
  std::vector<std::string> errors;  // the texts after "ERR":
};
struct TextPart {
  std::vector<TextFolder> folders;
  bool part_end = false;  // ":::PARTEND" (else ":::END")
};
// The part's text: `"VER":1.5`, `"SEP":/`, folders, the end line, and
// nothing after it.
TextPart ParseTextPart(const std::string& text);
// Byte 255 followed by byte b stands for b - 32, or for 255 when b is 255
// (a control character, or the first byte of a name that begins like a
// record line).
std::string Unescape(const std::string& text);

// ---- Indexed format ----

struct Record {
  uint8_t type = 0;
  std::string payload;
  uint32_t offset = 0;  // of the record's header in its file
};
// Records of a part file: 4-byte little-endian length (payload + 5), type,
// payload; no gaps, nothing after the last.
std::vector<Record> ParseRecords(const std::string& data);
struct SearchBlock {
  uint32_t block_size = 0;
  uint32_t attr = 0;
  int64_t size = 0;
  int64_t ctime = 0;
  int64_t mtime = 0;
  int64_t atime = 0;
  uint32_t reserved = 0;
  std::string name;
};
SearchBlock ParseSearchBlock(const std::string& payload);
struct IndexEntry {
  std::string path;
  int32_t position = 0;
  uint8_t thread = 0;
};
std::vector<IndexEntry> ParseIndex(const std::string& data);

// ---- What an entry on disk must read as ----

// The attribute bits of an entry, from its lstat (and stat for a link).
uint32_t ExpectedAttributes(const std::string& path);
// The FILETIME of a time stamp.
uint64_t FileTime(int64_t seconds, int64_t nanoseconds);
// lstat data of Path: size and the three FILETIMEs.
struct DiskEntry {
  uint32_t attr = 0;
  int64_t size = 0;
  uint64_t ctime = 0, mtime = 0, atime = 0;
};
DiskEntry ReadDiskEntry(const std::string& path);

}  // namespace vantorell::test
