/*
 * Pins down how several users share one inner stream: a thread-safe wrapper gives each thread its
 * own position, and a window maps positions to a byte range at an offset. Data passes from the
 * caller through window or wrapper to the inner stream, whose content and position the tests also
 * inspect directly. Both take a pointer to the inner stream, which is declared first and so
 * outlives them. The last test turns to per-thread tables of objects, which a thread frees by
 * cleaning up its own.
 */
#include "foundation/shared_streams.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/checkpoints.h"
#include "support/test_streams.h"

namespace vantorell {
namespace {

using test::TRecordingStream;

// The byte at offset i is the digit i % 10, so the expected content of a range follows from its
// offset.
std::string Digits(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>('0' + i % 10);
  return s;
}

// Shrinks the buffer to the count Read returned, so a short read shows up as a shorter string.
std::string ReadN(TStream& s, int64_t n) {
  std::string out(n, 0);
  out.resize(s.Read(out.data(), n));
  return out;
}

TEST(ThreadsafeStream, EachThreadKeepsItsOwnPosition) {
  std::string data;
  for (int i = 0; i < 30; ++i) data += static_cast<char>('a' + i % 26);
  TRecordingStream inner(data);
  TThreadsafeStream ts(&inner);
  EXPECT_EQ(ReadN(ts, 10), data.substr(0, 10));  // thread A
  std::string b_first, b_second;
  std::thread([&] {
    b_first = ReadN(ts, 10);  // a new thread starts at 0
    b_second = ReadN(ts, 5);
  }).join();
  EXPECT_EQ(b_first, data.substr(0, 10));
  EXPECT_EQ(b_second, data.substr(10, 5));
  EXPECT_EQ(ReadN(ts, 10), data.substr(10, 10));  // A goes on where it was
  // 10 + 10 bytes read by this thread; the 15 read by the other one do not count.
  EXPECT_EQ(ts.Seek(0, TSeekOrigin::soCurrent), 20);
}

TEST(ThreadsafeStream, SeekSizeAndWrites) {
  TRecordingStream inner(Digits(100));
  TThreadsafeStream ts(&inner);
  EXPECT_EQ(ts.Seek(0, TSeekOrigin::soEnd), 100);  // size taken from the inner stream
  EXPECT_EQ(ts.Seek(-10, TSeekOrigin::soCurrent), 90);
  // Moves the inner stream behind the wrapper's back, so that 42 cannot be confused with this
  // thread's own position, 90.
  inner.SetPosition(42);
  EXPECT_EQ(ts.Seek(-1, TSeekOrigin::soBeginning), 42);  // negative: the inner position
  EXPECT_THROW(ts.Seek(0, static_cast<TSeekOrigin>(3)), SoftException);
  ts.Seek(98, TSeekOrigin::soBeginning);
  // Starting at 98 of 100, two bytes overwrite and two extend, which gives 102.
  EXPECT_EQ(ts.Write("xyzw", 4), 4);
  EXPECT_EQ(ts.GetSize(), 102);  // grown by the write
  EXPECT_EQ(inner.DataString().substr(98), "xyzw");
  ts.SetSize(50);
  EXPECT_EQ(ts.GetSize(), 50);
  EXPECT_EQ(inner.GetSize(), 50);
}

TEST(ThreadsafeStream, SharedByManyThreads) {
  const std::string data = Digits(100000);
  TRecordingStream inner(data);
  TThreadsafeStream ts(&inner);
  std::vector<std::thread> threads;
  std::vector<std::string> got(4);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. Each
    // thread assigns a different element of got, so the results need no lock of their own.
    threads.emplace_back([&, t] {
      // Windows over the shared stream hold its lock for each read.
      TSubStream window(&ts, t * 25000, 25000);
      std::string all;
      // 777 does not divide 25000: after 32 full reads (24864 bytes) the window must clip the next
      // one to 136.
      char buf[777];
      for (int64_t n; (n = window.Read(buf, sizeof buf)) > 0;) all.append(buf, n);
      got[t] = all;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(got[t], data.substr(t * 25000, 25000)) << t;
}

TEST(SubStream, WindowClippingAndGrowth) {
  TRecordingStream inner(Digits(200));
  struct Case {
    int64_t window_pos, count;
    int64_t want;
    int64_t inner_first;
  };
  // The window covers inner offsets 50 to 149. From window position 90, a read of 30 gets the 10
  // bytes left, starting at inner offset 50 + 90 = 140; at 100 or beyond nothing is left.
  const Case cases[] = {{90, 30, 10, 140}, {0, 30, 30, 50}, {100, 5, 0, -1}, {150, 5, 0, -1}};
  for (const auto& c : cases) {
    TSubStream window(&inner, 50, 100);
    window.Seek(c.window_pos, TSeekOrigin::soBeginning);
    const std::string got = ReadN(window, c.count);
    EXPECT_EQ(static_cast<int64_t>(got.size()), c.want) << c.window_pos;
    if (c.want > 0) {
      EXPECT_EQ(got, Digits(200).substr(c.inner_first, c.want));
    }
    // The position moves by the bytes delivered, not by those asked for, and a position past the
    // end (150) stays put.
    EXPECT_EQ(window.Seek(0, TSeekOrigin::soCurrent), c.window_pos + c.want);
  }

  TSubStream window(&inner, 50, 100);
  EXPECT_EQ(window.GetSize(), 100);
  window.Seek(90, TSeekOrigin::soBeginning);
  EXPECT_EQ(window.Write("abcdefghijklmnopqrst", 20), 20);  // not clipped
  EXPECT_EQ(window.GetSize(), 110);
  EXPECT_EQ(inner.DataString().substr(140, 20), "abcdefghijklmnopqrst");
  EXPECT_EQ(window.Seek(-5, TSeekOrigin::soEnd), 105);
  EXPECT_EQ(window.Seek(7, static_cast<TSeekOrigin>(3)), 105);  // unchanged

  // The write above stayed within the inner stream's 200 bytes (140 to 159), so 200 - 50 = 150
  // remain behind the offset. Reads are still clipped to the count of 0.
  TSubStream empty(&inner, 50, 0);
  EXPECT_EQ(empty.GetSize(), 150);  // what the inner stream holds past the offset
  char c;
  EXPECT_EQ(empty.Read(&c, 1), 0);

  TSubStream past_end(&inner, 150, 100);
  // Only 200 - 150 = 50 bytes exist behind the offset, while the progress size stays at the
  // requested 100.
  EXPECT_EQ(past_end.GetSize(), 50);
  EXPECT_EQ(past_end.GetSizeForProgress(), 100);
}

TEST(SharedStreams, AbilitiesComeFromTheInnerStream) {
  TRecordingStream foreign("abc");
  TThreadsafeStream over_foreign(&foreign);
  EXPECT_TRUE(over_foreign.CanSeek());
  EXPECT_FALSE(over_foreign.AvoidRewind());
  EXPECT_EQ(over_foreign.GetSizeForProgress(), 3);

  // Gives fixed answers that differ from one another, such as size 5 against progress size 1234,
  // so a check can tell which one was passed on.
  class TOwnForward : public TRkBasicStream {
   public:
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
    int64_t GetSize() override { return 5; }
    bool CanSeek() override { return false; }
    bool SizeIsKnown() override { return false; }
    bool AvoidRewind() override { return true; }
    bool DisturbedBySeek() override { return true; }
    int64_t GetSizeForProgress() override { return 1234; }
  } own;
  TThreadsafeStream ts(&own);
  EXPECT_FALSE(ts.CanSeek());
  EXPECT_FALSE(ts.SizeIsKnown());
  EXPECT_TRUE(ts.CanRead());
  EXPECT_TRUE(ts.AvoidRewind());
  // own answers true, yet the wrapper says false. A window directly over own passes the true on,
  // and a window over the wrapper reports the wrapper's false.
  EXPECT_FALSE(ts.DisturbedBySeek());
  EXPECT_EQ(ts.GetSizeForProgress(), 1234);
  TSubStream sub(&own, 0, 3);
  EXPECT_FALSE(sub.CanSeek());
  EXPECT_TRUE(sub.AvoidRewind());
  EXPECT_TRUE(sub.DisturbedBySeek());
  EXPECT_EQ(sub.GetSizeForProgress(), 3);
  TSubStream sub_of_ts(&ts, 0, 3);
  EXPECT_FALSE(sub_of_ts.CanSeek());
  EXPECT_TRUE(sub_of_ts.AvoidRewind());
  EXPECT_FALSE(sub_of_ts.DisturbedBySeek());
}

// Counts destructions in an int that belongs to the test and must outlive the object.
class TCounted : public TObject {
 public:
  explicit TCounted(int* count) : count_(count) {}
  ~TCounted() override { ++*count_; }

 private:
  int* count_;
};

TEST(ClassThreadVars, CleanUpFreesOnlyTheCallingThreadsObjects) {
  TClassThreadVars vars;
  int freed_main = 0, freed_other = 0;
  auto& table = vars.ThisThreadTable();
  // Two slots are filled so that the cleanup has to go through the whole table, not just its first
  // entry.
  table.resize(2);
  table[0].emplace_back("a", std::make_unique<TCounted>(&freed_main));
  table[1].emplace_back("b", std::make_unique<TCounted>(&freed_main));
  // Joined before the counters are read, so plain ints are enough.
  std::thread([&] {
    vars.ThisThreadTable().resize(1);
    vars.ThisThreadTable()[0].emplace_back("c", std::make_unique<TCounted>(&freed_other));
    vars.CleanUpThisThread();
    EXPECT_TRUE(vars.ThisThreadTable().empty());
  }).join();
  EXPECT_EQ(freed_other, 1);
  EXPECT_EQ(freed_main, 0);
  vars.CleanUpThisThread();
  EXPECT_EQ(freed_main, 2);
  EXPECT_TRUE(vars.ThisThreadTable().empty());
}

}  // namespace
}  // namespace vantorell
