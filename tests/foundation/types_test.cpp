#include "foundation/types.h"

#include <gtest/gtest.h>

#include "foundation/exceptions.h"
#include "foundation/stream.h"

namespace vantorell {
namespace {

TEST(Utf8, RoundTripsAndReplacesInvalidBytes) {
  const UnicodeString s = u"a\u00e9\u20ac\U0001F600";
  EXPECT_EQ(Utf8Encode(s), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf8Decode(Utf8Encode(s)), s);
  struct Case {
    const char* bytes;
    UnicodeString want;
  };
  const Case cases[] = {
      {"\xC0\xAF", u"\uFFFD\uFFFD"},            // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xE2\x82", u"\uFFFD\uFFFD"},            // cut short
      {"x\xFFy", u"x\uFFFDy"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8Decode(c.bytes), c.want) << c.bytes;
  EXPECT_EQ(Utf8Encode(UnicodeString(1, u'\xD800')), "\xEF\xBF\xBD");
}

TEST(Utf8, FileNamesRoundTripEveryByteString) {
  struct Case {
    std::string bytes;
    UnicodeString decoded;
  };
  const Case cases[] = {
      {"plain-\xC3\xA9.txt", u"plain-\u00e9.txt"},
      {"latin1-\xE9.txt", u"latin1-\xDCE9.txt"},
      {"\xC0\xAF", u"\xDCC0\xDCAF"},
      {"\xED\xA0\x80", u"\xDCED\xDCA0\xDC80"},  // an encoded surrogate stays three bytes
      {"\xE2\x82", u"\xDCE2\xDC82"},
      {"\xF0\x9F\x98\x80\xFF", u"\U0001F600\xDCFF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileNameDecode(c.bytes), c.decoded) << c.bytes;
    EXPECT_EQ(FileNameEncode(FileNameDecode(c.bytes)), c.bytes);
    // Shown to people, the undecodable bytes are U+FFFD.
    EXPECT_EQ(Utf8Decode(Utf8Encode(FileNameDecode(c.bytes))), Utf8Decode(c.bytes));
  }
  // Every single byte and every pair of bytes comes back as it was.
  for (int a = 0; a < 256; ++a) {
    for (int b = 1; b < 256; ++b) {
      const std::string bytes{static_cast<char>(a), static_cast<char>(b)};
      ASSERT_EQ(FileNameEncode(FileNameDecode(bytes)), bytes) << a << " " << b;
    }
  }
  // Other unpaired surrogates are no bytes: U+FFFD, as in any text.
  EXPECT_EQ(FileNameEncode(u"\xDC7F\xD800"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Streams, MemoryStreamReadWriteSeek) {
  TMemoryStream m;
  m.WriteBuffer("hello", 5);
  EXPECT_EQ(m.GetSize(), 5);
  m.SetPosition(1);
  char buf[4];
  m.ReadBuffer(buf, 4);
  EXPECT_EQ(std::string(buf, 4), "ello");
  EXPECT_THROW(m.ReadBuffer(buf, 1), EReadError);
}

}  // namespace
}  // namespace vantorell
