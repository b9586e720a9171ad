/*
 * Gives byte strings a seekable stream and a few ASCII-only text helpers. The stream holds one
 * string and one position shared by Read, Write, Seek and SetSize: the first two advance it, the
 * last two keep it inside the string. The helpers return new values and keep no state.
 */
#include "foundation/ansi_strings.h"

#include <algorithm>
#include <cstring>

namespace vantorell {

int64_t TAnsiStringStream::Read(void* buffer, int64_t count) {
  // At the end of the data n is 0, and a negative count makes it negative; both read nothing.
  const int64_t n = std::min(count, GetSize() - position_);
  if (n <= 0) return 0;
  std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t TAnsiStringStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  data_.resize(static_cast<size_t>(position_ + count));
  std::memcpy(data_.data() + position_, buffer, static_cast<size_t>(count));
  position_ += count;
  return count;
}

int64_t TAnsiStringStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t p = offset;
  if (origin == TSeekOrigin::soCurrent) p = position_ + offset;
  if (origin == TSeekOrigin::soEnd) p = GetSize() - offset;
  // A target outside the string is pulled to the nearer end instead of being refused, so the
  // caller learns the real place from the result.
  position_ = std::clamp<int64_t>(p, 0, GetSize());
  return position_;
}

void TAnsiStringStream::SetSize(int64_t new_size) {
  data_.resize(static_cast<size_t>(std::max<int64_t>(0, new_size)));
  position_ = std::min(position_, GetSize());
}

RawByteString TrimA(std::string_view s) {
  // Bytes are compared unsigned, so those from 0x80 up, as in UTF-8 text, are not taken for
  // blanks.
  size_t b = 0, e = s.size();
  while (b < e && static_cast<uint8_t>(s[b]) <= 0x20) ++b;
  while (e > b && static_cast<uint8_t>(s[e - 1]) <= 0x20) --e;
  return RawByteString(s.substr(b, e - b));
}

RawByteString UpperCaseA(std::string_view s) {
  RawByteString r(s);
  for (char& c : r) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return r;
}

RawByteString LowerCaseA(std::string_view s) {
  RawByteString r(s);
  for (char& c : r) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return r;
}

RawByteString QuotedStrA(std::string_view s, char quote) {
  RawByteString r(1, quote);
  for (const char c : s) {
    if (c == quote) r += quote;
    r += c;
  }
  r += quote;
  return r;
}

RawByteString IntToStrA(int32_t n) { return std::to_string(n); }
RawByteString Int64ToStrA(int64_t n) { return std::to_string(n); }
RawByteString UInt64ToStrA(uint64_t n) { return std::to_string(n); }

int32_t PosExA(std::string_view sub, std::string_view s, int32_t offset) {
  if (sub.empty() || offset < 1 || static_cast<size_t>(offset) > s.size()) return 0;
  // find counts from 0, offset and result from 1: "b" in "abcb" with offset 3 is searched from
  // index 2, found at 3 and returned as 4.
  const size_t at = s.find(sub, static_cast<size_t>(offset - 1));
  return at == std::string_view::npos ? 0 : static_cast<int32_t>(at + 1);
}

}  // namespace vantorell
