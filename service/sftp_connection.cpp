#include "service/sftp_connection.h"

#include <libssh/server.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "foundation/critical_section.h"
#include "service/sftp_requests.h"
#include "service/sftp_requests_wire.h"
#include "system/confined_folder.h"

namespace vantorell {

namespace {

constexpr int kAuthMethods = SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_INTERACTIVE;
// Messages looked at before the session's channel is open, beyond the
// counted log-in attempts.
constexpr int kMaxSetupMessages = 200;

struct TMessageGuard {
  ssh_message message;
  ~TMessageGuard() { ssh_message_free(message); }
};

// Requests that arrive while the SFTP session runs (a second channel,
// forwarding, keep-alives) get the default answer: refused.
int RefuseMessage(ssh_session, ssh_message, void*) { return 1; }

const char* PasswordOf(ssh_message message) {
  // The callback interface would serve too, but keyboard-interactive log-in
  // is only there as messages; one interface serves both.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return ssh_message_auth_password(message);
#pragma GCC diagnostic pop
}

// A peer's words (a libssh error may quote them) as one short line.
RawByteString Printable(const char* text) {
  RawByteString line = text != nullptr ? text : "";
  if (line.size() > 200) line.resize(200);
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return line;
}

// Reads Size bytes of the channel into Into; false when the channel ends
// (or fails) first.
bool ReadExactly(ssh_channel channel, char* into, uint32_t size) {
  uint32_t done = 0;
  while (done < size) {
    const int n = ssh_channel_read(channel, into + done, size - done, 0);
    if (n < 0) return false;
    if (n == 0) {
      if (ssh_channel_is_eof(channel) != 0 || ssh_channel_is_closed(channel) != 0) return false;
      continue;
    }
    done += static_cast<uint32_t>(n);
  }
  return true;
}

bool WriteAll(ssh_channel channel, const std::string& data) {
  return ssh_channel_write(channel, data.data(), static_cast<uint32_t>(data.size())) ==
         static_cast<int>(data.size());
}

// The calling thread's file-system identity (user, group and supplementary
// groups, which Linux keeps per thread) set to a folder owner's while the
// object lives: its files are then made, read and changed with that
// owner's rights only. A service that does not run as root, or a folder of
// root's, keeps the thread as it is.
class TThreadFileIdentity {
 public:
  TThreadFileIdentity(uid_t uid, gid_t gid) {
    if (::geteuid() != 0 || uid == 0) return;
    const int count = ::getgroups(0, nullptr);
    if (count >= 0) {
      saved_groups_.resize(static_cast<size_t>(count));
      if (::getgroups(count, saved_groups_.data()) != count) saved_groups_.clear();
    }
    changed_ = true;
    // The raw calls change this thread only (the library's would change
    // every thread of the process).
    const bool groups = ::syscall(SYS_setgroups, 1, &gid) == 0;
    saved_gid_ = static_cast<gid_t>(::setfsgid(gid));
    saved_uid_ = static_cast<uid_t>(::setfsuid(uid));
    // Each call returns the value before it: asked again with an invalid
    // value (which changes nothing), they tell whether the change held.
    taken_ = groups && static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == uid &&
             static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == gid;
  }
  ~TThreadFileIdentity() {
    if (!changed_) return;
    ::setfsuid(saved_uid_);
    ::setfsgid(saved_gid_);
    ::syscall(SYS_setgroups, saved_groups_.size(), saved_groups_.data());
  }
  TThreadFileIdentity(const TThreadFileIdentity&) = delete;
  TThreadFileIdentity& operator=(const TThreadFileIdentity&) = delete;

  bool Taken() const { return taken_ || !changed_; }

 private:
  bool changed_ = false;
  bool taken_ = false;
  uid_t saved_uid_ = 0;
  gid_t saved_gid_ = 0;
  std::vector<gid_t> saved_groups_;
};

}  // namespace

TSFTPConnection::TSFTPConnection(TSFTPSessions& sessions, ssh_session session, int control,
                                 RawByteString peer, int64_t started_ms)
    : TRkThread(true, "SFTPConnection"),
      sessions_(sessions),
      session_(session),
      control_(control),
      peer_(std::move(peer)),
      started_ms_(started_ms) {}

TSFTPConnection::~TSFTPConnection() {
  Shutdown();
  TerminateAndWait();
  if (session_ != nullptr) ssh_free(session_);  // the thread never ran
  ::close(control_);
}

void TSFTPConnection::Shutdown() noexcept {
  Terminate();
  ::shutdown(control_, SHUT_RDWR);
  ended_.SetEvent();
}

bool TSFTPConnection::Pause(int64_t ms) {
  if (ms > 0) ended_.WaitFor(ms);
  return !Terminated();
}

TSFTPUser TSFTPConnection::User() const {
  TRkLockGuard guard(user_lock_);
  return user_;
}

void TSFTPConnection::Execute() {
  CP("SFTP.Connection");
  if (KeyExchange()) {
    sessions_.KeyExchanged();
    if (LogIn()) {
      if (ssh_channel channel = OpenSFTPChannel()) Serve(channel);
    }
  }
  CP("SFTP.ConnectionEnd");
  if (counted_.load(std::memory_order_acquire)) {
    const int32_t open = sessions_.LoggedIn();
    sessions_.Log("SFTP Server Closed Connection From " + peer_ + " And User " + User().Name +
                  ", Active Connections: " + std::to_string(open - 1));
    sessions_.LogOut();
  }
  ssh_disconnect(session_);
  ssh_free(session_);
  session_ = nullptr;
  CP("SFTP.ConnectionX");
}

bool TSFTPConnection::KeyExchange() {
  CP("SFTP.KeyExchange");
  if (ssh_handle_key_exchange(session_) == SSH_OK) {
    key_exchanged_.store(true, std::memory_order_release);
    return true;
  }
  if (!Terminated()) {
    sessions_.Log("SSH Error " + std::to_string(ssh_get_error_code(session_)) + " (" + peer_ +
                  "): " + Printable(ssh_get_error(session_)));
  }
  return false;
}

void TSFTPConnection::AuthFailed(int type, const RawByteString& user) {
  // Who and from where, so that a log watcher can act on the address.
  sessions_.Log("Authentication Failed, type: " + std::to_string(type) + ", User " +
                Printable(user.c_str()) + ", From " + peer_);
}

bool TSFTPConnection::LogIn() {
  CP("SFTP.LogIn");
  ssh_set_auth_methods(session_, kAuthMethods);
  int failures = 0;
  RawByteString interactive_user;
  bool interactive_pending = false;
  for (int messages = 0; messages < kMaxSetupMessages && failures < kMaxSFTPAuthTries; ++messages) {
    if (Terminated()) return false;
    const ssh_message message = ssh_message_get(session_);
    if (message == nullptr) return false;
    const TMessageGuard guard{message};
    const int type = ssh_message_type(message);
    if (type == SSH_REQUEST_SERVICE) {
      const char* service = ssh_message_service_service(message);
      if (service != nullptr && std::strcmp(service, "ssh-userauth") == 0) {
        ssh_message_service_reply_success(message);
      } else {
        ssh_message_reply_default(message);
      }
      continue;
    }
    if (type != SSH_REQUEST_AUTH) {
      ssh_message_reply_default(message);
      continue;
    }
    // An address refused meanwhile (by the failures of its other
    // connections) gets no further try here either.
    if (sessions_.AddressRefused(peer_)) return false;
    TSFTPUser user;
    bool accepted = false;
    RawByteString tried_name;
    const int method = ssh_message_subtype(message);
    if (method == SSH_AUTH_METHOD_PASSWORD) {
      const char* name = ssh_message_auth_user(message);
      const char* password = PasswordOf(message);
      accepted =
          name != nullptr && password != nullptr && sessions_.Authenticate(name, password, user);
      tried_name = name != nullptr ? name : "";
      if (!accepted) {
        AuthFailed(kSFTPAuthTypePassword, tried_name);
        ++failures;
      }
    } else if (method == SSH_AUTH_METHOD_INTERACTIVE) {
      if (!ssh_message_auth_kbdint_is_response(message)) {
        const char* name = ssh_message_auth_user(message);
        interactive_user = name != nullptr ? name : "";
        interactive_pending = true;
        const char* prompts[] = {"Password: "};
        char echo[] = {0};
        ssh_message_auth_interactive_request(message, "", "", 1, prompts, echo);
        continue;
      }
      if (interactive_pending && ssh_userauth_kbdint_getnanswers(session_) == 1) {
        const char* answer = ssh_userauth_kbdint_getanswer(session_, 0);
        accepted =
            answer != nullptr && sessions_.Authenticate(interactive_user.c_str(), answer, user);
      }
      interactive_pending = false;
      tried_name = interactive_user;
      if (!accepted) {
        AuthFailed(kSFTPAuthTypeKeyboard, interactive_user);
        ++failures;
      }
    } else {
      // Other methods ("none", public keys) are not offered: refused without
      // counting, as clients try them first.
      ssh_message_auth_set_methods(message, kAuthMethods);
      ssh_message_reply_default(message);
      continue;
    }
    if (accepted) {
      ssh_message_auth_reply_success(message, 0);
      {
        TRkLockGuard user_guard(user_lock_);
        user_ = std::move(user);
      }
      logged_in_.store(true, std::memory_order_release);
      const int32_t open = sessions_.LogIn();
      counted_.store(true, std::memory_order_release);
      sessions_.Log("SFTP Server Accepted Connection From " + peer_ + " And User " + User().Name +
                    ", Active Connections: " + std::to_string(open));
      return true;
    }
    // A failure is answered late, the later the more failures the address
    // or the name has had; an address past its budget is refused.
    bool refused = false;
    const int64_t delay = sessions_.LoginFailed(peer_, tried_name, refused);
    if (!refused && !Pause(delay)) return false;
    ssh_message_auth_set_methods(message, kAuthMethods);
    ssh_message_reply_default(message);
    if (refused) return false;
  }
  return false;
}

ssh_channel TSFTPConnection::OpenSFTPChannel() {
  CP("SFTP.Channel");
  ssh_channel channel = nullptr;
  for (int messages = 0; messages < kMaxSetupMessages; ++messages) {
    if (Terminated()) return nullptr;
    const ssh_message message = ssh_message_get(session_);
    if (message == nullptr) return nullptr;
    const TMessageGuard guard{message};
    const int type = ssh_message_type(message);
    const int subtype = ssh_message_subtype(message);
    if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_SESSION && channel == nullptr) {
      channel = ssh_message_channel_request_open_reply_accept(message);
      continue;
    }
    if (type == SSH_REQUEST_CHANNEL && channel != nullptr &&
        ssh_message_channel_request_channel(message) == channel &&
        subtype == SSH_CHANNEL_REQUEST_SUBSYSTEM) {
      const char* name = ssh_message_channel_request_subsystem(message);
      if (name != nullptr && std::strcmp(name, "sftp") == 0) {
        ssh_message_channel_request_reply_success(message);
        return channel;
      }
    }
    // No shell, command, terminal or forwarding.
    ssh_message_reply_default(message);
  }
  return nullptr;
}

void TSFTPConnection::Serve(ssh_channel channel) {
  CP("SFTP.Session");
  const TSFTPUser user = User();
  // The folder the administrator named is opened with the service's rights;
  // what lies beneath it is reached with its owner's.
  const TConfinedFolder root(FileNameDecode(user.BaseFolder));
  char buffer[256];
  if (!root.IsOpen()) {
    sessions_.Log("SFTP base folder " + user.BaseFolder + " of user " + user.Name +
                  " cannot be opened: " + ::strerror_r(root.OpenError(), buffer, sizeof buffer));
    return;
  }
  struct stat st {};
  if (::fstat(root.Handle(), &st) != 0) {
    sessions_.Log("SFTP base folder " + user.BaseFolder + " of user " + user.Name +
                  " cannot be opened: " + ::strerror_r(errno, buffer, sizeof buffer));
    return;
  }
  const TThreadFileIdentity identity(st.st_uid, st.st_gid);
  if (!identity.Taken()) {
    sessions_.Log("SFTP session of user " + user.Name + " ended: the identity of the owner of " +
                  user.BaseFolder + " (user " + std::to_string(st.st_uid) + ", group " +
                  std::to_string(st.st_gid) + ") cannot be taken");
    return;
  }
  ssh_set_message_callback(session_, &RefuseMessage, nullptr);
  ServeRequests(channel, root, user);
  ssh_channel_free(channel);
}

bool TSFTPConnection::ReadPacket(ssh_channel channel, char* packet, uint32_t& length,
                                 const TSFTPUser& user) {
  char header[4];
  if (!ReadExactly(channel, header, sizeof header)) return false;
  length = 0;
  for (const char c : header) length = (length << 8) | static_cast<unsigned char>(c);
  if (length > kMaxSFTPPacket) {
    // Not buffered: no client sends more, and a peer that announces more
    // would hold the memory of a whole packet.
    if (!Terminated()) {
      sessions_.Log("SFTP session of user " + user.Name + " from " + peer_ +
                    " ended: a packet of " + std::to_string(length) + " bytes is larger than the " +
                    std::to_string(kMaxSFTPPacket) + " bytes allowed");
    }
    return false;
  }
  return length > 0 && ReadExactly(channel, packet, length);
}

void TSFTPConnection::ServeRequests(ssh_channel channel, const TConfinedFolder& root,
                                    const TSFTPUser& user) {
  // One packet at a time, read straight from the channel into this buffer:
  // a write's data goes from here to the file.
  const std::unique_ptr<char[]> packet(new char[kMaxSFTPPacket]);
  uint32_t length = 0;
  std::string out;
  // The session opens with the client's INIT and the server's VERSION.
  if (!ReadPacket(channel, packet.get(), length, user) ||
      static_cast<uint8_t>(packet[0]) != kSFTPInit) {
    return;
  }
  AppendSFTPVersion(out);
  if (!WriteAll(channel, out)) return;
  TSFTPRequestHandler handler(root, &sessions_.Budget(), user.Name);
  TSFTPRequest request;
  TSFTPReply reply;
  while (!Terminated()) {
    if (!ReadPacket(channel, packet.get(), length, user)) break;
    uint32_t id = 0;
    bool has_id = false;
    if (ParseSFTPRequest(std::string_view(packet.get(), length), request, id, has_id)) {
      handler.Handle(request, reply);
    } else if (has_id) {
      reply = TSFTPReply();
      reply.Kind = TSFTPReply::TKind::Status;
      reply.Status = kSFTPStatusBadMessage;
      reply.Message = "Bad message";
    } else {
      break;  // not even a request's id
    }
    out.clear();
    AppendSFTPReply(id, reply, out);
    if (!WriteAll(channel, out)) break;
  }
}

}  // namespace vantorell
