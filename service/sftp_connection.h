#pragma once
// One connection of the SFTP server, on a thread of its own: the key
// exchange, the log-in, the session channel with its "sftp" subsystem, and
// the request loop that hands each SFTP request to a TSFTPRequestHandler
// beneath the user's base folder.
//
// The server owns the connection object and drives it; the connection calls
// only into what it shares with the server (TSFTPSessions), never back into
// the server. The thread owns the libssh session and frees it before it
// ends. Shutdown may be called from any thread: it shuts the socket down
// (through a descriptor of the connection's own, so that it can never reach
// another socket), which ends every wait of the session at once.
#include <libssh/libssh.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "foundation/clocks.h"
#include "foundation/threads.h"
#include "foundation/types.h"
#include "service/sftp_sessions.h"
#include "system/confined_folder.h"

namespace vantorell {

class TSFTPConnection final : public TRkThread {
 public:
  // Session: accepted on Socket (owned by the session); Control: a
  // duplicate of the socket, owned by this object.
  // Started: the server's clock at the accept.
  TSFTPConnection(TSFTPSessions& sessions, ssh_session session, int control, RawByteString peer,
                  int64_t started_ms);
  ~TSFTPConnection() override;

  void Shutdown() noexcept;
  bool LoggedIn() const { return logged_in_.load(std::memory_order_acquire); }
  bool KeyExchanged() const { return key_exchanged_.load(std::memory_order_acquire); }
  int64_t StartedMs() const { return started_ms_; }
  // The user's name, password and base folder once logged in.
  TSFTPUser User() const;
  const RawByteString& Peer() const { return peer_; }

 protected:
  void Execute() override;

 private:
  bool KeyExchange();
  bool LogIn();
  ssh_channel OpenSFTPChannel();
  void Serve(ssh_channel channel);
  void ServeRequests(ssh_channel channel, const TConfinedFolder& root, const TSFTPUser& user);
  // The next packet of the session (the type byte and the body) into
  // Packet, kMaxSFTPPacket bytes; false when the channel ends, or the
  // packet is empty or too large (a log line says so).
  bool ReadPacket(ssh_channel channel, char* packet, uint32_t& length, const TSFTPUser& user);
  void AuthFailed(int type, const RawByteString& user);

  TSFTPSessions& sessions_;
  ssh_session session_;
  const int control_;
  const RawByteString peer_;
  const int64_t started_ms_;
  // Waits Ms after a failed log-in; false when the connection ends meanwhile.
  bool Pause(int64_t ms);

  std::atomic<bool> key_exchanged_{false};
  std::atomic<bool> logged_in_{false};
  TRtlEvent ended_;  // set by Shutdown
  std::atomic<bool> counted_{false};
  mutable std::mutex user_lock_;
  TSFTPUser user_;
};

}  // namespace vantorell
