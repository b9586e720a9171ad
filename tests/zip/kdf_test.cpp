/*
 * Checks HMAC-SHA1 and PBKDF2 against published test vectors, and the key derivation object and
 * the random salts against their own rules. Two helpers run a whole computation and return it as
 * lower-case hex, so results compare directly with the vectors as text. The fixture initializes
 * the crypto modules before each test, which has to happen before any hashing. One test also looks
 * inside the HMAC context, so it depends on the layout of its pad and on the context being
 * copyable byte by byte.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto_test_init.h"
#include "zip/pbkdf2.h"

namespace vantorell {
namespace {

std::string ToHex(const uint8_t* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

std::string Hmac(const std::string& key, const std::string& data) {
  HMACSHA1Context ctx;
  HMACSHA1Init(ctx, key.data(), key.size());
  HMACSHA1Update(ctx, data.data(), static_cast<int32_t>(data.size()));
  TSHA1Digest d;
  HMACSHA1Final(ctx, d);
  return ToHex(d.data(), d.size());
}

std::string Pbkdf2(const std::string& password, const std::string& salt, int32_t iterations,
                   size_t length) {
  std::vector<uint8_t> out(length);
  // The function writes into a buffer that already has the wanted length and returns 0 on success;
  // an error is recorded here and the buffer is still returned as hex.
  EXPECT_EQ(PBKDF2HMACSHA1(password.data(), password.size(), salt.data(), salt.size(), iterations,
                           out.data(), out.size()),
            0);
  return ToHex(out.data(), out.size());
}

class KdfTest : public ::testing::Test {
 protected:
  void SetUp() override { test::InitializeCryptoModules(); }
};

TEST_F(KdfTest, HmacSha1Rfc2202) {
  struct Case {
    std::string key, data, hex;
  };
  std::string key25;
  // Builds the 25-byte key 0x01, 0x02 and so on up to 0x19.
  for (int i = 1; i <= 25; ++i) key25 += static_cast<char>(i);
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {key25, std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hmac(c.key, c.data), c.hex) << c.data;
}

// SHA-1 works on blocks of 64 bytes, so a key of 64 is the longest used directly and 65 is the
// first to be hashed. Both sides of that border are checked in the pad itself.
TEST_F(KdfTest, KeysOfSixtyFourBytesAreUsedAsTheyAreLongerOnesHashed) {
  const std::string key64(64, 'k'), key65(65, 'k');
  HMACSHA1Context ctx;
  HMACSHA1Init(ctx, key64.data(), key64.size());
  // After Init the pad holds the key XORed with 0x36. For 'k', 0x6B, each byte is 0x5D.
  for (uint8_t b : ctx.Pad) ASSERT_EQ(b, 'k' ^ 0x36);
  HMACSHA1Init(ctx, key65.data(), key65.size());
  TSHA1Digest hashed;
  TSHA1 sha;
  digests::SHA1Init(sha);
  digests::SHA1Update(sha, key65.data(), 65);
  digests::SHA1Final(sha, hashed);
  for (size_t i = 0; i < 64; ++i) {
    // The hash fills the first 20 bytes and the other 44 count as zero, so those pads are plain
    // 0x36.
    ASSERT_EQ(ctx.Pad[i], (i < 20 ? hashed[i] : 0) ^ 0x36) << i;
  }
  // A copied context gives the same result as the original.
  HMACSHA1Update(ctx, "abc", 3);
  HMACSHA1Context copy;
  // Works as long as the context holds no pointer into itself or to memory it owns. The original
  // is finished first, so any state shared by the two would spoil the copy's result.
  std::memcpy(&copy, &ctx, sizeof(ctx));
  TSHA1Digest a, b;
  HMACSHA1Final(ctx, a);
  HMACSHA1Final(copy, b);
  EXPECT_EQ(a, b);
}

TEST_F(KdfTest, Pbkdf2Rfc6070AndRfc3962) {
  struct Case {
    // Strings with their own length, because one vector has a zero byte inside both password and
    // salt.
    std::string password, salt;
    int32_t iterations;
    size_t length;
    std::string hex;
  };
  const Case cases[] = {
      {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
       "56fa6aa75548099dcc37d7f03425e0c3"},
      // RFC 3962 appendix B
      {"password", "ATHENA.MIT.EDUraeburn", 1, 32,
       "cdedb5281bb2f801565a1122b25635150ad1f7a04bb9f3a333ecc0e2e1f70837"},
      {"password", "ATHENA.MIT.EDUraeburn", 2, 16, "01607e70c811ac807fde974d551695f5"},
      {"password", "ATHENA.MIT.EDUraeburn", 1200, 32,
       "5c08eb61fdf71e4e4ec3cf6ba1f5512ba7e52ddbc5e5142f708a31e2e62b1e13"},
      {"password", "\x12\x34\x56\x78\x78\x56\x34\x12", 5, 32,
       "d1daa78615f287e6a1c8b120d7062a493f98d203e6be49a6adf4fa574b6e64ee"},
      {std::string(64, 'X'), "pass phrase equals block size", 1200, 32,
       "139c30c0966bc32ba55fdbf212530ac9c5ec59f1a452f5cc9ad940fea0598ed1"},
      {std::string(65, 'X'), "pass phrase exceeds block size", 1200, 32,
       "9ccad6d468770cd51b10e6a68721be611a8b4d282601db3b36be9246915ec82a"},
      {"\xf0\x9d\x84\x9e", "EXAMPLE.COMpianist", 50, 32,
       "6b9cf26d45455a43a5b8bb276a403b39e7fe37a0c41e02c281ff3069e1e94f52"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Pbkdf2(c.password, c.salt, c.iterations, c.length), c.hex)
        << c.password.substr(0, 10) << " " << c.iterations;
  }
  // 66 bytes take four blocks, the last one giving 6 bytes.
  const std::string long66 = Pbkdf2("password", "salt", 2, 66);
  EXPECT_EQ(long66.substr(0, 40), "ea600e44311f192490414fa62d3027f05da0c066");
  EXPECT_EQ(Pbkdf2("password", "salt", 2, 60), long66.substr(0, 120));
}

TEST_F(KdfTest, DerivationObjectSaltsAndBytes) {
  const TPasswordString password = TPasswordString::FromString("password");
  // The same salt and two iterations as the second vector above, so the same 20 bytes are
  // expected.
  TPBKDF2 with_salt(password, "salt", 4, 2);
  EXPECT_EQ(ToHex(with_salt.GetBytes(20).data(), 20), "ea600e44311f192490414fa62d3027f05da0c066");
  std::vector<uint8_t> salt = with_salt.GetSalt();
  salt[0] = 'X';  // a copy
  EXPECT_EQ(with_salt.GetSalt()[0], 's');

  // Fresh salts: the asked size, never the byte 255, and not repeated.
  TPBKDF2 a(password, 16, 1000), b(password, 16, 1000);
  EXPECT_EQ(a.SaltSize(), 16);
  EXPECT_NE(a.GetSalt(), b.GetSalt());
  const std::vector<uint8_t> many = RandomSaltBytes(20000);
  ASSERT_EQ(many.size(), 20000u);
  // With 20000 bytes over 255 values each comes up about 78 times, so a missing 0 or 254 would not
  // be chance.
  int counts[256] = {};
  for (uint8_t x : many) ++counts[x];
  EXPECT_EQ(counts[255], 0);
  EXPECT_GT(counts[254], 0);
  EXPECT_GT(counts[0], 0);
}

}  // namespace
}  // namespace vantorell
