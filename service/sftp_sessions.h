#pragma once
// What the SFTP server and its connections share: the users and the log-in
// check against them, the limits and the clock, the failed log-ins
// (TSFTPLoginGuard), the open handles (TSFTPHandleBudget), the count of
// logged-in sessions and the events. The server owns one TSFTPSessions and
// its connections hold a reference to it, so that a connection never calls
// back into the server: the server drives its connections, and both call
// in here.
//
// Threads: every member may be called from any thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/password_string.h"
#include "foundation/types.h"
#include "service/sftp_login_guard.h"
#include "service/sftp_requests.h"

namespace vantorell {

inline constexpr int kMaxSFTPConnections = 100;
inline constexpr int kMaxSFTPUnauthenticated = 10;
inline constexpr int kMaxSFTPUnauthenticatedPerAddress = 3;
inline constexpr int kMaxSFTPAuthTries = 6;
inline constexpr int kSFTPKeyExchangeSeconds = 10;
inline constexpr int kSFTPLoginGraceSeconds = 120;

// The server's limits; the defaults are the ones above. Tests set smaller
// ones and a clock of their own.
struct TSFTPLimits {
  int32_t MaxConnections = kMaxSFTPConnections;
  // Connections not yet logged in: in all, and from one address. When all
  // are taken, a newcomer from an address below its share ends another
  // (one still before the key exchange's end, from the address with the
  // most connections waiting, the longest waiting), so that idle
  // connections cannot lock everybody out.
  int32_t MaxUnauthenticated = kMaxSFTPUnauthenticated;
  int32_t MaxUnauthenticatedPerAddress = kMaxSFTPUnauthenticatedPerAddress;
  // From the connection's start: the banner and the key exchange, and the
  // log-in.
  int64_t KeyExchangeMs = int64_t{kSFTPKeyExchangeSeconds} * 1000;
  int64_t LoginMs = int64_t{kSFTPLoginGraceSeconds} * 1000;
  TSFTPLoginRules Login;
  // Open handles of all sessions and of one user; 0: from the process's
  // descriptor limit.
  size_t MaxHandles = 0;
  size_t MaxHandlesPerUser = 0;
  // Milliseconds of a monotonic clock; empty: the system's.
  std::function<int64_t()> Clock;
};

// Authentication type numbers in the event texts (the mask 20 allows both).
inline constexpr int kSFTPAuthTypePassword = 4;
inline constexpr int kSFTPAuthTypeKeyboard = 16;

struct TSFTPUser {
  RawByteString Name;  // UTF-8
  TPasswordString Password;
  RawByteString BaseFolder;  // UTF-8 path
};
using TSFTPUserList = std::vector<TSFTPUser>;

struct TSFTPEvents {
  // One event text (connections opened and closed, failed log-ins, SSH
  // errors). Must not call back into the server's owner functions.
  std::function<void(const RawByteString& text)> Log;
  // After the key exchange of every connection.
  std::function<void()> NewConnection;
};

class TSFTPSessions {
 public:
  TSFTPSessions(TSFTPEvents events, TSFTPLimits limits);
  TSFTPSessions(const TSFTPSessions&) = delete;
  TSFTPSessions& operator=(const TSFTPSessions&) = delete;

  const TSFTPLimits& Limits() const { return limits_; }
  // Milliseconds of the limits' clock.
  int64_t Now() const;
  void Log(const RawByteString& text) const;
  // A connection has been through its key exchange.
  void KeyExchanged() const;

  // The current user list (replaced whole).
  void SetUsers(std::shared_ptr<const TSFTPUserList> users);
  // Log-in check for a connection; fills the session's user on success.
  bool Authenticate(const char* user, const char* password, TSFTPUser& session_user);

  // Whether Peer may not try to log in for a while.
  bool AddressRefused(const RawByteString& peer);
  // After a failed log-in of User from Peer: the delay before the answer;
  // Refused set when the address may not try again for a while.
  int64_t LoginFailed(const RawByteString& peer, const RawByteString& user, bool& refused);

  // Logged-in sessions, counted in and out by their connections; LogIn
  // returns the count with the new one.
  int32_t LoggedIn() const { return logged_in_.load(std::memory_order_acquire); }
  int32_t LogIn() { return logged_in_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  void LogOut() { logged_in_.fetch_sub(1, std::memory_order_acq_rel); }

  // The open handles of all sessions.
  TSFTPHandleBudget& Budget() { return budget_; }
  const TSFTPHandleBudget& Budget() const { return budget_; }

 private:
  const TSFTPEvents events_;
  const TSFTPLimits limits_;
  TSFTPLoginGuard guard_;
  TSFTPHandleBudget budget_;
  mutable std::mutex users_mutex_;
  std::shared_ptr<const TSFTPUserList> users_;
  std::atomic<int32_t> logged_in_{0};
};

}  // namespace vantorell
