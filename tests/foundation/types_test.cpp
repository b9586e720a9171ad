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
