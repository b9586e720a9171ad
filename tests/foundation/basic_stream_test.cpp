/*
 * Checks the free functions that ask a stream what it can do, and then RkCopyStream.
 * TAbilityStream derives from TRkBasicStream and answers through its own virtual methods, while
 * TRecordingStream is a foreign stream that gets default answers. The recording stream also logs
 * the size of each read request and can run out of write budget, so the copy tests see how the
 * work was split, when a cancel took effect and what a failed copy left in the target.
 */
#include "foundation/basic_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/last_error.h"
#include "support/test_streams.h"

namespace vantorell {
namespace {

using test::TRecordingStream;

// An own stream whose abilities a test sets.
class TAbilityStream : public TRkBasicStream {
 public:
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t count) override { return count; }
  int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
  // An unusual fixed size, so that a 77 in a result must have come from this method, even while
  // size_known is false.
  int64_t GetSize() override { return 77; }
  bool SizeIsKnown() override { return size_known; }
  bool CanSeek() override { return can_seek; }
  bool CanRead() override { return can_read; }
  bool AvoidRewind() override { return avoid_rewind; }
  const char* ClassName() const override { return class_name; }

  bool size_known = true, can_seek = true, can_read = true, avoid_rewind = false;
  const char* class_name = "TAbilityStream";
};

TEST(StreamAbilities, NullForeignOwnAndNamedClasses) {
  EXPECT_TRUE(CanSeekStream(nullptr));
  EXPECT_TRUE(CanReadStream(nullptr));
  EXPECT_TRUE(StreamSizeIsKnown(nullptr));
  EXPECT_FALSE(StreamAvoidsRewind(nullptr));
  // A null stream gets the permissive defaults above, but a size cannot be made up for it, so this
  // query throws.
  EXPECT_THROW(GetStreamSizeForProgress(nullptr), SoftException);

  TRecordingStream foreign("12345");
  EXPECT_FALSE(IsOwnStream(&foreign));
  EXPECT_TRUE(CanSeekStream(&foreign));
  EXPECT_TRUE(CanReadStream(&foreign));
  EXPECT_TRUE(StreamSizeIsKnown(&foreign));
  EXPECT_FALSE(StreamAvoidsRewind(&foreign));
  EXPECT_EQ(GetStreamSizeForProgress(&foreign), 5);

  TAbilityStream own;
  // Each flag is the opposite of its default, so an answer that ignored the object would fail the
  // checks below.
  own.can_seek = own.can_read = own.size_known = false;
  own.avoid_rewind = true;
  EXPECT_TRUE(IsOwnStream(&own));
  EXPECT_FALSE(CanSeekStream(&own));
  EXPECT_FALSE(CanReadStream(&own));
  EXPECT_FALSE(StreamSizeIsKnown(&own));
  EXPECT_TRUE(StreamAvoidsRewind(&own));
  EXPECT_EQ(GetStreamSizeForProgress(&own), 77);

  // Classes of other modules are known by their exact name, whatever they
  // answer themselves; a derived class (another name) answers for itself.
  struct Case {
    const char* name;
    bool can_seek, can_read;
  };
  const Case cases[] = {
      {"TVxStream", false, true},
      {"TVxWriteStream", false, false},
      {"TDeVxStream", false, false},
      {"TVerifyStream", false, true},
      {"TDeVxReadStream", false, true},
      {"TElProxyStream", false, false},
      {"TBufferedWriteOnlyStream", false, false},
      {"TMyBufferedWriteOnlyStream", true, true},
      {"tvxstream", true, true},
  };
  for (const auto& c : cases) {
    TAbilityStream named;
    // The stream itself would answer true to both questions, so a false can come only from its
    // name. The last two rows differ by a prefix or by case and therefore keep the stream's own
    // answers.
    named.class_name = c.name;
    EXPECT_EQ(CanSeekStream(&named), c.can_seek) << c.name;
    EXPECT_EQ(CanReadStream(&named), c.can_read) << c.name;
    // The name decides for a foreign stream too, so the look-up must not depend on IsOwnStream.
    TRecordingStream foreign_named;
    foreign_named.class_name = c.name;
    EXPECT_EQ(CanSeekStream(&foreign_named), c.can_seek) << c.name;
  }
}

struct ProgressLog {
  std::vector<std::pair<int64_t, int64_t>> calls;
  static void Record(void* data, int64_t done, int64_t total) {
    static_cast<ProgressLog*>(data)->calls.emplace_back(done, total);
  }
};

TEST(RkCopyStream, PiecesCountsAndSourceSize) {
  const std::string four_mib(4 << 20, 'x');
  struct Case {
    const char* what;
    std::string source;
    int64_t source_pos;
    int64_t count;
    bool use_source_size;
    int64_t want;
    std::vector<int64_t> want_reads;
    std::vector<std::pair<int64_t, int64_t>> want_progress;
  };
  const int64_t kAll = INT64_MAX;
  // A piece is at most 1 MiB, and want_reads holds the sizes requested, not those delivered. In
  // the row that starts at position 6 of 10 bytes, the count becomes the full size 10: the first
  // read asks for 10 and gets 4, the second asks for the remaining 6, gets nothing and ends the
  // copy. Progress is reported after pieces that moved data, so an empty source reports none.
  const Case cases[] = {
      {"1.5 MiB of 4 MiB",
       four_mib,
       0,
       1572864,
       false,
       1572864,
       {1048576, 524288},
       {{1048576, 1572864}, {1572864, 1572864}}},
      {"count past the end", "0123456789", 3, kAll, false, 7, {1048576, 1048576}, {{7, kAll}}},
      {"small source sets the piece", "0123456789", 0, kAll, true, 10, {10}, {{10, 10}}},
      {"source size, not what is left", "0123456789", 6, kAll, true, 4, {10, 6}, {{4, 10}}},
      {"empty source", "", 0, 100, false, 0, {100}, {}},
      {"empty source with its size", "", 0, 100, true, 0, {0}, {}},
      {"nothing asked", "abc", 0, 0, false, 0, {}, {}},
  };
  for (const auto& c : cases) {
    TRecordingStream source(c.source);
    source.SetPosition(c.source_pos);
    TMemoryStream dest;
    ProgressLog log;
    EXPECT_EQ(RkCopyStream(&source, &dest, c.count, nullptr, ProgressLog::Record, &log,
                           c.use_source_size),
              c.want)
        << c.what;
    EXPECT_EQ(source.reads, c.want_reads) << c.what;
    EXPECT_EQ(log.calls, c.want_progress) << c.what;
    EXPECT_EQ(dest.DataString(), c.source.substr(c.source_pos, c.want)) << c.what;
  }
}

TEST(RkCopyStream, CancelAndShortWrite) {
  TRecordingStream source("abcdef");
  TRecordingStream dest;
  // A nonzero flag is noticed between reading a piece and writing it.
  int32_t cancel = 1;
  try {
    RkCopyStream(&source, &dest, 6, &cancel);
    FAIL() << "no exception";
  } catch (const SoftException& e) {
    EXPECT_EQ(e.Message(), "Operation Canceled");
  }
  EXPECT_EQ(source.reads.size(), 1u);  // the first piece is read ...
  EXPECT_TRUE(dest.writes.empty());    // ... and nothing written

  // The cancelled copy has already consumed the source, so it is rewound. The target then takes 4
  // of the 6 bytes, which makes the write come up short.
  source.SetPosition(0);
  dest.write_budget = 4;
  SetLastError(ERROR_DISK_FULL);
  try {
    RkCopyStream(&source, &dest, 6);
    FAIL() << "no exception";
  } catch (const SoftException& e) {
    EXPECT_EQ(e.Message().rfind("RkCopyStream: write error - ", 0), 0u) << e.Message();
    EXPECT_GT(e.Message().size(), std::string("RkCopyStream: write error - ").size());
  }
  EXPECT_EQ(dest.DataString(), "abcd");  // what was written stays
}

}  // namespace
}  // namespace vantorell
