/*
 * Stands in for name servers and TCP hosts in network tests and steers the resolver towards them.
 * The DNS responder answers on its own thread from a record table that tests fill through the Add
 * calls; table, query list and raw reply share one lock. The TCP helpers run one script on one
 * connection or read from a descriptor. Resolver fixtures write their files, point the resolver at
 * the folder and then restart its caches, in that order.
 */
#include "loopback_peers.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "net/dns_message.h"
#include "net/dns_resolver.h"
#include "net/safe_resolver.h"
#include "seams/net_seams.h"

namespace vantorell::test {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

// Network order, high byte first: 0x8183 goes out as 0x81, 0x83.
void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v & 0xFF));
}

// Writes each label after its length and ends with a zero byte: "a.test" becomes 1, a, 4, test, 0.
// Empty labels are skipped, so a trailing dot changes nothing.
std::string WireName(const std::string& name) {
  std::string wire;
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    if (dot > start) {
      wire.push_back(static_cast<char>(dot - start));
      wire += name.substr(start, dot - start);
    }
    start = dot + 1;
  }
  wire.push_back('\0');
  return wire;
}

sockaddr_in LoopbackAddress(const std::string& address, uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &sin.sin_addr) != 1) {
    throw std::runtime_error("not an address: " + address);
  }
  return sin;
}

// Port 0 lets the system choose, so the real port is read back into bound_port. The caller owns
// the descriptor; a failed bind closes it before throwing.
int BoundUdp(const std::string& address, uint16_t port, uint16_t& bound_port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("no datagram socket");
  sockaddr_in sin = LoopbackAddress(address, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    close(fd);
    throw std::runtime_error("cannot bind " + address + ":" + std::to_string(port));
  }
  socklen_t length = sizeof sin;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &length);
  bound_port = ntohs(sin.sin_port);
  return fd;
}

// Static, so the folder outlives the tests that leave the resolver pointing at it.
std::unique_ptr<TempDir>& QuietDir() {
  static std::unique_ptr<TempDir> dir;
  return dir;
}

}  // namespace

// ---- DNS responder ----

DnsResponder::DnsResponder(const std::string& address, uint16_t port) {
  fd_ = BoundUdp(address, port, port_);
  thread_ = std::thread([this] { Run(); });
}

DnsResponder::~DnsResponder() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  close(fd_);
}

void DnsResponder::AddA(const std::string& name, const std::string& address) {
  in_addr addr{};
  inet_pton(AF_INET, address.c_str(), &addr);
  std::lock_guard<std::mutex> guard(lock_);
  records_[Lower(name)].push_back({kDnsTypeA, std::string(reinterpret_cast<char*>(&addr), 4)});
}

void DnsResponder::AddAAAA(const std::string& name, const std::string& address) {
  in6_addr addr{};
  inet_pton(AF_INET6, address.c_str(), &addr);
  std::lock_guard<std::mutex> guard(lock_);
  records_[Lower(name)].push_back({kDnsTypeAAAA, std::string(reinterpret_cast<char*>(&addr), 16)});
}

void DnsResponder::AddCname(const std::string& name, const std::string& target) {
  std::lock_guard<std::mutex> guard(lock_);
  records_[Lower(name)].push_back({kDnsTypeCNAME, WireName(target)});
}

void DnsResponder::AddPtr(const std::string& name, const std::string& target) {
  std::lock_guard<std::mutex> guard(lock_);
  records_[Lower(name)].push_back({kDnsTypePTR, WireName(target)});
}

void DnsResponder::AddEmpty(const std::string& name) {
  std::lock_guard<std::mutex> guard(lock_);
  // Indexing alone creates the name with an empty list, which Answer reports as known with zero
  // answers.
  records_[Lower(name)];
}

void DnsResponder::SetRawReply(std::function<std::string(const std::string&)> reply) {
  std::lock_guard<std::mutex> guard(lock_);
  raw_ = std::move(reply);
}

std::vector<std::string> DnsResponder::Queries() {
  std::lock_guard<std::mutex> guard(lock_);
  return queries_;
}

size_t DnsResponder::QueryCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return queries_.size();
}

std::string DnsResponder::QueryName(const std::string& query) {
  size_t pos = kDnsHeaderSize;
  RawByteString name;
  if (!DecodeDnsName(query, pos, name)) return std::string();
  return name;
}

std::string DnsResponder::Answer(const std::string& query) {
  // Five bytes make the shortest question: a one-byte root name, two of type and two of class.
  if (query.size() < kDnsHeaderSize + 5) return std::string();
  size_t pos = kDnsHeaderSize;
  RawByteString name;
  if (!DecodeDnsName(query, pos, name) || pos + 4 > query.size()) return std::string();
  const uint16_t qtype = static_cast<uint16_t>((static_cast<uint8_t>(query[pos]) << 8) |
                                               static_cast<uint8_t>(query[pos + 1]));
  // The question goes back byte for byte, so the name keeps the case the client used.
  const std::string question = query.substr(kDnsHeaderSize, pos + 4 - kDnsHeaderSize);
  std::vector<Record> answers;
  bool known = false;
  {
    // Matches are copied out so that the reply is built without the lock.
    std::lock_guard<std::mutex> guard(lock_);
    auto it = records_.find(Lower(name));
    if (it != records_.end()) {
      known = true;
      for (const Record& r : it->second) {
        // A CNAME also answers address questions, but the records of its target are not added to
        // the reply.
        const bool alias = r.type == kDnsTypeCNAME && (qtype == kDnsTypeA || qtype == kDnsTypeAAAA);
        if (r.type == qtype || alias) answers.push_back(r);
      }
    }
  }
  std::string reply = query.substr(0, 2);
  // Both values mark a response; the low four bits are the result code, 0 for success and 3 for no
  // such name.
  Put16(reply, known ? 0x8180 : 0x8183);
  Put16(reply, 1);
  Put16(reply, static_cast<uint16_t>(answers.size()));
  Put16(reply, 0);
  Put16(reply, 0);
  reply += question;
  for (const Record& r : answers) {
    // The top two bits mark a compressed name, and the rest is offset 12, just past the header.
    Put16(reply, 0xC00C);  // the question's name
    Put16(reply, r.type);
    Put16(reply, kDnsClassIN);
    // The lifetime of 300 seconds is a 32-bit field, written as two halves.
    Put16(reply, 0);
    Put16(reply, 300);
    Put16(reply, static_cast<uint16_t>(r.data.size()));
    reply += r.data;
  }
  return reply;
}

void DnsResponder::Run() {
  while (!stop_.load()) {
    pollfd wait{fd_, POLLIN, 0};
    // The short wait lets the loop see the destructor's stop_ within about 20 ms.
    if (poll(&wait, 1, 20) <= 0) continue;
    char buffer[2048];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n =
        recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n <= 0) continue;
    const std::string query(buffer, static_cast<size_t>(n));
    std::function<std::string(const std::string&)> raw;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Logged before the reply is sent, so a client that has its answer is already counted in
      // QueryCount().
      queries_.push_back(query);
      // A copy, called after the lock is released, so a raw reply may itself call the locking
      // methods of this class.
      raw = raw_;
    }
    const std::string reply = raw ? raw(query) : Answer(query);
    if (!reply.empty()) {
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }
}

// The socket stays bound but is never read, so a client runs into its timeout; an unbound port
// could be refused at once.
SilentUdpPeer::SilentUdpPeer(const std::string& address, uint16_t port) {
  uint16_t bound = 0;
  fd_ = BoundUdp(address, port, bound);
}

SilentUdpPeer::~SilentUdpPeer() { close(fd_); }

// ---- TCP peers ----

ScriptedServer::ScriptedServer(std::function<void(int fd)> script, int backlog) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin = LoopbackAddress("127.0.0.1", 0);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      listen(listen_fd_, backlog) != 0) {
    throw std::runtime_error("cannot listen on the loopback address");
  }
  socklen_t length = sizeof sin;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sin), &length);
  port_ = ntohs(sin.sin_port);
  // Without a script nothing is accepted, yet the system still completes connections into the
  // backlog, so clients connect and get no reply.
  if (!script) return;
  thread_ = std::thread([this, script = std::move(script)] {
    pollfd wait{listen_fd_, POLLIN, 0};
    // A test that never connects ends the wait after ten seconds.
    if (poll(&wait, 1, 10000) <= 0) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    script(fd);
    close(fd);
  });
}

ScriptedServer::~ScriptedServer() {
  // There is no stop flag: this waits for the script to return or, when no client came, for the
  // ten seconds to run out.
  if (thread_.joinable()) thread_.join();
  close(listen_fd_);
}


std::string ReadAll(int fd, size_t limit) {
  std::string data;
  char buffer[65536];
  // The limit is checked between reads, so the last read may pass it: with a limit of 10 and 100
  // bytes waiting, one recv can return all 100.
  while (data.size() < limit) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

std::string ReadExactly(int fd, size_t n) {
  std::string data;
  char buffer[4096];
  while (data.size() < n) {
    // Asks for no more than is missing, so later bytes stay in the socket: for 5000 bytes the
    // first request is 4096 and, once that is filled, the next is 904.
    const ssize_t got = recv(fd, buffer, std::min(sizeof buffer, n - data.size()), 0);
    if (got <= 0) break;
    data.append(buffer, static_cast<size_t>(got));
  }
  return data;
}

// The port is bound without listening and then released; another program may take it afterwards,
// so use it soon.
uint16_t ClosedLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin = LoopbackAddress("127.0.0.1", 0);
  bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  socklen_t length = sizeof sin;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &length);
  close(fd);
  return ntohs(sin.sin_port);
}

// ---- Resolver fixtures ----

ResolverFixture::ResolverFixture(const std::string& hosts, const std::string& resolv_conf,
                                 uint16_t port, int32_t timeout_ms) {
  dir_.Write("hosts", hosts);
  dir_.Write("resolv.conf", resolv_conf);
  dir_.Write("protocols", "ip\t0\tIP\ntcp\t6\tTCP\nudp\t17\tUDP\n");
  dir_.Write("services",
             "# fixture\nssh\t\t22/udp\nssh\t\t22/tcp\t\t# SSH Remote Login Protocol\n"
             "http\t\t80/tcp\t\twww\nbroken\t\t0/tcp\nnoproto\t\t99/\n"
             "https\t\t443/tcp\n");
  SetResolverSeamsForTesting(dir_.path() + "/", port, timeout_ms);
  // Comes last, so that nothing cached from the former folder survives.
  ResetResolverCaches();
}

ResolverFixture::~ResolverFixture() {
  // Runs before dir_ is destroyed, so the resolver is not left pointing at a deleted folder.
  UseQuietResolver();
  ResetResolverCaches();
}

void UseQuietResolver() {
  auto& dir = QuietDir();
  if (!dir) {
    dir = std::make_unique<TempDir>();
    dir->Write("hosts", "127.0.0.1\tlocalhost\n");
    dir->Write("resolv.conf", "# no name servers: the tests never ask one off the machine\n");
    dir->Write("protocols", "tcp\t6\tTCP\nudp\t17\tUDP\n");
    dir->Write("services", "ssh\t\t22/tcp\nhttp\t\t80/tcp\t\twww\n");
  }
  SetResolverSeamsForTesting(dir->path() + "/", 53, 2000);
}

void ResetResolverCaches() {
  FinalizeSafeResolver();
  InitializeSafeResolver();
}

}  // namespace vantorell::test
