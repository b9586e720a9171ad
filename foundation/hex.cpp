/*
 * Converts integers to fixed-width upper-case hex and back. Each wider formatter joins two
 * narrower ones, high half first, so leading zeros stay. Parsing accepts either case and reports
 * no errors: a character that is no hex digit counts as 0.
 */
#include "foundation/hex.h"

namespace vantorell {

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

uint32_t DigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint32_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<uint32_t>(c - 'a' + 10);
  return 0;
}

}  // namespace

RawByteString ByteToHex(uint32_t value) {
  return RawByteString{kDigits[(value >> 4) & 0xF], kDigits[value & 0xF]};
}

RawByteString WordToHex(uint32_t value) { return ByteToHex(value >> 8) + ByteToHex(value); }

RawByteString LongWordToHex(uint32_t value) { return WordToHex(value >> 16) + WordToHex(value); }

RawByteString DWordToHex(uint32_t value) { return LongWordToHex(value); }

RawByteString QWordToHex(uint64_t value) {
  return LongWordToHex(static_cast<uint32_t>(value >> 32)) +
         LongWordToHex(static_cast<uint32_t>(value));
}

RawByteString Int64ToHex(int64_t value) { return QWordToHex(static_cast<uint64_t>(value)); }

uint32_t Hex8ToDWord(const RawByteString& text) {
  uint32_t result = 0;
  // The first character lands in bits 28 to 31, so short text fills from the top: "1F" gives
  // 0x1F000000. Characters after the eighth are ignored.
  for (size_t i = 0; i < 8 && i < text.size(); ++i) result |= DigitValue(text[i]) << (28 - 4 * i);
  return result;
}

uint32_t HexToDWord(const RawByteString& text) {
  if (text.size() >= 8) return Hex8ToDWord(text);
  // Zeros on the left make short text count from the low end: "1F" becomes "0000001F", which is
  // 31, and empty text gives 0.
  return Hex8ToDWord(RawByteString(8 - text.size(), '0') + text);
}

}  // namespace vantorell
