// The HTTP client against scripted local servers: the request it sends, the
// replies it takes apart (and those it refuses), connection reuse and the
// pool, redirects, cookies and the reply deadline.
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "foundation/stream.h"
#include "http_peers.h"
#include "loopback_peers.h"
#include "net/http_get.h"
#include "seams/net_seams.h"
#include "support/hook_scope.h"
#include "system/external_command.h"
#include "system/system_hooks.h"

namespace vantorell {
namespace {

using test::AnswerAll;
using test::HttpConn;
using test::ScriptedHttpServer;
using test::SleepRecorder;

const char kAgent[] = "User-Agent: Mozilla/4.0 (compatible; Vantorell)\r\n";

std::string Reply200(const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "\r\n" + body;
}

// Runs a GET of Path against a server that answers every request with
// Reply; the body text, or "EXCEPTION: " + the message.
std::string GetWith(const std::string& reply, const std::string& path = "/",
                    int64_t max_body = 65536, int timeout_ms = 5000) {
  ScriptedHttpServer server(AnswerAll(reply));
  try {
    return HttpGetAsString(server.base() + path, true, timeout_ms, max_body);
  } catch (const std::exception& e) {
    return std::string("EXCEPTION: ") + e.what();
  }
}

TEST(HttpClientTest, StatusQuerySendsExactlyTheRequestHead) {
  ScriptedHttpServer server(AnswerAll(Reply200("Remote Service running")));
  const std::string url = "localhost:" + std::to_string(server.port()) + "/status.php";
  EXPECT_EQ(HttpGetAsString(url, true, 60000), "Remote Service running\n");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0],
            "GET /status.php HTTP/1.1\r\nHost: localhost:" + std::to_string(server.port()) +
                "\r\nKeep-Alive: 300\r\nConnection: Keep-Alive\r\n" + kAgent + "\r\n");
}

TEST(HttpClientTest, RepliesAreTakenApartOrRefused) {
  const std::string big_line(9000, 'x');
  std::string junk;
  for (int i = 0; i < 20; ++i) junk += "junk\r\n";
  struct Case {
    const char* what;
    std::string reply;
    std::string want;  // body, or "EXCEPTION: " + the start of the message
  };
  const Case cases[] = {
      {"100 before 200", "HTTP/1.1 100 Continue\r\n\r\n" + Reply200("hi"), "hi\n"},
      {"chunked with extensions",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;name=value\r\n"
       "abcdefghijklmnopqrstuvwxyz\r\nA\r\n0123456789\r\n0\r\n\r\n",
       "abcdefghijklmnopqrstuvwxyz0123456789\n"},
      {"chunked wins over a length before it",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "hello\n"},
      {"chunked wins over a length after it",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: "
       "99\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "hello\n"},
      {"malformed chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\nhello\r\n0\r\n\r\n",
       "EXCEPTION: HTTP reply with a malformed chunk size line"},
      {"chunk size of 17 digits",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffff\r\nxx",
       "EXCEPTION: HTTP reply with a malformed chunk size line"},
      {"junk lines before the status line", "junk\r\n\r\n" + Reply200("ok"), "ok\n"},
      {"too many junk lines", junk + Reply200("ok"), "EXCEPTION: HTTP reply without a status line"},
      {"206 succeeds", "HTTP/1.1 206 Partial Content\r\nContent-Length: 4\r\n\r\npart", "part\n"},
      {"208 fails", "HTTP/1.1 208 Already Reported\r\nContent-Length: 0\r\n\r\n",
       "EXCEPTION: Already Reported, HTTP/1.1 208 Already Reported\nContent-Length: 0\n\n "},
      {"404 with reason and body",
       "HTTP/1.1 404 Not Found\r\nSet-Cookie: s=secret\r\nContent-Length: 14\r\n\r\n<b>missing</b>",
       "EXCEPTION: Not Found, HTTP/1.1 404 Not Found\nContent-Length: 14\n\n <b>missing</b>"},
      {"500 without reason", "HTTP/1.1 500\r\nContent-Length: 0\r\n\r\n",
       "EXCEPTION: HTTP ERROR 500"},
      {"204 reads no body", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", ""},
      {"CR LF lines become LF", Reply200("a\r\nb\r\n"), "a\nb\n"},
      {"oversize Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\nnot all of it",
       "EXCEPTION: HTTP reply body too large (2000000 bytes, at most 65536)"},
      {"oversize chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\nxx",
       "EXCEPTION: HTTP reply body too large"},
      {"line over 8 KiB", "HTTP/1.1 200 OK\r\nX-Long: " + big_line + "\r\n\r\n",
       "EXCEPTION: HTTP reply line longer than 8192 bytes"},
  };
  for (const Case& c : cases) {
    const std::string got = GetWith(c.reply);
    if (c.want.rfind("EXCEPTION: ", 0) == 0) {
      EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.what;
      EXPECT_EQ(got.find("secret"), std::string::npos) << c.what;
    } else {
      EXPECT_EQ(got, c.want) << c.what;
    }
  }
}

TEST(HttpClientTest, BodyOfUnknownLengthEndsWithTheConnection) {
  ScriptedHttpServer server([](HttpConn& conn, int) {
    conn.ReadRequest();
    conn.Send("HTTP/1.1 200 OK\r\n\r\nall of it\r\nand more");
  });
  EXPECT_EQ(HttpGetAsString(server.base() + "/", true, 5000), "all of it\nand more\n");
  // The same body past the cap fails.
  ScriptedHttpServer big([](HttpConn& conn, int) {
    conn.ReadRequest();
    conn.Send("HTTP/1.1 200 OK\r\n\r\n" + std::string(70000, 'b'));
  });
  EXPECT_THROW(HttpGetAsString(big.base() + "/", true, 5000), EHttpClientException);
}

TEST(HttpClientTest, ErrorMessagesCarryNoSecrets) {
  const std::string body(2000, 'e');
  ScriptedHttpServer server(
      AnswerAll("HTTP/1.1 403 Forbidden\r\nSet-Cookie: sid=secret\r\n"
                "Content-Length: 2000\r\n\r\n" +
                body));
  try {
    HttpGetAsString("http://" + server.base() + "/x", true, 5000);
    FAIL() << "no exception";
  } catch (const EHttpClientException& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    EXPECT_NE(message.find(std::string(512, 'e')), std::string::npos);
    EXPECT_EQ(message.find(std::string(513, 'e')), std::string::npos);
  }
  // Credentials in a URL are refused over plain http (nothing is sent).
  try {
    HttpGetAsString("http://user:pw%40d@" + server.base() + "/", true, 5000);
    FAIL() << "no exception";
  } catch (const EHttpClientException& e) {
    EXPECT_EQ(std::string(e.what()).find("pw"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("only over https"), std::string::npos);
  }
}

TEST(HttpClientTest, RefusedConnectionFailsAtOnceWithoutRetrying) {
  SleepRecorder sleeps;
  const std::string url = "localhost:" + std::to_string(test::ClosedLoopbackPort()) + "/status.php";
  try {
    HttpGetAsString(url, true, 60000);
    FAIL() << "no exception";
  } catch (const ENetSocketError& e) {
    EXPECT_EQ(e.ErrorCode, 111);
    EXPECT_STREQ(e.what(), "TCP/IP Socket error 111: Connection refused");
  }
  EXPECT_TRUE(sleeps.Sleeps().empty());
  EXPECT_FALSE(HttpGetIntoList(url, nullptr, false, 60000));
  EXPECT_EQ(HttpGetAsString(url, false, 60000), "");
}

TEST(HttpClientTest, SilentServerEndsAtTheDefaultReplyDeadline) {
  SetDefaultReplyTimeoutForTesting(300);
  ScriptedHttpServer server([](HttpConn& conn, int) {
    conn.ReadRequest();
    conn.ReadRequest();  // until the client gives up and closes
  });
  const auto start = std::chrono::steady_clock::now();
  try {
    // A time-out of 0 takes the client's default for the reply. Which of the
    // two ends it depends on whether the clock moved on between the reply
    // timer's start and the wait: the socket's timed-out wait, or the reply
    // deadline checked right after it.
    HttpGetIntoList(server.base() + "/", nullptr, true, 0);
    FAIL() << "no exception";
  } catch (const ENetSocketError& e) {
    EXPECT_EQ(e.ErrorCode, 110) << e.what();
  } catch (const EHttpClientException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("HTTP Reply Timeout Error (", 0), 0u) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
  SetDefaultReplyTimeoutForTesting(0);
}

TEST(HttpClientTest, ReplyDeadlineCoversTheWholeReply) {
  // A server that sends a byte every 100 ms never lets a single wait run
  // out; the reply's one deadline ends it, wherever in the reply the bytes
  // drip: in the body, in the status line or in a head line (no line end
  // ever comes).
  const char* const kBefore[] = {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "HTTP/1.1 2",
                                 "HTTP/1.1 200 OK\r\nX-Long: "};
  for (const char* before : kBefore) {
    ScriptedHttpServer server([before](HttpConn& conn, int) {
      conn.ReadRequest();
      conn.Send(before);
      for (int i = 0; i < 100; ++i) {
        if (!conn.Send("x")) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    try {
      HttpGetIntoList(server.base() + "/", nullptr, true, 1000);
      ADD_FAILURE() << "no exception: " << before;
    } catch (const EHttpClientException& e) {
      EXPECT_STREQ(e.what(), "HTTP Reply Timeout Error (1 seconds)") << before;
    } catch (const std::exception& e) {
      ADD_FAILURE() << before << ": " << e.what();
    }
  }
}

TEST(HttpClientTest, KeptAliveConnectionIsReusedAndPooled) {
  ScriptedHttpServer a(AnswerAll(Reply200("A")), 1);
  ScriptedHttpServer b(AnswerAll(Reply200("B")), 1);
  THttpClient client(false);
  TMemoryStream document;
  client.RcvDocument = &document;
  client.SetTimeout(5000);
  const std::string url_a = a.base() + "/", url_b = "localhost:" + std::to_string(b.port()) + "/";
  ASSERT_TRUE(client.HTTPMethod("GET", url_a));
  ASSERT_TRUE(client.HTTPMethod("GET", url_a));
  // A, then B: A goes into the first slot; then A comes back from it.
  ASSERT_TRUE(client.HTTPMethod("GET", url_b));
  EXPECT_EQ(client.PooledHost(0), "127.0.0.1");
  ASSERT_TRUE(client.HTTPMethod("GET", url_a));
  EXPECT_EQ(client.GetResultCode(), 200);
  EXPECT_EQ(client.PooledHost(1), "localhost");
  EXPECT_EQ(a.Connections(), 1);
  EXPECT_EQ(b.Connections(), 1);
  EXPECT_EQ(a.Requests().size(), 3u);

  // A server that closes after its reply gets a fresh connection.
  ScriptedHttpServer closing([](HttpConn& conn, int) {
    conn.ReadRequest();
    conn.Send(Reply200("c", "Connection: close\r\n"));
  });
  ASSERT_TRUE(client.HTTPMethod("GET", closing.base() + "/"));
  ASSERT_TRUE(client.HTTPMethod("GET", closing.base() + "/"));
  EXPECT_EQ(closing.Connections(), 2);
}

TEST(HttpClientTest, RedirectsFollowTheReplyUrlWithTheirLimitAndWaits) {
  SleepRecorder sleeps;
  ScriptedHttpServer other(AnswerAll(Reply200("elsewhere")));
  const std::string other_url = "http://" + other.base() + "/end";
  ScriptedHttpServer server(
      [&](HttpConn& conn, int) {
        while (true) {
          const std::string head = conn.ReadRequest();
          if (head.empty()) return;
          std::string reply;
          if (head.rfind("GET /a/start ", 0) == 0) {
            reply =
                "HTTP/1.1 302 Found\r\nSet-Cookie: id=42; Path=/\r\n"
                "Location: next?q=1#part\r\nContent-Length: 0\r\n\r\n";
          } else if (head.rfind("GET /a/next?q=1 ", 0) == 0) {
            reply = "HTTP/1.1 307 Temporary\r\nLocation: " + other_url +
                    "\r\nContent-Length: 0\r\n\r\n";
          } else if (head.rfind("GET /loop", 0) == 0) {
            reply = "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n";
          } else if (head.rfind("GET /moved", 0) == 0) {
            reply =
                "HTTP/1.1 301 Moved Permanently\r\nLocation: /moved\r\nContent-Length: 0\r\n\r\n";
          } else {
            reply =
                "HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1/x\r\nContent-Length: 0\r\n\r\n";
          }
          if (!conn.Send(reply)) return;
        }
      },
      8);
  EXPECT_EQ(HttpGetAsString(server.base() + "/a/start", true, 5000), "elsewhere\n");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The relative location resolves against the URL that got it, on its port,
  // and carries the cookie the redirect set; the other server gets none.
  EXPECT_EQ(requests[1], "GET /a/next?q=1 HTTP/1.1\r\nHost: " + server.base() +
                             "\r\nKeep-Alive: 300\r\nConnection: Keep-Alive\r\nCookie: id=42\r\n" +
                             kAgent + "\r\n");
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_EQ(other.Requests()[0].find("Cookie"), std::string::npos);
  EXPECT_EQ(sleeps.Sleeps(), std::vector<uint32_t>({1000}));

  try {
    HttpGetAsString(server.base() + "/loop", true, 5000);
    FAIL() << "no exception";
  } catch (const EHttpClientException& e) {
    EXPECT_STREQ(e.what(), "Too many redirects (302)");
  }
  THttpClient client(false);
  TMemoryStream document;
  client.RcvDocument = &document;
  const size_t before = server.Requests().size();
  EXPECT_TRUE(client.HTTPMethodWithRedirects("GET", server.base() + "/moved", 1));
  EXPECT_EQ(client.GetResultCode(), 301);
  EXPECT_EQ(server.Requests().size(), before + 3);
  try {
    HttpGetAsString(server.base() + "/other", true, 5000);
    FAIL() << "no exception";
  } catch (const EHttpClientException& e) {
    EXPECT_NE(std::string(e.what()).find("Redirect to an unsupported location refused"),
              std::string::npos)
        << e.what();
  }
}

TEST(HttpClientTest, CommandLinesGetThroughTheClient) {
  test::HookScope<HttpGetFunc> hook(SystemHooks.HttpGetIntoList, &CommandHttpGet);
  ScriptedHttpServer ok(AnswerAll(Reply200("done")));
  EXPECT_TRUE(RkExecuteAndWait(Utf8Decode("HTTP GET " + ok.base() + "/run"), 10));
  ASSERT_EQ(ok.Requests().size(), 1u);
  EXPECT_EQ(ok.Requests()[0].rfind("GET /run HTTP/1.1\r\n", 0), 0u);
  ScriptedHttpServer missing(AnswerAll("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_FALSE(RkExecuteAndWait(Utf8Decode("HTTP GET " + missing.base() + "/"), 10));
  const std::string closed = "127.0.0.1:" + std::to_string(test::ClosedLoopbackPort());
  EXPECT_FALSE(RkExecuteAndWait(Utf8Decode("HTTP GET " + closed + "/"), 10));
  // The runner's body cap.
  SetCommandHttpGetMaxBodyForTesting(3);
  ScriptedHttpServer big(AnswerAll(Reply200("four")));
  EXPECT_FALSE(RkExecuteAndWait(Utf8Decode("HTTP GET " + big.base() + "/"), 10));
  SetCommandHttpGetMaxBodyForTesting(0);
}

TEST(HttpClientTest, UrlsAreReadAsTheClientSendsThem) {
  struct Case {
    std::string url, protocol, host, port, uri, user, password;
  };
  const Case cases[] = {
      {"localhost:8949/status.php", "http", "localhost", "8949", "/status.php", "", ""},
      {"http://localhost/a?b=1", "http", "localhost", "80", "/a?b=1", "", ""},
      {"https://localhost:443/x", "https", "localhost", "443", "/x", "", ""},
      {"HTTPS://h/x", "HTTPS", "h", "443", "/x", "", ""},
      {"localhost:8949", "http", "localhost", "8949", "/", "", ""},
      {"localhost:8949?x=1", "http", "localhost", "8949", "/?x=1", "", ""},
      {"http://[::1]:81/p#frag", "http", "::1", "81", "/p", "", ""},
      {"https://us%3Aer:p%40ss@host/", "https", "host", "443", "/", "us:er", "p@ss"},
      {"http:///x", "http", "localhost", "80", "/x", "", ""},
  };
  for (const Case& c : cases) {
    const THttpUrl parts = ParseHttpUrl(c.url);
    EXPECT_EQ(parts.Protocol, c.protocol) << c.url;
    EXPECT_EQ(parts.Host, c.host) << c.url;
    EXPECT_EQ(parts.Port, c.port) << c.url;
    EXPECT_EQ(parts.Uri(), c.uri) << c.url;
    EXPECT_EQ(parts.User, c.user) << c.url;
    EXPECT_EQ(parts.Password, c.password) << c.url;
  }
  for (const char* bad : {"http://h/a b", "http://h/a\r\nX: y", "http://h:99999/", "http://h:x/"}) {
    EXPECT_THROW(ParseHttpUrl(bad), EHttpClientException) << bad;
  }
  EXPECT_EQ(UrlForDisplay("https://user:pw@host/x@y"), "https://host/x@y");
  EXPECT_EQ(UrlForDisplay("user:pw@host:1/x"), "host:1/x");
}

TEST(HttpClientTest, RedirectTargetsResolveAsRfc3986Says) {
  const std::string base = "http://a/b/c/d;p?q";
  const std::pair<const char*, const char*> cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g/"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"", "http://a/b/c/d;p?q"},
      {"../g", "http://a/b/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g/../h", "http://a/b/c/h"},
      {"https://x:1/y", "https://x:1/y"},
      {"http:g", "http://a/b/c/g"},
      // No host: never one made of the path.
      {"https:u:pw@evil/x", "https:u:pw@evil/x"},
      {"mailto:a@b", "mailto:a@b"},
  };
  for (const auto& [reference, want] : cases) {
    EXPECT_EQ(ResolveRedirectUrl(base, reference), want) << reference;
  }
  EXPECT_EQ(ResolveRedirectUrl("localhost:8949/start", "/next"), "http://localhost:8949/next");
  EXPECT_EQ(ResolveRedirectUrl("https://u:p@h/a", "b"), "https://h/b");
}

TEST(HttpClientTest, StatusLinesDecode) {
  THttpClient client(false);
  const std::tuple<const char*, int, const char*> cases[] = {
      {"HTTP/1.1 200", 200, ""},
      {"HTTP/1.1 abc Bad", 0, "Bad"},
      {"HTTP/1.0 404  Not Found ", 404, "Not Found"},
  };
  for (const auto& [line, code, text] : cases) {
    client.DecodeStatus(line);
    EXPECT_EQ(client.GetResultCode(), code) << line;
    EXPECT_EQ(client.GetResultString(), text) << line;
  }
}

}  // namespace
}  // namespace vantorell
