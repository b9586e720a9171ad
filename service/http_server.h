#pragma once
// The HTTP server under the web status page: one port on every IPv4 address,
// one handler for every request and method, "+" in query and form values
// decoded as a blank, replies "text/html" with "Content-Disposition: inline"
// unless the handler says otherwise.
//
// It stands on libmicrohttpd, which reads, parses and answers each request
// in the thread that polls its connection: a pool of TRkThreads
// ("WebStatusServer", in the thread report), one for every two processors
// up to kMaxWebThreads, each driving one libmicrohttpd daemon in its own epoll
// set, and one more that accepts from the listening socket and hands each
// new connection to the polling thread serving the fewest. A port in use is
// found when it is bound, and a connection stays with the thread it was
// handed to.
//
// The limits that keep clients that mean harm from holding the server:
// - a head of at most kMaxWebHeadBytes and kMaxWebHeaderLines lines (else
//   431), a body of at most kMaxWebRequestBody bytes with a Content-Length
//   (else 413 or 411), the bodies of all requests within kWebInputBudget
//   (else 503);
// - each request whole within kWebRequestDeadlineMs of the moment its
//   connection became ready for it (else 408), however steadily its bytes
//   trickle in; a reply sent within kWebWriteTimeoutSeconds; a connection
//   silent for kKeepAliveSeconds closed;
// - at most kMaxWebConnections connections (kMaxWebConnectionsPerAddress
//   from one address off the loopback network): beyond them a new
//   connection makes room by shedding an idle keep-alive connection, else
//   the request that has taken longest, else the slowest reply.
// An error reply closes the connection.
//
// Threads: Bind, Start and Stop are called by the owner (one thread at a
// time); the handler runs on the server's threads, several at once.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/types.h"

namespace vantorell {

inline constexpr int kMaxWebThreads = 16;
inline constexpr int kMaxWebConnections = 512;
inline constexpr int kMaxWebConnectionsPerAddress = 64;
inline constexpr size_t kWebInputBudget = 16 * 1024 * 1024;
inline constexpr int kKeepAliveSeconds = 3;
inline constexpr int kWebWriteTimeoutSeconds = 10;
inline constexpr int64_t kWebRequestDeadlineMs = 10000;
inline constexpr size_t kMaxWebHeadBytes = 16 * 1024;
inline constexpr int kMaxWebHeaderLines = 100;
inline constexpr size_t kMaxWebRequestBody = 1024 * 1024;

// One request as the handler sees it.
struct TWebRequest {
  RawByteString Method;
  // The request target's path, percent-decoded ("/status.php").
  RawByteString Document;
  // Query and form values by name, "+" decoded as a blank; a name given
  // several times keeps its first value.
  std::multimap<RawByteString, RawByteString> Params;
  // Header names compared without regard to case.
  std::vector<std::pair<RawByteString, RawByteString>> Headers;
  // The peer's IPv4 address as text ("127.0.0.1") and port.
  RawByteString PeerAddress;
  int PeerPort = 0;
  bool PeerIsLoopback = false;
  // The address and port the request arrived on.
  RawByteString LocalAddress;
  int LocalPort = 0;
  // The user that owns the client's socket of a loopback peer, when known
  // already; else it is looked up from the addresses when it matters.
  std::optional<uint32_t> PeerUid;

  // The first value of Name ("" when missing).
  RawByteString Param(const RawByteString& name) const;
  bool HasParam(const RawByteString& name) const;
  RawByteString Header(const RawByteString& name) const;
  bool HasHeader(const RawByteString& name) const;
};

// The reply the handler fills.
struct TWebResponse {
  int Status = 200;
  RawByteString ContentType = "text/html";
  RawByteString ContentDisposition = "inline";
  RawByteString Body;
  // When set, the body instead of Body: a page kept for many requests, sent
  // without a copy (the reply holds it until it is sent).
  std::shared_ptr<const RawByteString> SharedBody;
  std::vector<std::pair<RawByteString, RawByteString>> Headers;

  // The body that is sent.
  const RawByteString& BodyText() const { return SharedBody ? *SharedBody : Body; }
};

using TWebHandler = std::function<void(const TWebRequest& request, TWebResponse& response)>;

// True for an address in 127.0.0.0/8.
bool IsLoopbackAddress(const RawByteString& ipv4_text);

// Splits a request target into its percent-decoded path and its query
// values, and adds the values of a form body ("a=b&c=d"), "+" as a blank.
void ParseWebTarget(std::string_view target, RawByteString& document,
                    std::multimap<RawByteString, RawByteString>& params);
void ParseWebForm(std::string_view form, std::multimap<RawByteString, RawByteString>& params);

class TWebServerCore;
class TWebDaemon;
class TRkThread;
namespace test {
class TWebServerProbe;
}

// The polling threads of a server made with none named: one for every two
// processors the process may use, at least one, at most kMaxWebThreads.
int DefaultWebThreads();

// Whether the polling threads may wait in the library's own event set, with
// the wake-up for handed connections in it (one system call a turn), rather
// than on a set of their own around the library's (two). The library reads
// every event of its set as one of its own, so the wake-up may sit there
// only with a library version checked to pass over an event whose data is
// null; the version text is the only sign of that, so the choice is made
// here and nowhere else.
bool WebWakeInLibrarySet();

// How a server is built; the defaults are the program's.
struct TWebServerOptions {
  // The polling threads (0: DefaultWebThreads(); tests use small pools).
  int Threads = 0;
  // Peers on the loopback network are this machine and have no limit of
  // their own per address, unless this is set (tests).
  bool LimitLoopbackPeers = false;
  // The time a request's head and body may take as a whole (0 or less:
  // kWebRequestDeadlineMs).
  int64_t RequestDeadlineMs = kWebRequestDeadlineMs;
  // The library's pool per connection in bytes (0: the server's own, which
  // holds every head within the limits).
  size_t ConnectionPoolBytes = 0;
  // The polling threads wait on an event set of their own whatever the
  // library's version (else only when WebWakeInLibrarySet() is false).
  bool WaitInOwnSet = false;
};

class TRkHttpServer {
 public:
  explicit TRkHttpServer(TWebHandler handler, const TWebServerOptions& options = {});
  // Stops the server when it runs.
  ~TRkHttpServer();
  TRkHttpServer(const TRkHttpServer&) = delete;
  TRkHttpServer& operator=(const TRkHttpServer&) = delete;

  // Binds every IPv4 address (or only the loopback address) on Port and
  // listens. False with the system's error text when that fails; the text
  // of a port in use contains "in use". Not while running.
  bool Bind(int port, RawByteString& error, bool loopback_only = false);
  // Starts serving on the bound port; false with the reason when the
  // server could not start.
  bool Start(RawByteString* error = nullptr);
  // Stops accepting, ends every connection and waits for the threads; it
  // never waits for a client.
  void Stop();
  bool Active() const { return active_.load(std::memory_order_acquire); }
  int Port() const { return port_; }

 private:
  // The tests' and the fuzz target's view of the server's figures, and
  // their way of handing it one socket.
  friend class test::TWebServerProbe;

  std::unique_ptr<TWebServerCore> core_;
  std::vector<std::unique_ptr<TWebDaemon>> daemons_;
  std::vector<std::unique_ptr<TRkThread>> threads_list_;
  std::unique_ptr<TRkThread> acceptor_;
  int threads_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> active_{false};
  int port_ = 0;
};

}  // namespace vantorell
