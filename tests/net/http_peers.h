#pragma once
// Peers of the HTTP client tests: an HTTP server on a loopback port that
// runs a script per connection it accepts (a thread of its own, bounded in
// connections and time), a TLS HTTP server run as a Python child process
// with certificates made by the openssl tool, and a recorder of the
// client's sleeps. Nothing here leaves the machine.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantorell::test {

// One accepted connection of a ScriptedHttpServer.
class HttpConn {
 public:
  HttpConn(int fd, std::function<void(const std::string&)> record)
      : fd_(fd), record_(std::move(record)) {}
  // The next request head (up to and with the empty line), recorded; "" when
  // the client closed or sent nothing within five seconds.
  std::string ReadRequest();
  bool Send(const std::string& data);
  int fd() const { return fd_; }

 private:
  int fd_;
  std::function<void(const std::string&)> record_;
  std::string pending_;
};

class ScriptedHttpServer {
 public:
  // Script runs once per accepted connection (index from 0), at most
  // MaxConnections; the connection is closed after it.
  ScriptedHttpServer(std::function<void(HttpConn&, int index)> script, int max_connections = 8);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  int port() const { return port_; }
  std::string base() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Requests();
  int Connections() const { return connections_.load(); }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex lock_;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// Replies with Reply to every request on a connection until the client
// closes it.
std::function<void(HttpConn&, int)> AnswerAll(const std::string& reply);

// The sleeps the HTTP client asked for (through its sleep hook), in order.
class SleepRecorder {
 public:
  SleepRecorder();
  ~SleepRecorder();
  std::vector<uint32_t> Sleeps();
};

// Certificates for the TLS tests in a folder: a test CA ("ca.pem"), a
// server certificate for "localhost" and 127.0.0.1 ("localhost.pem" and
// ".key"), one for "other.example" and a self-signed one for "localhost"
// from no known CA ("stranger.pem").
struct TestCertificates {
  explicit TestCertificates(const std::string& folder);
  std::string folder;
  std::string Path(const std::string& name) const { return folder + "/" + name; }
};

// A TLS HTTP server (Python's ssl module) on 127.0.0.1 with the given
// certificate and key. It logs "SNI <name>" for every hello, "REQ" and the
// request head, and "FAIL" for a hand-shake that failed. GET /to-http
// answers with a redirect to http://127.0.0.1:<port>/x; anything else with
// 200 and "hello over tls".
class TlsHttpServer {
 public:
  TlsHttpServer(const std::string& cert, const std::string& key, const std::string& folder);
  ~TlsHttpServer();
  int port() const { return port_; }
  std::string Log();
  // Waits until the log holds Text (five seconds at most).
  bool WaitForLog(const std::string& text);

 private:
  int pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  std::string log_;
};

}  // namespace vantorell::test
