#include "service/http_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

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
using test::TWebServerProbe;

// A server on an ephemeral loopback port whose handler echoes the request.
class HttpServerTest : public ::testing::Test {
 protected:
  void StartServer(int threads = 0, bool wait_in_own_set = false) {
    server_ = std::make_unique<TRkHttpServer>(
        [](const TWebRequest& request, TWebResponse& response) {
          if (request.Document == "/throw") throw std::runtime_error("handler failed");
          response.Body = request.Method + " " + request.Document + " a=" + request.Param("a") +
                          " loopback=" + (request.PeerIsLoopback ? "1" : "0") +
                          " x-test=" + request.Header("X-TEST") + " peer=" + request.PeerAddress;
        },
        TWebServerOptions{.Threads = threads, .WaitInOwnSet = wait_in_own_set});
    RawByteString error;
    ASSERT_TRUE(server_->Bind(0, error, true)) << error;
    server_->Start();
    port_ = server_->Port();
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }
  HttpReply Request(const std::string& method, const std::string& path,
                    const std::vector<std::pair<std::string, std::string>>& headers = {},
                    const std::string& body = "") {
    return HttpRequest("127.0.0.1", port_, method, path, headers, body);
  }

  std::unique_ptr<TRkHttpServer> server_;
  int port_ = 0;
};

TEST_F(HttpServerTest, EveryMethodReachesTheOneHandler) {
  StartServer();
  const std::pair<std::string, std::string> cases[] = {
      {"GET", "GET /x y a=b c loopback=1"},         {"POST", "POST /x y a=b c loopback=1"},
      {"PUT", "PUT /x y a=b c loopback=1"},         {"DELETE", "DELETE /x y a=b c loopback=1"},
      {"OPTIONS", "OPTIONS /x y a=b c loopback=1"}, {"PATCH", "PATCH /x y a=b c loopback=1"},
  };
  for (const auto& c : cases) {
    const HttpReply reply = Request(c.first, "/x%20y?a=b+c", {{"X-Test", "t1"}});
    ASSERT_EQ(reply.status, 200) << c.first;
    // The document is decoded, "+" in a value is a blank, and a client
    // cannot pose as another peer through a header.
    EXPECT_EQ(reply.body, c.second + " x-test=t1 peer=127.0.0.1") << c.first;
    EXPECT_EQ(reply.headers.at("content-type"), "text/html") << c.first;
    EXPECT_EQ(reply.headers.at("content-disposition"), "inline") << c.first;
  }
  const HttpReply head = Request("HEAD", "/");
  EXPECT_EQ(head.status, 200);

  // Form values in the body, "+" decoded as a blank.
  const HttpReply form =
      Request("POST", "/submit.php",
              {{"Content-Type", "application/x-www-form-urlencoded"}, {"REMOTE_ADDR", "10.1.2.3"}},
              "a=q+r%26s");
  EXPECT_EQ(form.body, "POST /submit.php a=q r&s loopback=1 x-test= peer=127.0.0.1");

  // A method of its own reaches the handler too.
  const HttpReply brew = Request("BREW", "/b?a=1");
  EXPECT_EQ(brew.status, 200);
  EXPECT_EQ(brew.body.substr(0, 12), "BREW /b a=1 ");
  // A failing handler gives 500, and the server goes on.
  EXPECT_EQ(Request("GET", "/throw").status, 500);
  EXPECT_EQ(Request("GET", "/after").status, 200);
}

TEST_F(HttpServerTest, KeepAliveConnectionsServeManyRequests) {
  StartServer();
  const int fd = ConnectTcp("127.0.0.1", port_);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 5; ++i) {
    const HttpReply reply =
        RequestOnConnection(fd, "GET /k?a=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.substr(0, 11), "GET /k a=" + std::to_string(i) + " ");
    EXPECT_EQ(reply.headers.count("connection") == 0 || reply.headers.at("connection") != "close",
              true);
  }
  // Two requests sent at once are both answered, in order.
  const std::string two =
      "GET /p?a=1 HTTP/1.1\r\nHost: x\r\n\r\nGET /p?a=2 HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, two.data(), two.size(), 0), static_cast<ssize_t>(two.size()));
  std::string received;
  const int64_t deadline = NowMs() + 5000;
  while (received.find("GET /p a=2") == std::string::npos && NowMs() < deadline) {
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) {
      received.append(buf, static_cast<size_t>(n));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  const size_t first = received.find("GET /p a=1");
  ASSERT_NE(first, std::string::npos) << received;
  EXPECT_NE(received.find("GET /p a=2", first), std::string::npos) << received;
  ::close(fd);
}

// Pages kept for many requests go out without a copy, each thread making
// the library's reply for a page once: every request must still get the
// page as it stands now, with the type and headers its reply names, and a
// page given up must be let go once no reply holds it.
TEST_F(HttpServerTest, KeptPagesGoOutAsTheyStandNow) {
  std::mutex lock;
  std::shared_ptr<const RawByteString> page = std::make_shared<const RawByteString>("page A");
  const std::weak_ptr<const RawByteString> first = page;
  // One thread: every request meets the replies the ones before it made.
  server_ = std::make_unique<TRkHttpServer>(
      [&](const TWebRequest& request, TWebResponse& response) {
        std::lock_guard<std::mutex> guard(lock);
        if (request.Document == "/other") {
          response.SharedBody =
              std::make_shared<const RawByteString>("other " + request.Param("n"));
          return;
        }
        response.SharedBody = page;
        if (request.HasParam("type")) response.ContentType = request.Param("type");
        if (request.HasParam("header")) response.Headers.emplace_back("X-Kept", "yes");
        if (request.HasParam("status")) response.Status = 404;
      },
      TWebServerOptions{.Threads = 1});
  RawByteString error;
  ASSERT_TRUE(server_->Bind(0, error, true)) << error;
  ASSERT_TRUE(server_->Start());
  port_ = server_->Port();

  const auto get = [&](const std::string& path, const std::string& want_body,
                       const std::string& want_type, int want_status = 200) {
    const HttpReply reply = Request("GET", path);
    EXPECT_EQ(reply.status, want_status) << path;
    EXPECT_EQ(reply.body, want_body) << path;
    EXPECT_EQ(reply.headers.count("content-type") ? reply.headers.at("content-type") : "",
              want_type)
        << path;
    EXPECT_EQ(
        reply.headers.count("content-disposition") ? reply.headers.at("content-disposition") : "",
        "inline")
        << path;
    return reply;
  };
  for (int i = 0; i < 3; ++i) get("/page", "page A", "text/html");
  // The same page with another type, a header of its own or another status.
  get("/page?type=text/plain", "page A", "text/plain");
  get("/page", "page A", "text/html");
  EXPECT_EQ(get("/page?header=1", "page A", "text/html").headers.count("x-kept"), 1u);
  EXPECT_EQ(get("/page", "page A", "text/html").headers.count("x-kept"), 0u);
  get("/page?status=1", "page A", "text/html", 404);
  get("/page", "page A", "text/html");
  // The page built again.
  {
    std::lock_guard<std::mutex> guard(lock);
    page = std::make_shared<const RawByteString>("page B, longer");
  }
  get("/page", "page B, longer", "text/html");
  // More pages than the thread keeps replies for, then the page again.
  for (int n = 0; n < 10; ++n) {
    get("/other?n=" + std::to_string(n), "other " + std::to_string(n), "text/html");
  }
  get("/page", "page B, longer", "text/html");
  server_->Stop();
  EXPECT_TRUE(first.expired());
}

TEST_F(HttpServerTest, InterimContinueGoesOutBeforeTheBody) {
  StartServer();
  const int fd = ConnectTcp("127.0.0.1", port_);
  ASSERT_GE(fd, 0);
  const std::string body = "a=" + std::string(2000, 'z');
  const std::string head =
      "POST /big HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Expect: 100-continue\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  // The client waits for the interim reply before it sends the body.
  std::string interim;
  const int64_t deadline = NowMs() + 5000;
  while (interim.find("\r\n\r\n") == std::string::npos && NowMs() < deadline) {
    char c;
    if (::recv(fd, &c, 1, MSG_DONTWAIT) == 1) {
      interim += c;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  const HttpReply reply = RequestOnConnection(fd, body);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.substr(0, 20), "POST /big a=zzzzzzzz");
  ::close(fd);
}

TEST_F(HttpServerTest, StopDoesNotWaitForIdleKeepAliveConnections) {
  StartServer();
  std::vector<int> fds;
  for (int i = 0; i < 6; ++i) {
    const int fd = ConnectTcp("127.0.0.1", port_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(RequestOnConnection(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
    fds.push_back(fd);
  }
  // One more connection that has not sent anything yet.
  fds.push_back(ConnectTcp("127.0.0.1", port_));
  const int64_t start = NowMs();
  server_->Stop();
  // Before the keep-alive time of the idle connections runs out.
  EXPECT_LT(NowMs() - start, kKeepAliveSeconds * 1000);
  EXPECT_FALSE(server_->Active());
  for (int fd : fds) {
    char c;
    // Closed (a connection never accepted is reset).
    EXPECT_LE(::recv(fd, &c, 1, 0), 0);
    ::close(fd);
  }
  EXPECT_EQ(ConnectTcp("127.0.0.1", port_), -1);
}

TEST_F(HttpServerTest, IdleConnectionsGiveWayToNewOnes) {
  // Two threads, and idle keep-alive connections on both.
  StartServer(2);
  std::vector<int> fds;
  for (int i = 0; i < 2; ++i) {
    const int fd = ConnectTcp("127.0.0.1", port_);
    ASSERT_EQ(RequestOnConnection(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
    fds.push_back(fd);
  }
  // A new connection is served long before the idle ones would time out.
  const HttpReply reply =
      HttpRequest("127.0.0.1", port_, "GET", "/new", {}, "", kKeepAliveSeconds * 1000 / 2);
  EXPECT_EQ(reply.status, 200);
  EXPECT_LE(TWebServerProbe::WorkerCount(*server_), 2);
  for (int fd : fds) ::close(fd);
}

// Keep-alive connections opened together are spread over the threads, one
// each, so that their requests are answered side by side and no thread
// serves several while another idles.
TEST_F(HttpServerTest, ConnectionsOpenedTogetherLandOnDifferentThreads) {
  for (const int n : {2, 4}) {
    SCOPED_TRACE(n);
    StartServer(4);
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
      const int fd = ConnectTcp("127.0.0.1", port_);
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
    }
    for (const int fd : fds) {
      ASSERT_EQ(RequestOnConnection(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
    }
    std::vector<int> expected(4, 0);
    std::fill(expected.begin(), expected.begin() + n, 1);
    std::vector<int> counts = TWebServerProbe::ThreadConnectionCounts(*server_);
    std::sort(counts.begin(), counts.end(), std::greater<>());
    EXPECT_EQ(counts, expected);
    for (const int fd : fds) ::close(fd);
    server_->Stop();
  }
}

// The polling threads wait in the library's own event set, with the
// wake-up for handed connections in it, when the library is one checked to
// pass over that event (the one the program is built against is), else on
// a set of their own: either way every connection handed over is served at
// once, however many come together, and a thread whose connections have
// gone quiet sleeps instead of spinning on a wake-up left behind.
TEST_F(HttpServerTest, HandedConnectionsAreServedEitherWayOfWaiting) {
  EXPECT_TRUE(WebWakeInLibrarySet());
  for (const bool nested : {false, true}) {
    SCOPED_TRACE(nested ? "own set" : "library's set");
    StartServer(2, nested);
    std::vector<int> fds;
    for (int round = 0; round < 8; ++round) {
      // New connections in bursts, each asking twice on the same
      // connection, among connections already served.
      for (int i = 0; i < 8; ++i) {
        const int fd = ConnectTcp("127.0.0.1", port_);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
      }
      for (size_t i = 0; i < fds.size(); ++i) {
        const std::string a = std::to_string(round) + "-" + std::to_string(i);
        for (int again = 0; again < 2; ++again) {
          const HttpReply reply =
              RequestOnConnection(fds[i], "GET /h?a=" + a + " HTTP/1.1\r\nHost: x\r\n\r\n", 5000);
          ASSERT_EQ(reply.status, 200) << i;
          EXPECT_EQ(reply.body.substr(0, 10 + a.size()), "GET /h a=" + a + " ");
        }
      }
    }
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    // An observation window, not a deadline: a thread woken for ever by a
    // wake-up nobody empties would burn a processor for the whole of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const auto cpu_us = [](const rusage& r) {
      return (int64_t{r.ru_utime.tv_sec} + r.ru_stime.tv_sec) * 1000000 + r.ru_utime.tv_usec +
             r.ru_stime.tv_usec;
    };
    EXPECT_LT(cpu_us(after) - cpu_us(before), 200000);
    for (const int fd : fds) ::close(fd);
    server_->Stop();
  }
}

TEST_F(HttpServerTest, ServesAConnectionHandedToIt) {
  StartServer(1);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const std::string requests =
      "GET /one?a=1 HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(test::SendAll(pair[0], requests));
  ::shutdown(pair[0], SHUT_WR);
  // The caller's thread serves it until the client is done.
  EXPECT_TRUE(TWebServerProbe::ServeConnection(*server_, pair[1]));
  std::string received;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(pair[0], buf, sizeof(buf), 0)) > 0)
    received.append(buf, static_cast<size_t>(n));
  ::close(pair[0]);
  // A peer without an address is none of the loopback network's.
  EXPECT_NE(received.find("GET /one a=1 loopback=0"), std::string::npos) << received;
  EXPECT_NE(received.find("GET /two a= loopback=0"), std::string::npos) << received;
  EXPECT_EQ(TWebServerProbe::ConnectionCount(*server_), 0);
  EXPECT_EQ(Request("GET", "/after").status, 200);
}

TEST_F(HttpServerTest, BindReportsAPortInUse) {
  StartServer();
  TRkHttpServer second([](const TWebRequest&, TWebResponse&) {});
  RawByteString error;
  EXPECT_FALSE(second.Bind(port_, error, true));
  EXPECT_NE(error.find("in use"), RawByteString::npos) << error;
  // The first server still answers: no port sharing.
  EXPECT_EQ(Request("GET", "/").status, 200);
}

TEST(WebTargetTest, PathsQueriesAndForms) {
  using P = std::multimap<RawByteString, RawByteString>;
  struct Case {
    const char* target;
    const char* document;
    P params;
  };
  const Case cases[] = {
      {"/", "/", {}},
      {"/status.php", "/status.php", {}},
      {"/a%20b?x=1+2&y=%41", "/a b", {{"x", "1 2"}, {"y", "A"}}},
      // "+" is a blank only in values and names, not in the path.
      {"/p+q?n+m=v", "/p+q", {{"n m", "v"}}},
      // A name without a value, empty pairs and nameless values.
      {"/?z&&=q&w=", "/", {{"z", ""}, {"w", ""}}},
      // Broken escapes stay as they are.
      {"/%zz%4?a=%4&b=%", "/%zz%4", {{"a", "%4"}, {"b", "%"}}},
      {"/x#frag?a=1", "/x", {}},
      {"/f?a=1&a=2", "/f", {{"a", "1"}, {"a", "2"}}},
  };
  for (const Case& c : cases) {
    RawByteString document;
    P params;
    ParseWebTarget(c.target, document, params);
    EXPECT_EQ(document, c.document) << c.target;
    EXPECT_EQ(params, c.params) << c.target;
  }
  // The first of several values counts.
  TWebRequest request;
  ParseWebTarget("/f?a=1&a=2", request.Document, request.Params);
  EXPECT_EQ(request.Param("a"), "1");
  // An escaped zero byte is kept, not an end.
  RawByteString document;
  P none;
  ParseWebTarget("/n%00ul", document, none);
  EXPECT_EQ(document, RawByteString("/n\0ul", 5));
  P form;
  ParseWebForm("watchfolders=%2Fa%0D%0A%2Fb&maxlistingthreads=+7+", form);
  EXPECT_EQ(form, (P{{"watchfolders", "/a\r\n/b"}, {"maxlistingthreads", " 7 "}}));
}

TEST(LoopbackAddressTest, Table) {
  EXPECT_TRUE(IsLoopbackAddress("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackAddress("127.255.1.2"));
  EXPECT_FALSE(IsLoopbackAddress("128.0.0.1"));
  EXPECT_FALSE(IsLoopbackAddress("10.0.0.127"));
  EXPECT_FALSE(IsLoopbackAddress(""));
  EXPECT_FALSE(IsLoopbackAddress("localhost"));
}

}  // namespace
}  // namespace vantorell
