// The real program against clients that mean harm, on the network and on the
// machine, and its stop from every state it can be in.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/private_network.h"
#include "support/program_process.h"
#include "support/settings_file.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace vantorell {
namespace {

using test::ConnectTcp;
using test::HttpGet;
using test::HttpReply;
using test::HttpRequest;
using test::NowMs;
using test::RequestOnConnection;
using test::SendAll;
using test::SettingsFileText;
using test::TempDir;

// How long a stop may take in these tests: the service stops within a
// second; the rest is room for a loaded machine and the sanitizer builds.
constexpr int kStopBoundMs = 5000;


// A poll interval of Seconds (the high 16 bits of the flag).
std::string PollSecondsValue(int seconds) {
  return "<Value Name=\"RemoteServiceFlag\" Type=\"2\">" + std::to_string(seconds * 65536) +
         "</Value>";
}

// The service program with a home and a temporary folder of its own below
// Dir, started with the settings Values.
class Service : public test::ProgramProcess {
 public:
  Service(const TempDir& dir, const std::string& values)
      : ProgramProcess(VANTORELL_SERVICE_PROGRAM, {}, Prepared(dir, values), dir / "temp"),
        temp_(dir / "temp") {}

  const std::string& Temp() const { return temp_; }
  // SIGTERM; the milliseconds until the program ended (-1: not within
  // Bound_ms), with its exit code in Code.
  int64_t StopBySignal(int& code, int bound_ms = kStopBoundMs) {
    const int64_t start = NowMs();
    Signal(SIGTERM);
    code = Wait(bound_ms);
    return code < 0 ? -1 : NowMs() - start;
  }

 private:
  static std::string Prepared(const TempDir& dir, const std::string& values) {
    mkdir((dir / "temp").c_str(), 0700);
    dir.Write("home/.Vantorell/VantorellRemoteService.xml", SettingsFileText(values));
    return dir / "home";
  }

  std::string temp_;
};

TEST(HostileClientsTest, AStopNeverWaitsOutThePollInterval) {
  TempDir dir;
  Service service(dir, PollSecondsValue(30));
  ASSERT_GT(service.WaitUntilRunning(15000), 0) << service.Output();
  // The action thread is in its first 30-second wait.
  ASSERT_TRUE(service.WaitForOutput(" Running\n", 15000)) << service.Output();
  int code = -1;
  const int64_t took = service.StopBySignal(code);
  RecordProperty("stop_ms", static_cast<int>(took));
  EXPECT_GE(took, 0) << service.Output();
  EXPECT_EQ(code, 0) << service.Output();
  EXPECT_NE(service.Output().find("Remote Service v11.14.0 STOPPED."), std::string::npos);
}

// A client of the command pipe that sends now and then and never reads.
int ConnectPipe(const std::string& path) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

TEST(HostileClientsTest, SlowWebClientsHeaderFloodsAndALazyPipeClient) {
  TempDir dir;
  Service service(dir, PollSecondsValue(30));
  const int port = service.WaitUntilRunning(15000);
  ASSERT_GT(port, 0) << service.Output();

  // Three hundred clients that send their heads a line at a time.
  std::vector<int> slow;
  for (int i = 0; i < 300; ++i) {
    const int fd = ConnectTcp("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET /status.php HTTP/1.1\r\nHost: localhost\r\n"));
    slow.push_back(fd);
  }
  for (int round = 0; round < 3; ++round) {
    const int64_t start = NowMs();
    const HttpReply reply = HttpGet(port, "/status.php");
    const int64_t took = NowMs() - start;
    RecordProperty("status_ms_" + std::to_string(round), static_cast<int>(took));
    EXPECT_EQ(reply.status, 200);
    EXPECT_LT(took, 1000);
    for (int fd : slow) SendAll(fd, "X-Slow: 1\r\n");
  }

  // A head without end gets 431.
  const int flood = ConnectTcp("127.0.0.1", port);
  std::string head = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 5000; ++i) head += "X-A: b\r\n";
  SendAll(flood, head);
  EXPECT_EQ(RequestOnConnection(flood, "").status, 431);
  ::close(flood);

  // A pipe client that never reads while the page is hit again and again
  // (each hit sends it a status record).
  const int lazy = ConnectPipe(service.Temp() + "/VantorellRemoteServiceCommPipe");
  ASSERT_GE(lazy, 0);
  const int keep_alive = ConnectTcp("127.0.0.1", port);
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(RequestOnConnection(keep_alive, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n").status,
              200);
  }
  ::close(keep_alive);

  // The stop does not wait for any of them.
  int code = -1;
  const int64_t took = service.StopBySignal(code);
  RecordProperty("stop_ms", static_cast<int>(took));
  EXPECT_GE(took, 0) << service.Output();
  EXPECT_EQ(code, 0) << service.Output();
  for (int fd : slow) ::close(fd);
  ::close(lazy);
}

TEST(HostileClientsTest, AStopEndsARequestInTheMiddleOfItsRetries) {
  TempDir dir;
  const std::string folder = dir / "requests";
  mkdir(folder.c_str(), 0700);
  Service service(dir, "<Value Name=\"WatchFoldersForChecksumming\" Type=\"2\">" + folder +
                           "</Value>" + PollSecondsValue(1));
  ASSERT_GT(service.WaitUntilRunning(15000), 0) << service.Output();
  // Its source is missing: the rename is tried ten times, 2 s apart.
  dir.Write("requests/Vantorell.generalrequest$$retry", "FROM:missing.txt\nRENM:b.txt\n");
  ASSERT_TRUE(service.WaitForOutput("Attempt 2 for request", 30000)) << service.Output();
  // The request has just begun its next 2 s wait: the stop does not wait
  // it out (a second for the stop, half a second for a busy machine).
  int code = -1;
  const int64_t took = service.StopBySignal(code, 1500);
  RecordProperty("stop_ms", static_cast<int>(took));
  EXPECT_GE(took, 0) << service.Output();
  EXPECT_EQ(code, 0) << service.Output();
  EXPECT_EQ(service.Output().find("Attempt 4 for request"), std::string::npos);
}

TEST(HostileClientsTest, TheProgramsOwnStatusAndStopPassTheCrossSiteRules) {
  // The program's commands always ask port 8949: as root the service and
  // the commands get a network of their own, where the port is free.
  const auto part = [] {
    TempDir dir;
    // A password for other machines: the commands on this machine need none.
    Service service(dir, "<Value Name=\"WebAdminPassword\" Type=\"2\">Pa55 word</Value>");
    const int port = service.WaitUntilRunning(15000);
    ASSERT_GT(port, 0) << service.Output();
    if (port != 8949 && !test::InPrivateNetwork()) {
      GTEST_SKIP() << "another program holds port 8949 (as root the test has a network of its own)";
    }
    ASSERT_EQ(port, 8949) << service.Output();
    // What a browser sends for a page of another site, or for a rebinding
    // page's own name, or without the page's token: all refused.
    const std::vector<std::vector<std::pair<std::string, std::string>>> refused = {
        {{"Sec-Fetch-Site", "cross-site"}},
        {{"Host", "evil.example:8949"}, {"Origin", "http://evil.example:8949"}},
        {{"User-Agent", "Mozilla/5.0 (X11; Linux x86_64)"}},
        {{"Referer", "http://evil.example/"}},
    };
    for (const auto& headers : refused) {
      EXPECT_EQ(HttpRequest("127.0.0.1", port, "GET", "/terminate.php", headers).status, 403)
          << headers[0].first;
    }
    // The program's own commands, run from another home with the service's
    // settings file.
    const std::string settings = dir / "home/.Vantorell/VantorellRemoteService.xml";
    TempDir other;
    mkdir((other / "home").c_str(), 0700);
    mkdir((other / "temp").c_str(), 0700);
    {
      test::ProgramProcess status(VANTORELL_SERVICE_PROGRAM, {"status", "-c", settings},
                                  other / "home", other / "temp");
      EXPECT_EQ(status.Wait(60000), 0) << status.Output();
      EXPECT_NE(status.Output().find("Remote Service running and accessible via port 8949"),
                std::string::npos)
          << status.Output();
    }
    test::ProgramProcess stop(VANTORELL_SERVICE_PROGRAM, {"stop", "-c", settings}, other / "home",
                              other / "temp");
    EXPECT_EQ(stop.Wait(60000), 0) << stop.Output();
    EXPECT_NE(stop.Output().find("Remote Service stopped."), std::string::npos) << stop.Output();
    EXPECT_EQ(service.Wait(kStopBoundMs), 0) << service.Output();
  };
  std::string why;
  if (!test::RunInPrivateNetwork(part, &why)) {
    ASSERT_NE(geteuid(), 0u) << why;
    part();
  }
}

}  // namespace
}  // namespace vantorell
