/*
 * Checks that encoding and decoding undo each other for short vectors and for all 256 byte values,
 * and that malformed text throws instead of yielding partial bytes.
 */
#include "foundation/base64.h"

#include <gtest/gtest.h>

namespace vantorell {
namespace {

TEST(Base64, Rfc4648VectorsRoundTrip) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xFF\xFE", 3), "AP/+"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    EXPECT_EQ(Base64Decode(encoded), plain);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(Base64Decode(Base64Encode(all)), all);
  // A hundred bytes encode to 136 characters, long enough for an encoder that wraps its lines to
  // show itself.
  EXPECT_EQ(Base64Encode(std::string(100, 'x')).find('\n'), std::string::npos);
}

TEST(Base64, MalformedTextIsRefused) {
  for (const char* bad : {"Zg=", "Zm9vY", "Zg==Zg==", "Z===", "Zm9v\n", "Zm 9", "Zm=v", "****"}) {
    EXPECT_THROW(Base64Decode(bad), EBase64Error) << bad;
  }
}

}  // namespace
}  // namespace vantorell
