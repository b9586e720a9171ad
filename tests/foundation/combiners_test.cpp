/*
 * Exercises the read and write combiners and a byte array that can move its contents to a
 * temporary file. The combiner tests use small buffers, so each boundary can be worked out by
 * hand: a read range is prepared, filled, shortened and then queried, while writes are appended,
 * trimmed from the front and appended again. The array tests run in a temporary directory with
 * numbered file names, and they reach further and further into the array so that its memory window
 * has to move and be written back.
 */
#include "foundation/combiners.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/exceptions.h"
#include "foundation/foundation_hooks.h"
#include "seams/clock_seams.h"
#include "support/hook_scope.h"
#include "support/temp_dir.h"

namespace vantorell {
namespace {

// The length offered is the larger of cache size and asked size, cut at the total. In the first
// case 900 + 4096 passes 1000, so 1000 - 900 = 100 bytes remain. In the last one the cache must
// still grow to 100, although only 50 bytes can be read.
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
  // The valid range is now 100 up to but not including 106, so a read of 3 at 102 ends inside it
  // and a read of 3 at 104 would need byte 106.
  rc.SetRangeLength(6);  // the read came back short
  EXPECT_TRUE(rc.IsInCache(100, 6));
  EXPECT_TRUE(rc.IsInCache(102, 3));
  EXPECT_FALSE(rc.IsInCache(99, 2));
  EXPECT_FALSE(rc.IsInCache(104, 3));
  // Zero filling ends the three copied bytes with a terminator, which the string comparison below
  // relies on.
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

TEST(WriteCombiner, AppendsOnlyConsecutivePieces) {
  TWriteCombiner wc(8);
  // Ten bytes do not fit into 8, so the capacity becomes the needed 10 plus a reserve of 102400.
  // The next five bytes fit into that reserve, which is why the capacity checked below still
  // counts from 10.
  wc.AddData(1000, "0123456789", 10);  // grows beyond the capacity
  wc.AddData(1010, "abcde", 5);
  EXPECT_EQ(wc.GetDataSize(), 15);
  EXPECT_EQ(wc.GetDataPosition(), 1000);
  EXPECT_EQ(wc.GetCapacity(), 10 + 102400);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(wc.GetDataBuffer()), 15), "0123456789abcde");
  // The data ends at 1000 + 15 = 1015, so a piece at 1020 would leave a gap of five bytes that a
  // single block cannot represent.
  EXPECT_THROW(wc.AddData(1020, "x", 1), SoftException);
  EXPECT_EQ(wc.GetDataSize(), 15);  // nothing added

  wc.Clear();
  EXPECT_FALSE(wc.HasData());
  EXPECT_EQ(wc.GetCapacity(), 10 + 102400);
  wc.AddData(5, "z", 1);  // any start after Clear
  EXPECT_EQ(wc.GetDataPosition(), 5);

  TWriteCombiner none(0);
  EXPECT_THROW(none.GetDataBuffer(), SoftException);
}

// Trimming either copies the kept bytes down to the start of the buffer or just moves the start of
// the data forward. The table shows the rule: with 4 bytes kept, thresholds 0 and 4 leave them in
// place and 5 moves them, so the kept size must be below the threshold.
TEST(WriteCombiner, KeepOnlyLastBytes) {
  struct Case {
    int64_t threshold, keep;
    bool moves;
  };
  const Case cases[] = {{0, 4, false}, {65536, 4, true}, {4, 4, false}, {5, 4, true}};
  for (const auto& c : cases) {
    TWriteCombiner wc(16);
    wc.MoveThreshold = c.threshold;
    wc.AddData(100, "0123456789", 10);
    const uint8_t* start = wc.GetDataBuffer();
    wc.KeepOnlyLastBytes(c.keep);
    EXPECT_EQ(wc.GetDataSize(), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(wc.GetDataBuffer()), 4), "6789");
    // Dropping the first six bytes moves the position from 100 to 106. The end stays at 110, so
    // that is still the only position the next append may use.
    EXPECT_EQ(wc.GetDataPosition(), 106);
    EXPECT_EQ(wc.GetDataBuffer() == start, c.moves) << c.threshold;
    wc.AddData(110, "ab", 2);  // appends behind the kept bytes either way
    EXPECT_EQ(std::string(reinterpret_cast<char*>(wc.GetDataBuffer()), 6), "6789ab");
  }
  TWriteCombiner wc(16);
  wc.AddData(0, "0123456789", 10);
  EXPECT_THROW(wc.KeepOnlyLastBytes(11), SoftException);
  wc.KeepOnlyLastBytes(10);
  EXPECT_EQ(wc.GetDataSize(), 10);
  wc.KeepOnlyLastBytes(0);
  EXPECT_FALSE(wc.HasData());

  TWriteCombiner full(4);
  full.AddData(0, "abcd", 4);
  full.KeepOnlyLastBytes(1);
  // Keeping nothing also forgets the position: the data ended at 4, yet the next piece may start
  // at 0 and fill all four bytes again.
  full.KeepOnlyLastBytes(0);
  full.AddData(0, "abcd", 4);
  full.KeepOnlyLastBytes(1);
  EXPECT_EQ(*full.GetDataBuffer(), 'd');
}

class DBByteArrayTest : public testing::Test {
 protected:
  // The hook carries no object pointer, so this function is static and the directory and counter
  // it uses are static too. Each call gives a new name, which lets a test tell how many names were
  // asked for.
  static UnicodeString NextName(bool, const UnicodeString& ext, const UnicodeString&) {
    return U(current_dir_ + "/spill" + std::to_string(++counter_)) + ext;
  }
  // Static members outlive a single test, so both are set again here; otherwise the names would
  // not start at spill1.
  void SetUp() override {
    current_dir_ = dir_.path();
    counter_ = 0;
  }
  static int64_t FilesInDir() {
    int64_t n = 0;
    // Looks one number past the last name handed out, so a file is still looked for when no name
    // was requested at all.
    for (int i = 1; i <= counter_ + 1; ++i) {
      n += test::FileExists(current_dir_ + "/spill" + std::to_string(i) + ".$$$");
    }
    return n;
  }

  test::TempDir dir_;
  test::HookScope<TempFileNameFunc> names_{FoundationHooks.TempFileName, NextName};
  static inline std::string current_dir_;
  static inline int counter_ = 0;
};

TEST_F(DBByteArrayTest, SmallArrayStaysInMemory) {
  TDBByteArray a(u"small");
  a.SetTotal(500000);
  const uint8_t* p = a.AccessData(0, 500000);
  // Samples about a hundred positions instead of all 500000; fresh contents must read as zeros.
  for (int i = 0; i < 500000; i += 4999) ASSERT_EQ(p[i], 0);
  std::memcpy(a.AccessData(499990, 10), "0123456789", 10);
  EXPECT_EQ(std::memcmp(a.AccessData(499995, 5), "56789", 5), 0);
  EXPECT_TRUE(a.TempFileName().empty());
  EXPECT_EQ(FilesInDir(), 0);
  EXPECT_THROW(a.AccessData(500000 - 10, 20), SoftException);
  EXPECT_THROW(a.AccessData(-1, 1), SoftException);

  TDBByteArray empty(u"empty");
  // Without a total even an access of length zero is refused.
  EXPECT_THROW(empty.AccessData(0, 0), SoftException);
}

TEST_F(DBByteArrayTest, LargeArraySpillsAndReadsBack) {
  std::string spilled;
  {
    TDBByteArray a(u"HashArray");
    a.SetTotal(3000000);
    const int64_t offsets[] = {0, 1048576, 2097152};
    // Marks three places with 'a', 'b' and 'c', since the offset divided by 1048576 gives 0, 1 and
    // 2. They lie so far apart that the array has to move its window between them.
    for (int64_t off : offsets) std::memset(a.AccessData(off, 1000), 'a' + off / 1048576, 1000);
    spilled = a.TempFileName();
    ASSERT_FALSE(spilled.empty());
    struct stat st {};
    // Uses lstat because stat would follow a symbolic link and report the type of its target.
    ASSERT_EQ(lstat(spilled.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    for (int64_t off : offsets) {
      // Asks for one byte more than was written: that byte must still be zero, so storing a window
      // has not spilled over into its neighbourhood.
      const uint8_t* p = a.AccessData(off, 1001);
      for (int i = 0; i < 1000; ++i) ASSERT_EQ(p[i], 'a' + off / 1048576) << off;
      EXPECT_EQ(p[1000], 0) << off;
    }
    EXPECT_EQ(*a.AccessData(2999999, 1), 0);
    EXPECT_EQ(*a.AccessData(1500000, 1), 0);
    // One access across several units.
    const uint8_t* wide = a.AccessData(1000, 2096152 + 1000);
    // Indexes count from the start of the access, so offset 1048576 is found at 1048576 - 1000.
    // The access ends at 2098152, exactly behind the last 'c'.
    EXPECT_EQ(wide[1048576 - 1000], 'b');
    EXPECT_EQ(wide[2097152 - 1000], 'c');
  }
  EXPECT_FALSE(test::FileExists(spilled));  // deleted with the array
}

// Units are 524288 bytes long, so 2621440 is the start of unit 5 and 2097152 the start of unit 4.
// A window that mixes stored and never stored units must fill the latter with zeros instead of
// taking whatever the file or the old buffer holds there.
TEST_F(DBByteArrayTest, UnitsNeverWrittenBackReadAsZeros) {
  TDBByteArray a(u"units");
  a.SetTotal(5000000);
  std::memset(a.AccessData(2621440, 16), 'x', 16);        // window from unit 5
  std::memset(a.AccessData(4000000, 16), 'y', 16);        // moves on: unit 5 is stored
  const uint8_t* p = a.AccessData(2097152, 524288 + 16);  // window from unit 4
  EXPECT_EQ(p[0], 0);                                     // unit 4: never stored
  EXPECT_EQ(p[524288], 'x');                              // unit 5: stored
  EXPECT_EQ(*a.AccessData(4000000, 1), 'y');

  const std::string spilled = a.TempFileName();
  // Setting the total again, even to the same value, drops the file and the record of stored
  // units, so the earlier 'x' and 'y' are gone.
  a.SetTotal(5000000);  // starts over
  EXPECT_FALSE(test::FileExists(spilled));
  EXPECT_EQ(*a.AccessData(2621440, 1), 0);
  EXPECT_EQ(*a.AccessData(4000000, 1), 0);
}

TEST_F(DBByteArrayTest, TempFileIsCreatedExclusively) {
  // The first names are taken (one by a link to a file that must stay
  // untouched); the array goes on to a free one.
  const std::string victim = dir_.Write("victim", "keep");
  ASSERT_EQ(symlink(victim.c_str(), (dir_.path() + "/spill1.$$$").c_str()), 0);
  dir_.Write("spill2.$$$", "taken");
  std::vector<int64_t> waits;
  // The sleep hook below captures nothing, so it reaches the local vector through this static
  // pointer.
  static std::vector<int64_t>* record = nullptr;
  record = &waits;
  SetTempFileSleepForTest([](int64_t ms) { record->push_back(ms); });
  {
    TDBByteArray a(u"excl");
    a.SetTotal(2000000);
    a.AccessData(0, 1);
    a.AccessData(1900000, 1);  // writes the first window back
    EXPECT_EQ(a.TempFileName(), dir_.path() + "/spill3.$$$");
  }
  SetTempFileSleepForTest(nullptr);
  // Two taken names mean two pauses of 50 ms; the third name succeeds without one.
  EXPECT_EQ(waits, (std::vector<int64_t>{50, 50}));
  EXPECT_EQ(test::ReadFile(victim), "keep");
  EXPECT_EQ(test::ReadFile(dir_.path() + "/spill2.$$$"), "taken");

  // Without a name source an array cannot spill.
  test::HookScope<TempFileNameFunc> none(FoundationHooks.TempFileName, nullptr);
  TDBByteArray b(u"nohook");
  b.SetTotal(2000000);
  // The first access works because nothing has to be stored yet. Moving the window to 1900000
  // needs a file, and only then does the absent name source matter.
  b.AccessData(0, 1);
  EXPECT_THROW(b.AccessData(1900000, 1), PromiseException);
}

}  // namespace
}  // namespace vantorell
