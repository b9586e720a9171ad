// The request handling end to end: the service program (in its test build,
// whose fixed waits are twenty times shorter) watches a request folder and
// answers the request files dropped into it.
#ifdef VANTORELL_REQUEST_PROGRAM

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/program_process.h"
#include "support/settings_file.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace vantorell {
namespace {

using test::FileExists;
using test::NowMs;
using test::ReadFile;
using test::TempDir;
using test::WaitUntil;
namespace fs = std::filesystem;

// The service program with a home and settings of its own, run in the
// foreground; its output is collected. Services given the same temporary
// folder are on "the same machine" for the main mutex and the claims.
class Service {
 public:
  Service(const std::string& home, const std::string& temp)
      : process_(VANTORELL_REQUEST_PROGRAM, {}, home, temp) {}
  ~Service() { Stop(); }

  std::string Output() { return process_.Output(); }
  bool WaitForOutput(const std::string& text) {
    return WaitUntil([&] { return Output().find(text) != std::string::npos; });
  }
  // The web status server's port, 0 when it did not start.
  int Port() { return process_.WaitUntilRunning(60000); }
  // The activity log as the status page shows it.
  std::string StatusPage() {
    const int port = Port();
    return port == 0 ? std::string() : test::HttpGet(port, "/").body;
  }
  // "q" on the console; the exit code (-1: killed after waiting in vain).
  int Stop() { return process_.Quit(); }

 private:
  test::ProgramProcess process_;
};

// One machine: a temporary folder, a request folder and a home whose
// settings watch it (poll interval one second, shortened like every wait).
class RequestE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "temp");
    fs::create_directories(dir_ / "requests");
    Home("home", dir_ / "requests", 3);
  }
  // A home whose settings watch Folder.
  std::string Home(const std::string& name, const std::string& folder, int max_checksums) {
    dir_.Write(name + "/.Vantorell/VantorellRemoteService.xml",
               test::SettingsFileText(test::TextSetting("WatchFoldersForChecksumming", folder + "\n") +
                                      test::TextSetting("RemoteServiceFlag", "65536") +
                                      test::NumberSetting("MaxParallelMD5s", max_checksums)));
    return dir_ / name;
  }
  std::unique_ptr<Service> Start(const std::string& home = "home") {
    return std::make_unique<Service>(dir_ / home, dir_ / "temp");
  }
  std::string Folder() const { return dir_ / "requests"; }
  std::string InFolder(const std::string& name) const { return dir_ / ("requests/" + name); }
  // Writes a request as a client does: under "$$$" first, then renamed.
  std::string Drop(const std::string& name, const std::string& text) {
    const std::string pending = dir_.Write("requests/$$$" + name, text);
    const std::string path = InFolder(name);
    fs::rename(pending, path);
    return path;
  }
  bool Answered(const std::string& request) {
    return WaitUntil([&] { return !FileExists(request); });
  }

  TempDir dir_;
};

std::string Pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 13 + i / 509) & 0xFF);
  return data;
}

std::string Digest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

TEST_F(RequestE2ETest, ChecksumRequestsAreAnswered) {
  const std::string data = Pattern(1000000);
  dir_.Write("requests/chunked.bin", data);
  dir_.Write("requests/plain.bin", data);
  dir_.Write("requests/empty.bin", "");
  auto service = Start();
  const std::string v5 =
      Drop("Vantorell.checksumrequest$$v5", "chunked.bin\n\\\\\\ CHECKSUMREQ V5");
  const std::string plain = Drop("Vantorell.checksumrequest$$plain", "plain.bin\n");
  const std::string sha =
      Drop("Vantorell.checksumrequest$$sha", "empty.bin\n\\\\\\ CHECKSUMREQ SHA256 WHOLE FILE\n");
  const std::string missing = Drop("Vantorell.checksumrequest$$missing", "gone.bin\n");
  for (const auto& request : {v5, plain, sha, missing}) {
    ASSERT_TRUE(Answered(request)) << request << "\n" << service->Output();
  }

  // MD5 of each 2,048-byte chunk, the last one 576 bytes.
  const std::string chunks = ReadFile(InFolder("chunked.bin.VantorellMD5"));
  ASSERT_EQ(chunks.size(), 7824u);
  EXPECT_EQ(chunks.substr(0, 16), Digest(EVP_md5(), data.substr(0, 2048)));
  EXPECT_EQ(chunks.substr(7808), Digest(EVP_md5(), data.substr(488 * 2048)));
  // Without a method line: five chunks of 200,000 bytes.
  const std::string five = ReadFile(InFolder("plain.bin.VantorellMD5"));
  ASSERT_EQ(five.size(), 80u);
  EXPECT_EQ(five.substr(64), Digest(EVP_md5(), data.substr(800000)));
  EXPECT_EQ(ReadFile(InFolder("empty.bin.VantorellSHAw")), Digest(EVP_sha256(), ""));
  // A missing file leaves an empty result, and the request still succeeds.
  EXPECT_EQ(ReadFile(InFolder("gone.bin.VantorellMD5")), "");
  for (const auto& entry : fs::directory_iterator(Folder())) {
    EXPECT_EQ(entry.path().string().back() == '$', false) << entry.path();
  }

  const std::string page = service->StatusPage();
  for (const auto& request : {v5, plain, sha, missing}) {
    EXPECT_NE(page.find("Completed OK Processing Request File " + request), std::string::npos)
        << request << "\n"
        << page;
  }
  EXPECT_EQ(service->Stop(), 0);
}

TEST_F(RequestE2ETest, GeneralRequestsMoveCopyAndStayInside) {
  dir_.Write("requests/sub/a.txt", "moved bytes");
  const std::string source = dir_.Write("requests/src.txt", "the source's bytes");
  fs::last_write_time(source, fs::file_time_type::clock::now() - std::chrono::hours(50));
  dir_.Write("requests/target.txt", "old target");
  const std::string outside = dir_.Write("outside.txt", "keep me");
  auto service = Start();

  const std::string move = Drop("Vantorell.generalrequest$$move", "FROM:sub\\a.txt\nRENM:b.txt\n");
  const std::string copy =
      Drop("Vantorell.generalrequest$$copy", "FROM:src.txt\nCOPY:target.txt\n");
  ASSERT_TRUE(Answered(move)) << service->Output();
  ASSERT_TRUE(Answered(copy)) << service->Output();
  EXPECT_FALSE(FileExists(InFolder("sub/a.txt")));
  EXPECT_EQ(ReadFile(InFolder("b.txt")), "moved bytes");
  EXPECT_EQ(ReadFile(InFolder("target.txt")), "the source's bytes");
  EXPECT_EQ(fs::last_write_time(InFolder("target.txt")), fs::last_write_time(source));
  EXPECT_FALSE(FileExists(InFolder("target.txt.$syncremsrv")));

  // A path that leaves the request folder is refused: the request fails
  // (and, being young, waits for a later cycle), the file outside stays.
  const std::string escape = Drop("Vantorell.generalrequest$$escape", "DELE:../outside.txt\n");
  ASSERT_TRUE(service->WaitForOutput("Refused, outside the request folder")) << service->Output();
  EXPECT_EQ(ReadFile(outside), "keep me");
  EXPECT_TRUE(FileExists(escape));
  EXPECT_TRUE(WaitUntil([&] {
    return service->StatusPage().find("Completed  With Error Processing Request File " + escape) !=
           std::string::npos;
  }));
  EXPECT_EQ(service->Stop(), 0);
}

TEST_F(RequestE2ETest, ExpiredAndTemporaryNamesAreNotProcessed) {
  dir_.Write("requests/data.bin", "abc");
  const std::string old = dir_.Write("requests/Vantorell.checksumrequest$$old", "data.bin\n");
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::minutes(61));
  const std::string temporary =
      dir_.Write("requests/Vantorell.checksumrequest$$t.$Vantorell", "data.bin\n");
  auto service = Start();
  const std::string fresh = Drop("Vantorell.generalrequest$$fresh", "XXXX:nothing\n");
  ASSERT_TRUE(Answered(fresh)) << service->Output();
  ASSERT_TRUE(Answered(old)) << service->Output();
  EXPECT_EQ(service->Output().find("Processing request:\r\n" + old), std::string::npos);
  EXPECT_FALSE(FileExists(InFolder("data.bin.VantorellMD5")));
  EXPECT_TRUE(FileExists(temporary));
  EXPECT_EQ(service->Stop(), 0);
}

TEST_F(RequestE2ETest, SecondInstanceStaysIdle) {
  auto first = Start();
  ASSERT_TRUE(first->WaitForOutput("Running")) << first->Output();
  // A second service on the same machine, watching a folder of its own.
  fs::create_directories(dir_ / "second");
  Home("home2", dir_ / "second", 3);
  auto second = Start("home2");
  ASSERT_TRUE(second->WaitForOutput(
      "Another Remote Service is running, we are staying idle but alive so as not to confuse the "
      "daemon manager."))
      << second->Output();
  const std::string request = dir_.Write("second/Vantorell.generalrequest$$1", "XXXX:x\n");
  // The first service answers a request of its own meanwhile, several cycles.
  for (int i = 0; i < 3; ++i) {
    const std::string own = Drop("Vantorell.generalrequest$$" + std::to_string(i), "XXXX:x\n");
    ASSERT_TRUE(Answered(own)) << first->Output();
  }
  EXPECT_TRUE(FileExists(request));
  EXPECT_EQ(second->Output().find("Processing request:"), std::string::npos);
  EXPECT_EQ(second->Stop(), 0);
  EXPECT_NE(second->Output().find("Exiting dummy action thread."), std::string::npos);
  EXPECT_EQ(first->Stop(), 0);
}

TEST_F(RequestE2ETest, FourthChecksumRequestWaitsWhileThreeRun) {
  // Each request names a missing file: ten attempts keep its task running.
  std::vector<std::string> requests;
  for (int i = 1; i <= 4; ++i) {
    requests.push_back(dir_.Write("requests/Vantorell.checksumrequest$$" + std::to_string(i),
                                  "missing" + std::to_string(i) + ".bin\n"));
  }
  auto service = Start();
  for (const auto& request : requests) ASSERT_TRUE(Answered(request)) << service->Output();
  const std::string out = service->Output();
  std::vector<size_t> starts;
  for (size_t at = out.find("Processing request:"); at != std::string::npos;
       at = out.find("Processing request:", at + 1)) {
    starts.push_back(at);
  }
  ASSERT_EQ(starts.size(), 4u) << out;
  const size_t first_done = out.find("Done with request");
  ASSERT_NE(first_done, std::string::npos);
  EXPECT_LT(starts[2], first_done) << out;
  EXPECT_GT(starts[3], first_done) << "the fourth started while three ran\n" << out;
  EXPECT_EQ(service->Stop(), 0);
}

// Named pipes (one that a writer holds open without writing), devices and
// the kernel's own files say nothing true about their size: a line naming
// one is answered like a missing file, never read, and holds no thread.
TEST_F(RequestE2ETest, LinesNamingNoRegularFileAreAnsweredLikeMissingFiles) {
  const std::string data = Pattern(5000);
  const std::string data_path = dir_.Write("requests/data.bin", data);
  const std::string pipe = InFolder("pipe");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const int writer = open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  auto service = Start();
  // The absolute form: the client appends 33 characters to the path.
  const std::string tail(33, 'x');
  const std::string relative =
      Drop("Vantorell.checksumrequest$$rel", "pipe\ndata.bin\n\\\\\\ CHECKSUMREQ V5 WHOLE FILE\n");
  const std::string absolute =
      Drop("Vantorell.checksumrequest$$abs", "/dev/zero" + tail + "\n/proc/self/status" + tail +
                                                 "\n" + pipe + tail + "\n" + data_path + tail +
                                                 "\n\\\\\\ CHECKSUMREQ V5 WHOLE FILE ABSOLUTE\n");
  const bool answered = Answered(relative) && Answered(absolute);
  close(writer);
  ASSERT_TRUE(answered) << service->Output();
  const std::string md5 = Digest(EVP_md5(), data);
  EXPECT_EQ(ReadFile(InFolder("data.bin.VantorellMD5w")), md5);
  EXPECT_EQ(ReadFile(InFolder("data.bin" + tail + ".VantorellMD5w")), md5);
  for (const std::string& name :
       {std::string("pipe"), "zero" + tail, "status" + tail, "pipe" + tail}) {
    EXPECT_EQ(ReadFile(InFolder(name + ".VantorellMD5w")), "") << name;
  }
  EXPECT_NE(service->Output().find("error opening: not a regular file"), std::string::npos)
      << service->Output();
  const std::string page = service->StatusPage();
  for (const auto& request : {relative, absolute}) {
    EXPECT_NE(page.find("Completed OK Processing Request File " + request), std::string::npos)
        << page;
  }
  EXPECT_EQ(service->Stop(), 0);
}

// A very large file is read slice by slice; a stop ends the read at once,
// and the request, unanswered, stays for the next start, also when it is
// older than the minute after which a failed request goes.
TEST_F(RequestE2ETest, AStopEndsALongReadAndKeepsTheRequest) {
  const std::string huge = InFolder("huge.bin");
  const int fd = open(huge.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, int64_t{1} << 40), 0);  // sparse: a tebibyte of zeros
  close(fd);
  auto service = Start();
  const std::string pending = dir_.Write("requests/$$$Vantorell.checksumrequest$$huge",
                                         "huge.bin\n\\\\\\ CHECKSUMREQ V5 WHOLE FILE\n");
  fs::last_write_time(pending, fs::file_time_type::clock::now() - std::chrono::minutes(2));
  const std::string request = InFolder("Vantorell.checksumrequest$$huge");
  fs::rename(pending, request);
  ASSERT_TRUE(service->WaitForOutput("Creating checksums for 1/1 huge.bin")) << service->Output();
  const int64_t stop_start = NowMs();
  EXPECT_EQ(service->Stop(), 0) << service->Output();
  EXPECT_LT(NowMs() - stop_start, 30000);
  EXPECT_TRUE(FileExists(request));
  EXPECT_FALSE(FileExists(InFolder("huge.bin.VantorellMD5w")));
}

TEST_F(RequestE2ETest, TheThreadReportShowsTheThreadsOfARunningRequest) {
  // A checksum request whose files never come: its task thread retries line
  // after line while the report is read.
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "gone" + std::to_string(i) + ".bin\n";
  auto service = Start();
  const int port = service->Port();
  ASSERT_NE(port, 0) << service->Output();
  Drop("Vantorell.checksumrequest$$long", lines);
  std::string report;
  ASSERT_TRUE(WaitUntil([&] {
    report = test::HttpGet(port, "/threadreport.php").body;
    return report.find("[TaskThread] CP: ") != std::string::npos;
  })) << report;
  // Each thread of the request's path with the checkpoint where it stands.
  for (const char* name : {"[TaskThread] CP: ", "[ActionThread] CP: "}) {
    const size_t at = report.find(name);
    ASSERT_NE(at, std::string::npos) << name << "\n" << report;
    const size_t text = at + std::strlen(name);
    EXPECT_NE(report.substr(text, report.find('<', text) - text), "") << name << "\n" << report;
  }
  // The stop ends the retries early.
  EXPECT_EQ(service->Stop(), 0);
}

}  // namespace
}  // namespace vantorell

#endif  // VANTORELL_REQUEST_PROGRAM
