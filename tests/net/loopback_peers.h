#pragma once
// Peers on loopback addresses for the network tests: a DNS responder with
// scripted records, a TCP server that runs a script on the one connection it
// accepts, block sockets of the two kinds the tests need, and the resolver
// fixture folder. Nothing here sends a packet off the machine.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/block_socket.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace vantorell::test {

// Answers DNS queries on Address:Port (UDP; port 0 picks one) from its
// records. A CNAME of the asked name answers A and AAAA questions; a name
// with no record of any kind answers "no such name".
class DnsResponder {
 public:
  explicit DnsResponder(const std::string& address = "127.0.0.1", uint16_t port = 0);
  ~DnsResponder();
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  uint16_t port() const { return port_; }
  void AddA(const std::string& name, const std::string& address);
  void AddAAAA(const std::string& name, const std::string& address);
  void AddCname(const std::string& name, const std::string& target);
  void AddPtr(const std::string& name, const std::string& target);
  // A name that exists with no records (answers with no answer record).
  void AddEmpty(const std::string& name);
  // Replaces the whole reply; the query comes in, the reply goes out (an
  // empty reply sends nothing).
  void SetRawReply(std::function<std::string(const std::string& query)> reply);
  // Received queries, whole datagrams, in order.
  std::vector<std::string> Queries();
  size_t QueryCount();
  // The name asked by a query.
  static std::string QueryName(const std::string& query);

 private:
  struct Record {
    uint16_t type;
    std::string data;  // wire form of the record data
  };
  void Run();
  std::string Answer(const std::string& query);

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::map<std::string, std::vector<Record>> records_;
  std::function<std::string(const std::string&)> raw_;
  std::vector<std::string> queries_;
  std::thread thread_;
};

// A datagram socket bound on Address:Port that never answers.
class SilentUdpPeer {
 public:
  SilentUdpPeer(const std::string& address, uint16_t port);
  ~SilentUdpPeer();
  SilentUdpPeer(const SilentUdpPeer&) = delete;
  SilentUdpPeer& operator=(const SilentUdpPeer&) = delete;

 private:
  int fd_ = -1;
};

// Listens on 127.0.0.1 (any port), accepts one connection and runs Script
// with its descriptor on a thread of its own, then closes it. The destructor
// waits for the script.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(int fd)> script, int backlog = 16);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }
  int listener() const { return listen_fd_; }

 private:
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Reads until the peer closes (or Limit bytes); the bytes read.
std::string ReadAll(int fd, size_t limit = SIZE_MAX);
// Reads exactly N bytes (less when the peer closes first).
std::string ReadExactly(int fd, size_t n);
// A loopback port that nothing listens on right now.
uint16_t ClosedLoopbackPort();

class TTestTcpSocket : public TBlockSocket {
 public:
  int GetSocketType() override { return SOCK_STREAM; }
  int GetSocketProtocol() override { return IPPROTO_TCP; }
};

class TTestUdpSocket : public TBlockSocket {
 public:
  int GetSocketType() override { return SOCK_DGRAM; }
  int GetSocketProtocol() override { return IPPROTO_UDP; }
};

// A folder with the resolver's four files; points the resolver at it (and
// at Port, with Timeout ms per exchange) and, when it goes, back at the test
// program's folder without servers. The resolver caches start empty.
class ResolverFixture {
 public:
  ResolverFixture(const std::string& hosts, const std::string& resolv_conf, uint16_t port,
                  int32_t timeout_ms = 2000);
  ~ResolverFixture();
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

// The program's own fixture folder (set by the test environment): files
// that name no server, so no test can reach a name server off the machine.
void UseQuietResolver();
// Starts the resolver caches afresh.
void ResetResolverCaches();

}  // namespace vantorell::test
