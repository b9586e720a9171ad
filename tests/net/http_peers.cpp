/*
 * Plays the far end of HTTP connections for client tests. The scripted server has one accepting
 * thread and one worker thread per connection; workers add request heads to a shared list under a
 * lock, and the destructor joins the acceptor before the workers. The TLS server is a child
 * process that reports its port and its log through files. Client sleeps go to a global list,
 * because the hook is a plain function that cannot carry an object.
 */
#include "http_peers.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "net/tcp_socket.h"
#include "seams/net_seams.h"
#include "support/child_process.h"
#include "support/wait_until.h"

#ifndef VANTORELL_NET_TEST_DIR
#error "VANTORELL_NET_TEST_DIR names the folder of the network tests"
#endif

namespace vantorell::test {
namespace {

// Shared by all recorders: two alive at once would mix their sleeps, and the first to go would
// remove the hook.
std::mutex g_sleeps_lock;
std::vector<uint32_t> g_sleeps;

void RecordSleep(uint32_t ms) {
  std::lock_guard<std::mutex> guard(g_sleeps_lock);
  g_sleeps.push_back(ms);
}

// A file that is missing or still empty gives "", which the wait for the TLS server's port takes
// as not ready yet.
std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Bytes past the blank line stay in pending_, so requests sent back to back come out one per call.
// The five seconds apply to each wait for data, not to the whole head.
std::string HttpConn::ReadRequest() {
  while (pending_.find("\r\n\r\n") == std::string::npos) {
    pollfd wait{fd_, POLLIN, 0};
    if (poll(&wait, 1, 5000) <= 0) return "";
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return "";
    pending_.append(buffer, static_cast<size_t>(n));
  }
  // With "GET / HTTP/1.1\r\n\r\nGET" the find gives 14, so end is 18 and the last "GET" is left
  // for the next call.
  const size_t end = pending_.find("\r\n\r\n") + 4;
  std::string head = pending_.substr(0, end);
  pending_.erase(0, end);
  // Recorded before the script can answer, so a client that holds a reply finds its request in
  // Requests().
  record_(head);
  return head;
}

bool HttpConn::Send(const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test program.
    const ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

ScriptedHttpServer::ScriptedHttpServer(std::function<void(HttpConn&, int)> script,
                                       int max_connections) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("cannot listen on the loopback address");
  }
  socklen_t length = sizeof sin;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sin), &length);
  port_ = ntohs(sin.sin_port);
  acceptor_ = std::thread([this, script = std::move(script), max_connections] {
    // One deadline covers all connections together, not each of them.
    const int64_t deadline = NowMs() + 30000;
    for (int index = 0; index < max_connections && !stop_.load(); ++index) {
      pollfd wait{listen_fd_, POLLIN, 0};
      int ready = 0;
      // Wakes every 50 ms to look at stop_; ready is still 0 after a stop or the deadline, which
      // ends the acceptor below.
      while (!stop_.load() && NowMs() < deadline && (ready = poll(&wait, 1, 50)) == 0) {
      }
      if (ready <= 0) return;
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      connections_.fetch_add(1);
      // Workers may run side by side, so state that the script captures by reference needs its own
      // lock.
      workers_.emplace_back([this, fd, index, script] {
        HttpConn conn(fd, [this](const std::string& head) {
          std::lock_guard<std::mutex> guard(lock_);
          requests_.push_back(head);
        });
        script(conn, index);
        close(fd);
      });
    }
  });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  stop_.store(true);
  if (acceptor_.joinable()) acceptor_.join();
  // Only the acceptor adds to workers_, so the list is final once it is joined. stop_ does not
  // reach a running script; this waits until it returns.
  for (auto& worker : workers_) worker.join();
  close(listen_fd_);
}

std::vector<std::string> ScriptedHttpServer::Requests() {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

// The script ends when ReadRequest gives "", on a close or after five quiet seconds, or when a
// send fails.
std::function<void(HttpConn&, int)> AnswerAll(const std::string& reply) {
  return [reply](HttpConn& conn, int) {
    while (!conn.ReadRequest().empty()) {
      if (!conn.Send(reply)) return;
    }
  };
}

SleepRecorder::SleepRecorder() {
  std::lock_guard<std::mutex> guard(g_sleeps_lock);
  g_sleeps.clear();
  SetNetSleepForTesting(&RecordSleep);
}

SleepRecorder::~SleepRecorder() { SetNetSleepForTesting(nullptr); }

std::vector<uint32_t> SleepRecorder::Sleeps() {
  std::lock_guard<std::mutex> guard(g_sleeps_lock);
  return g_sleeps;
}

TestCertificates::TestCertificates(const std::string& dir) : folder(dir) {
  // With set -e a failing step ends the shell with an error, which becomes the exception below.
  // The stranger certificate carries the same names as the localhost one, so only its issuer sets
  // it apart.
  const std::string script =
      "set -e; cd '" + dir +
      "'; "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
      "-out ca.pem -days 2 -subj '/CN=Vantorell Test CA' 2>/dev/null; "
      "for name in localhost other.example; do "
      "  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $name.key "
      "    -out $name.csr -subj /CN=$name 2>/dev/null; "
      "  if [ $name = localhost ]; then san='DNS:localhost,IP:127.0.0.1'; else "
      "    san='DNS:other.example'; fi; "
      "  printf 'subjectAltName=%s\\n' \"$san\" > $name.ext; "
      "  openssl x509 -req -in $name.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $name.pem "
      "    -days 2 -extfile $name.ext 2>/dev/null; "
      "done; "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout stranger.key "
      "-out stranger.pem -days 2 -subj /CN=localhost "
      "-addext 'subjectAltName=DNS:localhost,IP:127.0.0.1' 2>/dev/null";
  if (std::system(script.c_str()) != 0)
    throw std::runtime_error("openssl could not make the certificates");
}

TlsHttpServer::TlsHttpServer(const std::string& cert, const std::string& key,
                             const std::string& folder) {
  const std::string port_file = folder + "/tls-port";
  log_ = folder + "/tls-log";
  // A port file left by an earlier server in this folder would be read as the new port.
  unlink(port_file.c_str());
  unlink(log_.c_str());
  const std::string script = std::string(VANTORELL_NET_TEST_DIR) + "/tls_http_server.py";
  int in[2];
  if (pipe(in) != 0) throw std::runtime_error("pipe");
  const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  pid_ = ForkChild([&]() -> int {
    dup2(in[0], 0);
    // The child must not keep the write end, or its stdin would not reach end of file when the
    // destructor closes stdin_.
    close(in[1]);
    execlp(python, python, script.c_str(), cert.c_str(), key.c_str(), port_file.c_str(),
           log_.c_str(), static_cast<char*>(nullptr));
    return 127;
  });
  close(in[0]);
  stdin_ = in[1];
  const int64_t deadline = NowMs() + 15000;
  while (NowMs() < deadline) {
    const std::string text = ReadFileText(port_file);
    if (!text.empty()) {
      port_ = std::atoi(text.c_str());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (port_ == 0) throw std::runtime_error("the TLS server did not start");
}

TlsHttpServer::~TlsHttpServer() {
  close(stdin_);
  const int64_t deadline = NowMs() + 5000;
  (void)deadline;
  WaitChild(pid_);
}

std::string TlsHttpServer::Log() { return ReadFileText(log_); }

bool TlsHttpServer::WaitForLog(const std::string& text) {
  const int64_t deadline = NowMs() + 5000;
  while (NowMs() < deadline) {
    if (Log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace vantorell::test
