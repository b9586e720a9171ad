#pragma once
// The parts of the web server beneath TRkHttpServer, shared by its units:
// - http_server_limits.cpp: the limits and the connection table (slots per
//   server and per address, shedding, the input budget, the deadlines);
// - http_server_daemon.cpp: one libmicrohttpd daemon driven by its polling
//   thread (connections handed over, the library's callbacks, the replies);
// - http_server_accept.cpp: the accepting thread, and the server's Bind,
//   Start and Stop.
// Nothing outside the web server uses these (its tests' probe aside).
//
// Ownership: the server owns the core and the daemons; a daemon owns its
// connections' entries (each made when the library starts the connection
// and freed when the library ends it). Which thread touches what is said at
// each member.
#include <microhttpd.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/types.h"
#include "service/http_server.h"

namespace vantorell {

class TRkThread;

// The threads look at their connections' deadlines at least this often.
inline constexpr int kWebTickMs = 50;
// libmicrohttpd keeps a connection's head, its parsed headers and the head
// of its reply in one pool of this size (the library's default); a head
// that does not fit gets 431 from the library itself. The library clears
// the whole pool for every request, so each byte of it costs on every
// request: it is twice the largest head the limits let through, which
// leaves room for the records of kMaxWebHeaderLines parsed lines and the
// reply's head (a test sends heads at both limits at once).
inline constexpr size_t kWebConnectionPoolBytes = 32 * 1024;
static_assert(kWebConnectionPoolBytes >= 2 * kMaxWebHeadBytes,
              "the pool holds every head within the limits");

// The monotonic clock as the system last ticked it: the deadlines are looked
// at every kWebTickMs, and it is read several times per request, so the
// cheap reading (no time source is asked) is exact enough.
inline int64_t WebNowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Header names are ASCII: folded without the locale's look-up, which every
// request's headers would pay for.
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

inline bool SameNameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

inline bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameNameNoCase(text.substr(0, prefix.size()), prefix);
}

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

// What the daemons of one server share: the handler, the limits over all
// connections (slots, per address, the input budget) and the shedding
// among the daemons. Any thread.
class TWebServerCore {
 public:
  TWebServerCore(TWebHandler handler, const TWebServerOptions& options);

  // The daemon's thread: the request is whole; runs the handler and queues
  // its reply.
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
  // Takes Bytes of the input budget; false when they would pass it.
  bool Reserve(size_t bytes) {
    int64_t held = buffered_.load(std::memory_order_relaxed);
    do {
      if (held + static_cast<int64_t>(bytes) > static_cast<int64_t>(kWebInputBudget)) return false;
    } while (!buffered_.compare_exchange_weak(held, held + static_cast<int64_t>(bytes)));
    return true;
  }
  // Gives back the entry's share of the budget and drops its body.
  void Release(TWebConnectionEntry& entry) {
    if (entry.Reserved > 0) buffered_.fetch_sub(static_cast<int64_t>(entry.Reserved));
    entry.Reserved = 0;
    RawByteString().swap(entry.Body);
    entry.BodyLength = 0;
  }
  int64_t RequestDeadlineMs() const { return request_deadline_ms_; }
  size_t ConnectionPoolBytes() const { return connection_pool_bytes_; }
  bool WaitInOwnSet() const { return wait_in_own_set_; }
  int Open() const { return open_.load(std::memory_order_acquire); }
  // Any polling thread, now and then: once a flood of connections is over,
  // gives the memory their pools and records left free back to the system.
  void TrimAfterFlood(int64_t now);
  int64_t Buffered() const { return buffered_.load(std::memory_order_acquire); }
  // Counted out of the open connections once (under the owner's mutex).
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
  const size_t connection_pool_bytes_;
  const bool wait_in_own_set_;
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
  explicit TWebDaemon(TWebServerCore& core) : core_(core) {}
  ~TWebDaemon() { Close(); }
  TWebDaemon(const TWebDaemon&) = delete;
  TWebDaemon& operator=(const TWebDaemon&) = delete;

  // ---- The library (http_server_daemon.cpp) ----

  // The daemon has no listening socket: its connections are given to it.
  // With Handed_over, they come from another thread through HandOver and
  // the daemon's thread waits with RunHanded.
  bool Open(RawByteString& error, bool handed_over = false);
  void Close();
  MHD_Daemon* Daemon() const { return daemon_; }
  // The library's reply for a page kept for many requests (Reply has a
  // shared body and no headers of its own): made for the first request
  // that gets the page and queued again for the others; null when the
  // library cannot make one. The daemon's thread only.
  MHD_Response* KeptReply(const TWebResponse& reply);
  // The library's reply with Reply's headers and Page (or Reply's own
  // body) as its body; null when the library cannot make one.
  static MHD_Response* MakeReply(const TWebResponse& reply,
                                 std::shared_ptr<const RawByteString> page);
  // Runs the library's work that is due, then the deadlines when it is time.
  void Run(int64_t now);
  // How long the thread may wait for events.
  int WaitMs() const;
  // The accepting thread: gives Fd (an accepted connection from Peer) to
  // this daemon's thread, which hands it to the library; the library's
  // accept policy decides on it there. The socket is closed when it cannot
  // be handed over.
  void HandOver(int fd, const sockaddr_storage& peer, socklen_t len);
  // The daemon's thread, for a daemon that is handed its connections: waits
  // for events or handed connections up to Max_wait_ms, takes the handed
  // ones up, runs the library's work and the deadlines when it is time.
  void RunHanded(int max_wait_ms);
  // The daemon's thread: hands an accepted socket to the library. The
  // library may still drop the connection after the accept policy took its
  // slots (it could not allocate the connection or its pool, or its own
  // limit was reached), closing the socket without a word to the
  // connection notice: the slots then come back here.
  void AddToLibrary(int fd, const sockaddr* peer, socklen_t len);

  // ---- The connection table (http_server_limits.cpp) ----

  // Any thread: the connections served here.
  int Connections() const;
  // Any thread: the connections served here and those handed over and not
  // yet taken up (one being taken up may count twice for a moment).
  int Load() const { return Connections() + in_flight_.load(std::memory_order_acquire); }
  // Any thread: the entry that gives way best here, with its rank (0: none).
  // Idle keep-alive connections first, then the request that has taken
  // longest, then the slowest reply.
  std::pair<int, int64_t> Candidate() const;
  // Any thread: sheds the connection that Candidate named, if it is still
  // the one; false when it is gone.
  bool ShedCandidate(int rank, int64_t since);
  // Where the entry's request stands, and since when.
  void SetPhase(TWebConnectionEntry& e, TWebConnectionEntry::TPhase phase, int64_t since);
  // The daemon's thread: a connection the library started, or ended.
  void AddEntry(TWebConnectionEntry* e);
  void RemoveEntry(TWebConnectionEntry* e);

 private:
  struct THanded {
    int Fd;
    sockaddr_storage Peer;
    socklen_t Len;
  };
  struct TKeptReply {
    std::shared_ptr<const RawByteString> Page;
    RawByteString ContentType;
    RawByteString ContentDisposition;
    MHD_Response* Response = nullptr;  // one use of it is ours
  };

  void TakeHandedOver();
  static int Rank(const TWebConnectionEntry& e);
  void SweepWhenDue(int64_t now);
  // The request deadline and the reply deadline.
  void Sweep(int64_t now);

  // The library's callbacks, on the daemon's thread.
  static TWebConnectionEntry* EntryOf(MHD_Connection* connection);
  static MHD_Result OnAccept(void* self, const sockaddr* address, socklen_t);
  static void OnConnection(void* self, MHD_Connection* connection, void** context,
                           MHD_ConnectionNotificationCode code);
  static void* OnRequestLine(void* self, const char* uri, MHD_Connection* connection);
  static void OnCompleted(void* self, MHD_Connection*, void** request, MHD_RequestTerminationCode);
  static MHD_Result OnRequest(void* self, MHD_Connection* connection, const char*,
                              const char* method, const char*, const char* upload_data,
                              size_t* upload_size, void** request);
  // A short error reply; the connection ends after it.
  static MHD_Result Refuse(TWebServerCore& core, TWebConnectionEntry& e, MHD_Connection* c,
                           unsigned int status, const char* reason);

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
};

// Starts the polling thread of Daemon (a daemon opened for handed-over
// connections); the thread ends when it is terminated and freed.
std::unique_ptr<TRkThread> StartWebPollingThread(TWebDaemon& daemon);

}  // namespace vantorell
