#include "support/web_server_probe.h"

#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "service/http_server_internal.h"

namespace vantorell::test {

int TWebServerProbe::WorkerCount(const TRkHttpServer& server) {
  return static_cast<int>(server.threads_list_.size());
}

int TWebServerProbe::ConnectionCount(const TRkHttpServer& server) { return server.core_->Open(); }

int64_t TWebServerProbe::BufferedBytes(const TRkHttpServer& server) {
  return server.core_->Buffered();
}

std::vector<int> TWebServerProbe::ThreadConnectionCounts(const TRkHttpServer& server) {
  std::vector<int> counts;
  for (const auto& d : server.daemons_) counts.push_back(d->Connections());
  return counts;
}

bool TWebServerProbe::ServeConnection(TRkHttpServer& server, int sock) {
  // A daemon of its own, driven here: the server's threads never see it.
  TWebDaemon daemon(*server.core_);
  RawByteString error;
  if (!daemon.Open(error)) {
    ::close(sock);
    return false;
  }
  sockaddr_storage peer{};
  socklen_t len = sizeof(peer);
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
      peer.ss_family != AF_INET) {
    // The library needs an address, and none of the loopback network is
    // given.
    sockaddr_in elsewhere{};
    elsewhere.sin_family = AF_INET;
    elsewhere.sin_addr.s_addr = htonl(0xC0000201);  // 192.0.2.1
    std::memcpy(&peer, &elsewhere, sizeof(elsewhere));
    len = sizeof(elsewhere);
  }
  daemon.AddToLibrary(sock, reinterpret_cast<sockaddr*>(&peer), len);
  if (daemon.Connections() == 0) return false;
  // Serves until the library has closed the connection. A client that
  // ends its output together with its request leaves no new edge for the
  // library's edge-triggered wait once the request is read, so the end
  // would only be seen when the connection times out: once every byte sent
  // is read and the end is there, the read side is shut here, which wakes
  // the library to see the end (what it writes goes on).
  bool ended = false;
  do {
    MHD_run_wait(daemon.Daemon(), daemon.WaitMs());
    daemon.Run(WebNowMs());
    char byte;
    if (!ended && daemon.Connections() > 0 &&
        ::recv(sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
      ended = true;
      ::shutdown(sock, SHUT_RD);
    }
  } while (daemon.Connections() > 0);
  return true;
}

}  // namespace vantorell::test
