// The web server against clients that mean harm: heads without end, bodies
// too large, clients that send slowly or not at all, more connections than
// the server keeps.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "service/http_server.h"
#include "support/http_client.h"
#include "support/wait_until.h"
#include "support/web_server_probe.h"

namespace vantorell {
namespace {

using test::ConnectTcp;
using test::HttpReply;
using test::HttpRequest;
using test::NowMs;
using test::RequestOnConnection;
using test::SendAll;
using test::TWebServerProbe;

// Whether the server closed Fd (reading what it still sends) within
// timeout_ms.
bool ClosedByServer(int fd, int timeout_ms = 5000) {
  const int64_t deadline = NowMs() + timeout_ms;
  char buf[4096];
  while (NowMs() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return true;
  }
  return false;
}

class HttpServerLimitsTest : public ::testing::Test {
 protected:
  void StartServer(int threads = 0, bool loopback_only = true,
                   int64_t request_deadline_ms = kWebRequestDeadlineMs) {
    server_ = std::make_unique<TRkHttpServer>(
        [](const TWebRequest& request, TWebResponse& response) {
          response.Body = request.Method + " " + request.Document + " " + request.Param("a");
        },
        TWebServerOptions{.Threads = threads, .RequestDeadlineMs = request_deadline_ms});
    RawByteString error;
    ASSERT_TRUE(server_->Bind(0, error, loopback_only)) << error;
    server_->Start();
    port_ = server_->Port();
  }
  void TearDown() override {
    if (server_) {
      server_->Stop();
      // A stopped server holds no body bytes, whatever its connections were
      // doing when it stopped.
      EXPECT_EQ(TWebServerProbe::BufferedBytes(*server_), 0);
    }
  }
  HttpReply Raw(const std::string& raw) {
    const int fd = ConnectTcp("127.0.0.1", port_);
    const HttpReply reply = RequestOnConnection(fd, raw);
    ::close(fd);
    return reply;
  }

  std::unique_ptr<TRkHttpServer> server_;
  int port_ = 0;
};

std::string HeadWith(int headers, size_t value_size = 1) {
  std::string raw = "GET /h?a=1 HTTP/1.1\r\nHost: x\r\n";
  for (int i = 1; i < headers; ++i) {
    raw += "X-" + std::to_string(i) + ": " + std::string(value_size, 'v') + "\r\n";
  }
  return raw + "\r\n";
}

// A head of Lines header lines (Host the first) that is Bytes long in all,
// from the request line to the blank line that ends it.
std::string HeadOfSize(int lines, size_t bytes) {
  std::string raw = "GET /h?a=1 HTTP/1.1\r\nHost: x\r\n";
  const size_t fixed = raw.size() + 2;
  std::vector<std::string> names;
  size_t room = bytes - fixed;
  for (int i = 1; i < lines; ++i) {
    names.push_back("X-" + std::to_string(i) + ": ");
    room -= names.back().size() + 3;  // at least one byte of value and CR LF
  }
  for (size_t i = 0; i < names.size(); ++i) {
    // The bytes left spread over the lines, the first lines taking the rest.
    const size_t share = room / names.size() + (i < room % names.size() ? 1 : 0);
    raw += names[i] + std::string(share + 1, 'v') + "\r\n";
  }
  return raw + "\r\n";
}

TEST_F(HttpServerLimitsTest, HeadsBeyondTheLimitsGet431) {
  StartServer();
  EXPECT_EQ(Raw(HeadWith(kMaxWebHeaderLines)).status, 200);
  EXPECT_EQ(Raw(HeadWith(kMaxWebHeaderLines + 1)).status, 431);
  // Few lines, too many bytes.
  EXPECT_EQ(Raw(HeadWith(5, kMaxWebHeadBytes / 4)).status, 431);
  // Every head within both limits is answered, however its bytes are
  // spread over its lines, up to the last byte; one byte more is refused.
  struct TCase {
    int Lines;
    size_t Bytes;
    int Status;
  };
  const TCase heads[] = {
      {kMaxWebHeaderLines, kMaxWebHeadBytes, 200},
      {kMaxWebHeaderLines, kMaxWebHeadBytes + 1, 431},
      {2, kMaxWebHeadBytes, 200},
      {2, kMaxWebHeadBytes + 1, 431},
      {kMaxWebHeaderLines / 2, kMaxWebHeadBytes, 200},
  };
  for (const TCase& c : heads) {
    const std::string raw = HeadOfSize(c.Lines, c.Bytes);
    ASSERT_EQ(raw.size(), c.Bytes);
    EXPECT_EQ(Raw(raw).status, c.Status) << c.Lines << " lines, " << c.Bytes << " bytes";
  }
  // Blank lines before a request are allowed.
  EXPECT_EQ(Raw("\r\n\r\nGET /h?a=2 HTTP/1.1\r\nHost: x\r\n\r\n").body, "GET /h 2");

  // A client that sends headers without end gets its 431 and is closed;
  // what it sends on is dropped, not kept.
  const int fd = ConnectTcp("127.0.0.1", port_);
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    std::string chunk;
    for (int i = 0; i < 2000; ++i) chunk += "X-A: b\r\n";
    if (!SendAll(fd, "GET / HTTP/1.1\r\n")) return;
    while (!stop && SendAll(fd, chunk)) {
    }
  });
  std::string received;
  const int64_t deadline = NowMs() + 10000;
  while (received.find("\r\n\r\n") == std::string::npos && NowMs() < deadline) {
    char buf[1024];
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
    EXPECT_LE(TWebServerProbe::BufferedBytes(*server_),
              static_cast<int64_t>(kMaxWebHeadBytes + 64 * 1024));
  }
  EXPECT_EQ(received.rfind("HTTP/1.1 431 ", 0), 0u) << received;
  EXPECT_TRUE(ClosedByServer(fd));
  stop = true;
  ::shutdown(fd, SHUT_RDWR);
  flood.join();
  ::close(fd);
  // The loop frees the connection's bytes when it sees the close.
  const int64_t freed_by = NowMs() + 5000;
  while (TWebServerProbe::BufferedBytes(*server_) != 0 && NowMs() < freed_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(TWebServerProbe::BufferedBytes(*server_), 0);
}

TEST_F(HttpServerLimitsTest, BodiesNeedALengthWithinTheLimit) {
  StartServer();
  const std::string head = "POST /b HTTP/1.1\r\nHost: x\r\n";
  const std::string body(kMaxWebRequestBody, 'a');
  EXPECT_EQ(Raw(head + "Content-Type: text/plain\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body)
                .status,
            200);
  EXPECT_EQ(Raw(head + "Content-Length: " + std::to_string(body.size() + 1) + "\r\n\r\n").status,
            413);
  EXPECT_EQ(Raw(head + "Transfer-Encoding: chunked\r\n\r\n3\r\na=1\r\n0\r\n\r\n").status, 411);
  EXPECT_EQ(Raw(head + "Content-Length: 3\r\nContent-Length: 4\r\n\r\na=1").status, 400);
  EXPECT_EQ(Raw(head + "Content-Length: -3\r\n\r\n").status, 400);
  EXPECT_EQ(Raw(head + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
                       "3\r\nContent-Length: 3\r\n\r\na=1")
                .body,
            "POST /b 1");
}

TEST_F(HttpServerLimitsTest, ARequestHasOneDeadlineForItsHeadAndBody) {
  StartServer(0, true, 600);
  // A byte every 100 ms: each read is quick, the request as a whole is not.
  const int fd = ConnectTcp("127.0.0.1", port_);
  ASSERT_GE(fd, 0);
  const int64_t start = NowMs();
  const std::string request = "GET /slow HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  std::string received;
  for (size_t i = 0; NowMs() - start < 5000; ++i) {
    if (i < request.size()) SendAll(fd, request.substr(i, 1));
    char buf[1024];
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
  }
  EXPECT_EQ(received.rfind("HTTP/1.1 408 ", 0), 0u) << received;
  EXPECT_LT(NowMs() - start, 4000);
  ::close(fd);
}

TEST_F(HttpServerLimitsTest, SlowClientsNeverHoldTheThreads) {
  // Two threads and three hundred clients that send a head slowly.
  StartServer(2);
  std::vector<int> slow;
  for (int i = 0; i < 300; ++i) {
    const int fd = ConnectTcp("127.0.0.1", port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: "));
    slow.push_back(fd);
  }
  for (int round = 0; round < 3; ++round) {
    const int64_t start = NowMs();
    const HttpReply reply = HttpRequest("127.0.0.1", port_, "GET", "/fresh", {}, "", 3000);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "GET /fresh ");
    EXPECT_LT(NowMs() - start, 3000);
    for (int fd : slow) SendAll(fd, "x");
  }
  EXPECT_LE(TWebServerProbe::WorkerCount(*server_), 2);
  for (int fd : slow) ::close(fd);
}

TEST_F(HttpServerLimitsTest, ABusyServerShedsIdleAndSlowConnectionsFirst) {
  // Room for more descriptors than the server keeps connections.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit saved = limit;
  const rlim_t wanted = 4 * kMaxWebConnections;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
    GTEST_SKIP() << "needs " << wanted << " descriptors";
  }
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, wanted);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  StartServer();
  std::vector<int> fds;
  for (int i = 0; i < kMaxWebConnections + 100; ++i) {
    const int fd = ConnectTcp("127.0.0.1", port_);
    ASSERT_GE(fd, 0);
    // Half of them idle, half in the middle of a request.
    if (i % 2 == 1) SendAll(fd, "GET / HTTP/1.1\r\n");
    fds.push_back(fd);
  }
  const HttpReply reply = HttpRequest("127.0.0.1", port_, "GET", "/fresh", {}, "", 5000);
  EXPECT_EQ(reply.status, 200);
  EXPECT_LE(TWebServerProbe::ConnectionCount(*server_), kMaxWebConnections);
  // The oldest idle connections went first; the newest request in the
  // middle of its head is still served.
  EXPECT_TRUE(ClosedByServer(fds[0], 2000));
  EXPECT_EQ(RequestOnConnection(fds.back(), "Host: x\r\n\r\n", 5000).status, 200);
  for (int fd : fds) ::close(fd);
  server_->Stop();
  setrlimit(RLIMIT_NOFILE, &saved);
}

// Out of descriptors, a new connection waits in the listening socket's
// backlog, the server does not spin on it, and it is served once
// descriptors are free again.
TEST_F(HttpServerLimitsTest, ConnectionsWaitWhileDescriptorsAreUsedUp) {
  StartServer(2);
  // Served once, so that every thread of the server is settled.
  ASSERT_EQ(Raw("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").status, 200);
  const int client = ConnectTcp("127.0.0.1", port_);
  ASSERT_GE(client, 0);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit saved = limit;
  // Every descriptor below the lowest free one is in use: with that as the
  // limit, no new descriptor can be made.
  const int lowest_free = ::dup(client);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  limit.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  // An observation window, not a deadline: a server that retried at once
  // would burn a processor for the whole of it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  const auto cpu_us = [](const rusage& r) {
    return (int64_t{r.ru_utime.tv_sec} + r.ru_stime.tv_sec) * 1000000 + r.ru_utime.tv_usec +
           r.ru_stime.tv_usec;
  };
  EXPECT_LT(cpu_us(after) - cpu_us(before), 250000);
  EXPECT_EQ(RequestOnConnection(client, "GET /late HTTP/1.1\r\nHost: x\r\n\r\n", 5000).status, 200);
  ::close(client);
}

TEST_F(HttpServerLimitsTest, BufferedBodiesStayWithinTheBudget) {
  StartServer();
  // Each client sends most of a large body and then waits.
  const std::string head =
      "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kMaxWebRequestBody) +
      "\r\n\r\n";
  const std::string most(kMaxWebRequestBody - 10, 'b');
  // A client that connects first and asks only when the budget is taken.
  const int early = ConnectTcp("127.0.0.1", port_);
  ASSERT_GE(early, 0);
  const int64_t early_at = NowMs();
  std::vector<int> fds;
  std::vector<std::thread> senders;
  const int room = static_cast<int>(kWebInputBudget / kMaxWebRequestBody);
  const int clients = room + 8;
  for (int i = 0; i < clients; ++i) {
    const int fd = ConnectTcp("127.0.0.1", port_);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    senders.emplace_back([fd, &head, &most] { SendAll(fd, head + most); });
  }
  // The bodies that fit are taken (the others are refused before theirs
  // is read); never more.
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        EXPECT_LE(TWebServerProbe::BufferedBytes(*server_), static_cast<int64_t>(kWebInputBudget));
        return TWebServerProbe::BufferedBytes(*server_) ==
               static_cast<int64_t>(room * kMaxWebRequestBody);
      },
      20000));
  for (auto& t : senders) t.join();
  // The clients beyond the room have their refusal before any taken body
  // ends: a head the server has not read yet would find the bytes that body
  // gives back (on a loaded machine the senders can be done long before the
  // server has read every head, the kernel holding their bytes).
  const auto refused_so_far = [&] {
    int n = 0;
    for (const int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      n += ::poll(&p, 1, 0) > 0 ? 1 : 0;
    }
    return n;
  };
  EXPECT_TRUE(test::WaitUntil([&] { return refused_so_far() >= clients - room; }, 20000))
      << refused_so_far() << " refused";
  EXPECT_EQ(refused_so_far(), clients - room);
  EXPECT_EQ(HttpRequest("127.0.0.1", port_, "GET", "/fresh").status, 200);
  // (Unless a loaded machine took longer than its idle time to get here.)
  if (NowMs() - early_at < (kKeepAliveSeconds - 1) * 1000) {
    EXPECT_EQ(RequestOnConnection(early, "GET /early HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
  }
  ::close(early);
  // The requests that were taken end and are answered; the others got 503.
  int answered = 0;
  int refused = 0;
  for (int fd : fds) {
    const int status = RequestOnConnection(fd, std::string(10, 'b'), 5000).status;
    answered += status == 200 ? 1 : 0;
    refused += status != 200 ? 1 : 0;
    ::close(fd);
  }
  EXPECT_EQ(answered, room);
  EXPECT_EQ(refused, clients - room);
  EXPECT_TRUE(test::WaitUntil([&] { return TWebServerProbe::BufferedBytes(*server_) == 0; }, 5000));
}

// A connection to the server from Source (a loopback address of its own).
int ConnectFrom(const char* source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(HttpServerLimitsTest, OneAddressGetsItsShare) {
  // The loopback network stands in for the peers of other machines here.
  server_ = std::make_unique<TRkHttpServer>(
      [](const TWebRequest& request, TWebResponse& response) { response.Body = request.Document; },
      TWebServerOptions{.LimitLoopbackPeers = true});
  RawByteString error;
  ASSERT_TRUE(server_->Bind(0, error, true)) << error;
  ASSERT_TRUE(server_->Start());
  port_ = server_->Port();
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < kMaxWebConnectionsPerAddress; ++i) {
    const int fd = ConnectFrom("127.0.0.2", port_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(RequestOnConnection(fd, get).status, 200);
    fds.push_back(fd);
  }
  // One more from the same address is closed at once; another address
  // still gets in.
  const int extra = ConnectFrom("127.0.0.2", port_);
  ASSERT_GE(extra, 0);
  EXPECT_EQ(RequestOnConnection(extra, get, 5000).status, 0);
  ::close(extra);
  const int other = ConnectFrom("127.0.0.3", port_);
  EXPECT_EQ(RequestOnConnection(other, get).status, 200);
  ::close(other);
  // A connection given up makes room.
  ::close(fds.back());
  fds.pop_back();
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        return TWebServerProbe::ConnectionCount(*server_) <= kMaxWebConnectionsPerAddress - 1;
      },
      5000));
  const int again = ConnectFrom("127.0.0.2", port_);
  EXPECT_EQ(RequestOnConnection(again, get).status, 200);
  ::close(again);
  for (int fd : fds) ::close(fd);
}

TEST(HttpServerDroppedConnectionTest, ALibraryDropAfterThePolicyGivesTheSlotsBack) {
  // A connection's pool is more than the machine can give: the library
  // drops every connection after the accept policy took its slots.
  TRkHttpServer server(
      [](const TWebRequest&, TWebResponse&) {},
      TWebServerOptions{
          .Threads = 1, .LimitLoopbackPeers = true, .ConnectionPoolBytes = size_t{1} << 60});
  RawByteString error;
  ASSERT_TRUE(server.Bind(0, error, true)) << error;
  ASSERT_TRUE(server.Start());
  // More than one address may hold: a lost slot would refuse the rest.
  for (int i = 0; i < kMaxWebConnectionsPerAddress + 8; ++i) {
    const int fd = ConnectTcp("127.0.0.1", server.Port());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ClosedByServer(fd)) << i;
    ::close(fd);
    ASSERT_TRUE(
        test::WaitUntil([&] { return TWebServerProbe::ConnectionCount(server) == 0; }, 2000))
        << i;
  }
  server.Stop();
}

// The resident memory of this process, in bytes.
int64_t ResidentBytes() {
  long pages = 0;
  long resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return n == 2 ? int64_t{resident} * sysconf(_SC_PAGESIZE) : -1;
}

TEST_F(HttpServerLimitsTest, TheMemoryOfAConnectionFloodGoesBackOnceItIsOver) {
#ifdef VANTORELL_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
#endif
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit saved = limit;
  const rlim_t wanted = 4 * kMaxWebConnections;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
    GTEST_SKIP() << "needs " << wanted << " descriptors";
  }
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, wanted);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  StartServer(2);
  const int64_t before = ResidentBytes();
  ASSERT_GT(before, 0);
  // Rounds of as many connections as the server keeps, each in the middle
  // of its request (its head held in the connection's pool), all closed.
  int64_t peak = before;
  for (int round = 0; round < 3; ++round) {
    std::vector<int> fds;
    for (int i = 0; i < kMaxWebConnections; ++i) {
      const int fd = ConnectTcp("127.0.0.1", port_);
      ASSERT_GE(fd, 0);
      SendAll(fd, "GET / HTTP/1.1\r\nX-Fill: " + std::string(15000, 'f') + "\r\n");
      fds.push_back(fd);
    }
    ASSERT_TRUE(test::WaitUntil(
        [&] { return TWebServerProbe::ConnectionCount(*server_) >= kMaxWebConnections - 8; },
        10000));
    // The server reads the heads as the scheduler lets it: the peak is
    // looked at until they are in (or a while has passed).
    test::WaitUntil(
        [&] {
          peak = std::max(peak, ResidentBytes());
          return peak - before > (6 << 20);
        },
        3000);
    for (int fd : fds) ::close(fd);
    ASSERT_TRUE(
        test::WaitUntil([&] { return TWebServerProbe::ConnectionCount(*server_) == 0; }, 10000));
  }
  // The heads alone held 7 MiB at the peak.
  EXPECT_GT(peak - before, 6 << 20);
  EXPECT_TRUE(test::WaitUntil([&] { return ResidentBytes() - before < (3 << 20); }, 5000))
      << "resident before " << (before >> 20) << " MiB, at the peak " << (peak >> 20)
      << " MiB, now " << (ResidentBytes() >> 20) << " MiB";
  server_->Stop();
  setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace vantorell
