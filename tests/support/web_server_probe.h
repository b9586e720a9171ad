#pragma once
// What tests and the fuzz target see inside a TRkHttpServer (its friend):
// the figures the program itself never reads, and a way to serve one
// connected socket on the calling thread, for callers that make their
// connections themselves. Any thread, beside the server's own.
#include <cstdint>
#include <vector>

#include "service/http_server.h"

namespace vantorell::test {

class TWebServerProbe {
 public:
  // Polling threads running, open connections, request body bytes held.
  static int WorkerCount(const TRkHttpServer& server);
  static int ConnectionCount(const TRkHttpServer& server);
  static int64_t BufferedBytes(const TRkHttpServer& server);
  // The connections each polling thread serves, in thread order.
  static std::vector<int> ThreadConnectionCounts(const TRkHttpServer& server);

  // Serves Sock on the calling thread, with the server's handler and
  // limits, request after request, and closes it; false when it could not
  // be served at all. A peer without an IPv4 address (one end of a socket
  // pair) is given one outside the loopback network.
  static bool ServeConnection(TRkHttpServer& server, int sock);
};

}  // namespace vantorell::test
