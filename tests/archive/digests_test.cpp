/*
 * Runs SHA-1 and SHA-256 over published test messages, in one call and through the Init, Update,
 * Final sequence, then takes the same digests and MD5 through the digests namespace. Each test
 * keeps its contexts as locals. What they share is the million-letter message and the
 * FoundationHooks table, whose entries the last test nulls for one inner scope.
 */
#include "archive/digests.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "archive/md5.h"
#include "foundation/foundation_hooks.h"
#include "support/hook_scope.h"

namespace vantorell {
namespace {

// 1,000,000 bytes are exactly 15,625 blocks of 64, so the padding gets a block to itself.
const std::string kMillionA(1000000, 'a');

TEST(SHA1, Fips180VectorsInUpperCaseHex) {
  struct Case {
    std::string message, hex;
  };
  // The 56-byte message has no room in its block for the 0x80 byte and the 8-byte length, so its
  // padding spills into a second block.
  const Case cases[] = {
      {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
      {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
      {kMillionA, "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
  };
  for (const auto& c : cases) {
    TSHA1Digest d;
    SHA1OfBuffer(d, c.message.data(), static_cast<int32_t>(c.message.size()));
    // The name is cut to 20 characters because a failure would otherwise print a million letters.
    EXPECT_EQ(SHA1DigestToHex(d), c.hex) << c.message.substr(0, 20);
  }
}

TEST(SHA1, FinalLeavesTheContextReadyForTheNextMessage) {
  TSHA1 ctx;
  SHA1Init(ctx);
  SHA1Update(ctx, "abc", 3);
  TSHA1Digest d;
  SHA1Final(ctx, d);
  EXPECT_EQ(SHA1DigestToHex(d), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  // No SHA1Init: the second message gets its own digest.
  const std::string m2 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  SHA1Update(ctx, m2.data(), static_cast<int32_t>(m2.size()));
  SHA1Final(ctx, d);
  EXPECT_EQ(SHA1DigestToHex(d), "84983E441C3BD26EBAAE4AA1F95129E5E54670F1");
}

TEST(SHA1, ContextCopiesByteForByte) {
  TSHA1 ctx, copy;
  SHA1Init(ctx);
  SHA1Update(ctx, "ab", 2);
  // Two bytes are pending at this point, so the copy has to carry the partly filled block as well
  // as the state.
  std::memcpy(&copy, &ctx, sizeof(ctx));
  SHA1Update(ctx, "c", 1);
  SHA1Update(copy, "c", 1);
  TSHA1Digest a, b;
  SHA1Final(ctx, a);
  SHA1Final(copy, b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(SHA1DigestToHex(a), "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

TEST(SHA256, Fips180VectorsAndReuseAfterFinal) {
  struct Case {
    std::string message, hex;
  };
  const Case cases[] = {
      {"abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
      {kMillionA, "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0"},
  };
  // Initialised once, outside the loop: the later cases pass only if SHA256Final resets the
  // context.
  TSHA256 ctx;
  SHA256Init(ctx);
  for (const auto& c : cases) {
    TSHA256Digest d;
    SHA256OfBuffer(d, c.message.data(), static_cast<int32_t>(c.message.size()));
    EXPECT_EQ(SHA256DigestToHex(d), c.hex);
    // The same on one context reused after each SHA256Final, fed in two pieces.
    const int32_t half = static_cast<int32_t>(c.message.size() / 2);
    SHA256Update(ctx, c.message.data(), half);
    SHA256Update(ctx, c.message.data() + half, static_cast<int32_t>(c.message.size()) - half);
    SHA256Final(ctx, d);
    EXPECT_EQ(SHA256DigestToHex(d), c.hex);
  }
}

TEST(DigestHooks, LowerModulesReachTheDigestsOnlyAfterStartUp) {
  TETagContext ctx;
  TSHA256 sha;
  {
    // The entries must be back when this scope ends, since the calls below go through them.
    test::HookScope<MD5InitFunc> no_md5(FoundationHooks.MD5Init, nullptr);
    test::HookScope<SHA256InitFunc> no_sha(FoundationHooks.SHA256Init, nullptr);
    EXPECT_THROW(digests::MD5Init(ctx), PromiseException);
    EXPECT_THROW(digests::SHA256Init(sha), PromiseException);
  }

  digests::MD5Init(ctx);
  digests::MD5Update(ctx, "ab", 2);
  digests::MD5UpdateBuffer(ctx, "c", 1);
  TETagDigest d;
  digests::MD5Final(d, ctx);
  EXPECT_EQ(digests::MD5DigestToHex(d), "900150983CD24FB0D6963F7D28E17F72");
  TETagDigest slice;
  // CalcETag writes its 16 bytes through a raw pointer, so the target must hold a whole digest.
  digests::CalcETag("abc", 3, slice.data());
  EXPECT_EQ(slice, d);

  digests::SHA256Init(sha);
  digests::SHA256Update(sha, "abc", 3);
  TSHA256Digest sd;
  digests::SHA256Final(sha, sd);
  EXPECT_EQ(SHA256DigestToHex(sd),
            "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  TSHA1 s1;
  digests::SHA1Init(s1);
  digests::SHA1Update(s1, "abc", 3);
  TSHA1Digest s1d;
  digests::SHA1Final(s1, s1d);
  EXPECT_EQ(SHA1DigestToHex(s1d), "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

}  // namespace
}  // namespace vantorell
