// HTTP requests to the web status server: the input's bytes are what a
// client sends on one connection; the server reads and answers them through
// the same connection handling and page handler that its sockets feed.
//
// Input: a mode byte (bit 0: the client comes over TCP from the loopback
// address, so the pages that change the service are served; else over a
// Unix socket pair, a peer from elsewhere), then the client's bytes, sent
// whole and followed by the end of the client's output.
//
// The settings file and everything else a page may change lie in the
// scratch folder. "terminate.php" finds no application to stop here.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "service/http_server.h"
#include "service/service_settings.h"
#include "service/web_status.h"
#include "support/fuzz_support.h"
#include "support/web_server_probe.h"

using namespace vantorell;
using vantorell::fuzz::TFuzzInput;

namespace {

std::unique_ptr<TWebStatusServ> g_pages;
std::unique_ptr<TRkHttpServer> g_server;
int g_listener = -1;
sockaddr_in g_address{};
TRemoteServiceOptions g_initial;

// Sends Request on Fd and reads until the server closes; both at once, so
// that neither side waits for the other.
void Client(int fd, const std::string& request) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  size_t sent = 0;
  bool write_done = request.empty();
  if (write_done) shutdown(fd, SHUT_WR);
  char buffer[16384];
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (write_done ? 0 : POLLOUT)), 0};
    if (poll(&p, 1, 20000) <= 0) break;  // the server's own limits are 10 s
    if (!write_done && (p.revents & POLLOUT)) {
      const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) sent = request.size();
      if (sent == request.size()) {
        shutdown(fd, SHUT_WR);
        write_done = true;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartModules();
  g_initial = *ServiceOptions();
  g_pages = std::make_unique<TWebStatusServ>();
  g_server = std::make_unique<TRkHttpServer>(
      [](const TWebRequest& request, TWebResponse& response) {
        g_pages->CommandGet(request, response);
      },
      TWebServerOptions{.Threads = 4});
  g_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  g_address.sin_family = AF_INET;
  g_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(g_address);
  fuzz::Check(
      g_listener >= 0 &&
          bind(g_listener, reinterpret_cast<sockaddr*>(&g_address), sizeof(g_address)) == 0 &&
          listen(g_listener, 8) == 0 &&
          getsockname(g_listener, reinterpret_cast<sockaddr*>(&g_address), &len) == 0,
      "cannot listen on the loopback address");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TFuzzInput in(data, size);
  const bool loopback = (in.Byte() & 1) != 0;
  const std::string request = in.Rest();
  SetServiceOptions(g_initial);

  int client = -1, server = -1;
  if (loopback) {
    // Every connection comes from another loopback address, so that the
    // closed ones waiting out their time never use up the ports.
    static uint32_t next_source = 0;
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(0x7F010000u + (next_source++ % 0xFFFFu) + 1);
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is chosen by the connect, for the pair of addresses.
    const int yes = 1;
    // libFuzzer's timer signal may interrupt the connect, which then goes
    // on by itself.
    const bool connected =
        client >= 0 &&
        setsockopt(client, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &yes, sizeof(yes)) == 0 &&
        bind(client, reinterpret_cast<sockaddr*>(&source), sizeof(source)) == 0 &&
        (connect(client, reinterpret_cast<sockaddr*>(&g_address), sizeof(g_address)) == 0 ||
         errno == EINTR);
    if (!connected) std::perror("connect");
    fuzz::Check(connected, "cannot connect");
    do {
      server = accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
    } while (server < 0 && errno == EINTR);
  } else {
    int pair[2];
    fuzz::Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "no socket pair");
    client = pair[0];
    server = pair[1];
  }
  fuzz::Check(server >= 0, "cannot accept");
  std::thread peer(Client, client, request);
  test::TWebServerProbe::ServeConnection(*g_server, server);
  peer.join();
  return 0;
}
