#include "foundation/combiners.h"

#include <gtest/gtest.h>

#include <cstring>

#include "foundation/exceptions.h"

namespace vantorell {
namespace {

TEST(ReadCombiner, PrepareCutsAtTheKnownEnd) {
  struct Case {
    int64_t cache, total, pos, size, want_len;
  };
  const Case cases[] = {
      {4096, 1000, 900, 10, 100},    // cut at the end of the file
      {4096, 0, 900, 10, 4096},      // size unknown
      {4096, 1000, 1200, 10, 4096},  // past the end: not cut
      {16, 1000, 0, 100, 100},       // cache grows to the asked size
      {16, 50, 0, 100, 50},
  };
  for (const auto& c : cases) {
    TReadCombiner rc(c.cache, c.total);
    int64_t len = -1;
    EXPECT_EQ(rc.PrepareRead(c.pos, c.size, len), c.want_len);
    EXPECT_EQ(len, c.want_len);
    EXPECT_EQ(rc.GetRangeStart(), c.pos);
    EXPECT_GE(rc.GetCacheSize(), c.size);
  }
}

TEST(ReadCombiner, ServesReadsInsideTheRangeOnly) {
  TReadCombiner rc(8, 0);
  int64_t len = 0;
  rc.PrepareRead(100, 4, len);
  std::memcpy(rc.GetDataBuffer(), "abcdef", 6);
  rc.SetRangeLength(6);  // the read came back short
  EXPECT_TRUE(rc.IsInCache(100, 6));
  EXPECT_TRUE(rc.IsInCache(102, 3));
  EXPECT_FALSE(rc.IsInCache(99, 2));
  EXPECT_FALSE(rc.IsInCache(104, 3));
  char buf[8] = {};
  rc.ReadFromCache(102, buf, 3);
  EXPECT_STREQ(buf, "cde");
  EXPECT_THROW(rc.ReadFromCache(104, buf, 3), SoftException);

  rc.SetCacheSize(4);  // shrinking keeps the range inside the cache
  EXPECT_FALSE(rc.IsInCache(100, 6));
  EXPECT_TRUE(rc.IsInCache(100, 4));

  TReadCombiner empty(0, 0);
  EXPECT_THROW(empty.GetDataBuffer(), SoftException);
}

}  // namespace
}  // namespace vantorell
