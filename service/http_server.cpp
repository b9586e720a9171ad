#include "service/http_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "foundation/console.h"
#include "foundation/exceptions.h"
#include "foundation/threads.h"

namespace vantorell {

namespace {

constexpr int kMinIdleWorkers = 4;
constexpr int64_t kWorkerIdleMs = 30000;
// How often a connection waiting for its next request looks whether new
// connections wait for a worker.
constexpr int kStarvationCheckMs = 50;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SetNoDelay(int fd) {
  int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
}

RawByteString AddressText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
  return text;
}

bool SameNameNoCase(const RawByteString& a, const RawByteString& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The pseudo-headers the parser adds for the peer; clients may send headers
// of the same names, so none of them is passed on as a header.
bool IsPeerPseudoHeader(const RawByteString& name) {
  return SameNameNoCase(name, "REMOTE_ADDR") || SameNameNoCase(name, "REMOTE_PORT") ||
         SameNameNoCase(name, "LOCAL_ADDR") || SameNameNoCase(name, "LOCAL_PORT");
}

// Methods whose body the parser reads before it routes the request.
bool MethodCarriesBody(const RawByteString& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" ||
         method == "PRI";
}

class TWebWorkerPool;
// The pool of the worker running in the calling thread.
thread_local TWebWorkerPool* tls_pool = nullptr;

// The connection workers: started as connections arrive while none is idle,
// up to a maximum; a worker idle for kWorkerIdleMs ends unless only
// kMinIdleWorkers are left. The parser's listener owns the pool and calls
// shutdown when it stops accepting.
class TWebWorkerPool final : public httplib::TaskQueue {
 public:
  using TRegisterFunc = std::function<void(TWebWorkerPool*)>;

  TWebWorkerPool(int max_workers, TRegisterFunc on_change)
      : max_workers_(max_workers), on_change_(std::move(on_change)) {
    if (on_change_) on_change_(this);
  }
  ~TWebWorkerPool() override {
    shutdown();
    if (on_change_) on_change_(nullptr);
  }

  void enqueue(std::function<void()> fn) override {
    std::vector<std::unique_ptr<TWorker>> finished;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      jobs_.push_back(std::move(fn));
      waiting_.store(static_cast<int>(jobs_.size()), std::memory_order_release);
      TakeFinished(finished);
      // Idle workers that were woken and have not taken their job yet still
      // count as idle: compare with the jobs waiting.
      if (static_cast<int>(jobs_.size()) > idle_ && alive_ < max_workers_) StartWorker();
    }
    cond_.notify_one();
    // Finished workers are joined outside the lock.
  }

  void shutdown() override {
    std::vector<std::unique_ptr<TWorker>> all;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (shut_down_) return;
      shut_down_ = true;
    }
    cond_.notify_all();
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        if (alive_ == 0) {
          all.swap(workers_);
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (auto& w : all) w->WaitFor();
  }

  // Connections are waiting for a worker.
  bool Starving() const { return waiting_.load(std::memory_order_acquire) > 0; }
  int Workers() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return alive_;
  }
  int Idle() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return idle_;
  }
  int Waiting() const { return waiting_.load(std::memory_order_acquire); }

 private:
  class TWorker final : public TRkThread {
   public:
    explicit TWorker(TWebWorkerPool* pool) : TRkThread(false, "WebStatusConnection"), pool_(pool) {}
    ~TWorker() override { TerminateAndWait(); }

   protected:
    void Execute() override {
      ActivateThreadCheckpoints();
      SetCheckpointThreadName(Name());
      pool_->WorkerLoop();
    }

   private:
    TWebWorkerPool* const pool_;
  };

  // Mutex held.
  void StartWorker() {
    try {
      workers_.push_back(CreateRkThread<TWorker>(this));
      ++alive_;
    } catch (const std::exception& e) {
      // The connection waits for a worker that is still alive, or for the
      // next attempt when the next connection arrives.
      WriteConsoleLine("Web Status Server cannot start a worker: " + ExceptionMessage(e));
    }
  }

  // Mutex held: moves the workers that have ended out of the list.
  void TakeFinished(std::vector<std::unique_ptr<TWorker>>& finished) {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if ((*it)->Finished()) {
        finished.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void WorkerLoop() {
    tls_pool = this;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++idle_;
      CP("WebConn.Idle");
      const bool woken = cond_.wait_for(lock, std::chrono::milliseconds(kWorkerIdleMs),
                                        [&] { return !jobs_.empty() || shut_down_; });
      --idle_;
      if (jobs_.empty()) {
        if (shut_down_) break;
        if (!woken && alive_ > kMinIdleWorkers) break;
        continue;
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      waiting_.store(static_cast<int>(jobs_.size()), std::memory_order_release);
      lock.unlock();
      CP("WebConn.Run");
      try {
        job();
      } catch (...) {
        // A connection never takes its worker down.
      }
      job = nullptr;
      lock.lock();
    }
    --alive_;
    tls_pool = nullptr;
    CP("WebConn.X");
  }

  const int max_workers_;
  const TRegisterFunc on_change_;
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::unique_ptr<TWorker>> workers_;
  int alive_ = 0;
  int idle_ = 0;
  bool shut_down_ = false;
  std::atomic<int> waiting_{0};
};

// One accepted connection as the parser reads and writes it: buffered reads
// that also end when the server stops, whole writes with a time limit.
class TWebConnectionStream final : public httplib::Stream {
 public:
  TWebConnectionStream(int sock, int stop_fd) : sock_(sock), stop_fd_(stop_fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    if (getpeername(sock_, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET) {
      peer_ip_ = AddressText(peer);
      peer_port_ = ntohs(peer.sin_port);
    }
    sockaddr_in local{};
    len = sizeof(local);
    if (getsockname(sock_, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        local.sin_family == AF_INET) {
      local_ip_ = AddressText(local);
      local_port_ = ntohs(local.sin_port);
    }
  }

  bool is_readable() const override {
    return HasBufferedData() || Wait(POLLIN, kWebReadTimeoutSeconds * 1000, true) > 0;
  }
  bool is_writable() const override {
    return out_.size() < kOutputBuffer || Wait(POLLOUT, kWebWriteTimeoutSeconds * 1000, false) > 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (HasBufferedData()) return TakeBuffered(ptr, size);
    // What was written so far goes out before we wait for the peer (an
    // interim "100 Continue" the peer waits for).
    if (!out_.empty() && !Flush()) return -1;
    // Data usually waits already: try before polling.
    ssize_t n = Receive(buffer_, sizeof(buffer_), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Wait(POLLIN, kWebReadTimeoutSeconds * 1000, true) <= 0) return -1;
      n = Receive(buffer_, sizeof(buffer_), 0);
    }
    if (n <= 0) return n;
    buffered_ = static_cast<size_t>(n);
    offset_ = 0;
    return TakeBuffered(ptr, size);
  }

  // Collects the reply, so that a small reply leaves in one segment; Flush
  // sends what is collected.
  ssize_t write(const char* ptr, size_t size) override {
    if (out_.size() + size > kOutputBuffer) {
      if (!Flush()) return -1;
      if (size > kOutputBuffer) return SendAll(ptr, size) ? static_cast<ssize_t>(size) : -1;
    }
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }

  bool Flush() {
    if (out_.empty()) return true;
    const bool ok = SendAll(out_.data(), out_.size());
    out_.clear();
    return ok;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = peer_ip_;
    port = peer_port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = local_ip_;
    port = local_port_;
  }
  socket_t socket() const override { return sock_; }

  bool HasBufferedData() const { return offset_ < buffered_; }

  // Waits up to Ms for the next request's first bytes (true, with the bytes
  // read), for the server to stop, or for the time to pass (false). Every
  // kStarvationCheckMs the wait also ends (false) when Give_up says so.
  bool WaitForRequest(int64_t ms, const std::function<bool()>& give_up) {
    if (HasBufferedData()) return true;
    const int64_t deadline = NowMs() + ms;
    for (;;) {
      const int64_t left = deadline - NowMs();
      if (left <= 0) return false;
      const int r = Wait(POLLIN, left < kStarvationCheckMs ? left : kStarvationCheckMs, true);
      if (r < 0) return false;
      if (r > 0) {
        const ssize_t n = Receive(buffer_, sizeof(buffer_), MSG_DONTWAIT);
        if (n > 0) {
          buffered_ = static_cast<size_t>(n);
          offset_ = 0;
          return true;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        continue;
      }
      if (give_up && give_up()) return false;
    }
  }

 private:
  ssize_t TakeBuffered(char* ptr, size_t size) {
    const size_t n = std::min(size, buffered_ - offset_);
    std::memcpy(ptr, buffer_ + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t Receive(char* ptr, size_t size, int flags) {
    for (;;) {
      const ssize_t n = ::recv(sock_, ptr, size, flags);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  bool SendAll(const char* ptr, size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
      if (n > 0) {
        ptr += n;
        size -= static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      // The send time-out ran out or the socket is full: wait for room.
      if (Wait(POLLOUT, kWebWriteTimeoutSeconds * 1000, false) <= 0) return false;
    }
    return true;
  }

  static constexpr size_t kOutputBuffer = 16384;

  // 1: ready; 0: time-out; -1: the server stops or the wait failed.
  int Wait(short events, int64_t ms, bool watch_stop) const {
    pollfd fds[2] = {};
    fds[0].fd = sock_;
    fds[0].events = events;
    fds[1].fd = watch_stop ? stop_fd_ : -1;
    fds[1].events = POLLIN;
    const int64_t deadline = NowMs() + ms;
    for (;;) {
      const int64_t left = deadline - NowMs();
      const int r = ::poll(fds, 2, static_cast<int>(left > 0 ? left : 0));
      if (r < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (fds[1].revents != 0) return -1;
      if (r == 0) return 0;
      return 1;  // readable, writable, or closed (the read or write says which)
    }
  }

  const int sock_;
  const int stop_fd_;
  RawByteString peer_ip_;
  int peer_port_ = 0;
  RawByteString local_ip_;
  int local_port_ = 0;
  char buffer_[4096];
  size_t buffered_ = 0;
  size_t offset_ = 0;
  std::string out_;
};

}  // namespace

// The parser with our own connection handling.
class TRkHttpServerCore final : public httplib::Server {
 public:
  TRkHttpServerCore(TWebHandler handler, int max_workers) : handler_(std::move(handler)) {
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    set_keep_alive_max_count(kMaxRequestsPerConnection);
    set_keep_alive_timeout(kKeepAliveSeconds);
    set_read_timeout(kWebReadTimeoutSeconds);
    set_write_timeout(kWebWriteTimeoutSeconds);
    set_payload_max_length(kMaxWebRequestBody);
    new_task_queue = [this, max_workers] {
      return new TWebWorkerPool(max_workers, [this](TWebWorkerPool* pool) {
        std::lock_guard<std::mutex> guard(pool_mutex_);
        pool_ = pool;
      });
    };
    // Requests without a body are answered before the parser routes them;
    // those with a body after it has read the body (form values).
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (MethodCarriesBody(req.method)) return HandlerResponse::Unhandled;
      Dispatch(req, res);
      return HandlerResponse::Handled;
    });
    const auto any = "[\\s\\S]*";
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Dispatch(req, res);
    };
    Post(any, handle);
    Put(any, handle);
    Patch(any, handle);
    Delete(any, handle);
  }
  ~TRkHttpServerCore() override {
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }

  // Hands a bound, listening socket to the parser's accept loop.
  void SetListenSocket(int fd) { svr_sock_ = fd; }
  int TakeListenSocket() { return svr_sock_.exchange(INVALID_SOCKET); }

  void SignalStop() {
    stopping_.store(true, std::memory_order_release);
    const uint64_t one = 1;
    if (stop_fd_ >= 0) (void)!::write(stop_fd_, &one, sizeof(one));
  }
  void ClearStop() {
    stopping_.store(false, std::memory_order_release);
    uint64_t value;
    if (stop_fd_ >= 0) (void)!::read(stop_fd_, &value, sizeof(value));
  }
  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }
  bool Serve(int sock) { return process_and_close_socket(sock); }

  template <typename F>
  int WithPool(F f) const {
    std::lock_guard<std::mutex> guard(pool_mutex_);
    return pool_ ? f(*pool_) : 0;
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    SetNoDelay(sock);
    TWebConnectionStream stream(sock, stop_fd_);
    TWebWorkerPool* pool = tls_pool;
    const auto give_up = [pool] { return pool != nullptr && pool->Starving(); };
    bool ok = false;
    for (int remaining = kMaxRequestsPerConnection; remaining > 0 && !Stopping(); --remaining) {
      CP("WebConn.Wait");
      if (!stream.WaitForRequest(int64_t{kKeepAliveSeconds} * 1000, give_up)) break;
      CP("WebConn.Request");
      bool connection_closed = false;
      ok = process_request(stream, remaining == 1, connection_closed, nullptr);
      if (!stream.Flush()) ok = false;
      if (!ok || connection_closed) break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  void Dispatch(const httplib::Request& req, httplib::Response& res) {
    TWebRequest request;
    request.Method = req.method;
    request.Document = req.path;
    request.Params.insert(req.params.begin(), req.params.end());
    request.Headers.reserve(req.headers.size());
    for (const auto& h : req.headers) {
      if (!IsPeerPseudoHeader(h.first)) request.Headers.emplace_back(h.first, h.second);
    }
    request.PeerAddress = req.remote_addr;
    request.PeerIsLoopback = IsLoopbackAddress(req.remote_addr);
    request.LocalPort = req.local_port;
    TWebResponse response;
    try {
      handler_(request, response);
    } catch (const std::exception& e) {
      response = TWebResponse();
      response.Status = 500;
      response.Body = "Internal error";
    } catch (...) {
      response = TWebResponse();
      response.Status = 500;
      response.Body = "Internal error";
    }
    res.status = response.Status;
    for (const auto& h : response.Headers) res.set_header(h.first.c_str(), h.second);
    if (!response.ContentDisposition.empty()) {
      res.set_header("Content-Disposition", response.ContentDisposition);
    }
    res.set_content(std::move(response.Body), response.ContentType.c_str());
  }

  const TWebHandler handler_;
  int stop_fd_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex pool_mutex_;
  TWebWorkerPool* pool_ = nullptr;
};

// Runs the parser's accept loop; when it ends without a stop request (an
// accept error), it listens again on the same port.
class TRkHttpServer::TListenerThread final : public TRkThread {
 public:
  explicit TListenerThread(TRkHttpServer* owner)
      : TRkThread(false, "WebStatusListener"), owner_(owner) {}
  ~TListenerThread() override { TerminateAndWait(); }

 protected:
  void Execute() override {
    ActivateThreadCheckpoints();
    SetCheckpointThreadName(Name());
    TRkHttpServerCore& core = *owner_->core_;
    while (!core.Stopping()) {
      CP("WebStatListen");
      core.listen_after_bind();
      // The parser has closed the socket (stop, or an accept error).
      core.TakeListenSocket();
      if (core.Stopping()) break;
      WriteConsoleLine(
          "Vantorell Remote Service Web Status Server stopped accepting; listening again");
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (core.Stopping()) return;
        RawByteString error;
        if (owner_->BindSocket(error)) break;
      }
    }
    CP("WebStatListenX");
  }

 private:
  TRkHttpServer* const owner_;
};

// ---- TWebRequest ----

RawByteString TWebRequest::Param(const RawByteString& name) const {
  const auto it = Params.find(name);
  return it == Params.end() ? RawByteString() : it->second;
}

bool TWebRequest::HasParam(const RawByteString& name) const { return Params.count(name) > 0; }

RawByteString TWebRequest::Header(const RawByteString& name) const {
  for (const auto& h : Headers) {
    if (SameNameNoCase(h.first, name)) return h.second;
  }
  return RawByteString();
}

bool TWebRequest::HasHeader(const RawByteString& name) const {
  for (const auto& h : Headers) {
    if (SameNameNoCase(h.first, name)) return true;
  }
  return false;
}

bool IsLoopbackAddress(const RawByteString& ipv4_text) {
  in_addr address{};
  if (inet_pton(AF_INET, ipv4_text.c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

// ---- TRkHttpServer ----

TRkHttpServer::TRkHttpServer(TWebHandler handler, int max_workers)
    : core_(std::make_unique<TRkHttpServerCore>(std::move(handler), max_workers)) {}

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
  port_ = port;
  loopback_only_ = loopback_only;
  return BindSocket(error);
}

bool TRkHttpServer::BindSocket(RawByteString& error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  SetNoDelay(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  address.sin_addr.s_addr = htonl(loopback_only_ ? INADDR_LOOPBACK : INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    const int saved = errno;
    ::close(fd);
    error = std::strerror(saved);
    return false;
  }
  socklen_t len = sizeof(address);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) == 0) {
    port_ = ntohs(address.sin_port);
  }
  // A socket bound before and never handed to the accept loop.
  const int old = core_->TakeListenSocket();
  if (old >= 0) ::close(old);
  core_->SetListenSocket(fd);
  return true;
}

void TRkHttpServer::Start() {
  if (Active()) return;
  core_->ClearStop();
  listener_ = CreateRkThread<TListenerThread>(this);
  active_.store(true, std::memory_order_release);
  // Stop may follow at once: wait until the accept loop runs, so that it can
  // be stopped.
  const int64_t deadline = NowMs() + 5000;
  while (!core_->is_running() && !listener_->Finished() && NowMs() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TRkHttpServer::Stop() {
  if (!listener_) {
    const int fd = core_->TakeListenSocket();
    if (fd >= 0) ::close(fd);
    return;
  }
  CP("WebStatStop");
  core_->SignalStop();
  bool stop_asked = false;
  while (!listener_->Finished()) {
    if (!stop_asked && core_->is_running()) {
      core_->stop();
      stop_asked = true;
    }
    listener_->WaitForFinished(5);
  }
  listener_->WaitFor();
  // A socket bound but never handed to the accept loop is still ours.
  const int fd = core_->TakeListenSocket();
  if (fd >= 0) ::close(fd);
  listener_.reset();
  active_.store(false, std::memory_order_release);
  CP("WebStatStopX");
}

bool TRkHttpServer::ServeConnection(int sock) { return core_->Serve(sock); }

int TRkHttpServer::WorkerCount() const {
  return core_->WithPool([](const TWebWorkerPool& p) { return p.Workers(); });
}

int TRkHttpServer::IdleWorkerCount() const {
  return core_->WithPool([](const TWebWorkerPool& p) { return p.Idle(); });
}

int TRkHttpServer::WaitingConnectionCount() const {
  return core_->WithPool([](const TWebWorkerPool& p) { return p.Waiting(); });
}

}  // namespace vantorell
