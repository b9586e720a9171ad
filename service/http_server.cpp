#include "service/http_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "foundation/checkpoints.h"
#include "foundation/console.h"
#include "foundation/critical_section.h"
#include "foundation/descriptor_io.h"
#include "foundation/exceptions.h"
#include "foundation/threads.h"

namespace vantorell {

namespace {

constexpr int kMinIdleWorkers = 2;
constexpr int64_t kWorkerIdleMs = 30000;
// The event loop looks at the connections' deadlines at least this often.
constexpr int kLoopTickMs = 50;
// After running out of descriptors, accepting rests this long.
constexpr int64_t kAcceptRestMs = 100;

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

// One whole request as the parser reads it, and the reply it writes.
class TWebBufferStream final : public httplib::Stream {
 public:
  explicit TWebBufferStream(const TWebConnection& connection)
      : connection_(connection), request_(connection.Request()) {}

  bool is_readable() const override { return at_ < request_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, request_.size() - at_);
    std::memcpy(ptr, request_.data() + at_, n);
    at_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    reply_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = connection_.PeerAddress();
    port = connection_.PeerPort();
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = connection_.LocalAddress();
    port = connection_.LocalPort();
  }
  // No socket to wait on: the request is here whole. (A descriptor number
  // above the select limit would make the parser refuse the request.)
  socket_t socket() const override { return INVALID_SOCKET; }

  std::string TakeReply() { return std::move(reply_); }

 private:
  const TWebConnection& connection_;
  const std::string_view request_;
  size_t at_ = 0;
  std::string reply_;
};

// The workers: started as whole requests wait while none is idle, up to a
// maximum; a worker idle for kWorkerIdleMs ends unless only
// kMinIdleWorkers are left.
class TWebWorkerPool {
 public:
  explicit TWebWorkerPool(int max_workers) : max_workers_(max_workers) {}
  ~TWebWorkerPool() { Shutdown(); }

  void Enqueue(std::function<void()> job) {
    std::vector<std::unique_ptr<TWorker>> finished;
    {
      TRkLockGuard guard(mutex_);
      if (shut_down_) return;
      jobs_.push_back(std::move(job));
      TakeFinished(finished);
      // Idle workers that were woken and have not taken their job yet still
      // count as idle: compare with the jobs waiting.
      if (static_cast<int>(jobs_.size()) > idle_ && alive_ < max_workers_) StartWorker();
    }
    cond_.notify_one();
    // Finished workers are joined outside the lock.
  }

  // Lets the running jobs end and drops the waiting ones.
  void Shutdown() {
    std::vector<std::unique_ptr<TWorker>> all;
    std::deque<std::function<void()>> dropped;
    {
      TRkLockGuard guard(mutex_);
      if (shut_down_) return;
      shut_down_ = true;
      dropped.swap(jobs_);
    }
    cond_.notify_all();
    for (;;) {
      {
        TRkLockGuard guard(mutex_);
        if (alive_ == 0) {
          all.swap(workers_);
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& w : all) w->WaitFor();
  }

  int Workers() const {
    TRkLockGuard guard(mutex_);
    return alive_;
  }
  int Idle() const {
    TRkLockGuard guard(mutex_);
    return idle_;
  }
  int Waiting() const {
    TRkLockGuard guard(mutex_);
    return static_cast<int>(jobs_.size());
  }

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
      // The request waits for a worker that is still alive, or for the
      // next attempt when the next request arrives.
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
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++idle_;
      CP("WebConn.Idle");
      const bool woken = cond_.wait_for(lock, std::chrono::milliseconds(kWorkerIdleMs),
                                        [&] { return !jobs_.empty() || shut_down_; });
      --idle_;
      if (shut_down_) break;
      if (jobs_.empty()) {
        if (!woken && alive_ > kMinIdleWorkers) break;
        continue;
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      CP("WebConn.Run");
      try {
        job();
      } catch (...) {
        // A request never takes its worker down.
      }
      job = nullptr;
      lock.lock();
    }
    --alive_;
    CP("WebConn.X");
  }

  const int max_workers_;
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::unique_ptr<TWorker>> workers_;
  int alive_ = 0;
  int idle_ = 0;
  bool shut_down_ = false;
};

}  // namespace

// The parser and the handler's side of a request.
class TRkHttpServerCore final : public httplib::Server {
 public:
  explicit TRkHttpServerCore(TWebHandler handler) : handler_(std::move(handler)) {
    set_keep_alive_max_count(kMaxRequestsPerConnection);
    set_keep_alive_timeout(kKeepAliveSeconds);
    set_payload_max_length(kMaxWebRequestBody);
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

  // Answers the whole request that Connection holds (it is Processing);
  // Last: the connection ends after this reply.
  void Process(TWebConnection& connection, bool last) {
    CP("WebConn.Request");
    TWebBufferStream stream(connection);
    bool closed = false;
    bool ok = false;
    try {
      ok = process_request(stream, last, closed, nullptr);
    } catch (...) {
      ok = false;
    }
    std::string reply = stream.TakeReply();
    // A request the parser could not read leaves nothing to trust after it.
    const bool unreadable =
        reply.compare(0, 12, "HTTP/1.1 400") == 0 || reply.compare(0, 12, "HTTP/1.1 414") == 0;
    connection.EndProcessing(std::move(reply), last || closed || !ok || unreadable, WebNowMs());
  }

 private:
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
    request.PeerPort = req.remote_port;
    request.LocalAddress = req.local_addr;
    request.LocalPort = req.local_port;
    TWebResponse response;
    try {
      handler_(request, response);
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
};

// The event loop: accepts, reads whole requests, hands them to the
// workers, sends the replies, keeps the limits and the deadlines.
class TWebEventLoop final : public TRkThread {
 public:
  TWebEventLoop(TRkHttpServerCore& core, int listen_fd, int max_workers)
      : TRkThread(false, "WebStatusListener"),
        core_(core),
        listen_fd_(listen_fd),
        pool_(max_workers) {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (wake_fd_ < 0 || epoll_fd_ < 0) throw EOSError("Cannot create the web server's event loop");
  }
  ~TWebEventLoop() override {
    TerminateAndWait();
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
  }

  int Workers() const { return pool_.Workers(); }
  int IdleWorkers() const { return pool_.Idle(); }
  int Waiting() const { return pool_.Waiting(); }
  int Connections() const { return connection_count_.load(std::memory_order_acquire); }
  int64_t Buffered() const { return buffered_.load(std::memory_order_acquire); }

 protected:
  void TerminatedSet() override { Wake(); }

  void Execute() override {
    ActivateThreadCheckpoints();
    SetCheckpointThreadName(Name());
    Watch(listen_fd_, &listen_fd_, EPOLLIN);
    Watch(wake_fd_, &wake_fd_, EPOLLIN);
    epoll_event events[64];
    while (!IsTerminated()) {
      CP("WebStatLoop");
      const int n = epoll_wait(epoll_fd_, events, 64, NextWaitMs());
      const int64_t now = WebNowMs();
      for (int i = 0; i < n && !IsTerminated(); ++i) {
        void* tag = events[i].data.ptr;
        if (tag == &listen_fd_) {
          Accept(now);
        } else if (tag == &wake_fd_) {
          uint64_t value;
          (void)!::read(wake_fd_, &value, sizeof(value));
        } else {
          OnEvents(*static_cast<TEntry*>(tag), events[i].events, now);
        }
      }
      TakeReturned(now);
      if (accept_rest_until_ != 0 && now >= accept_rest_until_) {
        accept_rest_until_ = 0;
        Watch(listen_fd_, &listen_fd_, EPOLLIN);
      }
      Sweep(now);
    }
    CP("WebStatLoopEnd");
    // No new connections; the requests that workers have end; then every
    // connection closes.
    ::close(listen_fd_);
    pool_.Shutdown();
    {
      TRkLockGuard guard(returned_mutex_);
      returned_.clear();
    }
    entries_.clear();
    connection_count_.store(0, std::memory_order_release);
    buffered_.store(0, std::memory_order_release);
    CP("WebStatLoopX");
  }

 private:
  struct TEntry {
    std::unique_ptr<TWebConnection> Connection;
    uint32_t Events = 0;
    bool Watched = false;
    bool Open = true;  // counted among the open connections
    // A worker has the connection: until it is given back, the loop does
    // not look at it (its state changes on the worker's thread), shed it
    // or free it.
    bool InWorker = false;
    size_t Accounted = 0;  // input bytes counted in the budget
  };

  void Wake() {
    const uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof(one));
  }

  void Watch(int fd, void* tag, uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.ptr = tag;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &e) != 0)
      epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &e);
  }

  int NextWaitMs() const {
    int64_t wait = kLoopTickMs;
    if (accept_rest_until_ != 0) wait = std::min(wait, accept_rest_until_ - WebNowMs());
    return static_cast<int>(std::max<int64_t>(0, wait));
  }

  void Accept(int64_t now) {
    for (;;) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: a slow or idle connection makes room, or
          // accepting rests a moment (the backlog keeps the new ones).
          if (!ShedOne(nullptr)) {
            epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
            accept_rest_until_ = now + kAcceptRestMs;
            return;
          }
          continue;
        }
        return;  // EAGAIN: all taken
      }
      if (open_ >= kMaxWebConnections && !ShedOne(nullptr)) {
        ::close(fd);
        continue;
      }
      auto entry = std::make_unique<TEntry>();
      entry->Connection = std::make_unique<TWebConnection>(fd, now);
      TEntry* e = entry.get();
      entries_.push_back(std::move(entry));
      ++open_;
      connection_count_.store(open_, std::memory_order_release);
      Update(*e, now);
    }
  }

  void OnEvents(TEntry& entry, uint32_t events, int64_t now) {
    if (!entry.Watched || entry.InWorker) return;
    TWebConnection& c = *entry.Connection;
    if (c.Closed()) return;
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && (c.WantedEvents() & POLLIN) != 0) {
      size_t room = kWebInputBudget > total_input_ ? kWebInputBudget - total_input_ : 0;
      if (room == 0 && ShedOne(&entry, /*for_room=*/true)) {
        room = kWebInputBudget > total_input_ ? kWebInputBudget - total_input_ : 0;
      }
      if (!c.OnReadable(now, room) && room == 0) {
        // Nothing else to shed: this one goes.
        c.Close();
      }
    }
    if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0 && (c.WantedEvents() & POLLOUT) != 0) {
      c.OnWritable(now);
    }
    if ((events & (EPOLLERR | EPOLLHUP)) != 0 && c.WantedEvents() == 0 &&
        c.State() != TWebConnection::TState::Ready) {
      c.Close();
    }
    Update(entry, now);
  }

  // Brings the budget, the watch and the hand-over in line with the
  // connection's state.
  void Update(TEntry& entry, int64_t now) {
    TWebConnection& c = *entry.Connection;
    const size_t input = c.Closed() ? 0 : c.InputBytes();
    total_input_ = total_input_ - entry.Accounted + input;
    entry.Accounted = input;
    buffered_.store(static_cast<int64_t>(total_input_), std::memory_order_release);
    if (c.Closed()) {
      // The descriptor is closed: the system has forgotten its watch. The
      // entry is freed after the events at hand (one of them may name it).
      entry.Watched = false;
      if (entry.Open) {
        entry.Open = false;
        --open_;
        connection_count_.store(open_, std::memory_order_release);
      }
      closed_ = true;
      return;
    }
    if (c.State() == TWebConnection::TState::Ready) {
      if (entry.Watched) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.Fd(), nullptr);
      entry.Watched = false;
      c.BeginProcessing();
      entry.InWorker = true;
      TEntry* e = &entry;
      const bool last = c.Served() + 1 >= kMaxRequestsPerConnection;
      pool_.Enqueue([this, e, last] {
        core_.Process(*e->Connection, last);
        {
          TRkLockGuard guard(returned_mutex_);
          returned_.push_back(e);
        }
        Wake();
      });
      return;
    }
    if (c.State() == TWebConnection::TState::Processing) return;
    const short wanted = c.WantedEvents();
    const uint32_t events =
        ((wanted & POLLIN) != 0 ? EPOLLIN : 0u) | ((wanted & POLLOUT) != 0 ? EPOLLOUT : 0u);
    if (!entry.Watched || entry.Events != events) {
      epoll_event e{};
      e.events = events;
      e.data.ptr = &entry;
      const int op = entry.Watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
      if (epoll_ctl(epoll_fd_, op, c.Fd(), &e) != 0) {
        c.Close();
        Update(entry, now);
        return;
      }
      entry.Watched = true;
      entry.Events = events;
    }
  }

  void TakeReturned(int64_t now) {
    std::vector<TEntry*> returned;
    {
      TRkLockGuard guard(returned_mutex_);
      returned.swap(returned_);
    }
    for (TEntry* e : returned) {
      e->InWorker = false;
      Update(*e, now);
    }
  }

  // Ends the connections whose time is up; frees the closed ones.
  void Sweep(int64_t now) {
    if (now >= next_sweep_) {
      next_sweep_ = now + kLoopTickMs;
      for (auto& entry : entries_) {
        if (entry->InWorker) continue;
        TWebConnection& c = *entry->Connection;
        if (c.Closed()) continue;
        if (now >= c.Deadline()) {
          c.OnDeadline(now);
          Update(*entry, now);
        }
      }
    }
    if (!closed_) return;
    closed_ = false;
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [](const std::unique_ptr<TEntry>& e) {
                                    return !e->InWorker && e->Connection->Closed();
                                  }),
                   entries_.end());
    open_ = static_cast<int>(entries_.size());
    connection_count_.store(open_, std::memory_order_release);
  }

  // Closes the connection that gives way best: an idle keep-alive one,
  // then one whose reply is done, then the request that has taken longest,
  // then the reply that has taken longest. Never one a worker has, nor
  // Except. For room in the input budget (ForRoom) only one that holds input
  // bytes: closing one that holds none (a client that has just connected
  // looks idle) frees nothing. False when there is none.
  bool ShedOne(TEntry* except, bool for_room = false) {
    using S = TWebConnection::TState;
    TEntry* victim = nullptr;
    int victim_rank = 0;
    for (auto& entry : entries_) {
      if (entry.get() == except || entry->InWorker || (for_room && entry->Accounted == 0)) {
        continue;
      }
      const TWebConnection& c = *entry->Connection;
      int rank = 0;
      switch (c.State()) {
        case S::Idle:
          rank = 4;
          break;
        case S::Lingering:
          rank = 3;
          break;
        case S::Reading:
          rank = 2;
          break;
        case S::Writing:
          rank = 1;
          break;
        default:
          continue;
      }
      if (victim == nullptr || rank > victim_rank ||
          (rank == victim_rank && c.Since() < victim->Connection->Since())) {
        victim = entry.get();
        victim_rank = rank;
      }
    }
    if (victim == nullptr) return false;
    CP("WebStatShed");
    victim->Connection->Close();
    Update(*victim, WebNowMs());
    return true;
  }

  TRkHttpServerCore& core_;
  int listen_fd_;
  int wake_fd_ = -1;
  int epoll_fd_ = -1;
  TWebWorkerPool pool_;
  std::vector<std::unique_ptr<TEntry>> entries_;
  int open_ = 0;
  size_t total_input_ = 0;
  bool closed_ = false;
  int64_t next_sweep_ = 0;
  int64_t accept_rest_until_ = 0;
  std::mutex returned_mutex_;
  std::vector<TEntry*> returned_;
  std::atomic<int> connection_count_{0};
  std::atomic<int64_t> buffered_{0};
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
    : core_(std::make_unique<TRkHttpServerCore>(std::move(handler))), max_workers_(max_workers) {}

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

void TRkHttpServer::Start() {
  if (Active() || listen_fd_ < 0) return;
  loop_ = CreateRkThread<TWebEventLoop>(*core_, listen_fd_, max_workers_);
  // The loop owns the listening socket from now on.
  listen_fd_ = -1;
  active_.store(true, std::memory_order_release);
}

void TRkHttpServer::Stop() {
  if (!loop_) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  CP("WebStatStop");
  loop_->TerminateAndWait();
  loop_.reset();
  active_.store(false, std::memory_order_release);
  CP("WebStatStopX");
}

bool TRkHttpServer::ServeConnection(int sock) {
  // The event loop's work for one connection, on this thread.
  TWebConnection c(sock, WebNowMs());
  while (!c.Closed()) {
    const int64_t now = WebNowMs();
    if (c.State() == TWebConnection::TState::Ready) {
      c.BeginProcessing();
      core_->Process(c, c.Served() + 1 >= kMaxRequestsPerConnection);
      continue;
    }
    if (now >= c.Deadline()) {
      c.OnDeadline(now);
      continue;
    }
    pollfd p{c.Fd(), c.WantedEvents(), 0};
    const int64_t wait = std::min<int64_t>(c.Deadline() - now, kLoopTickMs);
    const int r = ::poll(&p, 1, static_cast<int>(wait));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && (p.events & POLLIN) != 0) {
      c.OnReadable(WebNowMs(),
                   kWebInputBudget > c.InputBytes() ? kWebInputBudget - c.InputBytes() : 0);
    }
    if ((p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0 && (p.events & POLLOUT) != 0) {
      c.OnWritable(WebNowMs());
    }
    if ((p.revents & POLLNVAL) != 0) break;
  }
  return true;
}

int TRkHttpServer::WorkerCount() const { return loop_ ? loop_->Workers() : 0; }
int TRkHttpServer::IdleWorkerCount() const { return loop_ ? loop_->IdleWorkers() : 0; }
int TRkHttpServer::WaitingConnectionCount() const { return loop_ ? loop_->Waiting() : 0; }
int TRkHttpServer::ConnectionCount() const { return loop_ ? loop_->Connections() : 0; }
int64_t TRkHttpServer::BufferedBytes() const { return loop_ ? loop_->Buffered() : 0; }

}  // namespace vantorell
