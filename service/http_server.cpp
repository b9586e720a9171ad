#include "service/http_server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "foundation/checkpoints.h"
#include "foundation/console.h"
#include "foundation/critical_section.h"
#include "foundation/exceptions.h"
#include "foundation/threads.h"
#include "service/service_test_seam.h"

namespace vantorell {

namespace {

// The threads look at their connections' deadlines at least this often.
constexpr int kTickMs = 50;
// libmicrohttpd keeps a connection's head, its parsed headers and the head
// of its reply in one pool of this size (the library's default); a head
// that does not fit gets 431 from the library itself. The library clears
// the whole pool for every request, so each byte of it costs on every
// request: it is twice the largest head the limits let through, which
// leaves room for the records of kMaxWebHeaderLines parsed lines and the
// reply's head (a test sends heads at both limits at once).
constexpr size_t kConnectionPoolBytes = 32 * 1024;
static_assert(kConnectionPoolBytes >= 2 * kMaxWebHeadBytes,
              "the pool holds every head within the limits");

// The monotonic clock as the system last ticked it: the deadlines are looked
// at every kTickMs, and it is read several times per request, so the
// cheap reading (no time source is asked) is exact enough.
int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Header names are ASCII: folded without the locale's look-up, which every
// request's headers would pay for.
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool SameNameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameNameNoCase(text.substr(0, prefix.size()), prefix);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" decoded (a "%" without two hex digits stays as it is); with
// PlusIsBlank "+" becomes " ".
RawByteString Decode(std::string_view text, bool plus_is_blank) {
  RawByteString out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += plus_is_blank && c == '+' ? ' ' : c;
  }
  return out;
}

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

void ParseWebForm(std::string_view form, std::multimap<RawByteString, RawByteString>& params) {
  size_t at = 0;
  while (at <= form.size()) {
    size_t end = form.find('&', at);
    if (end == std::string_view::npos) end = form.size();
    const std::string_view pair = form.substr(at, end - at);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      const RawByteString name = Decode(pair.substr(0, eq), true);
      const RawByteString value =
          eq == std::string_view::npos ? RawByteString() : Decode(pair.substr(eq + 1), true);
      if (!name.empty()) params.emplace(name, value);
    }
    at = end + 1;
  }
}

void ParseWebTarget(std::string_view target, RawByteString& document,
                    std::multimap<RawByteString, RawByteString>& params) {
  const size_t fragment = target.find('#');
  if (fragment != std::string_view::npos) target = target.substr(0, fragment);
  const size_t query = target.find('?');
  document = Decode(target.substr(0, query), false);
  if (query != std::string_view::npos) ParseWebForm(target.substr(query + 1), params);
}

// ---- The connections and the daemons ----

class TWebDaemon;

// One connection, as the server keeps it beside libmicrohttpd's own record:
// where its current request stands and since when, for the deadlines and for
// choosing connections to shed; and the request's raw target and body.
struct TWebConnectionEntry {
  enum class TPhase {
    Waiting,   // for a request (a new or kept-alive connection)
    Head,      // the request line is in, the head is coming
    Body,      // the head is in, the body is coming
    Replying,  // the reply is being sent
  };

  TWebDaemon* Owner = nullptr;
  int Fd = -1;
  RawByteString PeerAddress;
  int PeerPort = 0;
  uint32_t PeerKey = 0;  // IPv4 address, network order; 0 when none
  bool PeerIsLoopback = false;
  RawByteString LocalAddress;
  int LocalPort = 0;

  // Guarded by the owner's mutex (other threads read them to shed).
  TPhase Phase = TPhase::Waiting;
  int64_t Since = 0;
  // Shut down by the server: the library closes it on its next turn, and it
  // no longer counts among the open connections.
  bool Shed = false;

  // The owner's thread only.
  RawByteString Target;
  RawByteString Body;
  size_t BodyLength = 0;
  size_t Reserved = 0;  // bytes of the input budget held
};

class TWebServerCore {
 public:
  TWebServerCore(TWebHandler handler, bool limit_loopback_peers, int64_t request_deadline_ms)
      : handler_(std::move(handler)),
        limit_loopback_peers_(limit_loopback_peers),
        request_deadline_ms_(request_deadline_ms > 0 ? request_deadline_ms
                                                     : kWebRequestDeadlineMs) {}

  void Answer(TWebConnectionEntry& entry, MHD_Connection* connection, const char* method);
  // Takes the connection's slots (Key: the address's, 0 when it has none).
  bool Admit(const sockaddr* address, uint32_t& key);
  // Gives back the slots Admit took for a connection the library never made.
  void GiveBack(uint32_t key);
  void ForgetAddress(uint32_t key);
  void Register(TWebConnectionEntry& entry);
  void Unregister(TWebConnectionEntry& entry);
  // Shuts the connection down that gives way best; false when none may.
  bool ShedOne();
  bool Reserve(size_t bytes) {
    int64_t held = buffered_.load(std::memory_order_relaxed);
    do {
      if (held + static_cast<int64_t>(bytes) > static_cast<int64_t>(kWebInputBudget)) return false;
    } while (!buffered_.compare_exchange_weak(held, held + static_cast<int64_t>(bytes)));
    return true;
  }
  void Release(TWebConnectionEntry& entry) {
    if (entry.Reserved > 0) buffered_.fetch_sub(static_cast<int64_t>(entry.Reserved));
    entry.Reserved = 0;
    RawByteString().swap(entry.Body);
    entry.BodyLength = 0;
  }
  int64_t RequestDeadlineMs() const { return request_deadline_ms_; }
  int Open() const { return open_.load(std::memory_order_acquire); }
  // Any polling thread, now and then: once a flood of connections is over,
  // gives the memory their pools and records left free back to the system.
  void TrimAfterFlood(int64_t now);
  int64_t Buffered() const { return buffered_.load(std::memory_order_acquire); }
  // Counted out of the open connections once.
  void MarkShed(TWebConnectionEntry& entry) {
    if (entry.Shed) return;
    entry.Shed = true;
    open_.fetch_sub(1, std::memory_order_acq_rel);
  }

  std::vector<TWebDaemon*> Daemons;  // set before the threads start

 private:
  const TWebHandler handler_;
  const bool limit_loopback_peers_;
  const int64_t request_deadline_ms_;
  std::atomic<int> open_{0};
  std::atomic<int64_t> buffered_{0};
  // Connections ended since the memory was last given back, and when.
  std::atomic<int> ended_since_trim_{0};
  std::atomic<int64_t> last_trim_{0};
  std::mutex addresses_mutex_;
  std::unordered_map<uint32_t, int> per_address_;
};

// One libmicrohttpd daemon and the connections it has accepted.
class TWebDaemon {
 public:
  TWebDaemon(TWebServerCore& core) : core_(core) {}
  ~TWebDaemon() { Close(); }
  TWebDaemon(const TWebDaemon&) = delete;
  TWebDaemon& operator=(const TWebDaemon&) = delete;

  // The daemon has no listening socket: its connections are given to it.
  // With Handed_over, they come from another thread through HandOver and
  // the daemon's thread waits with RunHanded.
  bool Open(RawByteString& error, bool handed_over = false) {
    const unsigned int flags =
        MHD_USE_EPOLL | MHD_USE_ITC | MHD_USE_TURBO | MHD_USE_NO_LISTEN_SOCKET;
    size_t pool_bytes = kConnectionPoolBytes;
    if (const TServiceSeam* seam = ServiceSeamIfAny()) {
      if (const size_t bytes = seam->WebConnectionPoolBytes.load()) pool_bytes = bytes;
    }
    MHD_OptionItem options[] = {
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(pool_bytes), nullptr},
        // Ours are kept in Admit; connections shed and not yet closed still
        // count in the library's.
        {MHD_OPTION_CONNECTION_LIMIT, 2 * kMaxWebConnections, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, kKeepAliveSeconds, nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&OnCompleted), this},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&OnConnection), this},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&OnRequestLine), this},
        {MHD_OPTION_END, 0, nullptr},
    };
    daemon_ = MHD_start_daemon(flags, 0, &OnAccept, this, &OnRequest, this, MHD_OPTION_ARRAY,
                               options, MHD_OPTION_END);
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
    if (WebWakeInLibrarySet()) {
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

  void Close() {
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

  // The library's reply for a page kept for many requests (Reply has a
  // shared body and no headers of its own): made for the first request
  // that gets the page and queued again for the others; null when the
  // library cannot make one. The daemon's thread only.
  MHD_Response* KeptReply(const TWebResponse& reply) {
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

  // The library's reply with Reply's headers and Page (or Reply's own
  // body) as its body; null when the library cannot make one.
  static MHD_Response* MakeReply(const TWebResponse& reply,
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

  MHD_Daemon* Daemon() const { return daemon_; }

  // Runs the library's work that is due, then the deadlines when it is time.
  void Run(int64_t now) {
    MHD_run(daemon_);
    SweepWhenDue(now);
  }
  // How long the thread may wait for events.
  int WaitMs() const {
    MHD_UNSIGNED_LONG_LONG timeout = kTickMs;
    if (MHD_get_timeout(daemon_, &timeout) == MHD_YES && timeout < kTickMs) {
      return static_cast<int>(timeout);
    }
    return kTickMs;
  }
  int Connections() const {
    TRkLockGuard guard(mutex_);
    return static_cast<int>(entries_.size());
  }

  // Any thread: the connections served here and those handed over and not
  // yet taken up (one being taken up may count twice for a moment).
  int Load() const { return Connections() + in_flight_.load(std::memory_order_acquire); }

  // The accepting thread: gives Fd (an accepted connection from Peer) to
  // this daemon's thread, which hands it to the library; the library's
  // accept policy decides on it there. The socket is closed when it cannot
  // be handed over.
  void HandOver(int fd, const sockaddr_storage& peer, socklen_t len) {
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

  // The daemon's thread, for a daemon that is handed its connections: waits
  // for events or handed connections up to Max_wait_ms, takes the handed
  // ones up, runs the library's work and the deadlines when it is time.
  void RunHanded(int max_wait_ms) {
    const int wait_ms = std::min(max_wait_ms, WaitMs());
    if (wait_fd_ < 0) {
      // One system call a turn: the wait and the library's events at once.
      MHD_run_wait(daemon_, wait_ms);
      if (!wake_pending_.load() || !wake_pending_.exchange(false)) {
        SweepWhenDue(NowMs());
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
    Run(NowMs());
  }

  // Any thread: the entry that gives way best here, with its rank (0: none).
  // Idle keep-alive connections first, then the request that has taken
  // longest, then the slowest reply.
  std::pair<int, int64_t> Candidate() const {
    TRkLockGuard guard(mutex_);
    int best_rank = 0;
    int64_t best_since = 0;
    for (const TWebConnectionEntry* e : entries_) {
      if (e->Shed) continue;
      const int rank = Rank(*e);
      if (rank > best_rank || (rank == best_rank && e->Since < best_since)) {
        best_rank = rank;
        best_since = e->Since;
      }
    }
    return {best_rank, best_since};
  }
  // Any thread: sheds the connection that Candidate named, if it is still
  // the one; false when it is gone.
  bool ShedCandidate(int rank, int64_t since) {
    TRkLockGuard guard(mutex_);
    for (TWebConnectionEntry* e : entries_) {
      if (e->Shed || Rank(*e) != rank || e->Since != since) continue;
      CP("WebStatShed");
      // The library sees the end on its next turn and closes the socket;
      // until the entry is gone, the descriptor is still the connection's.
      ::shutdown(e->Fd, SHUT_RDWR);
      core_.MarkShed(*e);
      return true;
    }
    return false;
  }

 private:
  struct THanded {
    int Fd;
    sockaddr_storage Peer;
    socklen_t Len;
  };

  void TakeHandedOver() {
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

  static int Rank(const TWebConnectionEntry& e) {
    using P = TWebConnectionEntry::TPhase;
    switch (e.Phase) {
      case P::Waiting:
        return 3;
      case P::Head:
      case P::Body:
        return 2;
      case P::Replying:
        return 1;
    }
    return 0;
  }

  void SweepWhenDue(int64_t now) {
    if (now < next_sweep_) return;
    next_sweep_ = now + kTickMs;
    Sweep(now);
    core_.TrimAfterFlood(now);
  }

  void SetPhase(TWebConnectionEntry& e, TWebConnectionEntry::TPhase phase, int64_t since) {
    TRkLockGuard guard(mutex_);
    e.Phase = phase;
    e.Since = since;
  }

  // The request deadline and the reply deadline.
  void Sweep(int64_t now) {
    using P = TWebConnectionEntry::TPhase;
    const int64_t request_deadline = core_.RequestDeadlineMs();
    TRkLockGuard guard(mutex_);
    for (TWebConnectionEntry* e : entries_) {
      if (e->Shed) continue;
      if (e->Phase == P::Replying) {
        if (now - e->Since < int64_t{kWebWriteTimeoutSeconds} * 1000) continue;
      } else {
        if (now - e->Since < request_deadline) continue;
        // Nothing of this connection is being written now (its reply has
        // not begun, and the library works on this thread only): the
        // client gets the reason before the end.
        static constexpr char kTimeout[] =
            "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/html\r\nContent-Length: 16\r\n"
            "Connection: close\r\n\r\nRequest Timeout.";
        (void)!::send(e->Fd, kTimeout, sizeof(kTimeout) - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      ::shutdown(e->Fd, SHUT_RDWR);
      core_.MarkShed(*e);
    }
  }

  static TWebConnectionEntry* EntryOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info == nullptr
               ? nullptr
               : static_cast<TWebConnectionEntry*>(*reinterpret_cast<void* const*>(info));
  }

  static MHD_Result OnAccept(void* self, const sockaddr* address, socklen_t) {
    auto* d = static_cast<TWebDaemon*>(self);
    uint32_t key = 0;
    if (!d->core_.Admit(address, key)) return MHD_NO;
    d->admitted_ = true;
    d->admitted_key_ = key;
    return MHD_YES;
  }

 public:
  // The daemon's thread: hands an accepted socket to the library. The
  // library may still drop the connection after the accept policy took its
  // slots (it could not allocate the connection or its pool, or its own
  // limit was reached), closing the socket without a word to the
  // connection notice: the slots then come back here.
  void AddToLibrary(int fd, const sockaddr* peer, socklen_t len) {
    admitted_ = false;
    (void)MHD_add_connection(daemon_, fd, peer, len);
    if (admitted_) core_.GiveBack(admitted_key_);
    admitted_ = false;
  }

 private:
  static void OnConnection(void* self, MHD_Connection* connection, void** context,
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
      if (entry->Fd >= 0 &&
          getsockname(entry->Fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        entry->LocalAddress = AddressText(reinterpret_cast<sockaddr*>(&local));
        entry->LocalPort = PortOf(reinterpret_cast<sockaddr*>(&local));
      }
      entry->Since = NowMs();
      TWebConnectionEntry* e = entry.release();
      *context = e;
      {
        TRkLockGuard guard(d->mutex_);
        d->entries_.push_back(e);
      }
      d->core_.Register(*e);
      return;
    }
    std::unique_ptr<TWebConnectionEntry> entry(static_cast<TWebConnectionEntry*>(*context));
    *context = nullptr;
    if (!entry) return;
    {
      TRkLockGuard guard(d->mutex_);
      d->entries_.erase(std::find(d->entries_.begin(), d->entries_.end(), entry.get()));
    }
    d->core_.Release(*entry);
    d->core_.Unregister(*entry);
  }

  static void* OnRequestLine(void* self, const char* uri, MHD_Connection* connection) {
    auto* d = static_cast<TWebDaemon*>(self);
    if (TWebConnectionEntry* e = EntryOf(connection)) {
      e->Target = uri != nullptr ? uri : "";
      d->SetPhase(*e, TWebConnectionEntry::TPhase::Head, e->Since);
    }
    return nullptr;
  }

  static void OnCompleted(void* self, MHD_Connection*, void** request, MHD_RequestTerminationCode) {
    auto* d = static_cast<TWebDaemon*>(self);
    auto* e = static_cast<TWebConnectionEntry*>(*request);
    *request = nullptr;
    if (e == nullptr) return;
    d->core_.Release(*e);
    e->Target.clear();
    d->SetPhase(*e, TWebConnectionEntry::TPhase::Waiting, NowMs());
  }

  // A short error reply; the connection ends after it.
  static MHD_Result Refuse(TWebServerCore& core, TWebConnectionEntry& e, MHD_Connection* c,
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

  static MHD_Result OnRequest(void* self, MHD_Connection* connection, const char*,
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
      if (headers > kMaxWebHeaderLines ||
          (size != nullptr && size->header_size > kMaxWebHeadBytes)) {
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

  struct TKeptReply {
    std::shared_ptr<const RawByteString> Page;
    RawByteString ContentType;
    RawByteString ContentDisposition;
    MHD_Response* Response = nullptr;  // one use of it is ours
  };

  TWebServerCore& core_;
  MHD_Daemon* daemon_ = nullptr;
  // The kept pages' replies: the main page, the status line and the head
  // with a spare, for a page that is built again.
  std::array<TKeptReply, 4> kept_replies_;
  size_t next_kept_ = 0;
  int epoll_fd_ = -1;
  // Connections handed over by the accepting thread (Open's handed_over):
  // the wake-up, in the library's set or with it in the thread's own
  // (wait_fd_, else -1), and its mark for a thread waiting in the library's.
  int wake_fd_ = -1;
  int wait_fd_ = -1;
  std::atomic<bool> wake_pending_{false};
  std::mutex handed_mutex_;
  std::vector<THanded> handed_;
  std::atomic<int> in_flight_{0};
  int64_t next_sweep_ = 0;
  // The daemon's thread: the accept policy took slots for the connection
  // being handed to the library, and no entry holds them yet.
  bool admitted_ = false;
  uint32_t admitted_key_ = 0;
  mutable std::mutex mutex_;  // guards entries_ and the entries' Phase, Since, Shed
  std::vector<TWebConnectionEntry*> entries_;

  friend class TWebServerCore;
};

// ---- TWebServerCore ----

bool TWebServerCore::Admit(const sockaddr* address, uint32_t& key) {
  // The slots are taken here, before the library makes the connection, so
  // that threads accepting at the same moment never pass a limit together.
  key = 0;
  if (address != nullptr && address->sa_family == AF_INET) {
    key = reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr;
    if ((ntohl(key) >> 24) != 127 || limit_loopback_peers_) {
      TRkLockGuard guard(addresses_mutex_);
      int& count = per_address_[key];
      if (count >= kMaxWebConnectionsPerAddress) return false;
      ++count;
    } else {
      key = 0;
    }
  }
  int open = open_.load(std::memory_order_acquire);
  for (int attempt = 0; attempt < 8;) {
    if (open < kMaxWebConnections) {
      if (open_.compare_exchange_weak(open, open + 1, std::memory_order_acq_rel)) return true;
      continue;
    }
    // Full: the connection that gives way best makes room.
    if (!ShedOne()) break;
    ++attempt;
    open = open_.load(std::memory_order_acquire);
  }
  if (key != 0) ForgetAddress(key);
  key = 0;
  return false;
}

void TWebServerCore::GiveBack(uint32_t key) {
  open_.fetch_sub(1, std::memory_order_acq_rel);
  if (key != 0) ForgetAddress(key);
}

void TWebServerCore::ForgetAddress(uint32_t key) {
  TRkLockGuard guard(addresses_mutex_);
  const auto it = per_address_.find(key);
  if (it != per_address_.end() && --it->second <= 0) per_address_.erase(it);
}

void TWebServerCore::Register(TWebConnectionEntry& entry) {
  // Admit counted it; only the loopback network's addresses were not.
  if ((ntohl(entry.PeerKey) >> 24) == 127 && !limit_loopback_peers_) entry.PeerKey = 0;
}

void TWebServerCore::Unregister(TWebConnectionEntry& entry) {
  if (!entry.Shed) open_.fetch_sub(1, std::memory_order_acq_rel);
  if (entry.PeerKey != 0) ForgetAddress(entry.PeerKey);
  ended_since_trim_.fetch_add(1, std::memory_order_relaxed);
}

void TWebServerCore::TrimAfterFlood(int64_t now) {
  // Each connection takes its pool and records from the heap of the thread
  // that serves it; freed, they stay with the process (the heap's free
  // pages lie between pieces still in use, so nothing shrinks by itself),
  // and a flood of a few hundred thousand connections left some 40 MB of
  // free heap resident for good. Once the flood is over (as many
  // connections ended as the server keeps, and few are left open) the free
  // pages are given back, at most once a second; the pages themselves are
  // reused in place, so the next flood finds its memory again.
  if (ended_since_trim_.load(std::memory_order_relaxed) < kMaxWebConnections ||
      open_.load(std::memory_order_relaxed) > kMaxWebConnections / 8) {
    return;
  }
  int64_t last = last_trim_.load(std::memory_order_relaxed);
  if (now - last < 1000 || !last_trim_.compare_exchange_strong(last, now)) return;
  ended_since_trim_.store(0, std::memory_order_relaxed);
  CP("WebStatTrim");
  malloc_trim(0);
}

bool TWebServerCore::ShedOne() {
  for (int attempt = 0; attempt < 4; ++attempt) {
    TWebDaemon* best = nullptr;
    std::pair<int, int64_t> best_candidate{0, 0};
    for (TWebDaemon* d : Daemons) {
      const auto c = d->Candidate();
      if (c.first == 0) continue;
      if (best == nullptr || c.first > best_candidate.first ||
          (c.first == best_candidate.first && c.second < best_candidate.second)) {
        best = d;
        best_candidate = c;
      }
    }
    if (best == nullptr) return false;
    if (best->ShedCandidate(best_candidate.first, best_candidate.second)) return true;
  }
  return false;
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
    e.Owner->SetPhase(e, TWebConnectionEntry::TPhase::Replying, NowMs());
    MHD_queue_response(connection, 200, response);
    return;
  }
  MHD_Response* response = TWebDaemon::MakeReply(reply, std::move(reply.SharedBody));
  if (response == nullptr) return;
  e.Owner->SetPhase(e, TWebConnectionEntry::TPhase::Replying, NowMs());
  MHD_queue_response(connection, static_cast<unsigned int>(reply.Status), response);
  MHD_destroy_response(response);
}

// ---- The threads ----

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
    while (!IsTerminated()) daemon_.RunHanded(kTickMs);
    CP("WebStatThreadX");
  }

 private:
  TWebDaemon& daemon_;
};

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
      if (::poll(&ready, 1, kTickMs) <= 0) continue;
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
          ::poll(nullptr, 0, kTickMs);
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

bool WebWakeInLibrarySet() {
  if (const TServiceSeam* seam = ServiceSeamIfAny()) {
    if (seam->WebWaitNested.load()) return false;
  }
  // The versions checked to pass over an event of their set whose data is
  // null (the test suite holds it for the one it is built against); any
  // other gets the set of the thread's own.
  const char* version = MHD_get_version();
  return version != nullptr && std::strcmp(version, "0.9.75") == 0;
}

int DefaultWebThreads() {
  // Half the processors: the pages share the machine with the service's own
  // work (checksums, listings, unpacking) and, on a busy machine, with their
  // clients; with a thread for every processor the polling threads outnumber
  // the free processors under load, each wakes for fewer ready connections
  // and the replies wait on the scheduler.
  return std::clamp((UsableProcessors() + 1) / 2, 1, kMaxWebThreads);
}

TRkHttpServer::TRkHttpServer(TWebHandler handler, int threads, bool limit_loopback_peers,
                             int64_t request_deadline_ms)
    : core_(std::make_unique<TWebServerCore>(std::move(handler), limit_loopback_peers,
                                             request_deadline_ms)) {
  if (threads <= 0) threads = DefaultWebThreads();
  threads_ = std::clamp(threads, 1, kMaxWebThreads);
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
      for (auto& d : daemons_) threads_list_.push_back(CreateRkThread<TWebServerThread>(*d));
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

bool TRkHttpServer::ServeConnection(int sock) {
  TWebDaemon daemon(*core_);
  RawByteString error;
  if (!daemon.Open(error)) {
    ::close(sock);
    return false;
  }
  sockaddr_storage peer{};
  socklen_t len = sizeof(peer);
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
      peer.ss_family != AF_INET) {
    // A peer without an IPv4 address (one end of a socket pair): the library
    // needs an address, and none of the loopback network is given.
    sockaddr_in elsewhere{};
    elsewhere.sin_family = AF_INET;
    elsewhere.sin_addr.s_addr = htonl(0xC0000201);  // 192.0.2.1
    std::memcpy(&peer, &elsewhere, sizeof(elsewhere));
    len = sizeof(elsewhere);
  }
  daemon.AddToLibrary(sock, reinterpret_cast<sockaddr*>(&peer), len);
  if (daemon.Connections() == 0) return false;
  // Serves until the library has closed the connection.
  do {
    MHD_run_wait(daemon.Daemon(), daemon.WaitMs());
    daemon.Run(NowMs());
  } while (daemon.Connections() > 0);
  return true;
}

int TRkHttpServer::WorkerCount() const { return static_cast<int>(threads_list_.size()); }
int TRkHttpServer::ConnectionCount() const { return core_->Open(); }
int64_t TRkHttpServer::BufferedBytes() const { return core_->Buffered(); }

std::vector<int> TRkHttpServer::ThreadConnectionCounts() const {
  std::vector<int> counts;
  for (const auto& d : daemons_) counts.push_back(d->Connections());
  return counts;
}

}  // namespace vantorell
