// HTTP replies as the network client reads them: the input's bytes are what
// a server sends on one connection after the client's request; the client
// takes them apart through the same exchange the GET helpers run (status
// line, head, body readers, cookies), then looks for a redirect target in
// the head the way the redirect follower does.
//
// Input: the server's bytes, sent whole, after which the server ends its
// output and closes once the client is done. The client's body cap is
// 64 KiB and its reply deadline 900 ms.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/ansi_strings.h"
#include "net/http_client.h"
#include "net/http_get.h"
#include "seams/net_seams.h"
#include "support/fuzz_support.h"

using namespace vantorell;

namespace {

int g_listener = -1;
int g_port = 0;

// The server side of one connection: reads what the client sends while it
// writes Reply, ends its output, and drains until the client closes.
void Serve(int fd, const std::string& reply) {
  size_t sent = 0;
  bool write_done = reply.empty();
  if (write_done) shutdown(fd, SHUT_WR);
  char buffer[16384];
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (write_done ? 0 : POLLOUT)), 0};
    if (poll(&p, 1, 10000) <= 0) break;
    if (!write_done && (p.revents & POLLOUT)) {
      const ssize_t n =
          send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) sent = reply.size();
      if (sent == reply.size()) {
        shutdown(fd, SHUT_WR);
        write_done = true;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartModules();
  NoCACertWarning.store(true);
  // The client's sleeps between attempts never wait here.
  SetNetSleepForTesting([](uint32_t) {});
  g_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (g_listener < 0 ||
      bind(g_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(g_listener, 64) != 0) {
    std::perror("listen");
    std::abort();
  }
  socklen_t length = sizeof address;
  getsockname(g_listener, reinterpret_cast<sockaddr*>(&address), &length);
  g_port = ntohs(address.sin_port);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  // One connection per input; a client that connects again (after a
  // refused connection it never does) finds the server gone.
  std::thread server([reply] {
    pollfd p{g_listener, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return;
    const int fd = accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) Serve(fd, reply);
  });
  {
    THttpClient client(false);
    TMemoryStream document;
    client.RcvDocument = &document;
    client.MaxBodySize = 65536;
    client.SetTimeout(900);
    try {
      const bool done = client.HTTPMethod("GET", "127.0.0.1:" + std::to_string(g_port) + "/page");
      if (done) {
        fuzz::Check(document.GetSize() <= 65536, "body within its cap");
        fuzz::Check(static_cast<int64_t>(client.GetErrorResponseBody().size()) <= kHttpMaxErrorBody,
                    "error body within its cap");
        const RawByteString location = THttpClient::GetLocation(client.GetHeaders());
        if (!location.empty()) {
          try {
            const RawByteString target = ResolveRedirectUrl("http://127.0.0.1/page", location);
            // The follower goes only to http and https targets: what it would
            // request carries no user information.
            const RawByteString scheme = LowerCaseA(target.substr(0, target.find("://")));
            const THttpUrl parts = ParseHttpUrl(target);
            if (scheme == "http" || scheme == "https") {
              fuzz::Check(parts.User.empty() && parts.Password.empty(),
                          "no user information in a redirect target");
            }
          } catch (const EHttpClientException&) {
          }
        }
      }
      const RawByteString text = client.HeadersForDisplay();
      fuzz::Check(BodyExcerpt(text).size() <= 512, "excerpts are short");
    } catch (const EHttpClientException&) {
    } catch (const ENetSocketError&) {
    }
  }
  // The client is gone: its connection is closed, so the server ends too.
  server.join();
  return 0;
}
