#pragma once
// A minimal HTTP/1.1 client for tests of the web pages: one request per
// connection ("Connection: close"), the reply read to the end. Also a way to
// hold connections open and to find an address of this machine that is not
// on the loopback network.
#include <map>
#include <string>
#include <vector>

namespace vantorell::test {

struct HttpReply {
  int status = 0;                              // 0: no reply (connection failed or closed early)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Sends Method Path to Address:Port with the extra headers (name, value) and
// Body, waits up to timeout_ms for the whole reply.
HttpReply HttpRequest(const std::string& address, int port, const std::string& method,
                      const std::string& path,
                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                      const std::string& body = "", int timeout_ms = 10000);
HttpReply HttpGet(int port, const std::string& path);
// A form post ("application/x-www-form-urlencoded").
HttpReply HttpPostForm(int port, const std::string& path, const std::string& form,
                       const std::vector<std::pair<std::string, std::string>>& headers = {});

// Sends all of Data on Fd; false when the peer is gone.
bool SendAll(int fd, const std::string& data);
// A connected TCP socket to Address:Port (-1 when it fails).
int ConnectTcp(const std::string& address, int port);
// Sends Raw on Fd and reads one reply (Content-Length framed) from it,
// leaving the connection open; status 0 when none came within timeout_ms.
HttpReply RequestOnConnection(int fd, const std::string& raw, int timeout_ms = 10000);

// An IPv4 address of an interface of this machine outside 127.0.0.0/8, or
// "" when there is none.
std::string NonLoopbackAddress();

// "%XX" for every byte that is not a letter, digit or one of "-_.~".
std::string UrlEncode(const std::string& text);

}  // namespace vantorell::test
