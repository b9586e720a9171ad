#include "settings/scramble.h"

#include <gtest/gtest.h>

#include <set>

namespace vantorell {
namespace {

TEST(Scramble, SubstitutionIsItsOwnInverseAndKeepsTextPrintable) {
  int fixed_points = 0;
  for (int b = 0; b < 256; ++b) {
    const uint8_t s = ScrambleByte(static_cast<uint8_t>(b));
    EXPECT_EQ(ScrambleByte(s), b);
    fixed_points += s == b;
    if (b > 32 && b < 127) {
      EXPECT_TRUE(s > 32 && s < 127) << b;
    }
  }
  EXPECT_EQ(fixed_points, 2);  // the blank and DEL
}

TEST(Scramble, SquareSizesAndRoundTrips) {
  struct Case {
    std::string text;
    size_t scrambled_size;
  };
  const Case cases[] = {
      {"x", 9},              // 5 bytes with the length: 3 x 3
      {"twelve bytes", 25},  // 16 bytes: 5 x 5, never exactly filled
      {"abcde", 16},         // 9 bytes: 4 x 4
      {std::string("\0\xFF\x01 b", 5), 16},
      {std::string(1000, 'q'), 1024},    // 1004 bytes: 32 x 32
      {std::string(12345, 'z'), 12544},  // length written as "1234"
  };
  for (const Case& c : cases) {
    for (bool random_fill : {false, true}) {
      std::string scrambled, back;
      ScrambleEncode(scrambled, c.text, random_fill);
      EXPECT_EQ(scrambled.size(), c.scrambled_size) << c.text.size();
      ScrambleDecode(back, scrambled);
      if (c.text.size() < 10000) {
        EXPECT_EQ(back, c.text) << c.text.size() << " random " << random_fill;
      }
    }
  }
}

TEST(Scramble, FixedFillIsRepeatableRandomFillVaries) {
  std::string a, b;
  ScrambleEncode(a, "QMJBmachine", false);
  ScrambleEncode(b, "QMJBmachine", false);
  EXPECT_EQ(a, b);
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    ScrambleEncode(a, "pw", true);
    seen.insert(a);
  }
  EXPECT_GT(seen.size(), 1u);
}

TEST(Scramble, EmptyAndForeignTextsNeverFail) {
  std::string out = "old";
  ScrambleEncode(out, "", false);
  EXPECT_EQ(out, "");
  ScrambleDecode(out, "");
  EXPECT_EQ(out, "");
  UnscrambleSquare(out, "", 0);
  EXPECT_EQ(out, "");
  // Texts that are not squares: positions outside the text are passed over.
  for (const char* foreign : {"a", "ab", "hello world", "plain password text!"}) {
    ScrambleDecode(out, foreign);
    UnscrambleSquare(out, foreign, 3);
    EXPECT_EQ(out.size(), std::string(foreign).size() >= 4 ? 3u : std::string(foreign).size());
  }
}

TEST(Scramble, ScrambledTextsAreToldFromTextsTypedInByHand) {
  // Every text ScrambleEncode makes (below 10,000 bytes) is recognised.
  for (const std::string& text : {std::string("x"), std::string("pw"), std::string("alice\nbob\n"),
                                  std::string(9, 'n'), std::string(60, 'k')}) {
    for (bool random_fill : {false, true}) {
      std::string scrambled;
      ScrambleEncode(scrambled, text, random_fill);
      EXPECT_TRUE(IsScrambledText(scrambled)) << text;
      // Not a square any more.
      EXPECT_FALSE(IsScrambledText(scrambled + "x")) << text;
    }
  }
  // Passwords and name lists as an administrator types them.
  for (const char* typed : {"", "a", "alice", "secret-password", "alice\nbob\n", "123456789",
                            "abcdefghijklmnop", "aaaaaaaaa0001", "0123456789abcdef"}) {
    EXPECT_FALSE(IsScrambledText(typed)) << typed;
  }
}

}  // namespace
}  // namespace vantorell
