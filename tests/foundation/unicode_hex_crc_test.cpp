/*
 * Checks Unicode normalization, comparison and case mapping, then hex formatting and parsing, then
 * a 32-bit checksum. Most tests are tables of inputs and expected results. The checksum is also
 * compared with BitwiseCrc, a slow reference that handles one bit at a time, over many lengths and
 * start offsets.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/checksum32.h"
#include "foundation/hex.h"
#include "foundation/unicode.h"

namespace vantorell {
namespace {

// The same word in two encodings: four code units with a single e-acute, or five with a plain e
// followed by the combining accent U+0301.
const UnicodeString kComposed = u"caf\u00e9";
const UnicodeString kDecomposed = u"cafe\u0301";

TEST(Unicode, NormalizeToNFC) {
  EXPECT_EQ(NormalizeToNFC(kDecomposed), kComposed);
  EXPECT_EQ(NormalizeToNFC(kComposed), kComposed);
  EXPECT_EQ(NormalizeToNFC(u"plain ascii"), u"plain ascii");
  // The text ends at an embedded NUL, so the b is dropped.
  EXPECT_EQ(NormalizeToNFC(UnicodeString(u"a\0b", 3)), u"a");
  EXPECT_EQ(NormalizeToNFC(u"A\u030a\U0001F600"), u"\u00c5\U0001F600");
  EXPECT_EQ(NormalizeToNFC(u""), u"");
}

TEST(Unicode, CompareStrNFC) {
  struct Case {
    UnicodeString a, b;
    bool no_normalize;
    int want;
  };
  const Case cases[] = {
      {kComposed, kDecomposed, false, 0},
      {u"", u"a", false, -1},
      {u"a", u"", false, 1},
      {u"", u"", false, 0},
      {u"abc", u"abd", false, -1},
      {u"abc", u"ABC", false, 1},
      {u"ab", u"abc", false, -1},
      {u"\u00e9", u"\u00e8", false, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareStrNFC(c.a, c.b, c.no_normalize), c.want) << Utf8Encode(c.a);
  }
  // With no_normalize set, the two encodings of the same word are different strings.
  EXPECT_NE(CompareStrNFC(kComposed, kDecomposed, true), 0);
}

TEST(Unicode, CompareTextNFC) {
  struct Case {
    UnicodeString a, b;
    int want;
    bool only_by_normalization;
  };
  // The flag is expected only where ignoring case is not enough to make the texts equal. The
  // composed word against itself gives false, against its decomposed form true.
  const Case cases[] = {
      {u"README.txt", u"readme.TXT", 0, false},
      {kComposed, kDecomposed, 0, true},
      {u"CAF\u00c9", kDecomposed, 0, true},
      {kComposed, kComposed, 0, false},
      {u"\u00c9cole", u"\u00e9COLE", 0, false},
      {u"ab", u"abc", -1, false},
      {u"abc", u"ab", 1, false},
      {u"", u"", 0, false},
      {u"a", u"B", -1, false},
      {u"Zeta", u"alpha", 1, false},
      {u"a\tb", u"a b", -1, false},  // control characters compare by code
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so a call that never writes the flag fails the
    // check.
    bool only = !c.only_by_normalization;
    EXPECT_EQ(CompareTextNFC(c.a, c.b, false, &only), c.want) << Utf8Encode(c.a);
    EXPECT_EQ(only, c.only_by_normalization) << Utf8Encode(c.a);
  }
  EXPECT_NE(CompareTextNFC(kComposed, kDecomposed, true), 0);
  // The sharp s against SS: decided by the character comparison, the same
  // answer both ways round.
  const int r = CompareTextNFC(u"\u00df", u"SS");
  // Without this check a result of 0 would pass the next line, since -0 is 0.
  EXPECT_NE(r, 0);
  EXPECT_EQ(CompareTextNFC(u"SS", u"\u00df"), -r);
}

TEST(Unicode, OrdinalAndCaseHelpers) {
  EXPECT_EQ(CompareWideOrdinal(u"a", u"ab"), -1);
  EXPECT_EQ(CompareWideOrdinal(u"ab", u"ab"), 0);
  // Code units compare as unsigned: as a signed 16-bit value U+FFFF would be -1 and sort before a.
  EXPECT_EQ(CompareWideOrdinal(u"\uffff", u"a"), 1);
  EXPECT_EQ(CompareWideOrdinal(UnicodeString(u"a\0x", 3), u"a"), 0);
  EXPECT_TRUE(IsPureASCII(u""));
  EXPECT_TRUE(IsPureASCII(u"\x7f"));
  EXPECT_FALSE(IsPureASCII(u"\x80"));
  EXPECT_EQ(CompareCharsNoCase(u'\u00e4', u'\u00c4'), 0);
  // Each character maps to a single one: the sharp s becomes U+1E9E rather than SS, and the
  // surrogate pair is mapped as one character.
  EXPECT_EQ(WideUpperCase(u"stra\u00dfe \u00e9\U00010428"), u"STRA\u1e9eE \u00c9\U00010400");
  EXPECT_EQ(WideLowerCase(u"\u00c9A"), u"\u00e9a");
  EXPECT_EQ(UpCaseWideChar(u'a'), u'A');
  EXPECT_EQ(UpCaseWideChar(u'\u00ff'), u'\u0178');
  EXPECT_EQ(UpCaseWideChar(u'1'), u'1');
  EXPECT_EQ(LowCaseWideChar(u'\u0178'), u'\u00ff');
  // Half a surrogate pair has no case and comes back unchanged.
  EXPECT_EQ(LowCaseWideChar(u'\xD800'), u'\xD800');
}

TEST(Hex, FixedWidthUpperCase) {
  EXPECT_EQ(ByteToHex(10), "0A");
  // Only the low byte is formatted, so 0x1FF gives FF.
  EXPECT_EQ(ByteToHex(0x1FF), "FF");
  EXPECT_EQ(WordToHex(4660), "1234");
  EXPECT_EQ(LongWordToHex(0), "00000000");
  EXPECT_EQ(DWordToHex(0xDEADBEEF), "DEADBEEF");
  EXPECT_EQ(QWordToHex(1), "0000000000000001");
  EXPECT_EQ(Int64ToHex(-1), "FFFFFFFFFFFFFFFF");
  EXPECT_EQ(Int64ToHex(INT64_MIN), "8000000000000000");
}

TEST(Hex, Parsing) {
  struct Case {
    const char* text;
    uint32_t want;
  };
  // A character that is no hex digit counts as a zero digit and does not end the number: "1G" is 1
  // * 16 + 0 = 16. Digits after the eighth are ignored.
  const Case cases[] = {
      {"ff", 255},
      {"1", 1},
      {"", 0},
      {"12345678", 305419896},
      {"1G", 16},
      {"deadBEEF", 0xDEADBEEF},
      {"123456789", 0x12345678},
  };
  for (const auto& c : cases) EXPECT_EQ(HexToDWord(c.text), c.want) << c.text;
  EXPECT_EQ(Hex8ToDWord("0000000A"), 10u);
  EXPECT_EQ(Hex8ToDWord("A"), 0xA0000000u);  // missing characters count as 0
  for (uint32_t v : {0u, 1u, 0x80000000u, 0xFFFFFFFFu, 0x0BADF00Du}) {
    EXPECT_EQ(Hex8ToDWord(LongWordToHex(v)), v);
  }
}

// Takes and returns the raw running value; starting with all ones and the final inversion are left
// to the caller. The bytes must be unsigned, or those above 0x7F would be sign-extended and
// disturb the upper 24 bits of crc.
uint32_t BitwiseCrc(const std::string& s, uint32_t crc) {
  for (const unsigned char b : s) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

TEST(Checksum32, KnownValues) {
  EXPECT_EQ(CalcChecksum32("abc", 3, 0xFFFFFFFF), 0xCADBBE3Du);
  // CBF43926 is the usual check value of CRC-32 for these nine digits. It includes the final
  // inversion, which CalcChecksum32 leaves out.
  EXPECT_EQ(CalcChecksum32("123456789", 9, 0xFFFFFFFF) ^ 0xFFFFFFFF, 0xCBF43926u);
  // A length of zero or less returns the running value untouched, and with zero the pointer may be
  // null.
  EXPECT_EQ(CalcChecksum32(nullptr, 0, 0x1234), 0x1234u);
  EXPECT_EQ(CalcChecksum32("x", -1, 7), 7u);
  // Continuing a running value gives the same as one pass.
  const std::string text = "The quick brown fox jumps over the lazy dog";
  const uint32_t part = CalcChecksum32(text.data(), 10, 0xFFFFFFFF);
  EXPECT_EQ(CalcChecksum32(text.data() + 10, static_cast<int64_t>(text.size() - 10), part),
            CalcChecksum32(text.data(), static_cast<int64_t>(text.size()), 0xFFFFFFFF));
  EXPECT_EQ(CalcChecksum32(text.data(), static_cast<int64_t>(text.size()), 0xFFFFFFFF) ^ 0xFFFFFFFF,
            0x414FA339u);
}

TEST(Checksum32, SlicedMatchesBitwiseAtEveryLengthAndAlignment) {
  // The fixed seed gives the same bytes in every run, so a failure can be repeated.
  std::mt19937 rng(3);
  std::string data(300, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  for (size_t offset = 0; offset < 8; ++offset) {
    // 7 and 8 have no common factor, so the lengths 0, 7, 14 and so on leave every remainder
    // modulo 8.
    for (size_t n = 0; n + offset <= data.size(); n += 7) {
      const std::string piece = data.substr(offset, n);
      EXPECT_EQ(CalcChecksum32(data.data() + offset, static_cast<int64_t>(n), 0xFFFFFFFF),
                BitwiseCrc(piece, 0xFFFFFFFF));
    }
  }
}

}  // namespace
}  // namespace vantorell
