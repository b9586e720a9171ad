// The web server's listening socket and its accepting thread, and the
// server's Bind, Start and Stop: the thread takes every new connection off
// the socket and hands it to the polling thread that serves the fewest.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/checkpoints.h"
#include "foundation/exceptions.h"
#include "foundation/threads.h"
#include "service/http_server.h"
#include "service/http_server_internal.h"

namespace vantorell {

namespace {

// The accepting thread: takes every new connection off the listening socket
// and hands it to the polling thread that serves the fewest, the next one
// in turn among equals, so that connections opened together are served
// side by side. It looks for a stop at least every tick.
class TWebAcceptThread final : public TRkThread {
 public:
  TWebAcceptThread(int listen_fd, std::vector<TWebDaemon*> daemons)
      : TRkThread(false, "WebStatusServer"), listen_fd_(listen_fd), daemons_(std::move(daemons)) {}
  ~TWebAcceptThread() override { TerminateAndWait(); }

 protected:
  void Execute() override {
    ActivateThreadCheckpoints();
    SetCheckpointThreadName(Name());
    while (!IsTerminated()) {
      pollfd ready{listen_fd_, POLLIN, 0};
      if (::poll(&ready, 1, kWebTickMs) <= 0) continue;
      // A bounded batch, so that a flood of connections cannot hide a stop.
      for (int i = 0; i < 64 && !IsTerminated(); ++i) {
        sockaddr_storage peer{};
        socklen_t len = sizeof(peer);
        const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
          Next().HandOver(fd, peer, len);
          continue;
        }
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors or memory: the connection waits in the
          // backlog while closing connections make room, without spinning.
          CP("WebStatAcceptFull");
          ::poll(nullptr, 0, kWebTickMs);
        }
        break;
      }
    }
    CP("WebStatAcceptX");
  }

 private:
  TWebDaemon& Next() {
    const size_t n = daemons_.size();
    size_t best = next_ % n;
    int best_load = daemons_[best]->Load();
    for (size_t i = 1; i < n && best_load > 0; ++i) {
      const size_t at = (next_ + i) % n;
      const int load = daemons_[at]->Load();
      if (load < best_load) {
        best = at;
        best_load = load;
      }
    }
    next_ = best + 1;
    return *daemons_[best];
  }

  const int listen_fd_;
  const std::vector<TWebDaemon*> daemons_;
  size_t next_ = 0;
};

}  // namespace

int DefaultWebThreads() {
  // Half the processors: the pages share the machine with the service's own
  // work (checksums, listings, unpacking) and, on a busy machine, with their
  // clients; with a thread for every processor the polling threads outnumber
  // the free processors under load, each wakes for fewer ready connections
  // and the replies wait on the scheduler.
  return std::clamp((UsableProcessors() + 1) / 2, 1, kMaxWebThreads);
}

TRkHttpServer::TRkHttpServer(TWebHandler handler, const TWebServerOptions& options)
    : core_(std::make_unique<TWebServerCore>(std::move(handler), options)) {
  threads_ =
      std::clamp(options.Threads > 0 ? options.Threads : DefaultWebThreads(), 1, kMaxWebThreads);
}

TRkHttpServer::~TRkHttpServer() {
  try {
    Stop();
  } catch (...) {
  }
}

bool TRkHttpServer::Bind(int port, RawByteString& error, bool loopback_only) {
  if (Active()) {
    error = "The server is running";
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(loopback_only ? INADDR_LOOPBACK : INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    const int saved = errno;
    ::close(fd);
    error = std::strerror(saved);
    return false;
  }
  socklen_t len = sizeof(address);
  port_ = getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) == 0
              ? ntohs(address.sin_port)
              : port;
  // A socket bound before and never started.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = fd;
  return true;
}

bool TRkHttpServer::Start(RawByteString* error) {
  if (Active() || listen_fd_ < 0) return Active();
  RawByteString reason;
  bool ok = true;
  // The daemons have no listening socket: the accepting thread hands them
  // their connections.
  for (int i = 0; i < threads_ && ok; ++i) {
    auto daemon = std::make_unique<TWebDaemon>(*core_);
    if (!daemon->Open(reason, true)) {
      ok = false;
    } else {
      core_->Daemons.push_back(daemon.get());
      daemons_.push_back(std::move(daemon));
    }
  }
  if (ok) {
    try {
      for (auto& d : daemons_) threads_list_.push_back(StartWebPollingThread(*d));
      acceptor_ = CreateRkThread<TWebAcceptThread>(listen_fd_, core_->Daemons);
    } catch (const std::exception& e) {
      reason = ExceptionMessage(e);
      ok = false;
    }
  }
  if (!ok) {
    Stop();
    if (error != nullptr) *error = reason;
    return false;
  }
  active_.store(true, std::memory_order_release);
  return true;
}

void TRkHttpServer::Stop() {
  // The accepting thread ends within a tick; then no connection is handed
  // over any more.
  acceptor_.reset();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  if (daemons_.empty() && threads_list_.empty()) return;
  CP("WebStatStop");
  for (auto& t : threads_list_) t->Terminate();
  threads_list_.clear();  // each waits for its thread
  // Closes every connection at once: no client is waited for.
  core_->Daemons.clear();
  daemons_.clear();
  active_.store(false, std::memory_order_release);
  CP("WebStatStopX");
}

}  // namespace vantorell
