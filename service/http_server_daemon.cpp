// One libmicrohttpd daemon of the web server, driven by its polling thread:
// the connections handed over by the accepting thread, the library's
// callbacks (accept policy, connection notices, the request line, the head
// and the body), the handler's reply, and the thread that waits for it all.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/checkpoints.h"
#include "foundation/critical_section.h"
#include "foundation/threads.h"
#include "service/http_server_internal.h"

namespace vantorell {

namespace {

RawByteString AddressText(const sockaddr* address) {
  if (address == nullptr || address->sa_family != AF_INET) return RawByteString();
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof(text));
  return text;
}

int PortOf(const sockaddr* address) {
  if (address == nullptr || address->sa_family != AF_INET) return 0;
  return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
}

}  // namespace

bool WebWakeInLibrarySet() {
  // The versions checked to pass over an event of their set whose data is
  // null (the test suite holds it for the one it is built against); any
  // other gets the set of the thread's own.
  const char* version = MHD_get_version();
  return version != nullptr && std::strcmp(version, "0.9.75") == 0;
}

// ---- The daemon and its thread's wait ----

bool TWebDaemon::Open(RawByteString& error, bool handed_over) {
  const unsigned int flags = MHD_USE_EPOLL | MHD_USE_ITC | MHD_USE_TURBO | MHD_USE_NO_LISTEN_SOCKET;
  MHD_OptionItem options[] = {
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(core_.ConnectionPoolBytes()),
       nullptr},
      // Ours are kept in Admit; connections shed and not yet closed still
      // count in the library's.
      {MHD_OPTION_CONNECTION_LIMIT, 2 * kMaxWebConnections, nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, kKeepAliveSeconds, nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&OnCompleted), this},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&OnConnection), this},
      {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&OnRequestLine), this},
      {MHD_OPTION_END, 0, nullptr},
  };
  daemon_ = MHD_start_daemon(flags, 0, &OnAccept, this, &OnRequest, this, MHD_OPTION_ARRAY, options,
                             MHD_OPTION_END);
  if (daemon_ == nullptr) {
    error = "the HTTP library could not start";
    return false;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
  epoll_fd_ = info != nullptr ? info->epoll_fd : -1;
  if (epoll_fd_ < 0) {
    error = "the HTTP library has no event set";
    return false;
  }
  if (!handed_over) return true;
  // The thread waits for the library's events and for a wake-up that says
  // connections were handed over: the library is driven from its own
  // thread only.
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    error = std::strerror(errno);
    return false;
  }
  epoll_event wake{};
  wake.events = EPOLLIN;
  if (!core_.WaitInOwnSet() && WebWakeInLibrarySet()) {
    // In the library's own set: the library passes over an event whose
    // data is null, and the thread looks at the wake-up after each turn.
    wake.data.ptr = nullptr;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake) == 0) return true;
  }
  // Else a set of the thread's own holds the library's set and the wake-up.
  wait_fd_ = epoll_create1(EPOLL_CLOEXEC);
  epoll_event library{};
  library.events = EPOLLIN;
  library.data.fd = epoll_fd_;
  wake.data.fd = wake_fd_;
  if (wait_fd_ < 0 || epoll_ctl(wait_fd_, EPOLL_CTL_ADD, epoll_fd_, &library) != 0 ||
      epoll_ctl(wait_fd_, EPOLL_CTL_ADD, wake_fd_, &wake) != 0) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

void TWebDaemon::Close() {
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  // Connections handed over and never taken up are closed too.
  {
    TRkLockGuard guard(handed_mutex_);
    for (const THanded& h : handed_) ::close(h.Fd);
    handed_.clear();
  }
  if (wait_fd_ >= 0) ::close(wait_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wait_fd_ = -1;
  wake_fd_ = -1;
  for (TKeptReply& kept : kept_replies_) {
    if (kept.Response != nullptr) MHD_destroy_response(kept.Response);
    kept = TKeptReply();
  }
}

void TWebDaemon::Run(int64_t now) {
  MHD_run(daemon_);
  SweepWhenDue(now);
}

int TWebDaemon::WaitMs() const {
  MHD_UNSIGNED_LONG_LONG timeout = kWebTickMs;
  if (MHD_get_timeout(daemon_, &timeout) == MHD_YES && timeout < kWebTickMs) {
    return static_cast<int>(timeout);
  }
  return kWebTickMs;
}

void TWebDaemon::HandOver(int fd, const sockaddr_storage& peer, socklen_t len) {
  in_flight_.fetch_add(1, std::memory_order_acq_rel);
  try {
    TRkLockGuard guard(handed_mutex_);
    handed_.push_back(THanded{fd, peer, len});
  } catch (...) {
    in_flight_.fetch_sub(1, std::memory_order_acq_rel);
    ::close(fd);
    return;
  }
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof(one));
  // Marked after the write: a thread that waits in the library's set and
  // sees the mark empties the eventfd, so no wake-up is left behind for
  // it to spin on (it may see the eventfd before the mark, for a turn or
  // two).
  wake_pending_.store(true);
}

void TWebDaemon::RunHanded(int max_wait_ms) {
  const int wait_ms = std::min(max_wait_ms, WaitMs());
  if (wait_fd_ < 0) {
    // One system call a turn: the wait and the library's events at once.
    MHD_run_wait(daemon_, wait_ms);
    if (!wake_pending_.load() || !wake_pending_.exchange(false)) {
      SweepWhenDue(WebNowMs());
      return;
    }
    TakeHandedOver();
  } else {
    epoll_event events[2];
    const int n = epoll_wait(wait_fd_, events, 2, wait_ms);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == wake_fd_) TakeHandedOver();
    }
  }
  Run(WebNowMs());
}

void TWebDaemon::TakeHandedOver() {
  uint64_t count = 0;
  (void)!::read(wake_fd_, &count, sizeof(count));
  std::vector<THanded> taken;
  {
    TRkLockGuard guard(handed_mutex_);
    taken.swap(handed_);
  }
  for (const THanded& h : taken) {
    // The library runs the accept policy and closes the socket when the
    // policy or the library refuses it.
    AddToLibrary(h.Fd, reinterpret_cast<const sockaddr*>(&h.Peer), h.Len);
    in_flight_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

void TWebDaemon::AddToLibrary(int fd, const sockaddr* peer, socklen_t len) {
  admitted_ = false;
  (void)MHD_add_connection(daemon_, fd, peer, len);
  if (admitted_) core_.GiveBack(admitted_key_);
  admitted_ = false;
}

// ---- The replies ----

MHD_Response* TWebDaemon::KeptReply(const TWebResponse& reply) {
  for (const TKeptReply& kept : kept_replies_) {
    if (kept.Page == reply.SharedBody && kept.ContentType == reply.ContentType &&
        kept.ContentDisposition == reply.ContentDisposition) {
      return kept.Response;
    }
  }
  MHD_Response* response = MakeReply(reply, reply.SharedBody);
  if (response == nullptr) return nullptr;
  // The oldest gives way; the connections still sending it hold it until
  // they are done.
  TKeptReply& slot = kept_replies_[next_kept_];
  next_kept_ = (next_kept_ + 1) % kept_replies_.size();
  if (slot.Response != nullptr) MHD_destroy_response(slot.Response);
  slot.Page = reply.SharedBody;
  slot.ContentType = reply.ContentType;
  slot.ContentDisposition = reply.ContentDisposition;
  slot.Response = response;
  return response;
}

MHD_Response* TWebDaemon::MakeReply(const TWebResponse& reply,
                                    std::shared_ptr<const RawByteString> page) {
  MHD_Response* response = nullptr;
  if (page) {
    // The reply keeps the page alive until the library lets it go.
    auto* held = new std::shared_ptr<const RawByteString>(std::move(page));
    response = MHD_create_response_from_buffer_with_free_callback_cls(
        (*held)->size(), const_cast<char*>((*held)->data()),
        [](void* cls) { delete static_cast<std::shared_ptr<const RawByteString>*>(cls); }, held);
    if (response == nullptr) delete held;
  } else {
    response = MHD_create_response_from_buffer(
        reply.Body.size(), const_cast<char*>(reply.Body.data()), MHD_RESPMEM_MUST_COPY);
  }
  if (response == nullptr) return nullptr;
  for (const auto& h : reply.Headers) {
    MHD_add_response_header(response, h.first.c_str(), h.second.c_str());
  }
  if (!reply.ContentType.empty()) {
    MHD_add_response_header(response, "Content-Type", reply.ContentType.c_str());
  }
  if (!reply.ContentDisposition.empty()) {
    MHD_add_response_header(response, "Content-Disposition", reply.ContentDisposition.c_str());
  }
  return response;
}

void TWebServerCore::Answer(TWebConnectionEntry& e, MHD_Connection* connection,
                            const char* method) {
  TWebRequest request;
  request.Method = method != nullptr ? method : "";
  ParseWebTarget(e.Target, request.Document, request.Params);
  MHD_get_connection_values(
      connection, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
        static_cast<TWebRequest*>(cls)->Headers.emplace_back(key != nullptr ? key : "",
                                                             value != nullptr ? value : "");
        return MHD_YES;
      },
      &request);
  if (!e.Body.empty() &&
      StartsWithNoCase(request.Header("Content-Type"), "application/x-www-form-urlencoded")) {
    ParseWebForm(e.Body, request.Params);
  }
  Release(e);
  request.PeerAddress = e.PeerAddress;
  request.PeerPort = e.PeerPort;
  request.PeerIsLoopback = e.PeerIsLoopback;
  request.LocalAddress = e.LocalAddress;
  request.LocalPort = e.LocalPort;

  TWebResponse reply;
  try {
    handler_(request, reply);
  } catch (...) {
    reply = TWebResponse();
    reply.Status = 500;
    reply.Body = "Internal error";
  }
  if (reply.SharedBody && reply.Headers.empty() && reply.Status == 200) {
    // A kept page: its reply is made once per thread.
    MHD_Response* response = e.Owner->KeptReply(reply);
    if (response == nullptr) return;
    e.Owner->SetPhase(e, TWebConnectionEntry::TPhase::Replying, WebNowMs());
    MHD_queue_response(connection, 200, response);
    return;
  }
  MHD_Response* response = TWebDaemon::MakeReply(reply, std::move(reply.SharedBody));
  if (response == nullptr) return;
  e.Owner->SetPhase(e, TWebConnectionEntry::TPhase::Replying, WebNowMs());
  MHD_queue_response(connection, static_cast<unsigned int>(reply.Status), response);
  MHD_destroy_response(response);
}

// ---- The library's callbacks ----

TWebConnectionEntry* TWebDaemon::EntryOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info == nullptr ? nullptr
                         : static_cast<TWebConnectionEntry*>(*reinterpret_cast<void* const*>(info));
}

MHD_Result TWebDaemon::OnAccept(void* self, const sockaddr* address, socklen_t) {
  auto* d = static_cast<TWebDaemon*>(self);
  uint32_t key = 0;
  if (!d->core_.Admit(address, key)) return MHD_NO;
  d->admitted_ = true;
  d->admitted_key_ = key;
  return MHD_YES;
}

void TWebDaemon::OnConnection(void* self, MHD_Connection* connection, void** context,
                              MHD_ConnectionNotificationCode code) {
  auto* d = static_cast<TWebDaemon*>(self);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    // The entry holds the slots from here on.
    d->admitted_ = false;
    auto entry = std::make_unique<TWebConnectionEntry>();
    entry->Owner = d;
    const MHD_ConnectionInfo* fd_info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    entry->Fd = fd_info != nullptr ? fd_info->connect_fd : -1;
    const MHD_ConnectionInfo* peer =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (peer != nullptr && peer->client_addr != nullptr &&
        peer->client_addr->sa_family == AF_INET) {
      entry->PeerAddress = AddressText(peer->client_addr);
      entry->PeerPort = PortOf(peer->client_addr);
      entry->PeerKey = reinterpret_cast<const sockaddr_in*>(peer->client_addr)->sin_addr.s_addr;
      entry->PeerIsLoopback = IsLoopbackAddress(entry->PeerAddress);
    }
    sockaddr_storage local{};
    socklen_t len = sizeof(local);
    if (entry->Fd >= 0 && getsockname(entry->Fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      entry->LocalAddress = AddressText(reinterpret_cast<sockaddr*>(&local));
      entry->LocalPort = PortOf(reinterpret_cast<sockaddr*>(&local));
    }
    entry->Since = WebNowMs();
    TWebConnectionEntry* e = entry.release();
    *context = e;
    d->AddEntry(e);
    return;
  }
  std::unique_ptr<TWebConnectionEntry> entry(static_cast<TWebConnectionEntry*>(*context));
  *context = nullptr;
  if (!entry) return;
  d->RemoveEntry(entry.get());
}

void* TWebDaemon::OnRequestLine(void* self, const char* uri, MHD_Connection* connection) {
  auto* d = static_cast<TWebDaemon*>(self);
  if (TWebConnectionEntry* e = EntryOf(connection)) {
    e->Target = uri != nullptr ? uri : "";
    d->SetPhase(*e, TWebConnectionEntry::TPhase::Head, e->Since);
  }
  return nullptr;
}

void TWebDaemon::OnCompleted(void* self, MHD_Connection*, void** request,
                             MHD_RequestTerminationCode) {
  auto* d = static_cast<TWebDaemon*>(self);
  auto* e = static_cast<TWebConnectionEntry*>(*request);
  *request = nullptr;
  if (e == nullptr) return;
  d->core_.Release(*e);
  e->Target.clear();
  d->SetPhase(*e, TWebConnectionEntry::TPhase::Waiting, WebNowMs());
}

MHD_Result TWebDaemon::Refuse(TWebServerCore& core, TWebConnectionEntry& e, MHD_Connection* c,
                              unsigned int status, const char* reason) {
  core.Release(e);
  const std::string body = std::string(reason) + ".";
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, "Content-Type", "text/html");
  MHD_add_response_header(response, "Connection", "close");
  const MHD_Result queued = MHD_queue_response(c, status, response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result TWebDaemon::OnRequest(void* self, MHD_Connection* connection, const char*,
                                 const char* method, const char*, const char* upload_data,
                                 size_t* upload_size, void** request) {
  auto* d = static_cast<TWebDaemon*>(self);
  TWebServerCore& core = d->core_;
  TWebConnectionEntry* e = EntryOf(connection);
  if (e == nullptr) return MHD_NO;
  if (*request == nullptr) {
    // The head is in.
    *request = e;
    // Bodies come with their length here (forms are small); the walk over
    // the headers for it counts them too.
    struct TLength {
      bool Bad = false;
      bool Chunked = false;
      bool Have = false;
      uint64_t Value = 0;
    } length;
    const int headers = MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
          auto* l = static_cast<TLength*>(cls);
          if (SameNameNoCase(key, "Transfer-Encoding")) {
            l->Chunked = true;
          } else if (SameNameNoCase(key, "Content-Length")) {
            const std::string_view v = value != nullptr ? value : "";
            uint64_t n = 0;
            if (v.empty() || v.size() > 18) l->Bad = true;
            for (const char c : v) {
              if (c < '0' || c > '9') {
                l->Bad = true;
                break;
              }
              n = n * 10 + static_cast<uint64_t>(c - '0');
            }
            if (l->Have && n != l->Value) l->Bad = true;
            l->Have = true;
            l->Value = n;
          }
          return MHD_YES;
        },
        &length);
    const MHD_ConnectionInfo* size =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    if (headers > kMaxWebHeaderLines || (size != nullptr && size->header_size > kMaxWebHeadBytes)) {
      return Refuse(core, *e, connection, 431, "Request Header Fields Too Large");
    }
    if (length.Chunked) return Refuse(core, *e, connection, 411, "Length Required");
    if (length.Bad) return Refuse(core, *e, connection, 400, "Bad Request");
    if (length.Value > kMaxWebRequestBody) {
      return Refuse(core, *e, connection, 413, "Payload Too Large");
    }
    // A reply queued before the library has taken the whole request
    // would end the connection: it is given in the next call, which comes
    // at once when there is no body.
    if (length.Value == 0) return MHD_YES;
    if (!core.Reserve(length.Value)) {
      return Refuse(core, *e, connection, 503, "Service Unavailable");
    }
    e->Reserved = length.Value;
    e->BodyLength = length.Value;
    e->Body.reserve(length.Value);
    d->SetPhase(*e, TWebConnectionEntry::TPhase::Body, e->Since);
    return MHD_YES;
  }
  if (*upload_size > 0) {
    const size_t take =
        std::min(*upload_size, e->BodyLength - std::min(e->BodyLength, e->Body.size()));
    e->Body.append(upload_data, take);
    *upload_size = 0;
    return MHD_YES;
  }
  core.Answer(*e, connection, method);
  return MHD_YES;
}

// ---- The polling thread ----

namespace {

// One polling thread: the daemon waits for its events itself (a tick at
// most, so that the deadlines are looked at and a stop is seen) and does
// the work that is due.
class TWebServerThread final : public TRkThread {
 public:
  explicit TWebServerThread(TWebDaemon& daemon)
      : TRkThread(false, "WebStatusServer"), daemon_(daemon) {}
  ~TWebServerThread() override { TerminateAndWait(); }

 protected:
  void Execute() override {
    ActivateThreadCheckpoints();
    SetCheckpointThreadName(Name());
    while (!IsTerminated()) daemon_.RunHanded(kWebTickMs);
    CP("WebStatThreadX");
  }

 private:
  TWebDaemon& daemon_;
};

}  // namespace

std::unique_ptr<TRkThread> StartWebPollingThread(TWebDaemon& daemon) {
  return CreateRkThread<TWebServerThread>(daemon);
}

}  // namespace vantorell
