/*
 * Runs FileCopy through copying, appending, digesting, comparing and its failures, and checks the
 * result code, the files left behind and the pauses taken. The sleep function is replaced by
 * RecordSleep, so retries cost no time and their exact number and length can be compared. Its
 * on_sleep hook lets a test change the world in the middle of a wait, such as releasing a lock or
 * setting the stop event. Most copies go through Copy, which runs them in a separate thread.
 * Streams and a Vx opener defined here stand in for sources that are hard to produce with real
 * files.
 */
#include "system/file_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "archive/digests.h"
#include "foundation/last_error.h"
#include "foundation/utf8_file_stream.h"
#include "seams/clock_seams.h"
#include "service/program_hooks.h"
#include "support/child_process.h"
#include "support/hook_scope.h"
#include "support/temp_dir.h"
#include "support/test_streams.h"
#include "system/confined_folder.h"
#include "system/responsive_wait.h"
#include "system/system_hooks.h"

namespace vantorell {
namespace {

// Computes the expected digests directly with OpenSSL, independent of the digests that the copy
// makes itself. The length comes from the algorithm: 16 bytes for MD5, 32 for SHA-256.
std::string Evp(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  // The loop variable has to be unsigned: a negative char would give a negative index. The byte
  // 0xA7 becomes "a7".
  for (unsigned char c : bytes) s += {kDigits[c >> 4], kDigits[c & 15]};
  return s;
}

std::string Pattern(size_t n) {
  std::string s(n, 0);
  // The product alone would repeat every 256 bytes. Mixing in the block number makes neighbouring
  // blocks differ, so a lost or swapped block shows; the whole repeats after 65,536 bytes.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 8));
  return s;
}

// What the pauses between attempts and empty reads would have slept.
std::vector<int64_t> sleeps;
std::function<void()> on_sleep;
void RecordSleep(int64_t ms) {
  sleeps.push_back(ms);
  // Called after the pause is recorded, so sleeps.size() inside the hook already counts the
  // current one.
  if (on_sleep) on_sleep();
}

struct timespec MTimeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mtim;
}

class FileCopyTest : public testing::Test {
 protected:
  void SetUp() override {
    FillArchiveHooks();
    sleeps.clear();
    on_sleep = nullptr;
    SetResponsiveSleepForTesting(RecordSleep);
  }
  void TearDown() override {
    SetResponsiveSleepForTesting(nullptr);
    on_sleep = nullptr;
  }
  // In a thread of its own, so that waits are plain sleeps.
  static int32_t Copy(const std::string& source, const std::string& dest,
                      const TFileCopyOptions& options = TFileCopyOptions()) {
    int32_t result = -1;
    std::thread([&] { result = FileCopy(U(source), U(dest), options); }).join();
    return result;
  }
  // Sets a file's modification and access times to a fixed past second.
  static void AgeFile(const std::string& path) {
    // A whole number of seconds far in the past, so the tests can compare tv_sec exactly and a
    // fresh file cannot have this time by chance.
    struct timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }

  test::TempDir dir_;
};

// Receives what a copy reports through the pointers in its options, so it has to outlive the copy.
// The sizes start at -1 to show a value that was never written.
struct Outputs {
  TDBByteArray slices{u"slices"};
  std::vector<uint8_t> digest;
  int32_t digest_size = -1;
  RawByteString sha_text;
  int64_t source_size = -1;
};

TEST_F(FileCopyTest, ExitsOfACopy) {
  const std::string content = Pattern(1300);
  struct Case {
    const char* what;
    std::function<void(test::TempDir&)> prepare;  // src and dst paths are "src" and "dst"
    std::function<void(TFileCopyOptions&, Outputs&)> options;
    int32_t want;
    std::function<void(test::TempDir&, Outputs&)> check;
    std::vector<int64_t> want_sleeps;
  };
  // Each case fills its folder, sets its options and names the expected code and pauses. A failed
  // open costs one pause of 250 ms per further attempt, hence the two pauses for Attempts = 2.
  const Case cases[] = {
      {"plain copy carries the times over",
       [&](test::TempDir& d) {
         d.Write("src", content);
         AgeFile(d / "src");
       },
       [](TFileCopyOptions&, Outputs&) {},
       0,
       [&](test::TempDir& d, Outputs&) {
         EXPECT_EQ(test::ReadFile(d / "dst"), content);
         EXPECT_EQ(MTimeOf(d / "dst").tv_sec, 1500000000);
       },
       {}},
      {"replaces an existing destination",
       [&](test::TempDir& d) {
         d.Write("src", "new");
         d.Write("dst", "older and longer");
       },
       [](TFileCopyOptions&, Outputs&) {},
       0,
       [&](test::TempDir& d, Outputs&) { EXPECT_EQ(test::ReadFile(d / "dst"), "new"); },
       {}},
      {"append goes on at the end",
       [&](test::TempDir& d) {
         d.Write("src", "def");
         d.Write("dst", "abc");
       },
       [](TFileCopyOptions& o, Outputs&) { o.Append = true; },
       0,
       [&](test::TempDir& d, Outputs&) { EXPECT_EQ(test::ReadFile(d / "dst"), "abcdef"); },
       {}},
      {"append creates a missing destination",
       [&](test::TempDir& d) { d.Write("src", "def"); },
       [](TFileCopyOptions& o, Outputs&) { o.Append = true; },
       0,
       [&](test::TempDir& d, Outputs&) { EXPECT_EQ(test::ReadFile(d / "dst"), "def"); },
       {}},
      {"empty source gives an empty copy",
       [&](test::TempDir& d) {
         d.Write("src", "");
         AgeFile(d / "src");
       },
       [](TFileCopyOptions&, Outputs&) {},
       0,
       [&](test::TempDir& d, Outputs&) {
         EXPECT_EQ(test::ReadFile(d / "dst"), "");
         EXPECT_EQ(MTimeOf(d / "dst").tv_sec, 1500000000);
       },
       {}},
      {"missing source, no attempts left",
       [](test::TempDir&) {},
       [](TFileCopyOptions& o, Outputs&) { o.Attempts = 2; },
       ERROR_FILE_NOT_FOUND,
       [&](test::TempDir& d, Outputs&) { EXPECT_FALSE(test::FileExists(d / "dst")); },
       {250, 250}},
      {"slice digests",
       [&](test::TempDir& d) { d.Write("src", content); },
       [](TFileCopyOptions& o, Outputs& out) {
         // The 1300 bytes make two full slices of 512 and a last one of 276, so three MD5 digests
         // of 16 bytes, 48 in all, are expected.
         o.SliceSize = 512;
         o.SliceDigests = &out.slices;
         o.SourceSize = &out.source_size;
         o.DigestSize = &out.digest_size;
       },
       0,
       [&](test::TempDir& d, Outputs& out) {
         EXPECT_EQ(test::ReadFile(d / "dst"), content);
         EXPECT_EQ(out.source_size, 1300);
         EXPECT_EQ(out.digest_size, 16);
         ASSERT_EQ(out.slices.GetTotal(), 48);
         const std::string got(reinterpret_cast<char*>(out.slices.AccessData(0, 48)), 48);
         EXPECT_EQ(got, Evp(EVP_md5(), content.substr(0, 512)) +
                            Evp(EVP_md5(), content.substr(512, 512)) +
                            Evp(EVP_md5(), content.substr(1024)));
       },
       {}},
      {"whole-file MD5 and SHA-256 text, nothing written",
       [&](test::TempDir& d) { d.Write("src", content); },
       [](TFileCopyOptions& o, Outputs& out) {
         o.SingleDigest = true;
         o.Digest = &out.digest;
         o.SHA256Text = &out.sha_text;
         o.DigestSize = &out.digest_size;
       },
       0,
       [&](test::TempDir& d, Outputs& out) {
         EXPECT_FALSE(test::FileExists(d / "dst"));
         // The size belongs to the binary digest, MD5 here, although the SHA-256 text is made in
         // the same run.
         EXPECT_EQ(out.digest_size, 16);
         EXPECT_EQ(std::string(out.digest.begin(), out.digest.end()), Evp(EVP_md5(), content));
         EXPECT_EQ(out.sha_text, Hex(Evp(EVP_sha256(), content)));
       },
       {}},
      {"whole-file SHA-256",
       [&](test::TempDir& d) { d.Write("src", Pattern(300000)); },
       [](TFileCopyOptions& o, Outputs& out) {
         // SingleDigest asks for one digest over the whole file instead of one per slice;
         // UseSHA256 changes its kind and so its size to 32.
         o.SingleDigest = true;
         o.UseSHA256 = true;
         o.Digest = &out.digest;
         o.DigestSize = &out.digest_size;
       },
       0,
       [&](test::TempDir& d, Outputs& out) {
         EXPECT_EQ(test::ReadFile(d / "dst"), Pattern(300000));
         EXPECT_EQ(out.digest_size, 32);
         EXPECT_EQ(std::string(out.digest.begin(), out.digest.end()),
                   Evp(EVP_sha256(), Pattern(300000)));
       },
       {}},
      {"cancelled by the progress function",
       [&](test::TempDir& d) { d.Write("src", content); },
       [](TFileCopyOptions& o, Outputs& out) {
         o.SliceSize = 512;
         o.SliceDigests = &out.slices;
         // Lets the first report pass, with 0 of 1300 bytes done, and answers false as soon as
         // some bytes are done, so the stop comes in the middle of the work.
         o.Progress = [](const UnicodeString&, int64_t done, int64_t total, void*) {
           return done == 0 && total == 1300;
         };
       },
       kFileCopyCanceled,
       [&](test::TempDir& d, Outputs& out) {
         // No half copy under the destination's name, and no temporary file.
         EXPECT_FALSE(test::FileExists(d / "dst"));
         EXPECT_EQ(test::ReadFile(d / "src"), content);
         EXPECT_EQ(out.slices.GetTotal(), 0);  // emptied on a stop
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir d;
    // The list is shared by the whole program, so pauses of the case before have to be dropped.
    sleeps.clear();
    c.prepare(d);
    TFileCopyOptions options;
    Outputs out;
    c.options(options, out);
    // The wording of a case decides here: "nothing written" in its description gives an empty
    // destination name, which asks for digests alone. Changing that text changes the test.
    const std::string dest = std::string(c.what).find("nothing written") != std::string::npos
                                 ? std::string()
                                 : d / "dst";
    EXPECT_EQ(Copy(d / "src", dest, options), c.want);
    c.check(d, out);
    // Compared as a whole, so a case with an empty list also fails when a pause was taken
    // needlessly.
    EXPECT_EQ(sleeps, c.want_sleeps);
    // However the copy ended, no temporary file is left beside it.
    for (const auto& entry : std::filesystem::directory_iterator(d.path())) {
      // Relies on temporary files having names that begin with a dot; the files of the cases must
      // not begin with one.
      EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
    }
  }
}

TEST_F(FileCopyTest, BeneathAFolderNothingOutsideIsReadOrWritten) {
  const std::string outside = dir_.Write("outside/secret", "secret");
  chmod(outside.c_str(), 0600);
  const std::string root = dir_ / "req";
  const std::string src = dir_.Write("req/a/src", "data");
  chmod(src.c_str(), 0640);
  AgeFile(src);
  // Two ways out of the folder: "out" leads through a linked folder, "target" is itself a link to
  // a file outside.
  symlink((dir_ / "outside").c_str(), (root + "/out").c_str());
  symlink(outside.c_str(), (root + "/target").c_str());
  TConfinedFolder folder(U(root));
  TFileCopyOptions options;
  // With a folder set, both names are taken relative to it, as in the calls below.
  options.Folder = &folder;
  options.NoQuestions = true;
  auto copy = [&](const char16_t* from, const char16_t* to) {
    int32_t result = -1;
    std::thread([&] { result = FileCopy(from, to, options); }).join();
    return result;
  };
  // Reading or writing through a link that leads out: refused as access.
  EXPECT_EQ(copy(u"out/secret", u"stolen"), static_cast<int32_t>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(test::FileExists(root + "/stolen"));
  EXPECT_EQ(copy(u"a/src", u"out/planted"), static_cast<int32_t>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(test::FileExists(dir_ / "outside/planted"));
  // A link under the destination's name is replaced, never written through.
  const mode_t saved = umask(022);
  EXPECT_EQ(copy(u"a/src", u"target"), 0);
  umask(saved);
  EXPECT_EQ(test::ReadFile(outside), "secret");
  struct stat st {};
  // lstat, because stat would follow a link that was still there and report the file outside.
  ASSERT_EQ(lstat((root + "/target").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The copy is no more open than its source, and has its times.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(test::ReadFile(root + "/target"), "data");
}

TEST_F(FileCopyTest, OpenRetriesShareOneBudget) {
  const std::string src = dir_.Write("src", "data");
  const std::string dst = dir_.Write("dst", "held");
  // Both files are held by other opens; the source is let go after five
  // pauses, the destination never.
  auto source_lock = std::make_unique<TUtf8FileStream>(U(src), fmOpenReadWrite | fmShareExclusive);
  TUtf8FileStream dest_lock(U(dst), fmOpenReadWrite | fmShareExclusive);
  on_sleep = [&] {
    // The source comes free during the fifth pause, in time for its sixth try.
    if (sleeps.size() == 5) source_lock.reset();
  };
  TFileCopyOptions options;
  options.Attempts = 20;
  // The five pauses spent on the source are taken off the allowance of 20, which leaves 15 for the
  // destination. Separate allowances would give 25 pauses.
  EXPECT_EQ(Copy(src, dst, options), static_cast<int32_t>(ERROR_BUSY));
  // 21 tries in all: 6 of the source, 15 left over for the destination
  // after its first try.
  EXPECT_EQ(sleeps, std::vector<int64_t>(20, 250));
  EXPECT_EQ(test::ReadFile(dst), "held");  // refused before anything was written

  // A source that stays locked is tried Attempts + 1 times.
  sleeps.clear();
  on_sleep = nullptr;
  // Possible because the hook has released the first lock on this file.
  TUtf8FileStream src_lock(U(src), fmOpenReadWrite | fmShareExclusive);
  options.Attempts = 3;
  EXPECT_EQ(Copy(src, dir_ / "other", options), static_cast<int32_t>(ERROR_BUSY));
  // No pause follows the last try, so four tries leave three pauses.
  EXPECT_EQ(sleeps, std::vector<int64_t>(3, 250));
  EXPECT_FALSE(test::FileExists(dir_ / "other"));
}

TEST_F(FileCopyTest, AStopEndsTheOpenRetries) {
  const std::string src = dir_.Write("src", "data");
  TUtf8FileStream src_lock(U(src), fmOpenReadWrite | fmShareExclusive);
  // The service begins to stop during the third pause: no further try.
  on_sleep = [&] {
    if (sleeps.size() == 3) SetStopEvent();
  };
  TFileCopyOptions options;
  options.Attempts = 20;
  // A stop has no code of its own here: the caller gets the reason the last try failed.
  EXPECT_EQ(Copy(src, dir_ / "copy", options), static_cast<int32_t>(ERROR_BUSY));
  EXPECT_EQ(sleeps, std::vector<int64_t>(3, 250));
  // Stopped before the copy began: not one pause.
  sleeps.clear();
  on_sleep = nullptr;
  // The stop event is still set from the first copy.
  EXPECT_EQ(Copy(src, dir_ / "copy", options), static_cast<int32_t>(ERROR_BUSY));
  EXPECT_TRUE(sleeps.empty());
  // The event outlives this test; left set, it would cut short the retries of copies in later
  // tests.
  ResetStopEvent();
  EXPECT_FALSE(test::FileExists(dir_ / "copy"));
}

TEST_F(FileCopyTest, AFailedWriteDeletesTheDestination) {
  const std::string src = dir_.Write("src", Pattern(5000));
  const std::string dst = dir_ / "dst";
  // A file size limit makes the disk "full" after 1,000 bytes.
  const int code = test::RunInChild([&] {
    // By default this signal ends the process. Ignored, it makes the write beyond the limit fail
    // with an error that the copy can handle.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {
      1000, 1000
    };
    // The limit applies to the child alone. The source was written before, since its 5,000 bytes
    // would not fit either.
    setrlimit(RLIMIT_FSIZE, &limit);
    TFileCopyOptions options;
    options.NoQuestions = true;
    return FileCopy(U(src), U(dst), options) == static_cast<int32_t>(ERROR_DISK_FULL) ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(test::FileExists(dst));
}

TEST_F(FileCopyTest, StreamSourcesThatEndEarlyOrFail) {
  // Claims a size and delivers `delivers` bytes of it (reads fail with -1
  // when `fails`).
  class TShortStream : public TStream {
   public:
    TShortStream(int64_t claims, int64_t delivers, bool fails)
        : claims_(claims), delivers_(delivers), fails_(fails) {}
    int64_t Read(void* buffer, int64_t count) override {
      if (fails_) return -1;
      // Once everything is delivered this gives 0, an empty read and not an error; the copy has to
      // tell the two apart.
      const int64_t n = std::min(count, delivers_ - pos_);
      std::memset(buffer, 'x', n);
      pos_ += n;
      return n;
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    // The origin is ignored, so each offset counts from the start.
    int64_t Seek(int64_t offset, TSeekOrigin) override { return pos_ = offset; }
    // Reports the claimed size even after the data has run out, so the end shows only through
    // empty reads.
    int64_t GetSize() override { return claims_; }

   private:
    int64_t claims_, delivers_, pos_ = 0;
    bool fails_;
  };
  struct Case {
    const char* what;
    int64_t claims, delivers;
    bool fails;
    int32_t want;
    const char* want_dest;  // null: the old destination stays as it was
    std::vector<int64_t> want_sleeps;
  };
  const std::string delivered(1300000, 'x');
  // A source that delivered something is accepted as shorter after one empty read and a pause of
  // 100 ms. One that delivers nothing is given nine pauses before it counts as a read fault, and a
  // read error ends the copy at once.
  const Case cases[] = {
      {"shrinks: complete at its new end", 1500000, 1300000, false, 0, delivered.c_str(), {100}},
      {"delivers nothing", 100, 0, false, kFileCopyReadFault, nullptr,
       std::vector<int64_t>(9, 100)},
      {"read error", 100, 100, true, kFileCopyReadFault, nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sleeps.clear();
    TShortStream source(c.claims, c.delivers, c.fails);
    TFileCopyOptions options;
    options.SourceStream = &source;
    options.NoQuestions = true;
    // Written anew for each case, so that a failed copy can be seen to leave the old content in
    // place.
    const std::string dst = dir_.Write("from-stream", "old");
    // The data comes from SourceStream; "stream" is merely a name, and no such file exists here.
    EXPECT_EQ(Copy("stream", dst, options), c.want);
    EXPECT_EQ(test::ReadFile(dst), std::string(c.want_dest ? c.want_dest : "old"));
    EXPECT_EQ(sleeps, c.want_sleeps);
  }
}

TEST_F(FileCopyTest, Compare) {
  const std::string content = Pattern(1200000);
  const std::string a = dir_.Write("a", content);
  const std::string same = dir_.Write("same", content);
  std::string changed = content;
  // One changed bit close to the end: a comparison that stops after the first blocks would miss
  // it.
  changed[1100000] ^= 1;
  const std::string differs = dir_.Write("differs", changed);
  const std::string shorter = dir_.Write("shorter", content.substr(0, 1000));
  TFileCopyOptions compare;
  compare.Compare = true;
  EXPECT_EQ(Copy(a, same, compare), 0);
  EXPECT_EQ(Copy(a, differs, compare), kFileCopyVerifyMismatch);
  // A file that ends too early is reported as a read fault, unlike one of equal length with
  // different bytes.
  EXPECT_EQ(Copy(a, shorter, compare), kFileCopyReadFault);
  EXPECT_EQ(test::ReadFile(differs), changed);  // nothing changed
  // Called directly and not through Copy: an exception leaving Copy's thread would end the whole
  // program instead of reaching this check.
  EXPECT_THROW(FileCopy(U(a), U(a)), SoftException);
}

// A stand-in for the Vx module: "packed" data is the plain data with every
// byte + 1 behind the marker "VX:".
class TFakeView : public TVxUnpackView {
 public:
  explicit TFakeView(const std::string& plain) {
    stream_.WriteBuffer(plain.data(), static_cast<int64_t>(plain.size()));
    // Writing leaves the position at the end, where a reader would find no data.
    stream_.SetPosition(0);
  }
  TStream& Stream() override { return stream_; }
  void EnsureVerified() override {
    if (fail_verify) throw SoftException("stored digest differs");
  }
  // Static, because the view is created deep inside the comparison where the test cannot reach it.
  // It acts on all views, so it has to be set back after use.
  static inline bool fail_verify = false;

 private:
  TMemoryStream stream_;
};

// Has three outcomes: a view of the unpacked data, null with result untouched for data that is not
// packed, and null with result 1 for packed data that cannot be unpacked.
std::unique_ptr<TVxUnpackView> FakeOpen(TStream& packed, const TPasswordString&,
                                        const TVxPasswordCallback&, int32_t& result) {
  packed.SetPosition(0);
  std::string bytes(packed.GetSize(), 0);
  // Cuts the buffer to what was really read. A failed read of -1 becomes 0, and the empty text
  // then counts as not packed.
  bytes.resize(std::max<int64_t>(packed.Read(bytes.data(), bytes.size()), 0));
  if (bytes.rfind("VX:", 0) != 0) return nullptr;  // no Vx data
  if (bytes == "VX:multi") {
    result = 1;
    return nullptr;
  }
  std::string plain = bytes.substr(3);
  for (auto& c : plain) --c;
  return std::make_unique<TFakeView>(plain);
}

TEST_F(FileCopyTest, ComparesAgainstAPackedTwinThroughTheVxHook) {
  const std::string plain = "hello, packed world";
  std::string packed = "VX:" + plain;
  // Starts behind the three marker bytes, which have to stay readable.
  for (size_t i = 3; i < packed.size(); ++i) ++packed[i];
  const std::string src = dir_.Write("data", plain);
  dir_.Write("data.vx", packed);
  // Unpacks to 19 times "p", the same length as the plain text, so the bytes decide and not the
  // size.
  dir_.Write("bad.vx", "VX:" + std::string(plain.size(), 'q'));
  dir_.Write("multi.vx", "VX:multi");
  dir_.Write("plain.vx", plain);
  TFileCopyOptions compare;
  compare.Compare = true;
  {
    // Without the Vx module the comparison cannot unpack.
    test::HookScope<TFileCopyVxOpenFunc> none(SystemHooks.FileCopyVxOpen, nullptr);
    EXPECT_EQ(Copy(src, dir_ / "data.vx", compare), kFileCopyVerifyMismatch);
  }
  // Stays in place to the end of the test; the empty hook above ended with its block.
  test::HookScope<TFileCopyVxOpenFunc> fake(SystemHooks.FileCopyVxOpen, FakeOpen);
  EXPECT_EQ(Copy(src, dir_ / "data.vx", compare), 0);
  EXPECT_EQ(Copy(dir_ / "data.vx", src, compare), 0);  // the packed side may be either
  EXPECT_EQ(Copy(src, dir_ / "bad.vx", compare), kFileCopyVerifyMismatch);
  EXPECT_EQ(Copy(src, dir_ / "multi.vx", compare), kFileCopyVxUnpackFailed);
  EXPECT_EQ(Copy(src, dir_ / "plain.vx", compare), 0);  // no Vx data: compared as it is
  compare.Flags = 2;                                    // never unpack
  // The packed bytes are now compared as they stand, and their marker alone differs from the plain
  // text.
  EXPECT_EQ(Copy(src, dir_ / "data.vx", compare), kFileCopyVerifyMismatch);
  compare.Flags = 0;
  TFakeView::fail_verify = true;
  // The unpacked bytes are equal, but the exception from EnsureVerified has to turn the result
  // into a mismatch and must not leave FileCopy, since it would end the program in Copy's thread.
  EXPECT_EQ(Copy(src, dir_ / "data.vx", compare), kFileCopyVerifyMismatch);
  TFakeView::fail_verify = false;
}

}  // namespace
}  // namespace vantorell
