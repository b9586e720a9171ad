// Large items deflated on several threads: the pieces joined into one raw
// deflate stream, their CRC-32s combined, a failing piece reported; archives
// with such items read back byte for byte by unzip, 7-Zip, bsdtar and
// Python's zipfile, and no larger than zip -9 makes them (within 1 %).
#include "zip/parallel_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "foundation/threads.h"
#include "support/temp_dir.h"
#include "zip/archiver.h"
#include "zip/zlib_glue.h"
#include "zip_tools.h"

namespace vantorell {
namespace {

using test::Q;
using test::Shell;

constexpr int64_t kBlock = 0x180000;  // the block of the highest levels

// Lines like those of a file listing: paths, sizes, dates.
std::string ListingText(size_t size) {
  // The seed is fixed and the text is cut to size at the end, so equal sizes give equal text and a
  // shorter text is a prefix of a longer one. The cut may fall in the middle of a line.
  std::string text;
  std::mt19937 random(7);
  static const char* const kFolders[] = {"usr/share/doc", "var/lib/data", "home/user/projects",
                                         "srv/archive/2026", "opt/tools/bin"};
  while (text.size() < size) {
    const uint32_t r = random();
    text += std::string("/") + kFolders[r % 5] + "/item_" + std::to_string(r % 100003) + ".dat\t" +
            std::to_string(random() % 9000000) + "\t2026-" + std::to_string(1 + r % 12) + "-" +
            std::to_string(1 + (r >> 8) % 28) + " 12:" + std::to_string(10 + (r >> 16) % 50) + "\n";
  }
  text.resize(size);
  return text;
}

// A file that can't be opened gives an empty string, not an error.
std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Data that deflate can't shrink, the same on each call because the seed is fixed.
std::string RandomBytes(size_t size) {
  std::string bytes(size, '\0');
  std::mt19937 random(11);
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Decodes with zlib itself and so judges the joined pieces independently of the code under test.
// It insists on one stream that ends exactly where the input ends.
std::string RawInflate(const std::string& in) {
  z_stream s{};
  // Negative window bits select raw deflate without a zlib header or checksum, here with the full
  // 32 KiB window.
  EXPECT_EQ(inflateInit2(&s, -15), Z_OK);
  std::string out;
  std::string buf(1 << 16, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  int r;
  do {
    s.next_out = reinterpret_cast<Bytef*>(buf.data());
    s.avail_out = static_cast<uInt>(buf.size());
    r = inflate(&s, Z_NO_FLUSH);
    out.append(buf.data(), buf.size() - s.avail_out);
  } while (r == Z_OK);
  EXPECT_EQ(r, Z_STREAM_END);
  // If a piece before the last were marked as final, inflate would stop there and leave the rest
  // of the input unread.
  EXPECT_EQ(s.avail_in, 0u) << "data after the end of the stream";
  inflateEnd(&s);
  return out;
}

uint32_t ZlibCrc(const std::string& s) {
  return static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<z_size_t>(s.size())));
}

// Deflates Data in pieces of Piece bytes, Per at a time, as the item writer
// does; returns the joined stream and the combined CRC-32.
std::pair<std::string, uint32_t> DeflateInPieces(TZFParallelDeflater& deflater,
                                                 const std::string& data, int64_t piece,
                                                 size_t per) {
  std::string joined;
  uint32_t crc = 0;
  int64_t at = 0;
  const auto size = static_cast<int64_t>(data.size());
  while (at < size) {
    std::vector<TZFParallelDeflater::TPiece> pieces;
    for (size_t k = 0; k < per && at < size; ++k) {
      TZFParallelDeflater::TPiece p;
      // The piece points into data and copies nothing, so data must stay in place until Run
      // returns.
      p.data = reinterpret_cast<const uint8_t*>(data.data()) + at;
      p.size = std::min(piece, size - at);
      at += p.size;
      // Tested after the position has moved on, so exactly the piece that reaches the end is
      // marked last and closes the stream. Empty data makes no piece at all and returns an empty
      // string, which is not a valid stream.
      p.last = at == size;
      pieces.push_back(std::move(p));
    }
    // Fills in the output and CRC-32 of each piece. The same deflater serves all rounds, since it
    // carries the end of one round over as the dictionary of the next.
    deflater.Run(pieces);
    for (const auto& p : pieces) {
      joined.append(reinterpret_cast<const char*>(p.output.data()), p.output.size());
      // Joins two checksums without reading the data again. The length needed is that of the
      // second part before deflating, so p.size and not the output size.
      crc = static_cast<uint32_t>(crc32_combine(crc, p.crc, p.size));
    }
  }
  return {joined, crc};
}

TEST(ParallelDeflaterTest, PiecesJoinIntoOneStreamOverSeveralRounds) {
  // (data, piece size, pieces per round, threads): rounds that carry the
  // dictionary over, pieces shorter than the dictionary, a short last piece.
  const std::string text = ListingText(5 * 1024 * 1024 + 12345);
  const std::string random = RandomBytes(3 * 1024 * 1024 + 7);
  const std::string tiny = ListingText(100000);
  struct Case {
    const std::string* data;
    int64_t piece;
    size_t per;
    int32_t threads;
  };
  // The text makes four pieces, in two rounds or in one. The random data is two full blocks and a
  // last piece of 7 bytes. The tiny text makes ten pieces in four rounds, and at 10000 bytes each,
  // a 32 KiB dictionary has to reach back over several of them.
  for (const Case& c : {Case{&text, kBlock, 2, 2}, Case{&text, kBlock, 8, 8},
                        Case{&random, kBlock, 3, 4}, Case{&tiny, 10000, 3, 3}}) {
    SCOPED_TRACE(std::to_string(c.data->size()) + " bytes, pieces of " + std::to_string(c.piece));
    TZFParallelDeflater deflater(9, c.threads);
    const auto [joined, crc] = DeflateInPieces(deflater, *c.data, c.piece, c.per);
    EXPECT_EQ(RawInflate(joined), *c.data);
    EXPECT_EQ(crc, ZlibCrc(*c.data));
  }
}

TEST(ParallelDeflaterTest, SizeStaysCloseToOneStream) {
  const std::string text = ListingText(6 * 1024 * 1024);
  TZFParallelDeflater deflater(9, 4);
  const auto [joined, crc] = DeflateInPieces(deflater, text, kBlock, 4);
  // compress2 takes the size of the buffer in this variable and puts the size of the result into
  // it, so the comparison below uses the real length.
  uLongf one_size = compressBound(static_cast<uLong>(text.size()));
  std::string one(one_size, '\0');
  ASSERT_EQ(
      compress2(reinterpret_cast<Bytef*>(one.data()), &one_size,
                reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()), 9),
      Z_OK);
  EXPECT_LE(static_cast<double>(joined.size()), 1.01 * static_cast<double>(one_size));
}

TEST(ParallelDeflaterTest, AFailingPieceIsRaisedAndTheThreadsEnd) {
  // A level zlib refuses makes every piece fail: the failure reaches the
  // caller once all pieces are done, and the object (its threads) ends.
  const std::string text = ListingText(200000);
  TZFParallelDeflater deflater(42, 3);
  EXPECT_THROW(DeflateInPieces(deflater, text, 50000, 4), ECompressionError);
  // The second call shows that a failed run leaves the object usable: it must raise the error
  // again and not hang.
  EXPECT_THROW(DeflateInPieces(deflater, text, 50000, 4), ECompressionError);
}

TEST(ParallelDeflaterTest, ThreadsForAnItem) {
  // An item of no more than one block has nothing to share out.
  EXPECT_EQ(TZFParallelDeflater::ThreadsFor(kBlock, kBlock), 1);
  EXPECT_EQ(TZFParallelDeflater::ThreadsFor(0, kBlock), 1);
  // A block size of 0 must give one thread and not a division by zero.
  EXPECT_EQ(TZFParallelDeflater::ThreadsFor(100 * kBlock, 0), 1);
  // One byte over a block makes two pieces, so more than two threads would be idle. The checks are
  // ranges because the number may also depend on the processors of the machine.
  const int32_t two = TZFParallelDeflater::ThreadsFor(kBlock + 1, kBlock);
  EXPECT_GE(two, 1);
  EXPECT_LE(two, 2);
  const int32_t many = TZFParallelDeflater::ThreadsFor(100 * kBlock, kBlock);
  EXPECT_GE(many, 1);
  EXPECT_LE(many, 8);
}

constexpr int64_t kPiece = TZFParallelDeflater::kPieceSize;

// Feeds Data to Ahead in appends of Chunk bytes and finishes it; the joined
// stream, or "" when it gave up.
std::string DeflateAhead(TZFDeflateAhead& ahead, const std::string& data, size_t chunk) {
  for (size_t at = 0; at < data.size(); at += chunk) {
    ahead.Append(data.data() + at, std::min(chunk, data.size() - at));
  }
  // The output is read only after Finish has succeeded, because the last piece isn't complete
  // before that.
  if (!ahead.Finish()) return "";
  std::string joined;
  for (const auto& piece : ahead.Output()) {
    joined.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  }
  EXPECT_EQ(ahead.DeflatedSize(), static_cast<int64_t>(joined.size()));
  return joined;
}

TEST(DeflateAheadTest, TheStreamHoldsTheDataWhateverTheAppendsAndThreads) {
  // (size, append size, threads): empty data, one short piece, a piece and
  // a byte either side, appends across the piece borders, more pieces than
  // pending room, one worker and several, a rest after the last full piece
  // cut for the workers.
  struct Case {
    size_t size;
    size_t chunk;
    int32_t threads;
  };
  // Long enough for the largest case; the others take a prefix of it.
  const std::string text = ListingText(9 * kPiece + 777);
  for (const Case& c :
       {Case{0, 1, 1}, Case{1, 1, 1}, Case{1000, 7, 3}, Case{kPiece - 1, 4096, 2},
        Case{kPiece, 4096, 2}, Case{kPiece + 1, 262147, 3}, Case{3 * kPiece + 777, 262147, 1},
        Case{9 * kPiece + 777, 100003, 3}, Case{9 * kPiece + 777, 9 * kPiece + 777, 0},
        Case{4 * kPiece + 300001, 65536, 3}, Case{2 * kPiece + kPiece - 1, 8191, 8}}) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes in appends of " + std::to_string(c.chunk) +
                 ", threads " + std::to_string(c.threads));
    const std::string data = text.substr(0, c.size);
    // The limit of 1 GiB is far above any output here, so giving up for size plays no part in this
    // test.
    TZFDeflateAhead ahead(9, c.threads, int64_t{1} << 30);
    const std::string joined = DeflateAhead(ahead, data, c.chunk);
    ASSERT_TRUE(ahead.Ready());
    // For the empty case this still demands a proper end of stream, so an output without any bytes
    // would fail.
    EXPECT_EQ(RawInflate(joined), data);
    EXPECT_EQ(ahead.Crc(), ZlibCrc(data));
    EXPECT_EQ(ahead.Size(), static_cast<int64_t>(c.size));
    EXPECT_EQ(ahead.Level(), 9);
  }
}

TEST(DeflateAheadTest, TheStreamIsTheOneTheItemWriterMakes) {
  // Cut into the same pieces with the same dictionaries (a short rest):
  // the very bytes the parallel deflater gives the item, so the same size
  // against zip -9.
  const std::string text = ListingText(5 * kPiece + 4321);
  TZFDeflateAhead ahead(9, 3, int64_t{1} << 30);
  const std::string joined = DeflateAhead(ahead, text, 65536);
  TZFParallelDeflater deflater(9, 4);
  // The thread counts differ, 3 here and 4 there, and the bytes must be the same: the cutting
  // alone decides the stream.
  EXPECT_EQ(joined, DeflateInPieces(deflater, text, kPiece, 4).first);
  // A long rest is cut for the workers: the stream grows by a few bytes.
  const std::string longer = ListingText(5 * kPiece + 400000);
  TZFDeflateAhead cut(9, 3, int64_t{1} << 30);
  const std::string cut_stream = DeflateAhead(cut, longer, 65536);
  const std::string whole = DeflateInPieces(deflater, longer, kPiece, 4).first;
  // Proves that the long rest was really cut; equal streams would leave the size check below with
  // nothing to measure.
  EXPECT_NE(cut_stream, whole);
  EXPECT_EQ(RawInflate(cut_stream), longer);
  EXPECT_LE(static_cast<double>(cut_stream.size()), 1.002 * static_cast<double>(whole.size()));
}

TEST(DeflateAheadTest, ItGivesUpPastItsLimitOnFailureOrWhenAbandoned) {
  const std::string random = RandomBytes(4 * kPiece);
  const std::string text = ListingText(4 * kPiece);
  struct Case {
    const char* what;
    const std::string* data;
    int32_t level;
    int64_t limit;
    bool abandon;
  };
  for (const Case& c : {Case{"output beyond the limit", &random, 9, kPiece, false},
                        Case{"a level zlib refuses", &text, 42, int64_t{1} << 30, false},
                        Case{"a refused level, one piece", &text, 42, int64_t{1} << 30, false},
                        Case{"abandoned midway", &text, 9, int64_t{1} << 30, true}}) {
    SCOPED_TRACE(c.what);
    // The case is recognised by the words "one piece" in its description, so rewording that text
    // changes what is tested. Its 1000 bytes never fill a piece, so no full piece is ready before
    // Finish.
    const bool one_piece = std::string(c.what).find("one piece") != std::string::npos;
    const std::string data = one_piece ? c.data->substr(0, 1000) : *c.data;
    TZFDeflateAhead ahead(c.level, 2, c.limit);
    ahead.Append(data.data(), data.size() / 2);
    // Called between the two halves, so the next Append shows that data arriving after the end is
    // accepted and ignored.
    if (c.abandon) ahead.Abandon();
    ahead.Append(data.data() + data.size() / 2, data.size() - data.size() / 2);
    EXPECT_FALSE(ahead.Finish());
    EXPECT_FALSE(ahead.Ready());
    EXPECT_TRUE(ahead.Output().empty());
    // Asking again must give the same answer and not wait for pieces that will never come.
    EXPECT_FALSE(ahead.Finish());
  }
}

// Pieces of Data at the given sizes, each with the 32 KiB before it as its
// dictionary and a token in Keep that tells when the pool let it go.
std::vector<std::unique_ptr<TZFDeflateJob>> PoolJobs(const std::string& data,
                                                     const std::vector<int64_t>& sizes,
                                                     std::vector<std::weak_ptr<const void>>& kept) {
  std::vector<std::unique_ptr<TZFDeflateJob>> jobs;
  int64_t at = 0;
  for (size_t k = 0; k < sizes.size(); ++k) {
    auto job = std::make_unique<TZFDeflateJob>();
    // The first piece has nothing before it and gets an empty dictionary; later ones get what
    // there is, up to 32768 bytes.
    job->before_size = std::min<int64_t>(at, 32768);
    job->before = reinterpret_cast<const uint8_t*>(data.data()) + at - job->before_size;
    // Dictionary and piece are neighbouring ranges of data, which must outlive the jobs. The sizes
    // together must not exceed its length.
    job->data = reinterpret_cast<const uint8_t*>(data.data()) + at;
    job->size = sizes[k];
    job->last = k + 1 == sizes.size();
    auto token = std::make_shared<int>(0);
    // Only a weak reference is kept, and the job gets the sole strong one. The reference expires
    // as soon as the pool drops it, which is how the tests see the memory being let go.
    kept.push_back(token);
    job->keep = std::move(token);
    jobs.push_back(std::move(job));
    at += sizes[k];
  }
  return jobs;
}

TEST(DeflatePoolTest, PiecesComeBackInOrderOnAtMostItsThreads) {
  // Large pieces between small ones, so that later pieces are done first.
  std::vector<int64_t> sizes;
  // The small sizes all differ, so a small piece returned in the wrong place is noticed by its
  // size alone.
  for (int k = 0; k < 12; ++k) sizes.push_back(k % 3 == 0 ? kPiece : 1000 + k);
  int64_t total = 0;
  for (int64_t size : sizes) total += size;
  const std::string data = ListingText(static_cast<size_t>(total));
  std::vector<std::weak_ptr<const void>> kept;
  auto jobs = PoolJobs(data, sizes, kept);
  TZFDeflatePool pool(9, 3);
  std::string joined;
  uint32_t crc = 0;
  size_t taken = 0;
  // Checks a batch of finished pieces against the order of submission; taken runs on across
  // batches, so a piece that overtook an earlier one fails the size check or garbles the joined
  // stream.
  const auto take = [&](std::vector<std::unique_ptr<TZFDeflateJob>> done) {
    for (const auto& job : done) {
      EXPECT_EQ(job->size, sizes[taken++]);
      EXPECT_FALSE(job->keep) << "a piece's memory is let go once it is deflated";
      joined.append(reinterpret_cast<const char*>(job->output.data()), job->output.size());
      crc = static_cast<uint32_t>(crc32_combine(crc, job->crc, job->size));
    }
  };
  for (auto& job : jobs) {
    pool.Submit(std::move(job), true);
    EXPECT_LE(pool.Workers(), 3);
    take(pool.TakeDone());
  }
  ASSERT_TRUE(pool.WaitAll());
  // Collects what was still in work when the last piece was submitted.
  take(pool.TakeDone());
  EXPECT_EQ(taken, sizes.size());
  EXPECT_EQ(RawInflate(joined), data);
  EXPECT_EQ(crc, ZlibCrc(data));
  for (const auto& token : kept) EXPECT_TRUE(token.expired());
}

TEST(DeflatePoolTest, AFailureIsKeptUntilStopWhichFreesEveryPieceAndLeavesThePoolUsable) {
  const std::string data = ListingText(5 * 100000);
  std::vector<std::weak_ptr<const void>> kept;
  auto jobs = PoolJobs(data, std::vector<int64_t>(5, 100000), kept);
  TZFDeflatePool pool(42, 2);  // a level zlib refuses
  for (auto& job : jobs) pool.Submit(std::move(job), false);
  // Returns false once a piece has failed; the exception stays in the pool, where it can be read
  // and thrown again.
  EXPECT_FALSE(pool.WaitAll());
  ASSERT_TRUE(pool.Failure());
  EXPECT_THROW(std::rethrow_exception(pool.Failure()), ECompressionError);
  // After Stop the pool must be as good as new: no workers, no failure, no finished pieces, and
  // none of the submitted memory still held.
  pool.Stop();
  EXPECT_EQ(pool.Workers(), 0);
  EXPECT_FALSE(pool.Failure());
  EXPECT_TRUE(pool.TakeDone().empty());
  for (const auto& token : kept) EXPECT_TRUE(token.expired());
  // Given a piece again, it starts a worker again.
  auto again = PoolJobs(data, {1000}, kept);
  pool.Submit(std::move(again[0]), true);
  EXPECT_EQ(pool.Workers(), 1);
  // The level is still 42, so the new piece fails as well. What counts is that a worker was
  // started and took it.
  EXPECT_FALSE(pool.WaitAll());
}

// The threads of this process now (its status file's count).
int32_t ThreadsNow() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The label is 8 characters long, and stoi skips the white space after it.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(DeflatePoolTest, DeflatersAtOnceShareOneSetOfThreadsOfAtMostOnePerProcessor) {
  const std::string data = ListingText(static_cast<size_t>(6 * kPiece + 777));
  constexpr int kDeflaters = 6;
  // Taken before the users start, so that threads already running, including any left by earlier
  // tests, are not counted against this one.
  const int32_t before = ThreadsNow();
  std::atomic<int32_t> peak{0};
  std::atomic<int> running{kDeflaters};
  std::vector<std::thread> users;
  std::vector<std::string> results(kDeflaters);
  for (int k = 0; k < kDeflaters; ++k) {
    users.emplace_back([&, k] {
      // Each round makes a new deflater, so the workers must also be shared with objects that come
      // and go.
      for (int round = 0; round < 3; ++round) {
        TZFParallelDeflater deflater(9, 8);
        // Each user writes to its own slot and only reads data, so no lock is needed; the results
        // are read after the joins.
        results[k] = DeflateInPieces(deflater, data, kPiece, 8).first;
      }
      --running;
    });
  }
  while (running > 0) {
    // The count is sampled about every 200 microseconds, and the highest value seen is kept. Only
    // this thread writes to peak.
    peak = std::max(peak.load(), ThreadsNow());
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  for (auto& user : users) user.join();
  for (const std::string& result : results) EXPECT_EQ(RawInflate(result), data);
  const int32_t cap = std::clamp(UsableProcessors(), 1, 8);
  // What is left after subtracting the earlier threads and the six users is the workers. Six
  // deflaters asking for 8 threads each could otherwise bring up to 48.
  EXPECT_LE(peak - before - kDeflaters, cap)
      << "each deflater started workers of its own (" << peak << " threads at the peak)";
}

// Makes whole archives with the engine and has other tools read them. Make leaves password and
// method alone when no password is given, so such an archive is written unencrypted.
class LargeItemArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override { test::InitializeZipTestModules(); }
  std::string Make(const std::string& name, const std::vector<std::string>& files,
                   const std::string& password, TZFCryptoAlgorithm method) {
    return test::MakeArchive(tmp_ / name, files, [&](TZipArchiver& zip) {
      if (password.empty()) return;
      zip.SetPassword(TPasswordString::FromString(password));
      zip.EncryptionMethod = method;
    });
  }
  test::TempDir tmp_;
};

TEST_F(LargeItemArchiveTest, EveryToolReadsLargeItemsBackByteForByte) {
  // Several rounds of pieces on an 8-core machine (13 MiB = 9 blocks), and
  // data deflate cannot shrink.
  const std::string text = tmp_.Write("src/listing.txt", ListingText(13 * 1024 * 1024 + 999));
  const std::string random = tmp_.Write("src/random.bin", RandomBytes(5 * 1024 * 1024 + 3));
  // Read through standard input, md5sum prints no file name, so its output can be compared with
  // that of the pipes below.
  const std::string md5_text = Shell("md5sum < " + Q(text)).output;
  const std::string md5_random = Shell("md5sum < " + Q(random)).output;
  struct Case {
    const char* name;
    const char* password;
    TZFCryptoAlgorithm method;
  };
  for (const Case& c :
       {Case{"plain.zip", "", caPkzipClassic}, Case{"classic.zip", "pa ss", caPkzipClassic},
        Case{"aes.zip", "pa ss", caAES_256}}) {
    SCOPED_TRACE(c.name);
    const std::string password = c.password;
    const std::string zip = Make(c.name, {text, random}, password, c.method);
    // unzip and Python's zipfile can't decrypt WinZip AES, so for that case 7-Zip alone checks the
    // content.
    const bool aes = c.method != caPkzipClassic && !password.empty();
    const std::string p = password.empty() ? "" : " -P " + Q(password);
    if (!aes) {
      const auto r = Shell("unzip -t" + p + " " + Q(zip));
      EXPECT_EQ(r.code, 0) << r.output;
    }
    const std::string p7 = password.empty() ? "" : " -p" + Q(password);
    const auto r = Shell("7zz t -bd" + p7 + " " + Q(zip));
    EXPECT_EQ(r.code, 0) << r.output;
    if (!aes) {
      EXPECT_EQ(test::PyTest(zip, password), "");
    }
    // Listing needs no password, since the names are not encrypted. They must come in the order
    // the files were given, without their folders.
    const auto listed = Shell("bsdtar -tf " + Q(zip));
    EXPECT_EQ(listed.code, 0) << listed.output;
    EXPECT_EQ(listed.output, "listing.txt\nrandom.bin\n");
    for (const auto& [entry, md5] :
         {std::pair{"listing.txt", md5_text}, std::pair{"random.bin", md5_random}}) {
      SCOPED_TRACE(entry);
      // A pipe reports the exit code of md5sum and not of the tool in front, so a failing tool
      // shows up here as a different hash.
      EXPECT_EQ(Shell("7zz e -so" + p7 + " " + Q(zip) + " " + entry + " | md5sum").output, md5);
      if (aes) continue;
      EXPECT_EQ(Shell("unzip -p" + p + " " + Q(zip) + " " + entry + " | md5sum").output, md5);
      EXPECT_EQ(
          Shell("python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
                "pw=sys.argv[3].encode() if len(sys.argv)>3 else None; "
                "sys.stdout.buffer.write(z.read(sys.argv[2], pwd=pw))' " +
                Q(zip) + " " + entry + (password.empty() ? "" : " " + Q(password)) + " | md5sum")
              .output,
          md5);
      if (password.empty()) {
        EXPECT_EQ(Shell("bsdtar -xOf " + Q(zip) + " " + entry + " | md5sum").output, md5);
      }
    }
  }

  // The same text zipped by zip -9: ours is at most 1 % larger.
  const std::string ours = Make("size.zip", {text}, "", caPkzipClassic);
  // -j drops the folder, so both archives hold the one entry by its bare name.
  ASSERT_EQ(Shell("zip -q -9 -j " + Q(tmp_ / "peer.zip") + " " + Q(text)).code, 0);
  const auto our_entries = test::PyList(ours);
  const auto peer_entries = test::PyList(tmp_ / "peer.zip");
  ASSERT_EQ(our_entries.size(), 1u);
  ASSERT_EQ(peer_entries.size(), 1u);
  EXPECT_LE(static_cast<double>(our_entries[0].compressed),
            1.01 * static_cast<double>(peer_entries[0].compressed));
}

TEST_F(LargeItemArchiveTest, AnItemDeflatedAheadIsStoredWhenItsSizeAndLevelFit) {
  // One piece: the item writer's own stream differs from the piece's (no
  // shortened match search), so the stored bytes show which was taken.
  const std::string data = ListingText(300000);
  TZFDeflateAhead ahead(9, 2, int64_t{1} << 30);
  const std::string stream = DeflateAhead(ahead, data, 4096);
  ASSERT_TRUE(ahead.Ready());
  const std::string own = Make("own.zip", {tmp_.Write("a/listing.txt", data)}, "", caPkzipClassic);
  // Without this check the test could pass although the prepared stream was never used, because
  // both would be the same bytes.
  ASSERT_EQ(ReadFileBytes(own).find(stream), std::string::npos)
      << "the item writer's own stream is the same; the case shows nothing";
  struct Case {
    const char* what;
    std::string file;
    // Whether the prepared stream is expected in the archive byte for byte. With one byte more the
    // sizes differ, 300001 against 300000, and the file has to be deflated anew.
    bool stored;
  };
  for (const Case& c :
       {Case{"the same data", data, true}, Case{"a byte more", data + "x", false}}) {
    SCOPED_TRACE(c.what);
    const std::string source = tmp_.Write(std::string("b/") + c.what + ".txt", c.file);
    // Only a pointer is handed over, so ahead must outlive the making of the archive. The same
    // object serves all the archives of this test.
    const std::string zip = test::MakeArchive(tmp_ / (std::string(c.what) + ".zip"), {source},
                                              [&](TZipArchiver& z) { z.SetDeflatedAhead(&ahead); });
    EXPECT_EQ(ReadFileBytes(zip).find(stream) != std::string::npos, c.stored);
    EXPECT_EQ(test::PyTest(zip, ""), "");
    const auto r = Shell("unzip -t " + Q(zip));
    EXPECT_EQ(r.code, 0) << r.output;
    // Whichever stream was taken, the item must unpack to the file it was made from.
    EXPECT_EQ(Shell("unzip -p " + Q(zip) + " | md5sum").output,
              Shell("md5sum < " + Q(source)).output);
  }
  // A password or another level: the file is deflated as usual.
  const std::string source = tmp_.Write("c/listing.txt", data);
  const std::string level6 = test::MakeArchive(tmp_ / "level6.zip", {source}, [&](TZipArchiver& z) {
    z.SetDeflatedAhead(&ahead);
    // ahead was deflated at level 9 and this archive asks for another, so the prepared stream must
    // not appear in it.
    z.SetCompressionLevel(clNormal);
  });
  EXPECT_EQ(ReadFileBytes(level6).find(stream), std::string::npos);
  const std::string secret = test::MakeArchive(tmp_ / "secret.zip", {source}, [&](TZipArchiver& z) {
    z.SetDeflatedAhead(&ahead);
    z.SetPassword(TPasswordString::FromString("pw"));
    z.EncryptionMethod = caPkzipClassic;
  });
  // Searching for the stream would prove nothing here, since encryption changes its bytes in any
  // case, so the unpacked content is compared instead.
  EXPECT_EQ(Shell("unzip -p -P pw " + Q(secret) + " | md5sum").output,
            Shell("md5sum < " + Q(source)).output);
}

}  // namespace
}  // namespace vantorell
