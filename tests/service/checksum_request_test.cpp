#include "service/checksum_request.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "service/request_support.h"
#include "support/checksum_probe.h"
#include "support/hook_scope.h"
#include "support/temp_dir.h"
#include "test_reports.h"

namespace vantorell {
namespace {

using test::FileExists;
using test::ReadFile;
using test::TempDir;

std::atomic<int> sleeps{0};
constexpr size_t npos = std::string::npos;
void CountSleep(int64_t) { ++sleeps; }

// Counts the fixed waits instead of waiting.
class ChecksumRequestTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = RequestTiming;
    RequestTiming.Sleep = &CountSleep;
    sleeps = 0;
  }
  void TearDown() override { RequestTiming = saved_; }

  // The request folder in the form the scan hands it over (final "/").
  UnicodeString Folder() const { return U(dir_.path() + "/"); }
  bool Run(const std::string& request_text) {
    const std::string request = dir_.Write("Vantorell.checksumrequest$$1", request_text);
    return ProcessChecksumRequest(U(request), Folder());
  }

  TempDir dir_;
  TempDir outside_;
  TRequestTiming saved_;
};

std::string Pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return data;
}

std::string Digest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

// The digests of each chunk end to end, as an independent library makes them.
std::string ChunkDigests(const EVP_MD* md, const std::string& data, size_t chunk) {
  std::string result;
  for (size_t offset = 0; offset < data.size(); offset += chunk) {
    result += Digest(md, data.substr(offset, chunk));
  }
  return result;
}

TEST_F(ChecksumRequestTest, ResultFilesForEveryMethod) {
  struct Case {
    const char* method;  // last line, or "" for none
    size_t size;
    const char* suffix;
    size_t result_size;
    bool sha256;
    size_t chunk;  // 0: whole file
  };
  const Case cases[] = {
      {"\\\\\\ CHECKSUMREQ V5", 1000000, ".VantorellMD5", 7824, false, 2048},
      {"", 1000000, ".VantorellMD5", 80, false, 200000},
      {"", 0, ".VantorellMD5", 0, false, 200000},
      {"\\\\\\ CHECKSUMREQ V5 WHOLE FILE", 300001, ".VantorellMD5w", 16, false, 0},
      {"\\\\\\ CHECKSUMREQ V5 WHOLE FILE", 0, ".VantorellMD5w", 16, false, 0},
      {"\\\\\\ CHECKSUMREQ SHA256", 5000, ".VantorellSHA", 96, true, 2048},
      {"\\\\\\ CHECKSUMREQ SHA256", 0, ".VantorellSHA", 0, true, 2048},
      {"\\\\\\ CHECKSUMREQ SHA256 WHOLE FILE", 0, ".VantorellSHAw", 32, true, 0},
      {"\\\\\\ CHECKSUMREQ SHA256 WHOLE FILE", 4200000, ".VantorellSHAw", 32, true, 0},
      // Large enough for their chunks to be digested on several threads.
      {"\\\\\\ CHECKSUMREQ V5", 9000001, ".VantorellMD5", 4395 * 16, false, 2048},
      {"", 9000001, ".VantorellMD5", 46 * 16, false, 200000},
      {"\\\\\\ CHECKSUMREQ SHA256", 8388608, ".VantorellSHA", 4096 * 32, true, 2048},
  };
  const int64_t flushes = TChecksumProbe::ResultFlushes();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.size));
    const std::string name = "data" + std::to_string(++n) + ".bin";
    const std::string data = Pattern(c.size);
    dir_.Write(name, data);
    std::string request = name;
    if (*c.method) request += std::string("\n") + c.method;
    ASSERT_TRUE(Run(request + "\n"));
    const std::string result = ReadFile(dir_ / (name + c.suffix));
    EXPECT_EQ(result.size(), c.result_size);
    const EVP_MD* md = c.sha256 ? EVP_sha256() : EVP_md5();
    EXPECT_EQ(result, c.chunk ? ChunkDigests(md, data, c.chunk) : Digest(md, data));
    EXPECT_FALSE(FileExists(dir_ / (name + c.suffix + "$")));
  }
  EXPECT_EQ(sleeps, 0);
  // One flush for each request.
  EXPECT_EQ(TChecksumProbe::ResultFlushes() - flushes, static_cast<int64_t>(std::size(cases)));
}

TEST_F(ChecksumRequestTest, ManyLinesAreAnsweredInOrder) {
  // Small files are digested ahead in other threads; the answers must not
  // tell: same bytes, lines reported and answered in order, a missing file
  // retried, a refused line never read, a large file read the ordinary way.
  static std::vector<std::string> reports;  // written by the request's thread only
  test::TTestReports status(
      [](int32_t, const RawByteString& text, bool, bool) {
        if (text.rfind("Creating checksums for ", 0) == 0 && text.find(", HashSize=") == npos) {
          reports.push_back(text.substr(23, text.find(' ', 23) - 23));
        }
      },
      nullptr);
  status.Install();
  const std::vector<size_t> sizes = {0, 1, 2047, 2048, 2049, 100000, 200000, 200001, 4300000};
  struct Method {
    const char* line;
    const char* suffix;
    bool sha256;
    size_t chunk;  // 0: whole file
  };
  const Method methods[] = {{"", ".VantorellMD5", false, 200000},
                            {"\\\\\\ CHECKSUMREQ V5", ".VantorellMD5", false, 2048},
                            {"\\\\\\ CHECKSUMREQ SHA256 WHOLE FILE", ".VantorellSHAw", true, 0}};
  for (const Method& m : methods) {
    SCOPED_TRACE(m.line);
    reports.clear();
    sleeps = 0;
    // Lines 1 to 40 name files, line 8 a missing one and line 9 one outside.
    std::string request;
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
      const std::string name = i == 7   ? "missing.bin"
                               : i == 8 ? "../escape.bin"
                                        : "m/f" + std::to_string(i);
      names.push_back(name);
      request += name + "\n";
      if (i != 7 && i != 8) dir_.Write(name, Pattern(sizes[i % sizes.size()] + i));
    }
    outside_.Write("escape.bin", "x");
    request += m.line;
    const int64_t read_ahead = TChecksumProbe::LinesReadAhead();
    const int64_t flushes = TChecksumProbe::ResultFlushes();
    EXPECT_TRUE(Run(request)) << "a refused line ends like a missing file";
    // Every small file present (not the one above the read-ahead size).
    EXPECT_EQ(TChecksumProbe::LinesReadAhead() - read_ahead, 35);
    // All 39 results written by the request reach the disk in one flush.
    EXPECT_EQ(TChecksumProbe::ResultFlushes() - flushes, 1);
    for (size_t i = 0; i < names.size(); ++i) {
      if (i == 7 || i == 8) continue;
      const std::string data = ReadFile(dir_ / names[i]);
      const EVP_MD* md = m.sha256 ? EVP_sha256() : EVP_md5();
      EXPECT_EQ(ReadFile(dir_ / (names[i] + m.suffix)),
                m.chunk ? ChunkDigests(md, data, m.chunk) : Digest(md, data))
          << names[i];
    }
    EXPECT_EQ(ReadFile(dir_ / (std::string("missing.bin") + m.suffix)), "");
    EXPECT_EQ(sleeps, 18);
    EXPECT_FALSE(FileExists(outside_ / (std::string("escape.bin") + m.suffix)));
    // Every answered line in order; the missing one and the refused one ten
    // times each, as a missing file is.
    std::vector<std::string> wanted;
    for (int i = 1; i <= 40; ++i) {
      for (int a = 0; a < (i == 8 || i == 9 ? 10 : 1); ++a) {
        wanted.push_back(std::to_string(i) + "/40");
      }
    }
    EXPECT_EQ(reports, wanted);
  }
}

TEST_F(ChecksumRequestTest, LinesReadAheadAcrossFoldersAndLinks) {
  // The threads that answer ahead keep the folder of their last line: lines
  // that go back and forth between folders, reach one through a link or
  // name a link still get their own results, an old result is replaced, a
  // link that leads out is never read, and no temporary file is left.
  namespace fs = std::filesystem;
  const std::string secret = outside_.Write("secret.dat", "secret");
  struct Line {
    const char* line;
    const char* data;    // the file whose digest the result holds; "" empty
    const char* result;  // where the result lies
  };
  const Line lines[] = {
      {"a/x1", "a/x1", "a/x1"},        {"b/y1", "b/y1", "b/y1"},    {"a/x2", "a/x2", "a/x2"},
      {"a/sub/../x3", "a/x3", "a/x3"}, {"to_a/x4", "a/x4", "a/x4"}, {"a/lnk", "a/x1", "a/lnk"},
      {"b/y2", "b/y2", "b/y2"},        {"a/out", "", "a/out"},
  };
  for (const char* name : {"a/x1", "b/y1", "a/x2", "a/x3", "a/x4", "b/y2"}) {
    dir_.Write(name, Pattern(3000 + std::string(name).size() * 977 + name[3]));
  }
  fs::create_directory(dir_ / "a/sub");
  fs::create_directory_symlink("a", dir_ / "to_a");
  fs::create_symlink("x1", dir_ / "a/lnk");
  fs::create_symlink(secret, dir_ / "a/out");
  dir_.Write("a/x2.VantorellMD5", "old result");
  std::string request;
  for (const Line& l : lines) request += std::string(l.line) + "\n";
  const int64_t read_ahead = TChecksumProbe::LinesReadAhead();
  ASSERT_TRUE(Run(request + "\\\\\\ CHECKSUMREQ V5"));
  EXPECT_EQ(TChecksumProbe::LinesReadAhead() - read_ahead, 7);
  for (const Line& l : lines) {
    SCOPED_TRACE(l.line);
    const std::string result = ReadFile(dir_ / (std::string(l.result) + ".VantorellMD5"));
    EXPECT_EQ(result, *l.data ? ChunkDigests(EVP_md5(), ReadFile(dir_ / l.data), 2048) : "");
  }
  EXPECT_FALSE(FileExists(outside_ / "secret.dat.VantorellMD5"));
  for (const char* folder : {"a", "b"}) {
    for (const auto& entry : fs::directory_iterator(dir_ / folder)) {
      EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
    }
  }
}

TEST_F(ChecksumRequestTest, LinesAndMarkers) {
  const std::string data = Pattern(1000);
  dir_.Write("sub/a.dat", data);
  dir_.Write("b.dat", data);
  // Relative lines below the request folder, a byte-order mark, CR LF line
  // ends; a lower-case method line is one more data file (missing here).
  ASSERT_TRUE(Run("\xEF\xBB\xBFsub/a.dat\r\nb.dat\r\n\\\\\\ checksumreq v5\r\n"));
  EXPECT_EQ(ReadFile(dir_ / "sub/a.dat.VantorellMD5"), Digest(EVP_md5(), data));
  EXPECT_EQ(ReadFile(dir_ / "b.dat.VantorellMD5"), Digest(EVP_md5(), data));
  // The missing file: ten attempts, nine waits, an empty result.
  EXPECT_EQ(ReadFile(dir_ / " checksumreq v5.VantorellMD5"), "");
  EXPECT_EQ(sleeps, 9);

  // A one-line request never has a method line: its only line is a file.
  dir_.Write("c.dat", data);
  sleeps = 0;
  ASSERT_TRUE(Run("c.dat"));
  EXPECT_EQ(ReadFile(dir_ / "c.dat.VantorellMD5"), Digest(EVP_md5(), data));
  // Backslashes name sub-folders when no file carries the name as it is.
  ASSERT_TRUE(Run("sub\\a.dat\n\\\\\\ CHECKSUMREQ V5 WHOLE FILE"));
  EXPECT_EQ(ReadFile(dir_ / "sub/a.dat.VantorellMD5w"), Digest(EVP_md5(), data));
}

TEST_F(ChecksumRequestTest, AbsoluteLinesAnswerIntoTheRequestFolder) {
  const std::string data = Pattern(70000);
  const std::string file = outside_.Write("x.dat", data);
  const std::string tail(33, 'Q');
  ASSERT_TRUE(Run(file + tail + "\n\\\\\\ CHECKSUMREQ SHA256 ABSOLUTE"));
  EXPECT_EQ(ReadFile(dir_ / ("x.dat" + tail + ".VantorellSHA")),
            ChunkDigests(EVP_sha256(), data, 2048));
  EXPECT_FALSE(FileExists(outside_ / "x.dat.VantorellSHA"));
}

TEST_F(ChecksumRequestTest, MissingFileGivesEmptyResultAndSuccess) {
  ASSERT_TRUE(Run("nothere.dat\n\\\\\\ CHECKSUMREQ V5"));
  EXPECT_TRUE(FileExists(dir_ / "nothere.dat.VantorellMD5"));
  EXPECT_EQ(ReadFile(dir_ / "nothere.dat.VantorellMD5"), "");
  EXPECT_EQ(sleeps, 9);
}

TEST_F(ChecksumRequestTest, PathsThatLeaveTheFolderEndLikeMissingFiles) {
  namespace fs = std::filesystem;
  const std::string victim = outside_.Write("victim.dat", "secret");
  fs::create_directory(dir_ / "inner");
  fs::create_symlink(outside_.path(), dir_ / "outlink");
  fs::create_symlink(victim, dir_ / "filelink.dat");
  struct Case {
    const char* line;
    const char* empty_result;  // the empty answer inside the folder, or null
  };
  const Case cases[] = {
      {"../victim.dat", nullptr},                     // ".." out of the folder
      {"inner/../../victim.dat", nullptr},            // out through a sub-folder
      {"outlink/victim.dat", nullptr},                // a folder link that leads out
      {"filelink.dat", "filelink.dat.VantorellMD5"},  // a file link that leads out
      {"..\\victim.dat", nullptr},                    // backslashes become slashes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    sleeps = 0;
    // Its attempts, as for a missing file; the request completes once.
    EXPECT_TRUE(Run(std::string(c.line) + "\n\\\\\\ CHECKSUMREQ V5"));
    EXPECT_EQ(sleeps, 9);
    if (c.empty_result) {
      EXPECT_EQ(ReadFile(dir_ / c.empty_result), "");
    }
  }
  for (const auto& entry : fs::directory_iterator(outside_.path())) {
    EXPECT_EQ(entry.path().filename(), "victim.dat");
  }
  EXPECT_EQ(ReadFile(victim), "secret");
}

TEST_F(ChecksumRequestTest, TheRequestFolderItselfIsInside) {
  // A trailing empty line names the folder itself: no file to digest, so it
  // ends like a missing file, with its empty answer inside the folder, and
  // the request completes.
  dir_.Write("a.dat", "abc");
  sleeps = 0;
  EXPECT_TRUE(Run("a.dat\n\n"));
  EXPECT_EQ(sleeps, 9);
  EXPECT_EQ(ReadFile(dir_ / ".VantorellMD5"), "");
  EXPECT_EQ(ReadFile(dir_ / "a.dat.VantorellMD5"), Digest(EVP_md5(), "abc"));
}

TEST_F(ChecksumRequestTest, ResultThatCannotTakeItsNameIsAFailure) {
  namespace fs = std::filesystem;
  dir_.Write("a.dat", "abc");
  // A folder with content under the result name: the rename fails each time
  // and no empty result can be made in its place either.
  dir_.Write("a.dat.VantorellMD5/keep", "x");
  EXPECT_FALSE(Run("a.dat"));
  EXPECT_EQ(sleeps, 9);
  EXPECT_TRUE(fs::is_directory(dir_ / "a.dat.VantorellMD5"));
  // No temporary file is left beside it.
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
  }
}

// A line longer than any path names no file: it is refused unread with one
// clear status line (no attempts), the other lines are answered, and no
// report carries its text.
std::vector<std::string>* reported = nullptr;
TEST_F(ChecksumRequestTest, LinesLongerThanAnyPathAreRefused) {
  std::vector<std::string> texts;
  reported = &texts;
  test::TTestReports reports(
      [](int32_t, const RawByteString& text, bool, bool) { reported->push_back(text); },
      [](const RawByteString& text) { reported->push_back(text); });
  reports.Install();
  dir_.Write("a.dat", "abc");
  dir_.Write("b.dat", "def");
  const std::string long_line = "/nonexist/" + std::string(1 << 20, 'F');
  EXPECT_FALSE(Run("a.dat\n" + long_line + "\nb.dat\n"));
  reports.Uninstall();
  reported = nullptr;
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(ReadFile(dir_ / "a.dat.VantorellMD5"), Digest(EVP_md5(), "abc"));
  EXPECT_EQ(ReadFile(dir_ / "b.dat.VantorellMD5"), Digest(EVP_md5(), "def"));
  int refusals = 0;
  for (const std::string& text : texts) {
    EXPECT_LT(text.size(), kMaxRequestLineBytes) << text.substr(0, 100);
    if (text.find("Refused line 2 of request") != npos &&
        text.find(std::to_string(long_line.size()) + " bytes") != npos) {
      ++refusals;
    }
  }
  EXPECT_EQ(refusals, 1);
}

TEST_F(ChecksumRequestTest, UnreadableRequestFails) {
  EXPECT_FALSE(ProcessChecksumRequest(U(dir_ / "Vantorell.checksumrequest$$none"), Folder()));
  EXPECT_EQ(sleeps, 39);  // 40 load attempts
  EXPECT_TRUE(CurrentRequestStep().empty());
}

TEST(ChecksumChunkSizeTest, DoublesUntilTheDigestsFit) {
  EXPECT_EQ(ChecksumChunkSize(0), 2048);
  EXPECT_EQ(ChecksumChunkSize(1000000), 2048);
  EXPECT_EQ(ChecksumChunkSize(2048LL * 8388608), 2048);
  EXPECT_EQ(ChecksumChunkSize(2048LL * 8388608 + 1), 4096);
  EXPECT_EQ(ChecksumChunkSize(1LL << 40), 131072);
}

}  // namespace
}  // namespace vantorell
