// The real program, started as a user would start it, each run with a home
// and a temporary folder of its own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/http_client.h"
#include "support/private_network.h"
#include "support/program_process.h"
#include "support/settings_file.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace vantorell {
namespace {

using test::HttpGet;
using test::HttpPostForm;
using test::HttpReply;
using test::HttpRequest;
using test::NowMs;
using test::ReadFile;
using test::SettingsFileText;
using test::TempDir;

// The service program, each run with a home and a temporary folder of its
// own below Dir.
class ServiceProcess : public test::ProgramProcess {
 public:
  ServiceProcess(const std::vector<std::string>& args, const TempDir& dir)
      : ProgramProcess(VANTORELL_SERVICE_PROGRAM, args, MadeFolder(dir / "home"),
                       MadeFolder(dir / "temp")),
        temp_(dir / "temp") {}

  bool WaitForOutput(const std::string& text, int timeout_ms = 15000) {
    return ProgramProcess::WaitForOutput(text, timeout_ms);
  }
  int WaitUntilRunning() { return ProgramProcess::WaitUntilRunning(15000); }
  void Type(const std::string& text) { ASSERT_TRUE(ProgramProcess::Type(text)); }
  int Wait(int timeout_ms = 15000) { return ProgramProcess::Wait(timeout_ms); }
  const std::string& Temp() const { return temp_; }

 private:
  static std::string MadeFolder(const std::string& path) {
    mkdir(path.c_str(), 0700);
    return path;
  }

  std::string temp_;
};

// A client of the service's command pipe.
class PipeClient {
 public:
  // The pipe server's listener starts on a thread of its own: the socket
  // may appear a moment after the service says it runs.
  explicit PipeClient(const std::string& path, int timeout_ms = 15000) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    const int64_t deadline = NowMs() + timeout_ms;
    for (;;) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
      if (connected_ || NowMs() >= deadline) break;
      ::close(fd_);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~PipeClient() { ::close(fd_); }
  bool Connected() const { return connected_; }
  void Send(const std::string& payload) {
    const uint32_t n = static_cast<uint32_t>(payload.size());
    std::string frame = "***RKMSG";
    frame.append(reinterpret_cast<const char*>(&n), 4);
    frame += payload + "**MSGEND";
    ASSERT_EQ(::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size()));
  }
  // The next whole frame (816 bytes for a status record), or "" after the
  // time-out.
  std::string NextFrame(int timeout_ms = 10000) {
    const int64_t deadline = NowMs() + timeout_ms;
    for (;;) {
      if (buffer_.size() >= 12) {
        uint32_t n;
        std::memcpy(&n, buffer_.data() + 8, 4);
        if (buffer_.size() >= 20u + n) {
          std::string frame = buffer_.substr(0, 20u + n);
          buffer_.erase(0, 20u + n);
          return frame;
        }
      }
      const int64_t left = deadline - NowMs();
      if (left <= 0) return "";
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t got = ::recv(fd_, buf, sizeof(buf), 0);
      if (got <= 0) return "";
      buffer_.append(buf, static_cast<size_t>(got));
    }
  }
  // The next status record whose text begins with Prefix: (code, text).
  std::pair<int32_t, std::string> NextStatus(const std::string& prefix) {
    for (;;) {
      const std::string frame = NextFrame();
      if (frame.empty()) return {-1, ""};
      EXPECT_EQ(frame.size(), 816u);
      EXPECT_EQ(frame.substr(0, 8), "***RKMSG");
      EXPECT_EQ(frame.substr(808), "**MSGEND");
      uint32_t n;
      std::memcpy(&n, frame.data() + 8, 4);
      EXPECT_EQ(n, 796u);
      const char* record = frame.data() + 12;
      int32_t code;
      std::memcpy(&code, record + 24, 4);
      const std::string text(record + 541, static_cast<unsigned char>(record[540]));
      if (text.rfind(prefix, 0) == 0) return {code, text};
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};


// Lines of Text in order: each must follow the one before.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const auto& line : lines) {
    const size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << line << "\n"
                                        << text;
    at = found + line.size();
  }
}

TEST(ServiceProgramTest, PagesFormAndPipe) {
  TempDir dir;
  dir.Write("home/.Vantorell/VantorellRemoteService.xml",
            SettingsFileText("<Value Name=\"WatchFoldersForChecksumming\" "
                         "Type=\"2\">/srv/requests\n/srv/&lt;more&gt;\n</Value>"));
  const std::string settings = dir / "home/.Vantorell/VantorellRemoteService.xml";
  ServiceProcess service({}, dir);
  const int port = service.WaitUntilRunning();
  ASSERT_GT(port, 0) << service.Output();
  ExpectInOrder(service.Output(), {"Vantorell Remote Service v11.14.0\n\n\n",
                                   "Using configuration file " + settings + "\n",
                                   "Folders to watch for listing, checksum or general requests: \n"
                                   "/srv/requests\n/srv/<more>\n",
                                   "Starting Vantorell Remote Service\n",
                                   "Vantorell Remote Service Web Status Server Active on Port ",
                                   " To stop, enter q + Enter.\n"});

  EXPECT_EQ(HttpGet(port, "/status.php").body, "Remote Service running and accessible via port " +
                                                   std::to_string(port) +
                                                   ". Using configuration file " + settings + ".");

  PipeClient pipe(service.Temp() + "/VantorellRemoteServiceCommPipe");
  ASSERT_TRUE(pipe.Connected());
  pipe.Send("APPL");
  EXPECT_EQ(pipe.NextStatus("Received Command: "),
            std::make_pair(1, std::string("Received Command: APPL")));

  const HttpReply main = HttpGet(port, "/");
  EXPECT_EQ(main.status, 200);
  EXPECT_EQ(main.headers.at("content-type"), "text/html");
  EXPECT_NE(main.body.find("<textarea name=\"watchchecksumfolders\" rows=\"6\" cols=\"130\">"
                           "/srv/requests\n/srv/&lt;more&gt;\n</textarea>"),
            std::string::npos);
  // Loading the page sends the task summary to the pipe clients.
  EXPECT_EQ(pipe.NextStatus("Lister"),
            std::make_pair(3, std::string("Lister/Checksummer Tasks Running: 0. Watching "
                                          "/srv/requests/Vantorell.*request*$$* etc.")));

  const HttpReply saved = HttpPostForm(
      port, "/submit.php",
      "watchchecksumfolders=%2Fnew+folder%0D%0A%2Fsecond&watchfolders=&maxlistingthreads=7&"
      "maxchecksummingthreads=2&DeleteListingFilesOlderThanMinutes=60");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body.rfind("<b>Configuration Saved.</b>", 0), 0u) << saved.body;
  const std::string file = ReadFile(settings);
  EXPECT_NE(file.find(">/new folder\n/second\n</Value>"), std::string::npos) << file;
  EXPECT_NE(file.find("<Value Name=\"RemSrvScanningThreads\" Type=\"1\">7</Value>"),
            std::string::npos);
  EXPECT_NE(file.find("<Value Name=\"DeleteListingFilesOlderThanMinutes\" Type=\"1\">60</Value>"),
            std::string::npos);
  EXPECT_NE(HttpGet(port, "/").body.find(">/new folder\n/second\n</textarea>"), std::string::npos);

  pipe.Send("STOP");
  EXPECT_EQ(service.Wait(), 0) << service.Output();
  ExpectInOrder(service.Output(), {"Cmd: STOP", "Stopping Vantorell Remote Service\n",
                                   "Remote Service v11.14.0 STOPPED.\n"});
}

TEST(ServiceProgramTest, FirstStartMakesTheSettingsFileAndQStops) {
  TempDir dir;
  ServiceProcess service({}, dir);
  ASSERT_GT(service.WaitUntilRunning(), 0) << service.Output();
  const std::string settings = dir / "home/.Vantorell/VantorellRemoteService.xml";
  EXPECT_TRUE(test::FileExists(settings));
  EXPECT_NE(ReadFile(settings).find("<Key Name=\"Vantorell\">"), std::string::npos);
  // The start-up opened the global service log in the temporary folder.
  EXPECT_NE(ReadFile(service.Temp() + "/vantorellremserv.log").find(" Started at "),
            std::string::npos);
  // Keys other than "q" are dropped.
  service.Type("x\n");
  service.Type("q\n");
  EXPECT_EQ(service.Wait(), 0) << service.Output();
  ExpectInOrder(service.Output(),
                {"To stop, enter q + Enter.\n", "Stopping Vantorell Remote Service\n",
                 "Remote Service v11.14.0 STOPPED.\n"});
}

TEST(ServiceProgramTest, ARequestIsTakenUpWhenItArrivesNotAtTheNextPoll) {
  TempDir dir;
  const std::string requests = dir / "requests";
  // A poll interval of a minute (the flag's upper half counts seconds).
  dir.Write("home/.Vantorell/VantorellRemoteService.xml",
            SettingsFileText(test::TextSetting("WatchFoldersForChecksumming", requests + "\n") +
                             test::TextSetting("RemoteServiceFlag", "3932160")));
  dir.Write("requests/a.dat", "abc");
  ServiceProcess service({}, dir);
  ASSERT_GT(service.WaitUntilRunning(), 0) << service.Output();
  // Dropped as a client drops it: written under "$$$", then renamed.
  auto drop = [&](const std::string& name) {
    dir.Write("requests/$$$" + name, "a.dat\n");
    ASSERT_EQ(std::rename((requests + "/$$$" + name).c_str(), (requests + "/" + name).c_str()), 0);
  };
  auto answered = [&](const std::string& name) {
    return test::WaitUntil([&] { return !test::FileExists(requests + "/" + name); }, 40000);
  };
  // The first is taken by the first poll cycle.
  drop("Vantorell.checksumrequest$$1");
  ASSERT_TRUE(answered("Vantorell.checksumrequest$$1")) << service.Output();
  ASSERT_EQ(std::remove((requests + "/a.dat.VantorellMD5").c_str()), 0);
  // The next cycle is a minute away: the second is answered on its arrival.
  drop("Vantorell.checksumrequest$$2");
  const int64_t dropped = NowMs();
  EXPECT_TRUE(answered("Vantorell.checksumrequest$$2")) << service.Output();
  EXPECT_LT(NowMs() - dropped, 40000);
  EXPECT_EQ(ReadFile(requests + "/a.dat.VantorellMD5").size(), 16u);
  service.Type("q\n");
  EXPECT_EQ(service.Wait(), 0) << service.Output();
}

TEST(ServiceProgramTest, SignalAndTerminatePageStopInOrder) {
  {
    TempDir dir;
    ServiceProcess service({}, dir);
    ASSERT_GT(service.WaitUntilRunning(), 0) << service.Output();
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(), 0) << service.Output();
    ExpectInOrder(service.Output(),
                  {"Stopping Vantorell Remote Service\n", "Remote Service v11.14.0 STOPPED.\n"});
  }
  {
    TempDir dir;
    ServiceProcess service({}, dir);
    const int port = service.WaitUntilRunning();
    ASSERT_GT(port, 0) << service.Output();
    EXPECT_EQ(HttpGet(port, "/terminate.php").body, "Remote Service stopped.");
    EXPECT_EQ(service.Wait(), 0) << service.Output();
    ExpectInOrder(service.Output(),
                  {"Stopping Vantorell Remote Service\n", "Remote Service v11.14.0 STOPPED.\n"});
  }
}

// Another machine's requests (from Address, outside loopback) may read the
// pages; changing them needs the password, and without one they may not.
void OtherMachinesNeedThePassword() {
  const std::string address = test::NonLoopbackAddress();
  if (address.empty() && !test::InPrivateNetwork()) {
    GTEST_SKIP() << "this machine has no address outside the loopback network";
  }
  ASSERT_FALSE(address.empty());
  const std::string form = "watchchecksumfolders=%2Fremote&maxlistingthreads=4";
  auto post = [&](int port, std::vector<std::pair<std::string, std::string>> headers) {
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return HttpRequest(address, port, "POST", "/submit.php", headers, form);
  };
  {
    // No password set: other machines may look, not change.
    TempDir dir;
    ServiceProcess service({}, dir);
    const int port = service.WaitUntilRunning();
    ASSERT_GT(port, 0) << service.Output();
    EXPECT_EQ(HttpRequest(address, port, "GET", "/status.php").status, 200);
    const HttpReply refused = post(port, {});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body.find('\n'), std::string::npos);
    EXPECT_EQ(HttpRequest(address, port, "GET", "/terminate.php").status, 403);
    EXPECT_EQ(HttpGet(port, "/status.php").status, 200) << "still running";
    service.Type("q\n");
    EXPECT_EQ(service.Wait(), 0);
  }
  {
    TempDir dir;
    dir.Write("home/.Vantorell/VantorellRemoteService.xml",
              SettingsFileText("<Value Name=\"WebAdminPassword\" Type=\"2\">Pa55 word</Value>"));
    ServiceProcess service({}, dir);
    const int port = service.WaitUntilRunning();
    ASSERT_GT(port, 0) << service.Output();
    // The password typed into the file is stored encrypted at once.
    const std::string file = ReadFile(dir / "home/.Vantorell/VantorellRemoteService.xml");
    EXPECT_EQ(file.find("Pa55 word"), std::string::npos);
    EXPECT_NE(file.find("<Value Name=\"WebAdminPassword\" Type=\"2\">XAMG"), std::string::npos);

    const HttpReply no_credentials = post(port, {});
    EXPECT_EQ(no_credentials.status, 401);
    EXPECT_EQ(no_credentials.headers.count("www-authenticate"), 1u);
    EXPECT_EQ(post(port, {{"Authorization", "Basic YWRtaW46d3Jvbmc="}}).status, 401);
    // "admin:Pa55 word"
    const std::pair<std::string, std::string> right = {"Authorization",
                                                       "Basic YWRtaW46UGE1NSB3b3Jk"};
    EXPECT_EQ(post(port, {right, {"Origin", "http://evil.example"}}).status, 403);
    // Right after a wrong password even the right one waits out its delay.
    const HttpReply too_soon = post(port, {right});
    EXPECT_EQ(too_soon.status, 429);
    EXPECT_EQ(too_soon.headers.count("retry-after"), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const HttpReply saved = post(port, {right});
    EXPECT_EQ(saved.status, 200);
    EXPECT_EQ(saved.body.rfind("<b>Configuration Saved.</b>", 0), 0u);
    EXPECT_EQ(HttpRequest(address, port, "GET", "/terminate.php").status, 401);
    EXPECT_EQ(HttpRequest(address, port, "GET", "/terminate.php", {right}).body,
              "Remote Service stopped.");
    EXPECT_EQ(service.Wait(), 0);
  }
}

TEST(ServiceProgramTest, OtherMachinesNeedThePassword) {
  // As root the test has a network of its own whose loopback interface also
  // carries an address outside the loopback network: requests to it come,
  // as another machine's, from outside loopback. Without root it needs
  // such an address of the machine.
  std::string why;
  const bool ran = test::RunInPrivateNetwork(
      [] {
        std::string not_added;
        ASSERT_TRUE(test::AddLocalAddress("192.0.2.1", &not_added)) << not_added;
        OtherMachinesNeedThePassword();
      },
      &why);
  if (!ran) {
    ASSERT_NE(geteuid(), 0u) << why;
    OtherMachinesNeedThePassword();
  }
}

TEST(ServiceProgramTest, StatusAndStopActOnlyOnTheServiceOfTheirSettingsFile) {
  // The program's commands always ask port 8949: as root the service and
  // the commands get a network of their own, where the port is free.
  const auto part = [] {
    // Two copies: "theirs" holds port 8949, "mine" had to take a lower one.
    TempDir their_dir, my_dir, other;
    const std::string theirs = their_dir / "theirs.xml", mine = my_dir / "mine.xml";
    ServiceProcess service({"-c", theirs}, their_dir);
    const int port = service.WaitUntilRunning();
    ASSERT_GT(port, 0) << service.Output();
    if (port != 8949 && !test::InPrivateNetwork()) {
      GTEST_SKIP() << "another program holds port 8949 (as root the test has a network of its own)";
    }
    ASSERT_EQ(port, 8949) << service.Output();
    ServiceProcess second({"-c", mine}, my_dir);
    ASSERT_GT(second.WaitUntilRunning(), 0) << second.Output();

    // Asked with another settings file, they say whose service answers and
    // do nothing.
    for (const char* mode : {"status", "stop"}) {
      ServiceProcess command({mode, "-c", mine}, other);
      EXPECT_EQ(command.Wait(), 3) << command.Output();
      ExpectInOrder(command.Output(), {"The service on port 8949 uses the configuration file " +
                                           theirs + ", not " + mine + "; nothing was done.\n",
                                       "Returning exit code 3\n"});
      EXPECT_EQ(command.Output().find("Remote Service stopped."), std::string::npos);
    }
    EXPECT_EQ(HttpGet(port, "/status.php").status, 200) << "still running";

    ServiceProcess status({"status", "-c", theirs}, other);
    EXPECT_EQ(status.Wait(), 0) << status.Output();
    ExpectInOrder(status.Output(), {"Querying Remote Service Daemon.\n",
                                    "Remote Service running and accessible via port 8949",
                                    "Returning exit code 0\n"});
    // Debug mode asks the same way.
    ServiceProcess debug_status({"status", "-c", theirs, "DEBUG"}, other);
    EXPECT_EQ(debug_status.Wait(), 0) << debug_status.Output();
    ServiceProcess stop({"stop", "-c", theirs}, other);
    EXPECT_EQ(stop.Wait(), 0) << stop.Output();
    ExpectInOrder(stop.Output(),
                  {"Stopping Remote Service Daemon.\n", "Remote Service stopped.\n"});
    EXPECT_EQ(service.Wait(), 0) << service.Output();
    ExpectInOrder(service.Output(), {"Remote Service v11.14.0 STOPPED.\n"});
    // Without "-c" the default file is meant, which is neither.
    ServiceProcess plain({"status"}, other);
    EXPECT_EQ(plain.Wait(), 3) << plain.Output();
    EXPECT_EQ(second.Quit(), 0) << second.Output();
  };
  std::string why;
  if (!test::RunInPrivateNetwork(part, &why)) {
    ASSERT_NE(geteuid(), 0u) << why;
    part();
  }
}

// A web server on port 8949 that never finishes its reply: it takes each
// client's request, then sends one byte a second and never a line end, until
// the client goes away or the server is closed.
class DrippingServer {
 public:
  DrippingServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8949);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                 listen(listener_, 4) == 0;
    if (listening_) server_ = std::thread([this] { Serve(); });
  }
  ~DrippingServer() {
    closing_ = true;
    if (server_.joinable()) server_.join();
    close(listener_);
  }
  bool Listening() const { return listening_; }
  // Clients that sent their whole request and got the first byte of a reply.
  int Dripping() const { return dripping_.load(); }

 private:
  // Waits (in steps, so that closing is seen) until Fd has something to
  // read; false once closing or after Timeout_ms.
  bool Readable(int fd, int timeout_ms) {
    const int64_t deadline = NowMs() + timeout_ms;
    while (!closing_ && NowMs() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) == 1) return true;
    }
    return false;
  }

  void Serve() {
    while (Readable(listener_, 60000)) {
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos && Readable(client, 30000)) {
        const ssize_t got = recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<size_t>(got));
      }
      if (request.find("\r\n\r\n") != std::string::npos) Drip(client);
      close(client);
    }
  }

  void Drip(int client) {
    const std::string reply = "HTTP/1.1 200 OK";
    for (size_t i = 0; !closing_; ++i) {
      const char byte = i < reply.size() ? reply[i] : 'x';
      if (send(client, &byte, 1, MSG_NOSIGNAL) != 1) return;
      if (i == 0) ++dripping_;
      // A second until the next byte, unless the client goes away first.
      if (Readable(client, 1000)) {
        char ignored;
        if (recv(client, &ignored, 1, MSG_DONTWAIT) == 0) return;
      }
    }
  }

  int listener_ = -1;
  bool listening_ = false;
  std::atomic<bool> closing_{false};
  std::atomic<int> dripping_{0};
  std::thread server_;
};

TEST(ServiceProgramTest, AnInterruptOrTerminationEndsStatusAndStopAtOnce) {
  // The commands always ask port 8949: as root the dripping server and the
  // commands get a network of their own, where the port is free.
  const auto part = [] {
    DrippingServer server;
    if (!server.Listening() && !test::InPrivateNetwork()) {
      GTEST_SKIP() << "another program holds port 8949 (as root the test has a network of its own)";
    }
    ASSERT_TRUE(server.Listening());
    struct Case {
      const char* mode;
      int sig;
      const char* name;
    };
    const Case cases[] = {{"status", SIGINT, "SIGINT"},
                          {"status", SIGTERM, "SIGTERM"},
                          {"stop", SIGINT, "SIGINT"},
                          {"stop", SIGTERM, "SIGTERM"}};
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.mode) + " " + c.name);
      TempDir dir;
      const int before = server.Dripping();
      ServiceProcess command({c.mode, "-c", dir / "settings.xml"}, dir);
      // Signalled only once it waits in the middle of the reply.
      ASSERT_TRUE(test::WaitUntil([&] { return server.Dripping() > before; }, 60000))
          << command.Output();
      command.Signal(c.sig);
      // The bound only tells a command that waits on from one that ended;
      // the reply's own deadline is a minute.
      EXPECT_EQ(command.Wait(10000), 128 + c.sig) << command.Output();
      EXPECT_EQ(command.Output().find("Returning exit code"), std::string::npos)
          << command.Output();
    }
  };
  std::string why;
  if (!test::RunInPrivateNetwork(part, &why)) {
    ASSERT_NE(geteuid(), 0u) << why;
    part();
  }
}

// The number after Marker in Text (0 when it is not there).
// Whatever fails in a test, the daemon it started does not outlive it.
struct DaemonKiller {
  pid_t pid;
  ~DaemonKiller() { kill(pid, SIGKILL); }
};

pid_t NumberAfter(const std::string& text, const std::string& marker) {
  const size_t at = text.find(marker);
  return at == std::string::npos ? 0
                                 : static_cast<pid_t>(std::atol(text.c_str() + at + marker.size()));
}

bool ProcessGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

TEST(ServiceProgramTest, StartSaysWhetherTheDaemonRunsAndWhyNot) {
  TempDir dir;
  const std::string settings = dir / "settings.xml";
  dir.Write("settings.xml", SettingsFileText("<Value Name=\"WatchFoldersForChecksumming\" "
                                         "Type=\"2\">/srv/before\n</Value>"));
  ServiceProcess start({"start", "-c", settings}, dir);
  EXPECT_EQ(start.Wait(45000), 0) << start.Output();
  ExpectInOrder(start.Output(),
                {"Launching Remote Service as Daemon.\n", "Using configuration file " + settings,
                 "Vantorell Remote Service running (process "});
  const pid_t daemon = NumberAfter(start.Output(), "running (process ");
  ASSERT_GT(daemon, 0) << start.Output();
  const DaemonKiller killer{daemon};
  EXPECT_FALSE(ProcessGone(daemon));
  const int port = static_cast<int>(NumberAfter(start.Output(), "web page on port "));
  ASSERT_GT(port, 0) << start.Output();

  // A second start while it runs: its own exit code, and no second process
  // left idling.
  ServiceProcess again({"start", "-c", settings}, dir);
  EXPECT_EQ(again.Wait(45000), 2) << again.Output();
  ExpectInOrder(again.Output(), {"Another Remote Service is already running on this machine"});
  const pid_t second = NumberAfter(again.Output(), "the new one (process ");
  ASSERT_GT(second, 0) << again.Output();
  EXPECT_TRUE(test::WaitUntil([&] { return ProcessGone(second); }, 30000));

  // SIGHUP makes the daemon read its settings again, as "APPL" does.
  dir.Write("settings.xml", SettingsFileText("<Value Name=\"WatchFoldersForChecksumming\" "
                                         "Type=\"2\">/srv/after\n</Value>"));
  ASSERT_EQ(kill(daemon, SIGHUP), 0);
  EXPECT_TRUE(test::WaitUntil(
      [&] { return HttpGet(port, "/").body.find(">/srv/after\n</textarea>") != std::string::npos; },
      30000));
  EXPECT_FALSE(ProcessGone(daemon));

  if (port == 8949) {
    ServiceProcess stop({"stop", "-c", settings}, dir);
    EXPECT_EQ(stop.Wait(), 0) << stop.Output();
  } else {
    EXPECT_EQ(HttpGet(port, "/terminate.php").status, 200);
  }
  EXPECT_TRUE(test::WaitUntil([&] { return ProcessGone(daemon); }, 30000));
}

TEST(ServiceProgramTest, AStartThatCannotRunSaysWhyWithExitCode1) {
  TempDir dir;
  const std::string fifo = dir / "settings.xml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string settings, reason;
  };
  const Case cases[] = {
      {fifo, "not a regular file"}, {"/nonexistent-dir/x.xml", ""}, {dir / "plain/x.xml", ""}};
  dir.Write("plain", "not a folder");
  for (const Case& c : cases) {
    ServiceProcess start({"start", "-c", c.settings}, dir);
    EXPECT_EQ(start.Wait(45000), 1) << c.settings << "\n" << start.Output();
    ExpectInOrder(start.Output(), {"Launching Remote Service as Daemon.\n",
                                   "Using configuration file " + c.settings, c.reason});
    EXPECT_EQ(start.Output().find("running (process"), std::string::npos) << start.Output();
  }
}

TEST(ServiceProgramTest, ADaemonsConsoleLinesGoToTheSystemLog) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace of its own";
  TempDir dir;
  mkdir((dir / "home").c_str(), 0700);
  mkdir((dir / "temp").c_str(), 0700);
  // The test's system log: a datagram socket that the program finds as
  // /dev/log, in a mount namespace of its own whose /dev is a copy.
  const std::string log = dir / "log";
  const int sink = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sink, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, log.c_str(), sizeof(a.sun_path) - 1);
  ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string script =
      "mount --make-rprivate / && d=$(mktemp -d) && mount -t tmpfs tmpfs \"$d\" && "
      "for n in null zero full random urandom tty; do [ -e /dev/$n ] || continue; "
      "touch \"$d/$n\" && mount --bind /dev/$n \"$d/$n\" || exit 1; done && "
      "ln -s /proc/self/fd \"$d/fd\" && ln -s \"$0\" \"$d/log\" && mount --move \"$d\" /dev && "
      "exec \"$@\"";
  const std::string settings = dir / "settings.xml";
  test::ProgramProcess start(
      "/usr/bin/unshare",
      {"--mount", "/bin/sh", "-c", script, log, VANTORELL_SERVICE_PROGRAM, "start", "-c", settings},
      dir / "home", dir / "temp");
  EXPECT_EQ(start.Wait(45000), 0) << start.Output();
  EXPECT_EQ(start.Output().find("The system log cannot be reached"), std::string::npos);
  const pid_t daemon = NumberAfter(start.Output(), "running (process ");
  ASSERT_GT(daemon, 0) << start.Output();
  const DaemonKiller killer{daemon};
  // What the console would have shown, line by line, as information
  // entries (priority 6) of the facility daemon (3) under the service's
  // name.
  const std::string tag = "VantorellRemoteService[" + std::to_string(daemon) + "]: ";
  std::vector<std::string> entries;
  // (Lines of other threads carry the console's time in front.)
  auto logged = [&](const std::string& line) {
    for (const auto& e : entries) {
      const size_t at = e.find(tag);
      if (e.rfind("<30>", 0) == 0 && at != std::string::npos && e.size() >= line.size() &&
          e.compare(e.size() - line.size(), line.size(), line) == 0) {
        return true;
      }
    }
    return false;
  };
  const int64_t deadline = NowMs() + 30000;
  while (!(logged("Starting Vantorell Remote Service") && logged("Running")) &&
         NowMs() < deadline) {
    pollfd p{sink, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) continue;
    char buffer[2048];
    const ssize_t n = recv(sink, buffer, sizeof buffer, 0);
    if (n > 0) entries.emplace_back(buffer, static_cast<size_t>(n));
  }
  std::string all;
  for (const auto& e : entries) all += e + "\n";
  EXPECT_TRUE(logged("Using configuration file " + settings)) << all;
  EXPECT_TRUE(logged("Starting Vantorell Remote Service")) << all;
  EXPECT_TRUE(logged("Running")) << all;  // a line of another thread, queued
  const int port = static_cast<int>(NumberAfter(start.Output(), "web page on port "));
  ASSERT_GT(port, 0);
  EXPECT_EQ(HttpGet(port, "/terminate.php").status, 200);
  EXPECT_TRUE(test::WaitUntil([&] { return ProcessGone(daemon); }, 30000));
  close(sink);
}

TEST(ServiceProgramTest, SigHupInTheForegroundReadsTheSettingsAgain) {
  TempDir dir;
  const std::string settings = "home/.Vantorell/VantorellRemoteService.xml";
  dir.Write(settings, SettingsFileText("<Value Name=\"WatchFoldersForChecksumming\" "
                                   "Type=\"2\">/srv/before\n</Value>"));
  ServiceProcess service({}, dir);
  const int port = service.WaitUntilRunning();
  ASSERT_GT(port, 0) << service.Output();
  dir.Write(settings, SettingsFileText("<Value Name=\"WatchFoldersForChecksumming\" "
                                   "Type=\"2\">/srv/after\n</Value>"));
  service.Signal(SIGHUP);
  EXPECT_TRUE(service.WaitForOutput("Received signal SIGHUP: the settings are read again"))
      << service.Output();
  EXPECT_TRUE(test::WaitUntil(
      [&] { return HttpGet(port, "/").body.find(">/srv/after\n</textarea>") != std::string::npos; },
      30000));
  // Still running: it stops in order when asked.
  service.Type("q\n");
  EXPECT_EQ(service.Wait(), 0) << service.Output();
  ExpectInOrder(service.Output(), {"Stopping Vantorell Remote Service\n"});
}

// The output of a shell command.
std::string CommandOutput(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

TEST(ServiceProgramTest, LibsslIsLoadedOnlyAtRunTime) {
  // Neither the program nor any library it needs names libssl: the TLS
  // client loads it by file name when the first socket is made.
  const std::string program = VANTORELL_SERVICE_PROGRAM;
  const std::string direct = CommandOutput("readelf -d " + program);
  EXPECT_NE(direct.find("(NEEDED)"), std::string::npos) << direct;
  EXPECT_EQ(direct.find("libssl"), std::string::npos) << direct;
  const std::string loading = CommandOutput("LD_DEBUG=files " + program + " -v 2>&1");
  ASSERT_NE(loading.find("needed by"), std::string::npos) << loading;
  EXPECT_EQ(loading.find("file=libssl"), std::string::npos) << loading;
}

TEST(ServiceProgramTest, OptionsAndExitCodes) {
  const std::string banner = "Vantorell Remote Service v11.14.0\n\n\n";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{"-v"}, 0, {}},
      {{"-h"}, 0, {std::string("Usage: ") + VANTORELL_SERVICE_PROGRAM + " [start|stop|status]\n"}},
      {{"--help"}, 0, {"Usage: "}},
      {{"-c"}, 1, {"Option at position 1 needs an argument : c\n"}},
      {{"-x"}, 1, {"Invalid option at position 1: \"x\"\n"}},
      {{"--help=now"}, 1, {"Option at position 1 does not allow an argument: help\n"}},
      {{"status"},
       3,
       {"Querying Remote Service Daemon.\n",
        "Exception: TCP/IP Socket error 111: Connection refused\n", "Returning exit code 3\n"}},
      {{"stop"},
       3,
       {"Stopping Remote Service Daemon.\n",
        "Exception: TCP/IP Socket error 111: Connection refused\n", "Returning exit code 3\n"}},
  };
  // "status" and "stop" ask port 8949: held here (bound, not listening), it
  // refuses them, and no service of another test is asked or stopped.
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(8949);
  const bool held = bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
  for (const Case& c : cases) {
    if (!held && (c.args[0] == "status" || c.args[0] == "stop")) continue;
    TempDir dir;
    ServiceProcess program(c.args, dir);
    EXPECT_EQ(program.Wait(), c.exit_code) << c.args[0] << "\n" << program.Output();
    const std::string out = program.Output();
    EXPECT_EQ(out.rfind(banner, 0), 0u) << out;
    if (c.args[0] == "-v") {
      EXPECT_EQ(out, banner);
    }
    ExpectInOrder(out, c.lines);
  }
  close(holder);
}

TEST(ServiceProgramTest, ASettingsFileThatIsANamedPipeEndsTheStartWithExitCode1) {
  TempDir dir;
  const std::string fifo = dir / "settings.xml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Not waited on (no writer ever comes): a clear error, exit code 1.
  ServiceProcess program({"-c", fifo}, dir);
  EXPECT_EQ(program.Wait(), 1) << program.Output();
  ExpectInOrder(program.Output(), {"Using configuration file " + fifo, "not a regular file",
                                   "ended after an error (exit code 1)."});
}

TEST(ServiceProgramTest, AFailedStartEndsWithExitCode1) {
  TempDir dir;
  dir.Write("plain", "not a folder");
  // The settings file cannot be made below a plain file.
  ServiceProcess program({"-c", dir / "plain/settings.xml"}, dir);
  EXPECT_EQ(program.Wait(), 1) << program.Output();
  ExpectInOrder(program.Output(), {"Using configuration file " + dir / "plain/settings.xml",
                                   "ended after an error (exit code 1)."});
  EXPECT_EQ(program.Output().find("To stop, enter q + Enter."), std::string::npos);
}

}  // namespace
}  // namespace vantorell
