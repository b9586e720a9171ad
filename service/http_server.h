#pragma once
// The HTTP server under the web status page: one port on every IPv4 address,
// one handler for every request and method, "+" in query and form values
// decoded as a blank, replies "text/html" with "Content-Disposition: inline"
// unless the handler says otherwise.
//
// It stands on cpp-httplib for parsing requests and writing replies; the
// sockets, the event loop and the worker threads are its own:
// - one event loop thread ("WebStatusListener") accepts connections and
//   reads each request whole, within the limits of service/http_connection.h
//   (head size and lines, body size, an overall deadline per request), and
//   sends the replies; a client that is slow or silent costs a buffer there,
//   never a worker;
// - whole requests go to TRkThread workers ("WebStatusConnection", in the
//   thread report), started as requests wait, up to kMaxWebWorkers; a
//   worker never waits for a client;
// - at most kMaxWebConnections connections and kWebInputBudget buffered
//   request bytes: beyond them the server sheds first its idle keep-alive
//   connections, then the requests that have taken longest;
// - Stop ends the loop, lets the requests that workers have finish, and
//   closes every connection; it never waits for a client.
//
// Threads: Bind, Start and Stop are called by the owner (one thread at a
// time); the handler runs on the workers, several at once.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/types.h"
#include "service/http_connection.h"

namespace vantorell {

inline constexpr int kMaxWebWorkers = 16;
inline constexpr int kMaxWebConnections = 512;
inline constexpr size_t kWebInputBudget = 16 * 1024 * 1024;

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
  std::vector<std::pair<RawByteString, RawByteString>> Headers;
};

using TWebHandler = std::function<void(const TWebRequest& request, TWebResponse& response)>;

// True for an address in 127.0.0.0/8.
bool IsLoopbackAddress(const RawByteString& ipv4_text);

class TRkHttpServerCore;
class TWebEventLoop;

class TRkHttpServer {
 public:
  // Max_workers: requests handled at once (tests use small pools).
  explicit TRkHttpServer(TWebHandler handler, int max_workers = kMaxWebWorkers);
  // Stops the server when it runs.
  ~TRkHttpServer();
  TRkHttpServer(const TRkHttpServer&) = delete;
  TRkHttpServer& operator=(const TRkHttpServer&) = delete;

  // Binds every IPv4 address (or only the loopback address) on Port and
  // listens. False with the system's error text when that fails; the text
  // of a port in use contains "in use". Not while running.
  bool Bind(int port, RawByteString& error, bool loopback_only = false);
  // Starts the event loop on the bound port.
  void Start();
  // Stops accepting, ends every connection and waits for the workers.
  void Stop();
  bool Active() const { return active_.load(std::memory_order_acquire); }
  int Port() const { return port_; }

  // Serves one accepted connection on the calling thread, with the same
  // limits, request after request, and closes it. For callers that accept
  // connections themselves (the fuzz target hands it one end of a socket
  // pair); not while the server stops.
  bool ServeConnection(int sock);

  // Figures for the tests and the thread report: workers alive, workers
  // waiting for a request, whole requests waiting for a worker, open
  // connections, buffered request bytes.
  int WorkerCount() const;
  int IdleWorkerCount() const;
  int WaitingConnectionCount() const;
  int ConnectionCount() const;
  int64_t BufferedBytes() const;

 private:
  friend class TWebEventLoop;

  std::unique_ptr<TRkHttpServerCore> core_;
  std::unique_ptr<TWebEventLoop> loop_;
  int max_workers_ = kMaxWebWorkers;
  int listen_fd_ = -1;
  std::atomic<bool> active_{false};
  int port_ = 0;
};

}  // namespace vantorell
