/*
 * Checks the base-85 text encoder against its decoder: the characters used, the text length for a
 * given input, the handling of bad text, and two other group layouts. The Encode helper serves the
 * valid cases of XYEncoding85(), while the failure tests call RkEncodeXY or RkDecodeXY directly to
 * see both the ok flag and the output. DebugMode is global state that one test switches on and
 * then off again.
 */
#include "system/xy_encoding.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "foundation/process.h"

namespace vantorell {
namespace {

RawByteString Encode(std::string_view data) {
  RawByteString out;
  bool ok = false;
  RkEncodeXY(out, data, XYEncoding85(), ok);
  EXPECT_TRUE(ok);
  return out;
}

TEST(XYEncoding, AlphabetIsEightyFivePrintableCharactersThatSettingsKeep) {
  const RawByteString& a = XYEncoding85().Alphabet();
  ASSERT_EQ(a.size(), 85u);
  EXPECT_EQ(std::set<char>(a.begin(), a.end()).size(), 85u);
  for (char c : a) {
    EXPECT_TRUE(c >= 32 && c < 127) << int(c);
    EXPECT_EQ(RawByteString("\"'<>&\\|=;`").find(c), RawByteString::npos) << c;
  }
  EXPECT_EQ(a[0], '0');
}

TEST(XYEncoding, GroupLengths) {
  const RawByteString& a = XYEncoding85().Alphabet();
  EXPECT_EQ(Encode(""), "");
  EXPECT_EQ(Encode(RawByteString(1, '\0')), RawByteString(1, a[0]));
  // 255 = 0 + 3 * 85
  EXPECT_EQ(Encode("\xff"), RawByteString() + a[0] + a[3]);
  EXPECT_EQ(Encode("abcd").size(), 5u);
  EXPECT_GE(Encode("abcde").size(), 6u);
  EXPECT_EQ(Encode("abcde").substr(0, 5), Encode("abcd").substr(0, 5));
  // Every full group but the last keeps its high zero digits.
  EXPECT_EQ(Encode(RawByteString(4, '\0') + "x").size(), 7u);
}

TEST(XYEncoding, RoundTripsEveryLengthAndByte) {
  std::mt19937 rng(7);
  for (size_t len = 0; len < 70; ++len) {
    for (int rep = 0; rep < 20; ++rep) {
      RawByteString data(len, '\0');
      for (auto& c : data) c = static_cast<char>(rng() & 0xFF);
      // All zeros and all 0xFF are the smallest and largest values a group can hold.
      if (rep == 0) data.assign(len, '\0');
      if (rep == 1) data.assign(len, '\xff');
      RawByteString text = Encode(data);
      RawByteString back;
      bool ok = false;
      RkDecodeXY(back, text, XYEncoding85(), ok);
      ASSERT_TRUE(ok) << len;
      ASSERT_EQ(back, data) << len;
    }
  }
}

TEST(XYEncoding, DebugModeChecksEveryResult) {
  DebugMode = true;
  EXPECT_EQ(Encode("check me"), Encode("check me"));
  DebugMode = false;
}

TEST(XYEncoding, RejectsBadText) {
  struct Case {
    RawByteString text;
    const char* why;
  };
  const Case cases[] = {
      {"abc\"d", "quote is outside the alphabet"},
      {"ab\x80", "code above the reverse table"},
      {"ab=cd", "equals sign is outside the alphabet"},
      // The largest five-digit value decodes to a fourth extra byte of 257+.
      {"~~~~~", "group value no encoder gives"},
  };
  for (const Case& c : cases) {
    // Both start with the opposite of what is expected, so the decoder has to set them. On failure
    // it hands back the whole input text, not a partial result.
    RawByteString out = "previous";
    bool ok = true;
    RkDecodeXY(out, c.text, XYEncoding85(), ok);
    EXPECT_FALSE(ok) << c.why;
    EXPECT_EQ(out, c.text) << c.why;
  }
  RawByteString out;
  bool ok = false;
  RkDecodeXY(out, "", XYEncoding85(), ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(out, "");
}

TEST(XYEncoding, GroupThatDoesNotFitRaisesOrFailsAsTheEncodingSays) {
  // Two characters cannot hold a four-byte group.
  const TXYEncoding raising("0123456789", 4, 2, 128, true);
  // Two decimal digits reach 99, far below 2^32 - 1. The last argument decides whether this throws
  // or clears ok and the output.
  const TXYEncoding quiet("0123456789", 4, 2, 128, false);
  RawByteString out = "x";
  bool ok = true;
  EXPECT_THROW(RkEncodeXY(out, "abcd", raising, ok), TRkEncodingException);
  RkEncodeXY(out, "abcd", quiet, ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(out, "");
}

TEST(XYEncoding, ThreeByteGroupsRoundTrip) {
  // Five digits are more than three bytes need, as 85^4 = 52200625 already exceeds 256^3 =
  // 16777216. The seven-byte input makes two full groups and a rest of one byte.
  const TXYEncoding three(XYEncoding85().Alphabet(), 3, 5, 128, true);
  for (RawByteString data : {RawByteString("a"), RawByteString("ab"), RawByteString("abc"),
                             RawByteString("\xff\xff\xff\xff\xff\xff\xff")}) {
    RawByteString text, back;
    bool ok = false;
    RkEncodeXY(text, data, three, ok);
    ASSERT_TRUE(ok);
    RkDecodeXY(back, text, three, ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(back, data);
  }
}

}  // namespace
}  // namespace vantorell
