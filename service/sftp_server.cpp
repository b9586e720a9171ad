/*
 * Runs the listening side of the SFTP service: it opens the port, admits or turns away connections
 * and ends those that take too long to log in. A TSFTPListener thread hands accepted sockets to
 * Accepted and calls Housekeeping once per round; an admitted connection runs on a thread of its
 * own. mutex_ guards the connection list and the host keys. Listen throws unless SetHostKeys has
 * supplied a key. Listen, StopListening and Stop use listener_ without the lock, so they must not
 * overlap.
 */
#include "service/sftp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "foundation/critical_section.h"
#include "foundation/threads.h"
#include "service/sftp_connection.h"
#include "system/confined_folder.h"

namespace vantorell {

namespace {

RawByteString ErrorText(int err) {
  char buffer[256];
  return ::strerror_r(err, buffer, sizeof buffer);
}

// What every connection offers. Compression is not offered: the data the
// service moves is mostly packed already.
const std::vector<TSFTPAlgorithms> kAlgorithms = {
    {"KEX",
     "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
     "ecdh-sha2-nistp521,diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,"
     "diffie-hellman-group14-sha256"},
    {"Public Key", "ssh-ed25519,ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256"},
    {"Encryption",
     "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com,aes256-ctr,"
     "aes192-ctr,aes128-ctr"},
    {"MAC",
     "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512"},
    {"Compression", "none"},
};

RawByteString PeerText(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  } else if (address.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&address);
    // A socket that serves both families reports IPv4 clients as mapped IPv6 addresses. Printing
    // their last 4 bytes in dotted form gives a client the same text either way, and Accepted
    // counts connections by that text.
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
    } else {
      ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    }
  }
  return host;
}

// A listening socket on Address (numeric, "" for every address) and Port;
// -1 with Error set.
int ListenOn(const RawByteString& address, int32_t port, RawByteString& error) {
  const RawByteString where =
      (address.empty() ? RawByteString("*") : address) + ":" + std::to_string(port);
  if (port <= 0 || port > 65535) {
    error = "SFTP Server cannot listen on " + where + ": not a port number";
    return -1;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_family = address.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  int rc =
      ::getaddrinfo(address.empty() ? nullptr : address.c_str(), service.c_str(), &hints, &found);
  if (rc != 0 && address.empty()) {
    hints.ai_family = AF_INET;  // no IPv6 here
    rc = ::getaddrinfo(nullptr, service.c_str(), &hints, &found);
  }
  if (rc != 0 || found == nullptr) {
    error = "SFTP Server cannot listen on " + where + ": " +
            (address.empty() ? RawByteString(::gai_strerror(rc)) : "not an IP address");
    return -1;
  }
  int fd = -1;
  int err = 0;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    const int on = 1, off = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // "Every address" takes IPv4 too.
    if (a->ai_family == AF_INET6 && address.empty()) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
      err = errno;
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) error = "SFTP Server cannot listen on " + where + ": " + ErrorText(err);
  return fd;
}

}  // namespace

const std::vector<TSFTPAlgorithms>& SFTPAlgorithmLists() { return kAlgorithms; }

// Whatever the result, the caller does not close fd: on false it has either been closed here or is
// held by the session, and ssh_free closes it. A second close could hit a descriptor that another
// thread has just been given.
bool AcceptSSHSession(ssh_bind bind, ssh_session session, int fd) {
  if (ssh_bind_accept_fd(bind, session, fd) == SSH_OK) return true;
  // The session owns the socket only once it has taken it; a failure before
  // that (no usable host key, no memory) leaves it with the caller.
  if (ssh_get_fd(session) != fd) ::close(fd);
  return false;
}

// Accepts connections on one socket and looks after the connections once a
// second; a stop wakes it at once.
class TSFTPListener final : public TRkThread {
 public:
  TSFTPListener(TSFTPServer& server, int socket)
      : TRkThread(true, "SFTPListener"),
        server_(server),
        socket_(socket),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  // The thread must have ended before the descriptors close, or it could poll a number already
  // reused for something else.
  ~TSFTPListener() override {
    Stop();
    ::close(socket_);
    if (wake_ >= 0) ::close(wake_);
  }
  // The flag is set before the wake-up, so the thread finds it as soon as poll returns. The
  // eventfd is never read and stays signalled, so a write that comes before poll is not lost.
  // Without an eventfd, the poll timeout ends the wait.
  void Stop() {
    Terminate();
    const uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
    WaitFor();
  }

 protected:
  void Execute() override {
    CP("SFTP.Listen");
    while (!Terminated()) {
      pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
      // One connection is taken per round; if more are queued, the next poll returns at once.
      const int n = ::poll(fds, wake_ >= 0 ? 2 : 1, 1000);
      if (Terminated()) break;
      if (n > 0 && (fds[0].revents & POLLIN) != 0) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd =
            ::accept4(socket_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd >= 0) server_.Accepted(fd, PeerText(peer));
      }
      server_.Housekeeping();
    }
    CP("SFTP.ListenX");
  }

 private:
  TSFTPServer& server_;
  const int socket_;
  const int wake_;
};

TSFTPServer::TSFTPServer(TEvents events, TSFTPLimits limits)
    : sessions_(std::move(events), std::move(limits)), limits_(sessions_.Limits()) {}

TSFTPServer::~TSFTPServer() {
  // The listener thread uses bind_ in Accepted, so it has to be gone before bind_ is freed.
  Stop();
  if (bind_ != nullptr) ssh_bind_free(bind_);
}

void TSFTPServer::SetHostKeys(const std::vector<ssh_key>& keys) {
  TRkLockGuard guard(mutex_);
  keys_.clear();
  std::vector<ssh_keytypes_e> kinds;
  for (ssh_key key : keys) {
    const ssh_keytypes_e kind = ssh_key_type(key);
    bool seen = false;
    for (ssh_keytypes_e k : kinds) seen = seen || k == kind;
    if (seen) continue;  // one key per kind: the first
    kinds.push_back(kind);
    if (ssh_key copy = ssh_key_dup(key)) keys_.emplace_back(copy);
  }
}

// The pointers are borrowed: a caller must not free them, nor use them after the next SetHostKeys,
// which clears keys_.
std::vector<ssh_key> TSFTPServer::HostKeys() const {
  TRkLockGuard guard(mutex_);
  std::vector<ssh_key> keys;
  for (const TSSHKey& key : keys_) keys.push_back(key.get());
  return keys;
}

void TSFTPServer::SetUsers(TSFTPUserList users) {
  auto list = std::make_shared<const TSFTPUserList>(std::move(users));
  // The new list goes in before the open connections are checked; the other way round, a login
  // made in between under the old list would stay.
  sessions_.SetUsers(list);
  TRkLockGuard guard(mutex_);
  for (const auto& connection : connections_) {
    if (!connection->LoggedIn()) continue;
    const TSFTPUser current = connection->User();
    // A session lives on only if some entry still has its name, base folder and password; a new
    // password or folder ends it just as removal does.
    bool still = false;
    for (const TSFTPUser& user : *list) {
      if (user.Name == current.Name && user.BaseFolder == current.BaseFolder &&
          !TPasswordString::Differs(user.Password, current.Password)) {
        still = true;
      }
    }
    if (!still) connection->Shutdown();
  }
}

void TSFTPServer::Listen(const RawByteString& address, int32_t port) {
  // Asking for the address and port already served changes nothing. Otherwise the old listener
  // goes first, which frees its port; if a step below throws, the server is left not listening,
  // while connections already made go on.
  if (listener_ && address == address_ && port == port_.load()) return;
  StopListening();
  {
    TRkLockGuard guard(mutex_);
    if (keys_.empty()) throw ESFTPServerError("SFTP Server has no host key");
    if (bind_ == nullptr) {
      bind_ = ssh_bind_new();
      if (bind_ == nullptr) throw ESFTPServerError("SFTP Server cannot be created");
      // Only what is set here counts: no system-wide libssh configuration.
      bool no = false;
      ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no);
      ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_KEY_EXCHANGE, kAlgorithms[0].List);
      ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_HOSTKEY_ALGORITHMS, kAlgorithms[1].List);
      ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_CIPHERS_C_S, kAlgorithms[2].List);
      ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_CIPHERS_S_C, kAlgorithms[2].List);
      ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_HMAC_C_S, kAlgorithms[3].List);
      ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_HMAC_S_C, kAlgorithms[3].List);
      for (const TSSHKey& key : keys_) {
        // The bind takes the copy it is given.
        ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_IMPORT_KEY, ssh_key_dup(key.get()));
      }
    }
  }
  RawByteString error;
  const int socket = ListenOn(address, port, error);
  if (socket < 0) throw ESFTPServerError(error);
  address_ = address;
  port_.store(port, std::memory_order_release);
  listener_ = CreateRkThread<TSFTPListener>(*this, socket);
  listener_->Start();
  active_.store(true, std::memory_order_release);
}

// Returns once the listener thread has ended, so no call to Accepted is running or can follow from
// it; open connections are left alone.
void TSFTPServer::StopListening() {
  if (listener_) {
    listener_->Stop();
    listener_.reset();
  }
  active_.store(false, std::memory_order_release);
  port_.store(0, std::memory_order_release);
}

void TSFTPServer::Stop() {
  // Listening ends first, or a connection could be added after the list is emptied.
  StopListening();
  std::list<std::unique_ptr<TSFTPConnection>> connections;
  {
    TRkLockGuard guard(mutex_);
    connections.swap(connections_);
  }
  // All are told to end before the first is waited for, so they wind down side by side. The lock
  // is not held meanwhile.
  for (const auto& connection : connections) connection->Shutdown();
  connections.clear();  // each waits for its thread
}

int32_t TSFTPServer::ThreadCount() const {
  TRkLockGuard guard(mutex_);
  // Ended connections count too, until Housekeeping removes them.
  return static_cast<int32_t>(connections_.size());
}

void TSFTPServer::Accepted(int fd, const RawByteString& peer) {
  if (sessions_.AddressRefused(peer)) {
    ::close(fd);
    return;
  }
  TRkLockGuard guard(mutex_);
  int32_t open = 0, waiting = 0;
  std::map<RawByteString, int32_t> per_address;  // connections not logged in
  for (const auto& connection : connections_) {
    // Ended ones count no more, though their threads may still be closing.
    if (connection->Finished() || connection->Terminated()) continue;
    ++open;
    if (connection->LoggedIn()) continue;
    ++waiting;
    ++per_address[connection->Peer()];
  }
  const int32_t from_peer = per_address.count(peer) != 0 ? per_address[peer] : 0;
  // The one to give way: still in the key exchange before one that got
  // through it, then from the address with the most connections waiting,
  // then the longest waiting.
  TSFTPConnection* oldest = nullptr;
  int32_t oldest_share = 0;
  for (const auto& connection : connections_) {
    if (connection->Finished() || connection->Terminated() || connection->LoggedIn()) continue;
    const int32_t share = per_address[connection->Peer()];
    // With all still in the key exchange, 3 waiting from address A and 1 from B, the longest
    // waiting of A's is chosen even if B's is older, so a crowd from one address displaces its own
    // first.
    if (oldest == nullptr || (!connection->KeyExchanged() && oldest->KeyExchanged()) ||
        (connection->KeyExchanged() == oldest->KeyExchanged() &&
         (share > oldest_share ||
          (share == oldest_share && connection->StartedMs() < oldest->StartedMs())))) {
      oldest = connection.get();
      oldest_share = share;
    }
  }
  // Logged-in sessions never give way. With MaxConnections at 10 and 10 open, 8 of them logged in,
  // one of the 2 waiting is shut down below; with all 10 logged in, the newcomer is closed
  // instead.
  if (from_peer >= limits_.MaxUnauthenticatedPerAddress ||
      (open >= limits_.MaxConnections && oldest == nullptr)) {
    ::close(fd);
    return;
  }
  if ((waiting >= limits_.MaxUnauthenticated || open >= limits_.MaxConnections) &&
      oldest != nullptr) {
    oldest->Shutdown();
  }
  // Replies are small and go out one by one: held back for the ACK of the
  // one before, they would stall a client that keeps many requests going.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // A second descriptor of the same socket, which stays valid when libssh closes fd; the failure
  // paths below have to close it separately.
  const int control = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  ssh_session session = ssh_new();
  if (control < 0 || session == nullptr) {
    if (session != nullptr) ssh_free(session);
    if (control >= 0) ::close(control);
    ::close(fd);
    return;
  }
  if (!AcceptSSHSession(bind_, session, fd)) {
    sessions_.Log("SSH Error " + std::to_string(ssh_get_error_code(bind_)) + " (" + peer + ")");
    // This closes fd if the session had taken it; otherwise AcceptSSHSession already has, so only
    // control is left.
    ssh_free(session);
    ::close(control);
    return;
  }
  auto connection =
      CreateRkThread<TSFTPConnection>(sessions_, session, control, peer, sessions_.Now());
  // Kept because connection is empty after the move. The list owns the object before its thread
  // starts.
  TSFTPConnection* started = connection.get();
  connections_.push_back(std::move(connection));
  started->Start();
}

void TSFTPServer::Housekeeping() {
  std::list<std::unique_ptr<TSFTPConnection>> finished;
  {
    TRkLockGuard guard(mutex_);
    const int64_t now = sessions_.Now();
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->Finished()) {
        // Destroying a connection waits for its thread, so it is only moved out here; done under
        // the lock, that wait would hold up SetUsers and ThreadCount too.
        finished.push_back(std::move(*it));
        it = connections_.erase(it);
        continue;
      }
      const int64_t age = now - (*it)->StartedMs();
      // Logged-in sessions have no age limit here. With KeyExchangeMs at 20000 and LoginMs at
      // 60000, a connection 25000 ms old is ended if still in the key exchange, and otherwise has
      // until 60000 to log in. Shutdown is repeated each round until the connection is Finished.
      if (!(*it)->LoggedIn() &&
          (age > limits_.LoginMs || (!(*it)->KeyExchanged() && age > limits_.KeyExchangeMs))) {
        (*it)->Shutdown();
      }
      ++it;
    }
  }
  finished.clear();  // joined outside the lock
}

}  // namespace vantorell
