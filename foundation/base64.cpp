/*
 * Turns bytes into Base64 text and back, three bytes to four characters, through a 24-bit group
 * held in v. Encoding picks characters from kAlphabet; decoding uses kReverse, built from that
 * same alphabet at compile time so that the two agree. Bad input throws, and no partial result is
 * returned.
 */
#include "foundation/base64.h"

#include <array>

namespace vantorell {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeReverse() {
  std::array<int8_t, 256> r{};
  // -1 marks a byte outside the alphabet; 0 would not do, because it is the value of "A".
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return r;
}

constexpr std::array<int8_t, 256> kReverse = MakeReverse();

}  // namespace

RawByteString Base64Encode(const RawByteString& data) {
  RawByteString out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (static_cast<unsigned char>(data[i]) << 16) |
                       (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    // Leftover bytes fill the high end of the group: "M" (0x4D) gives 0x4D0000, whose first
    // sextets 19 and 16 become "TQ", followed by "==".
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

RawByteString Base64Decode(const RawByteString& text) {
  if (text.size() % 4 != 0) throw EBase64Error("Invalid Base64 text length");
  RawByteString out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[i + k]);
      int d;
      // Padding counts only in the last two places of the last group; the pad test below then
      // rejects a character after it, as in "TQ=u".
      if (c == '=' && last && k >= 2) {
        ++pad;
        d = 0;
      } else {
        d = kReverse[c];
        if (d < 0 || pad > 0) throw EBase64Error("Invalid Base64 text");
      }
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace vantorell
