// The web server against clients that mean harm: heads without end, bodies
// too large, clients that send slowly or not at all, more connections than
// the server keeps.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "service/http_server.h"
#include "support/http_client.h"
#include "support/wait_until.h"

namespace vantorell {
namespace {

using test::ConnectTcp;
using test::HttpReply;
using test::HttpRequest;
using test::NowMs;
using test::RequestOnConnection;
using test::SendAll;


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
  void StartServer(int max_workers = kMaxWebWorkers) {
    server_ = std::make_unique<TRkHttpServer>(
        [](const TWebRequest& request, TWebResponse& response) {
          response.Body = request.Method + " " + request.Document + " " + request.Param("a");
        },
        max_workers);
    RawByteString error;
    ASSERT_TRUE(server_->Bind(0, error, true)) << error;
    server_->Start();
    port_ = server_->Port();
  }
  void TearDown() override {
    SetWebRequestDeadlineForTesting(0);
    if (server_) server_->Stop();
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

TEST_F(HttpServerLimitsTest, HeadsBeyondTheLimitsGet431) {
  StartServer();
  EXPECT_EQ(Raw(HeadWith(kMaxWebHeaderLines)).status, 200);
  EXPECT_EQ(Raw(HeadWith(kMaxWebHeaderLines + 1)).status, 431);
  // Few lines, too many bytes.
  EXPECT_EQ(Raw(HeadWith(5, kMaxWebHeadBytes / 4)).status, 431);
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
    EXPECT_LE(server_->BufferedBytes(), static_cast<int64_t>(kMaxWebHeadBytes + 64 * 1024));
  }
  EXPECT_EQ(received.rfind("HTTP/1.1 431 ", 0), 0u) << received;
  EXPECT_TRUE(ClosedByServer(fd));
  stop = true;
  ::shutdown(fd, SHUT_RDWR);
  flood.join();
  ::close(fd);
  // The loop frees the connection's bytes when it sees the close.
  const int64_t freed_by = NowMs() + 5000;
  while (server_->BufferedBytes() != 0 && NowMs() < freed_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server_->BufferedBytes(), 0);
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
  SetWebRequestDeadlineForTesting(600);
  StartServer();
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

TEST_F(HttpServerLimitsTest, SlowClientsNeverHoldTheWorkers) {
  // Two workers and three hundred clients that send a head slowly.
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
  EXPECT_LE(server_->WorkerCount(), 2);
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
  EXPECT_LE(server_->ConnectionCount(), kMaxWebConnections);
  // The oldest idle connections went first.
  EXPECT_TRUE(ClosedByServer(fds[0], 2000));
  EXPECT_FALSE(ClosedByServer(fds[fds.size() - 1], 100));
  for (int fd : fds) ::close(fd);
  server_->Stop();
  setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(HttpServerLimitsTest, BufferedBodiesStayWithinTheBudget) {
  StartServer();
  // Each client sends most of a large body and then waits.
  const std::string head =
      "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kMaxWebRequestBody) +
      "\r\n\r\n";
  const std::string most(kMaxWebRequestBody - 10, 'b');
  // A client that connects first and asks only when the budget is taken:
  // making room never closes a connection that holds no bytes (it would
  // free nothing), however idle it looks.
  const int early = ConnectTcp("127.0.0.1", port_);
  ASSERT_GE(early, 0);
  const int64_t early_at = NowMs();
  std::vector<int> fds;
  std::vector<std::thread> senders;
  const int clients = static_cast<int>(kWebInputBudget / kMaxWebRequestBody) + 8;
  for (int i = 0; i < clients; ++i) {
    const int fd = ConnectTcp("127.0.0.1", port_);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    senders.emplace_back([fd, &head, &most] { SendAll(fd, head + most); });
  }
  const int64_t deadline = NowMs() + 5000;
  while (NowMs() < deadline &&
         server_->BufferedBytes() < static_cast<int64_t>(kWebInputBudget) / 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LE(server_->BufferedBytes(), static_cast<int64_t>(kWebInputBudget));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(server_->BufferedBytes(), static_cast<int64_t>(kWebInputBudget));
  EXPECT_EQ(HttpRequest("127.0.0.1", port_, "GET", "/fresh").status, 200);
  // (Unless a loaded machine took longer than its idle time to get here.)
  if (NowMs() - early_at < (kKeepAliveSeconds - 1) * 1000) {
    EXPECT_EQ(RequestOnConnection(early, "GET /early HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
  }
  ::close(early);
  for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : senders) t.join();
  server_->Stop();
  for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace vantorell
