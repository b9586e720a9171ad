#pragma once
// The HTTP server under the web status page: one port on every IPv4 address,
// one handler for every request and method, "+" in query and form values
// decoded as a blank, replies "text/html" with "Content-Disposition: inline"
// unless the handler says otherwise.
//
// It stands on cpp-httplib for parsing requests and writing replies; the
// sockets, the connection loop and the worker threads are its own:
// - the listening socket has SO_REUSEADDR (never SO_REUSEPORT, so a second
//   server cannot share the port) and TCP_NODELAY, which accepted sockets
//   inherit and which is set on each of them again;
// - every connection runs on a TRkThread worker ("WebStatusConnection") that
//   appears in the thread report; workers are started as connections arrive,
//   up to kMaxWebWorkers, and end after a spell of idleness;
// - an idle keep-alive connection waits at most kKeepAliveSeconds for its
//   next request, and gives its worker up at once when new connections are
//   waiting for one, so idle browsers cannot starve new requests;
// - Stop wakes every waiting connection, lets requests in progress finish
//   and returns when every worker has ended; it never waits out idle
//   keep-alive connections.
//
// Threads: Bind, Start and Stop are called by the owner (one thread at a
// time); the handler runs on the workers, several at once.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "foundation/types.h"

namespace vantorell {

inline constexpr int kMaxWebWorkers = 128;
inline constexpr int kKeepAliveSeconds = 3;
inline constexpr int kMaxRequestsPerConnection = 100000;
inline constexpr int kWebReadTimeoutSeconds = 10;
inline constexpr int kWebWriteTimeoutSeconds = 10;
inline constexpr size_t kMaxWebRequestBody = 8 * 1024 * 1024;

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
  // The peer's IPv4 address as text ("127.0.0.1").
  RawByteString PeerAddress;
  bool PeerIsLoopback = false;
  // The port the request arrived on.
  int LocalPort = 0;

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

class TRkHttpServer {
 public:
  // Max_workers: connections served at once (tests use small pools).
  explicit TRkHttpServer(TWebHandler handler, int max_workers = kMaxWebWorkers);
  // Stops the server when it runs.
  ~TRkHttpServer();
  TRkHttpServer(const TRkHttpServer&) = delete;
  TRkHttpServer& operator=(const TRkHttpServer&) = delete;

  // Binds every IPv4 address (or only the loopback address) on Port and
  // listens. False with the system's error text when that fails; the text
  // of a port in use contains "in use". Not while running.
  bool Bind(int port, RawByteString& error, bool loopback_only = false);
  // Starts accepting on the bound port (a listener thread).
  void Start();
  // Stops accepting, ends every connection and waits for the workers.
  void Stop();
  bool Active() const { return active_.load(std::memory_order_acquire); }
  int Port() const { return port_; }

  // Serves one accepted connection on the calling thread as a worker does,
  // request after request, and closes it. For callers that accept
  // connections themselves (the fuzz target hands it one end of a socket
  // pair); not while the server stops.
  bool ServeConnection(int sock);

  // Figures for the tests and the thread report: workers alive, workers
  // waiting for a connection, connections waiting for a worker.
  int WorkerCount() const;
  int IdleWorkerCount() const;
  int WaitingConnectionCount() const;

 private:
  class TListenerThread;

  // Binds and listens on port_ and hands the socket to the parser.
  bool BindSocket(RawByteString& error);

  std::unique_ptr<TRkHttpServerCore> core_;
  std::unique_ptr<TListenerThread> listener_;
  std::atomic<bool> active_{false};
  int port_ = 0;
  bool loopback_only_ = false;
};

}  // namespace vantorell
