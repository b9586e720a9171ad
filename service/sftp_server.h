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
// kMaxSFTPAuthTries attempts and kSFTPLoginGraceSeconds per connection; at
// most kMaxSFTPConnections connections, kMaxSFTPUnauthenticated of them not
// yet logged in. Only the "sftp" subsystem is served: no shell, command or
// forwarding.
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

namespace vantorell {

// The server cannot listen (address, port) or has no usable host key.
VANTORELL_EXCEPTION(ESFTPServerError, SoftException);

inline constexpr int kMaxSFTPConnections = 100;
inline constexpr int kMaxSFTPUnauthenticated = 10;
inline constexpr int kMaxSFTPAuthTries = 6;
inline constexpr int kSFTPLoginGraceSeconds = 120;

// Authentication type numbers in the event texts (the mask 20 allows both).
inline constexpr int kSFTPAuthTypePassword = 4;
inline constexpr int kSFTPAuthTypeKeyboard = 16;

struct TSFTPUser {
  RawByteString Name;  // UTF-8
  TPasswordString Password;
  RawByteString BaseFolder;  // UTF-8 path
};
using TSFTPUserList = std::vector<TSFTPUser>;

// The algorithms every connection offers, by kind, in order of preference.
struct TSFTPAlgorithms {
  const char* Title;  // "KEX", "Public Key", "Encryption", "MAC", "Compression"
  const char* List;   // comma-separated
};
const std::vector<TSFTPAlgorithms>& SFTPAlgorithmLists();

class TSFTPConnection;
class TSFTPListener;

class TSFTPServer {
 public:
  struct TEvents {
    // One event text (connections opened and closed, failed log-ins, SSH
    // errors). Must not call back into the server's owner functions.
    std::function<void(const RawByteString& text)> Log;
    // After the key exchange of every connection.
    std::function<void()> NewConnection;
  };

  explicit TSFTPServer(TEvents events);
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
  int32_t ConnectionCount() const { return logged_in_.load(std::memory_order_acquire); }
  // All connections, logged in or not.
  int32_t ThreadCount() const;

 private:
  friend class TSFTPConnection;
  friend class TSFTPListener;

  // From the listener: a connection was accepted on Fd from Peer.
  void Accepted(int fd, const RawByteString& peer);
  // From the listener, once a second: finished threads are freed, and
  // connections past their log-in time are ended.
  void Housekeeping();
  void StopListening();

  // Log-in check for a connection; fills the session's user on success.
  bool Authenticate(const char* user, const char* password, TSFTPUser& session_user);
  void Log(const RawByteString& text) const;

  TEvents events_;
  mutable std::mutex mutex_;  // users_, connections_, keys_, bind_
  std::shared_ptr<const TSFTPUserList> users_;
  std::vector<TSSHKey> keys_;
  ssh_bind bind_ = nullptr;
  std::list<std::unique_ptr<TSFTPConnection>> connections_;
  std::unique_ptr<TSFTPListener> listener_;
  RawByteString address_;
  std::atomic<bool> active_{false};
  std::atomic<int32_t> port_{0};
  std::atomic<int32_t> logged_in_{0};
};

}  // namespace vantorell
