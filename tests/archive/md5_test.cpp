/*
 * Compares the MD5 code with RFC 1321 vectors and with libcrypto, from single contexts up to slice
 * digests computed in several vector lanes. The first tests cover the context: feeding in pieces,
 * copying, the bit counter and the small helpers. The ETag tests then cut data into slices or
 * separate messages, where digest i lands at byte i * 16 of the target. Random input comes from
 * fixed seeds, and guard bytes behind each lane target reveal writes past the end.
 */
#include "archive/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "archive/digests.h"

namespace vantorell {
namespace {

// The length goes in as int32_t, so a message must stay below 2 GiB.
std::string Md5Hex(const std::string& s) {
  return MD5OfBufferToHex(s.data(), static_cast<int32_t>(s.size()));
}

// A fixed seed gives the same bytes on each run, so a failing length or piece size can be
// repeated.
std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

// MD5 of libcrypto, an implementation independent of ours.
TETagDigest ReferenceMd5(const uint8_t* p, size_t n) {
  TETagDigest d;
  EVP_Digest(p, n, d.data(), nullptr, EVP_md5(), nullptr);
  return d;
}

TEST(MD5, Rfc1321SuiteInUpperCaseHex) {
  struct Case {
    std::string message, hex;
  };
  // The 62-character message leaves too little room for padding in its first block, and the
  // 80-digit one fills a block and leaves 16 bytes over.
  const Case cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto& c : cases) EXPECT_EQ(Md5Hex(c.message), c.hex) << '"' << c.message << '"';
}

TEST(MD5, PiecewiseFeedingMatchesOneCallAndAnIndependentMd5) {
  const auto data = RandomBytes(200000, 1);
  // The sizes sit on and beside the 64-byte block and 16384. With 63, the first call leaves 63
  // bytes pending, and the second completes the block with one byte and leaves 62.
  const size_t piece_sizes[] = {1, 63, 64, 65, 16384, 16385, 7, 100000};
  for (size_t piece : piece_sizes) {
    TETagContext ctx;
    MD5Init(ctx);
    for (size_t off = 0; off < data.size(); off += piece) {
      // The last piece is what remains: with 16384, twelve full pieces cover 196608 bytes and 3392
      // are left.
      const size_t n = std::min(piece, data.size() - off);
      MD5Update(ctx, data.data() + off, static_cast<int32_t>(n));
    }
    TETagDigest d;
    MD5Final(d, ctx);
    EXPECT_EQ(d, ReferenceMd5(data.data(), data.size())) << "piece " << piece;
  }
  // Every length around the padding boundaries (55, 56, 63, 64 ...).
  for (size_t n = 0; n < 300; ++n) {
    TETagContext ctx;
    MD5Init(ctx);
    MD5Update(ctx, data.data(), static_cast<int32_t>(n));
    TETagDigest d;
    MD5Final(d, ctx);
    // 55 bytes plus the 0x80 byte and the 8-byte length make exactly 64, while 56 need a further
    // block. ASSERT stops at the first wrong length.
    ASSERT_EQ(d, ReferenceMd5(data.data(), n)) << "length " << n;
  }
}

TEST(MD5, UpdateBufferOnExactMultiplesOfItsPieceEqualsUpdate) {
  const auto data = RandomBytes(32768 + 5, 2);
  // One piece, two pieces, one byte short of a piece, two pieces with a tail of 5, and nothing at
  // all. An exact multiple must not lose its last piece or hash it twice.
  for (int32_t n : {16384, 32768, 16383, 32768 + 5, 0}) {
    TETagContext a, b;
    MD5Init(a);
    MD5Init(b);
    MD5UpdateBuffer(a, data.data(), n);
    MD5Update(b, data.data(), n);
    TETagDigest da, db;
    MD5Final(da, a);
    MD5Final(db, b);
    EXPECT_EQ(da, db) << n;
    EXPECT_EQ(da, ReferenceMd5(data.data(), static_cast<size_t>(n))) << n;
  }
}

TEST(MD5, ContextIsAPlainRecordThatCopiesAndIsClearedByFinal) {
  const std::string first = "The quick brown fox jumps over the lazy dog";
  const std::string rest = " and runs away with a block of more than sixty-four bytes of text";
  TETagContext ctx;
  MD5Init(ctx);
  EXPECT_EQ(ctx.State[0], 0x67452301u);
  EXPECT_EQ(ctx.State[3], 0x10325476u);
  MD5Update(ctx, first.data(), static_cast<int32_t>(first.size()));
  // The count is kept in bits: 43 bytes give 344. They do not fill a block, so the byte copy below
  // must include the buffered text.
  EXPECT_EQ(ctx.Count[0], first.size() * 8);
  EXPECT_EQ(ctx.Count[1], 0u);

  TETagContext copy;
  std::memcpy(&copy, &ctx, sizeof(ctx));  // the digest so far from a byte copy
  TETagDigest so_far;
  // Finishing works on the copy because MD5Final wipes its context, and ctx is still needed for
  // the rest of the text.
  MD5Final(so_far, copy);
  EXPECT_EQ(MD5DigestToHex(so_far), "9E107D9D372BB6826BD81D3542A419D6");
  const TETagContext zero{};
  EXPECT_EQ(std::memcmp(&copy, &zero, sizeof(zero)), 0) << "MD5Final clears the context";

  // The 65 further bytes complete the first block with 21 and leave 44 pending, so the original
  // context must be untouched by the copy's MD5Final.
  MD5Update(ctx, rest.data(), static_cast<int32_t>(rest.size()));
  TETagDigest all;
  MD5Final(all, ctx);
  EXPECT_EQ(MD5DigestToHex(all), Md5Hex(first + rest));
}

TEST(MD5, BitCountCarriesIntoTheHighWord) {
  TETagContext ctx;
  MD5Init(ctx);
  // One more byte adds 8 bits: 0xFFFFFFF8 + 8 wraps to 0 and must carry 1 into Count[1]. Setting
  // the counter by hand avoids hashing 512 MiB.
  ctx.Count[0] = 0xFFFFFFF8u;  // one byte short of 2^29 bytes hashed
  const char byte = 'x';
  MD5Update(ctx, &byte, 1);
  EXPECT_EQ(ctx.Count[0], 0u);
  EXPECT_EQ(ctx.Count[1], 1u);
}

TEST(MD5, HelpersPresetCompareAndHex) {
  TETagDigest d;
  PresetDigest(d);
  // The bytes run from 1 to 16, all different, so the hex line below also shows a wrong byte order
  // or a lost leading zero.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(d[i], i + 1);
  EXPECT_EQ(MD5DigestToHex(d), "0102030405060708090A0B0C0D0E0F10");
  TETagDigest e = d;
  EXPECT_TRUE(MD5DigestsEqual(d, e));
  // One bit in the last byte differs, which a comparison that stops early would miss.
  e[15] ^= 1;
  EXPECT_FALSE(MD5DigestsEqual(d, e));
}

TEST(ETag, SliceCountsAndSliceDigestsMatchAnIndependentComputation) {
  struct Case {
    int64_t size, slice, want;
  };
  // Partial slices round up, so 200001 bytes make 2 slices. INT64_MAX leaves a remainder of 511
  // with slices of 512, and adding slice - 1 before dividing would overflow there.
  const Case cases[] = {{0, 200000, 0},
                        {200000, 200000, 1},
                        {200001, 200000, 2},
                        {1, 512, 1},
                        {INT64_MAX, 512, INT64_MAX / 512 + 1}};
  for (const auto& c : cases) EXPECT_EQ(CalcETagSliceCount(c.size, c.slice), c.want) << c.size;
  // 511 is refused while 512 is accepted above. A slice size of zero has a message of its own,
  // checked next.
  EXPECT_THROW(CalcETagSliceCount(10, 511), SoftException);
  try {
    CalcETagSliceCount(10, 0);
    FAIL();
  } catch (const SoftException& e) {
    EXPECT_STREQ(e.what(), "Error: CalcETagSliceCount called with no slice size");
  }

  // A file of 2.5 slices: the slice digests end to end, the last slice short.
  const int64_t slice = 4096;
  const auto file = RandomBytes(slice * 2 + slice / 2, 3);
  const int64_t n = CalcETagSliceCount(static_cast<int64_t>(file.size()), slice);
  ASSERT_EQ(n, 3);
  TETag etag(static_cast<size_t>(n) * 16);
  for (int64_t i = 0; i < n; ++i) {
    const size_t off = static_cast<size_t>(i * slice);
    // The file has 10240 bytes, so the third slice starts at 8192 and has 2048 bytes. Its digest
    // covers just those, without filling up to 4096.
    const size_t len = std::min<size_t>(slice, file.size() - off);
    CalcETag(file.data() + off, static_cast<int32_t>(len), etag.data() + i * 16);
  }
  for (int64_t i = 0; i < n; ++i) {
    const size_t off = static_cast<size_t>(i * slice);
    const auto want = ReferenceMd5(file.data() + off, std::min<size_t>(slice, file.size() - off));
    EXPECT_EQ(std::memcmp(etag.data() + i * 16, want.data(), 16), 0) << "slice " << i;
  }
}

// Many slices at once, in vector lanes where the processor has them: every
// width this processor offers, against libcrypto slice by slice. The cases
// cover slices the lanes take (whole blocks) and those they leave to the
// one-slice path, lane groups with a remainder, a short last slice and no
// data at all.
TEST(ETag, ManySlicesAtOnceMatchAnIndependentMd5InEveryLaneWidth) {
  struct Case {
    int64_t length, slice;
  };
  // Slices of 100 bytes or 1 byte are not whole blocks. 16 * 2048 + 1 gives sixteen full slices
  // and a seventeenth of one byte, and 2047 gives a single short one.
  const Case cases[] = {
      {0, 2048},          {2047, 2048},        {16 * 2048, 2048},   {16 * 2048 + 1, 2048},
      {37 * 2048 + 5, 2048}, {8 * 64, 64},     {31 * 64 + 63, 64},  {20 * 4096, 4096},
      {17 * 200000 + 3, 200000}, {50 * 100, 100}, {300, 1},         {17 * 131072 + 9, 131072},
  };
  const auto data = RandomBytes(17 * 200000 + 3, 11);
  for (const int lanes : {16, 8, 1}) {
    if (ETagLanes(lanes) != lanes) continue;  // not on this processor
    for (const auto& c : cases) {
      ASSERT_LE(c.length, static_cast<int64_t>(data.size()));
      // Rounds up: 37 * 2048 + 5 bytes make 38 slices, and length 0 makes none, so only the guard
      // digest is left to check.
      const int64_t count = (c.length + c.slice - 1) / c.slice;
      // One guard digest past the end must stay untouched.
      std::vector<uint8_t> got(static_cast<size_t>(count + 1) * 16, 0xA5);
      CalcETags(data.data(), c.length, c.slice, got.data(), lanes);
      for (int64_t i = 0; i < count; ++i) {
        const int64_t off = i * c.slice;
        const auto want =
            ReferenceMd5(data.data() + off, static_cast<size_t>(std::min(c.slice, c.length - off)));
        ASSERT_EQ(std::memcmp(got.data() + i * 16, want.data(), 16), 0)
            << lanes << " lanes, length " << c.length << ", slice " << c.slice << ", slice #" << i;
      }
      for (size_t k = static_cast<size_t>(count) * 16; k < got.size(); ++k) {
        ASSERT_EQ(got[k], 0xA5) << lanes << " lanes, length " << c.length << ": wrote past the end";
      }
    }
  }
  // A slice size of zero has to raise before it can be used as a divisor.
  EXPECT_THROW(CalcETags(data.data(), 10, 0, nullptr), SoftException);
}

TEST(ETag, MessagesOfTheirOwnLengthsMatchAnIndependentMd5InEveryLaneWidth) {
  // Lengths around the closing block's borders (55/56, 63/64, 119/120),
  // empty messages, lanes that end long before the others, more messages
  // than lanes and groups too small for lanes.
  const std::vector<int64_t> sets[] = {
      {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 121, 127, 128, 129, 1000, 102400},
      {102400, 102400, 102400, 102400, 102400, 102400, 102400, 102400, 102400, 102400, 102400,
       102400, 102400, 102400, 102400, 102400, 102400, 3},
      {5000, 0, 70000, 64, 4095, 4096, 4097, 8191, 9, 3, 300000},
      {77, 200000},
      {0},
      {},
  };
  const auto data = RandomBytes(40 * 102400, 17);
  for (const int lanes : {16, 8, 1}) {
    if (ETagLanes(lanes) != lanes) continue;  // not on this processor
    for (const auto& lengths : sets) {
      // Each message in a place of its own.
      std::vector<const uint8_t*> at;
      int64_t offset = 0;
      for (const int64_t length : lengths) {
        at.push_back(data.data() + offset);
        // The gap of 13 bytes keeps neighbours apart and gives messages odd starting addresses, so
        // the lanes cannot count on aligned or adjoining input.
        offset += length + 13;
      }
      ASSERT_LE(offset, static_cast<int64_t>(data.size()));
      const int count = static_cast<int>(lengths.size());
      // The extra digest is the guard. For the empty set it is the whole buffer, and nothing in it
      // may change.
      std::vector<uint8_t> got(static_cast<size_t>(count + 1) * 16, 0xA5);
      CalcETagsOfMessages(at.data(), lengths.data(), count, got.data(), lanes);
      for (int i = 0; i < count; ++i) {
        const auto want = ReferenceMd5(at[i], static_cast<size_t>(lengths[i]));
        ASSERT_EQ(std::memcmp(got.data() + i * 16, want.data(), 16), 0)
            << lanes << " lanes, message #" << i << " of " << lengths[i] << " bytes";
      }
      for (size_t k = static_cast<size_t>(count) * 16; k < got.size(); ++k) {
        ASSERT_EQ(got[k], 0xA5) << lanes << " lanes: wrote past the end";
      }
    }
  }
  // The length must be checked before the pointer is used, since the pointer is null here.
  const uint8_t* none[] = {nullptr};
  const int64_t negative[] = {-1};
  std::vector<uint8_t> target(16);
  EXPECT_THROW(CalcETagsOfMessages(none, negative, 1, target.data()), SoftException);
}

TEST(ETag, NullTargetRaisesBeforeReadingTheData) {
  try {
    // The data pointer is invalid on purpose: it must not be read.
    CalcETag(reinterpret_cast<const void*>(0x10), 1000, nullptr);
    FAIL();
  } catch (const SoftException& e) {
    EXPECT_STREQ(e.what(), "CalcETag: PETag is nil");
  }
}

}  // namespace
}  // namespace vantorell
