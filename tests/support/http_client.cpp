/*
 * Sends HTTP/1.1 requests over blocking IPv4 sockets and turns the bytes that come back into an
 * HttpReply. A one-shot request connects, builds its text, sends it, reads and closes; the other
 * way sends the caller's raw text on a descriptor the caller holds. Both share one read loop,
 * which collects bytes until the head parses and then finds the body's end by Content-Length or by
 * the peer's close. A failed connection, send or read gives a default reply with status 0.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>

#include "support/wait_until.h"

namespace vantorell::test {

// send may take only part of the data, so the loop goes on from the first unsent byte.
// MSG_NOSIGNAL turns a closed peer into an error here; without it SIGPIPE would end the test
// program.
bool SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

namespace {

// Parses the head; false while it is incomplete.
bool ParseHead(const std::string& data, HttpReply& reply, size_t& body_start) {
  const size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  body_start = end + 4;
  size_t line_end = data.find("\r\n");
  const std::string status_line = data.substr(0, line_end);
  // "HTTP/1.1 200 OK" has its first space at index 8, and atoi reads 200 from what follows.
  const size_t sp = status_line.find(' ');
  reply.status = sp == std::string::npos ? 0 : std::atoi(status_line.c_str() + sp + 1);
  size_t pos = line_end + 2;
  while (pos < end) {
    line_end = data.find("\r\n", pos);
    const std::string line = data.substr(pos, line_end - pos);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      // A repeated header keeps its last value.
      reply.headers[name] = line.substr(v);
    }
    pos = line_end + 2;
  }
  return true;
}

// Reads until a whole reply is there (Content-Length; the head alone for
// HEAD), or the end when until_close; status 0 on a time-out or an early end.
HttpReply ReadReply(int fd, int timeout_ms, bool until_close, bool head_only = false) {
  HttpReply reply;
  std::string data;
  size_t body_start = 0;
  bool have_head = false;
  // The limit covers the whole read, not each recv, and starts after the request was sent.
  const int64_t deadline = NowMs() + timeout_ms;
  char buf[8192];
  for (;;) {
    if (have_head && head_only) return reply;
    if (have_head && !until_close) {
      const auto it = reply.headers.find("content-length");
      // Without Content-Length the body counts as empty. Bytes past the length are dropped with
      // the local buffer, so a kept connection must carry one request at a time.
      const size_t length = it == reply.headers.end() ? 0 : std::stoul(it->second);
      if (data.size() >= body_start + length) {
        reply.body = data.substr(body_start, length);
        return reply;
      }
    }
    const int64_t left = deadline - NowMs();
    if (left <= 0) return HttpReply();
    pollfd p{fd, POLLIN, 0};
    // A time-out or an interrupted poll goes round again, where the time left is worked out afresh
    // and ends the loop once used up.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) {
      if (have_head && until_close) {
        reply.body = data.substr(body_start);
        return reply;
      }
      return HttpReply();
    }
    data.append(buf, static_cast<size_t>(n));
    if (!have_head) have_head = ParseHead(data, reply, body_start);
  }
}

// The request; a Host header is added unless Headers hold one.
std::string BuildRequest(const std::string& method, const std::string& path,
                         const std::string& host,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::string& body, bool close) {
  std::string raw = method + " " + path + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& h : headers) {
    has_host |= h.first == "Host";
    raw += h.first + ": " + h.second + "\r\n";
  }
  if (!has_host) raw += "Host: " + host + "\r\n";
  // These methods state their length even for an empty body, as Content-Length: 0, so the server
  // can tell that none follows.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH" ||
      method == "DELETE") {
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (close) raw += "Connection: close\r\n";
  raw += "\r\n" + body;
  return raw;
}

}  // namespace

// Takes a dotted IPv4 address only, since inet_pton resolves no names. The caller owns the
// returned descriptor.
int ConnectTcp(const std::string& address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

HttpReply HttpRequest(const std::string& address, int port, const std::string& method,
                      const std::string& path,
                      const std::vector<std::pair<std::string, std::string>>& headers,
                      const std::string& body, int timeout_ms) {
  const int fd = ConnectTcp(address, port);
  if (fd < 0) return HttpReply();
  const std::string raw =
      BuildRequest(method, path, address + ":" + std::to_string(port), headers, body, true);
  HttpReply reply;
  // A reply to HEAD may announce a length but carries no body, so reading stops at the head.
  if (SendAll(fd, raw)) reply = ReadReply(fd, timeout_ms, true, method == "HEAD");
  ::close(fd);
  return reply;
}

HttpReply HttpGet(int port, const std::string& path) {
  return HttpRequest("127.0.0.1", port, "GET", path);
}

HttpReply HttpPostForm(int port, const std::string& path, const std::string& form,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  auto all = headers;
  all.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  return HttpRequest("127.0.0.1", port, "POST", path, all, form);
}

// Raw must be a complete request with its own headers. HEAD does not fit: a non-zero
// Content-Length would make the read wait for a body. The descriptor stays the caller's, also on
// failure.
HttpReply RequestOnConnection(int fd, const std::string& raw, int timeout_ms) {
  if (!SendAll(fd, raw)) return HttpReply();
  return ReadReply(fd, timeout_ms, false);
}

std::string NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    found = text;
  }
  freeifaddrs(list);
  return found;
}

std::string UrlEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep both hex indexes within 0 to 15: byte 0xC3 gives "%C3", a space "%20".
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace vantorell::test
