#pragma once
// The SSH/SFTP server: one listening address and port, the configured users
// (name, password, base folder), the host keys, and one TRkThread per
// connection ("SFTPConnection") that runs the key exchange, the password or
// keyboard-interactive log-in and the SFTP requests of its session beneath
// the user's base folder. It stands on libssh for the SSH protocol and the
// SFTP packets; sockets, threads, limits and the log-in decisions are ours.
//
// Log-in: only the users of the current list, compared by name exactly and
// by password in constant time (an unknown name costs the same); at most
// kMaxSFTPAuthTries attempts per connection, kSFTPKeyExchangeSeconds for the
// banner and the key exchange and kSFTPLoginGraceSeconds for the log-in; at
// most kMaxSFTPConnections connections, kMaxSFTPUnauthenticated of them (and
// kMaxSFTPUnauthenticatedPerAddress from one address) not yet logged in.
// Failed log-ins slow down and then refuse further tries (TSFTPLoginGuard);
// open handles are budgeted per user and in all (TSFTPHandleBudget). Only
// the "sftp" subsystem is served: no shell, command or forwarding.
//
// The limits, the users and what the connections share with the server are
// in sftp_sessions.h; the connections call only there, never back here.
//
// Threads: the owner calls SetHostKeys, SetUsers, Listen and Stop (one at a
// time); the figures and HostKeys may be read from any thread. Events go to
// the log function, from the listener and the connection threads.
#include <libssh/server.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/exceptions.h"
#include "foundation/password_string.h"
#include "foundation/types.h"
#include "service/sftp_host_keys.h"
#include "service/sftp_sessions.h"

namespace vantorell {

// The server cannot listen (address, port) or has no usable host key.
VANTORELL_EXCEPTION(ESFTPServerError, SoftException);

// The algorithms every connection offers, by kind, in order of preference.
struct TSFTPAlgorithms {
  const char* Title;  // "KEX", "Public Key", "Encryption", "MAC", "Compression"
  const char* List;   // comma-separated
};
const std::vector<TSFTPAlgorithms>& SFTPAlgorithmLists();

// Hands the accepted socket Fd to Session. False when that fails; Fd is then
// closed (by the session when it had taken it, else here) and the session
// is still the caller's to free.
bool AcceptSSHSession(ssh_bind bind, ssh_session session, int fd);

class TSFTPConnection;
class TSFTPListener;

class TSFTPServer {
 public:
  using TEvents = TSFTPEvents;

  explicit TSFTPServer(TEvents events, TSFTPLimits limits = TSFTPLimits());
  // Stops the server.
  ~TSFTPServer();
  TSFTPServer(const TSFTPServer&) = delete;
  TSFTPServer& operator=(const TSFTPServer&) = delete;

  // The private host keys to offer (copied); the first of each kind is used.
  // Before the first Listen.
  void SetHostKeys(const std::vector<ssh_key>& keys);
  // The keys in use.
  std::vector<ssh_key> HostKeys() const;

  // Replaces the user list. Sessions of users no longer in it, or whose
  // password or base folder changed, end at once.
  void SetUsers(TSFTPUserList users);

  // Listens on Address (numeric; "" for every address) and Port and accepts
  // connections; raises ESFTPServerError when it cannot. Listening on the
  // same address and port already: nothing changes. Otherwise the old
  // socket closes first; sessions go on.
  void Listen(const RawByteString& address, int32_t port);
  // Stops listening, ends every session and waits for their threads.
  void Stop();

  bool Active() const { return active_.load(std::memory_order_acquire); }
  int32_t Port() const { return port_.load(std::memory_order_acquire); }
  // Logged-in sessions.
  int32_t ConnectionCount() const { return sessions_.LoggedIn(); }
  // All connections, logged in or not (ended ones until they are freed).
  int32_t ThreadCount() const;
  // Open handles of all sessions.
  size_t OpenHandleCount() const { return sessions_.Budget().Used(); }

  // Frees finished threads and ends connections past their key-exchange or
  // log-in time. The listener calls it once a second.
  void Housekeeping();

 private:
  friend class TSFTPListener;

  // From the listener: a connection was accepted on Fd from Peer.
  void Accepted(int fd, const RawByteString& peer);
  void StopListening();

  // Shared with the connections; they call only into it.
  TSFTPSessions sessions_;
  const TSFTPLimits& limits_;
  mutable std::mutex mutex_;  // connections_, keys_, bind_
  std::vector<TSSHKey> keys_;
  ssh_bind bind_ = nullptr;
  std::list<std::unique_ptr<TSFTPConnection>> connections_;
  std::unique_ptr<TSFTPListener> listener_;
  RawByteString address_;
  std::atomic<bool> active_{false};
  std::atomic<int32_t> port_{0};
};

}  // namespace vantorell
