/*
 * Checks the padded size texts, the escaping of control characters and the free disk space query,
 * mostly by tables of input and expected text.
 */
#include "system/size_texts.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vantorell {
namespace {

TEST(SizeTexts, SizeToTextTable) {
  constexpr int64_t kGB = 1073741824;
  // From 1,000,000 on, the automatic mode leaves bytes for a larger unit and rounds: 1,023,999,999
  // / 1024 is just under 1,000,000 and prints as 1000,000 kB. 1.5 GB is shown as 1,536 MB, while
  // the fixed GB mode rounds it to 2.
  const struct {
    int64_t size;
    bool bytes_unit;
    int32_t mode;
    const char* want;
  } cases[] = {
      {-1, true, 0, " unknown "},
      {-1, false, 3, " unknown "},
      {0, true, 0, "    0 Bytes"},
      {512, true, 0, "  512 Bytes"},
      {512, false, 0, "  512     "},
      {999, true, 0, "  999 Bytes"},
      {1000, true, 0, "1,000 Bytes"},
      {999999, true, 0, "999,999 Bytes"},
      {1000000, true, 0, "  977 kB"},  // 976.5625
      {1023998976, true, 0, "999,999 kB"},
      // The scaled format separates only the last group of three.
      {1023999999, true, 0, "1000,000 kB"},
      {1024000000, true, 5, "  977 MB"},  // 0.954 GB: not whole, below 9.99
      {kGB, true, 0, "    1 GB"},
      {kGB * 3 / 2, true, 0, "1,536 MB"},
      {kGB * 5, true, 0, "    5 GB"},
      {kGB * 10 + 1, true, 0, "   10 GB"},
      {kGB * 5000, true, 0, "5,000 GB"},
      {kGB * 1500000, true, 0, "1500,000 GB"},
      // Fixed units.
      {1048576, true, 1, "1048,576 Bytes"},
      {1048576, true, 2, "1,024 kB"},
      {1048576, true, 3, "    1 MB"},
      {kGB * 3 / 2, true, 4, "    2 GB"},
      {600, true, 2, "    1 kB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SizeToText(c.size, c.bytes_unit, c.mode), c.want)
        << c.size << " " << c.bytes_unit << " mode " << c.mode;
  }
}

TEST(SizeTexts, DefaultModeStandsForModeZero) {
  // A process-wide setting, put back below for the other tests. Mode 0 follows it; mode 5 does not
  // and picks the unit by size.
  DefaultSizeTextMode = kSizeKB;
  EXPECT_EQ(SizeToText(2048, true, 0), "    2 kB");
  EXPECT_EQ(SizeToText(2048, true, 5), "2,048 Bytes");
  DefaultSizeTextMode = kSizeAuto;
}

TEST(SizeTexts, EscapeControlChars) {
  // A control character becomes 0xFF and the character plus 0x20, so tab (0x09) gives 0x29, a
  // closing bracket; 0xFF itself is doubled to stay distinct. The explicit length 3 keeps the
  // leading zero byte in the string.
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"A\t\xff", "A\xff)\xff\xff"},
      {"plain text \xc3\xa4", "plain text \xc3\xa4"},
      {"", ""},
      {std::string("\0\x1f\n", 3), "\xff \xff\x3f\xff*"},
      {"\xff\xff", "\xff\xff\xff\xff"},
      {" ~\x7f", " ~\x7f"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControlChars(c.in), c.want);
}

TEST(SizeTexts, FreeDiskSpace) {
  test::TempDir dir;
  EXPECT_GT(GetFreeDiskSpace(dir.path()), 0);
  // A failed query gives 0, not an exception.
  EXPECT_EQ(GetFreeDiskSpace(dir / "missing/folder"), 0);
  EXPECT_EQ(GetFreeDiskSpace(""), 0);
}

}  // namespace
}  // namespace vantorell
