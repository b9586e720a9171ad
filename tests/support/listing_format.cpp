/*
 * Parses the text and the binary listing formats strictly, and works out from lstat what an entry
 * on disk should be listed as. The text parser splits its input into lines, then walks them as a
 * header, folders with their entries and errors, and one end line. The binary parsers step through
 * length-prefixed items and check each length before they read the bytes it covers. The first
 * breach of a format throws through Bad, so a caller never gets a partial result.
 */
#include "support/listing_format.h"

#include <sys/stat.h>

#include <cstring>
#include <stdexcept>

namespace vantorell::test {

namespace {

std::runtime_error Bad(const std::string& what) {
  return std::runtime_error("listing format: " + what);
}

// Reads eight digits from index at, most significant first: "0000001F" gives 31. Lower-case digits
// are refused because the format is checked to the letter.
uint32_t Hex8(const std::string& line, size_t at) {
  if (at + 8 > line.size()) throw Bad("short hex field in " + line);
  uint32_t v = 0;
  for (size_t i = at; i < at + 8; ++i) {
    const char c = line[i];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<uint32_t>(c - 'A' + 10);
    } else {
      throw Bad("not upper-case hex: " + line);
    }
  }
  return v;
}

// Does no bounds check: callers make sure the bytes are there. The uint8_t casts stop a byte such
// as 0xFF from being sign-extended over the higher bytes. The bytes 2C 00 00 00 give 44.
uint32_t LE32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

int64_t LE64(const std::string& s, size_t at) {
  return static_cast<int64_t>(static_cast<uint64_t>(LE32(s, at)) |
                              static_cast<uint64_t>(LE32(s, at + 4)) << 32);
}

}  // namespace

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < 32) throw Bad("raw control character");
    if (b != 255) {
      out += text[i];
      continue;
    }
    if (i + 1 >= text.size()) throw Bad("escape at the end of a line");
    const auto next = static_cast<uint8_t>(text[++i]);
    if (next == 255) {
      out += '\xff';
    } else if (next >= 32) {
      // A line feed (10) is written as 255, 42, and a leading ":" (58) as 255, 90; taking off 32
      // restores both.
      out += static_cast<char>(next - 32);
    } else {
      throw Bad("invalid escape");
    }
  }
  return out;
}

TextPart ParseTextPart(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) throw Bad("last line without LF");
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // The shortest valid part has the two header lines and an end line.
  if (lines.size() < 3 || lines[0] != "\"VER\":1.5" || lines[1] != "\"SEP\":/") {
    throw Bad("header");
  }
  TextPart part;
  size_t i = 2;
  for (; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Record lines are told apart by their raw text before unescaping, so a name that begins like
    // one has to arrive escaped. What matches no record is taken as an entry's name.
    if (line == ":::END" || line == ":::PARTEND") {
      part.part_end = line == ":::PARTEND";
      break;
    }
    if (line.rfind("\"DIR\":", 0) == 0) {
      part.folders.push_back(TextFolder{Unescape(line.substr(6)), {}, {}});
      continue;
    }
    if (part.folders.empty()) throw Bad("entry before the first folder");
    if (line.rfind("\"ERR\":", 0) == 0) {
      // Error texts are kept as they stand, not unescaped.
      part.folders.back().errors.push_back(line.substr(6));
      continue;
    }
    if (i + 1 >= lines.size()) throw Bad("entry without attribute line");
    const std::string& attr = lines[++i];
    // The line has 56 characters: hex fields start at 2, 12, 30 and 48, each behind its
    // two-character label.
    if (attr.size() != 2 + 8 + 2 + 16 + 2 + 16 + 2 + 8 || attr.compare(0, 2, "A:") != 0 ||
        attr.compare(10, 2, "S:") != 0 || attr.compare(28, 2, "M:") != 0 ||
        attr.compare(46, 2, "R:") != 0) {
      throw Bad("attribute line: " + attr);
    }
    TextEntry e;
    e.name = Unescape(line);
    e.attr = Hex8(attr, 2);
    // The 16 digits are read as two halves: "0000000140000000" is 1 << 32 | 0x40000000, or
    // 5368709120 bytes.
    e.size = static_cast<uint64_t>(Hex8(attr, 12)) << 32 | Hex8(attr, 20);
    e.mtime = static_cast<uint64_t>(Hex8(attr, 30)) << 32 | Hex8(attr, 38);
    e.reserved = Hex8(attr, 48);
    part.folders.back().entries.push_back(e);
  }
  // The loop leaves i on the end line, or at lines.size() when it met none.
  if (i >= lines.size()) throw Bad("no end line");
  if (i + 1 != lines.size()) throw Bad("lines after the end line");
  return part;
}

std::vector<Record> ParseRecords(const std::string& data) {
  std::vector<Record> records;
  size_t at = 0;
  while (at < data.size()) {
    if (at + 5 > data.size()) throw Bad("record header cut short");
    const uint32_t length = LE32(data, at);
    // The length counts its own 5 header bytes, so 9 means a payload of 4. A smaller value than 5
    // would make length - 5 wrap around, and 0 would never move at forward.
    if (length < 5 || at + length > data.size()) throw Bad("record length");
    records.push_back(Record{static_cast<uint8_t>(data[at + 4]), data.substr(at + 5, length - 5),
                             static_cast<uint32_t>(at)});
    at += length;
  }
  return records;
}

SearchBlock ParseSearchBlock(const std::string& payload) {
  // The fixed fields take 4 + 4 + 4 * 8 + 4 = 44 bytes and the name is the rest, possibly empty.
  // This check must come before the LE32 and LE64 reads.
  if (payload.size() < 44) throw Bad("search block cut short");
  SearchBlock b;
  b.block_size = LE32(payload, 0);
  b.attr = LE32(payload, 4);
  b.size = LE64(payload, 8);
  b.ctime = LE64(payload, 16);
  b.mtime = LE64(payload, 24);
  b.atime = LE64(payload, 32);
  b.reserved = LE32(payload, 40);
  if (b.block_size != 44) throw Bad("search block size");
  b.name = payload.substr(44);
  return b;
}

std::vector<IndexEntry> ParseIndex(const std::string& data) {
  std::vector<IndexEntry> entries;
  size_t at = 0;
  while (at < data.size()) {
    if (at + 7 > data.size()) throw Bad("index entry cut short");
    // Low byte first: 2C 01 is a path of 300 bytes. The length leaves out the 7 header bytes, so 0
    // is valid here and at still moves on.
    const size_t length = static_cast<uint8_t>(data[at]) |
                          static_cast<size_t>(static_cast<uint8_t>(data[at + 1])) << 8;
    if (at + 7 + length > data.size()) throw Bad("index path cut short");
    IndexEntry e;
    e.position = static_cast<int32_t>(LE32(data, at + 2));
    e.thread = static_cast<uint8_t>(data[at + 6]);
    e.path = data.substr(at + 7, length);
    entries.push_back(e);
    at += 7 + length;
  }
  return entries;
}

// Counts steps of 100 ns; the constant is the FILETIME of 1970-01-01, so FileTime(0, 0) returns
// just that. Nanoseconds below a full 100 are dropped.
uint64_t FileTime(int64_t seconds, int64_t nanoseconds) {
  return static_cast<uint64_t>(seconds * 10000000 + nanoseconds / 100 + 116444736000000000LL);
}

// A folder ".git" that its owner may write gives 0x20 | 0x02 | 0x10 = 0x32. A missing path gives
// 0, which no existing entry can, as 0x20 is set for them all.
uint32_t ExpectedAttributes(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  // Without a slash rfind gives npos, and npos + 1 is 0, so the whole path is the name.
  const std::string name = path.substr(path.rfind('/') + 1);
  uint32_t a = 0x20;  // archive
  if (name.size() > 1 && name[0] == '.' && name[1] != '.') a |= 0x02;
  if ((st.st_mode & S_IWUSR) == 0) a |= 0x01;
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR:
      a |= 0x10;
      break;
    case S_IFIFO:
      a |= 0x04 | 0x100000;
      break;
    case S_IFSOCK:
      a |= 0x04 | 0x400000;
      break;
    case S_IFCHR:
    case S_IFBLK:
      a |= 0x04 | 0x200000;
      break;
    case S_IFLNK: {
      a |= 0x400;
      struct stat target {};
      // stat follows the link: one to a folder gets 0x10 as well, a dangling one does not.
      if (stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) a |= 0x10;
      break;
    }
    default:
      break;
  }
  return a;
}

DiskEntry ReadDiskEntry(const std::string& path) {
  struct stat st {};
  DiskEntry e;
  if (lstat(path.c_str(), &st) != 0) return e;
  e.attr = ExpectedAttributes(path);
  // For a link this is the length of its target path, as lstat does not follow it.
  e.size = st.st_size;
  e.ctime = FileTime(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  e.mtime = FileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  e.atime = FileTime(st.st_atim.tv_sec, st.st_atim.tv_nsec);
  return e;
}

}  // namespace vantorell::test
