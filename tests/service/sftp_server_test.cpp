// The SFTP server's handling of connections before and around the log-in:
// sockets it cannot use, connections that never get anywhere, clients that
// guess passwords. The server runs on a clock of the test's own; raw TCP
// connections stand for idle clients and libssh's client for real ones.
#include "service/sftp_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "service/sftp_requests_wire.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace vantorell {
namespace {

using test::WaitUntil;

// True when the peer of Fd has closed its end (all it sent is read first).
bool PeerClosed(int fd) {
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

TEST(SftpServerTest, ASocketTheSessionCannotTakeIsClosed) {
  // A bind with no host key fails once the session holds the socket; with
  // no session it fails before anything holds it. Either way the socket
  // ends with the failure.
  for (const bool with_session : {true, false}) {
    const ssh_bind bind = ssh_bind_new();
    ASSERT_NE(bind, nullptr);
    bool no = false;
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const ssh_session session = with_session ? ssh_new() : nullptr;
    EXPECT_FALSE(AcceptSSHSession(bind, session, pair[0]));
    if (session != nullptr) ssh_free(session);
    ssh_bind_free(bind);
    EXPECT_TRUE(PeerClosed(pair[1])) << "the accepted socket stays open, session " << with_session;
    ::close(pair[1]);
  }
}

// A server on the loopback address with one user, a clock of the test's
// own and the log lines collected.
class SftpServerLimitsTest : public testing::Test {
 protected:
  void SetUp() override {
    ssh_key key = nullptr;
    ASSERT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key), SSH_OK);
    key_ = key;
    // The port is the test's (bound, never listening) while the server
    // listens on it beside the reservation.
    reservation_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(reservation_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(::bind(reservation_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(reservation_, reinterpret_cast<sockaddr*>(&a), &length), 0);
    port_ = ntohs(a.sin_port);
  }
  void TearDown() override {
    for (const ssh_session s : sessions_) {
      ssh_disconnect(s);
      ssh_free(s);
    }
    for (const int fd : sockets_) ::close(fd);
    if (server_) server_->Stop();
    server_.reset();
    ssh_key_free(key_);
    ::close(reservation_);
  }

  void Start(TSFTPLimits limits) {
    limits.Clock = [this] { return now_.load(); };
    TSFTPServer::TEvents events;
    events.Log = [this](const RawByteString& line) {
      const std::lock_guard<std::mutex> guard(log_lock_);
      log_.push_back(line);
    };
    server_ = std::make_unique<TSFTPServer>(std::move(events), std::move(limits));
    server_->SetHostKeys({key_});
    TSFTPUserList users;
    users.push_back(TSFTPUser{"alice", TPasswordString::FromString("alice-pw"), "/nonexistent"});
    server_->SetUsers(std::move(users));
    server_->Listen("127.0.0.1", port_);
  }
  std::vector<std::string> Log() {
    const std::lock_guard<std::mutex> guard(log_lock_);
    return log_;
  }
  size_t Lines(const std::string& start) {
    size_t n = 0;
    for (const std::string& line : Log()) n += line.rfind(start, 0) == 0;
    return n;
  }

  // A TCP connection from Source that sends nothing; once the server has
  // taken it up (its banner came), or has closed it.
  int Idle(const char* source) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &a.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    sockets_.push_back(fd);
    EXPECT_TRUE(WaitUntil([&] {
      char byte;
      const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }));
    now_ += 1;  // the next one comes later
    return fd;
  }
  // A libssh client from Source through the key exchange.
  ssh_session Client(const char* source) {
    const int before = server_->ThreadCount();
    ssh_session s = ssh_new();
    bool no = false;
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(s, SSH_OPTIONS_BINDADDR, source);
    const unsigned int port = static_cast<unsigned int>(port_);
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s, SSH_OPTIONS_USER, "alice");
    // A server that stops answering fails the test instead of holding it.
    const long timeout = 20;
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
    sessions_.push_back(s);
    EXPECT_EQ(ssh_connect(s), SSH_OK) << ssh_get_error(s);
    // An answer to a log-in request: the server is past the key exchange.
    EXPECT_TRUE(Answers(s));
    EXPECT_GT(server_->ThreadCount(), before);
    now_ += 1;
    return s;
  }
  // Whether the server still answers a client past the key exchange.
  static bool Answers(ssh_session s) {
    const int rc = ssh_userauth_none(s, nullptr);
    return rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL;
  }
  // Whether the server has closed the connection on Fd (its banner, if any,
  // read first; a connection it keeps sends nothing more without a peer's
  // word).
  static bool Closed(int fd) {
    char buffer[512];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }
  static bool WaitClosed(int fd) {
    return WaitUntil([&] { return Closed(fd); });
  }

  ssh_key key_ = nullptr;
  int reservation_ = -1;
  int port_ = 0;
  std::atomic<int64_t> now_{1000000};
  std::unique_ptr<TSFTPServer> server_;
  std::vector<int> sockets_;
  std::vector<ssh_session> sessions_;
  std::mutex log_lock_;
  std::vector<std::string> log_;
};

TEST_F(SftpServerLimitsTest, TheKeyExchangeHasSecondsTheLogInMinutes) {
  TSFTPLimits limits;
  Start(limits);
  const int idle = Idle("127.0.0.1");
  const ssh_session client = Client("127.0.0.2");
  const int64_t start = now_;
  now_ = start + limits.KeyExchangeMs - 10;
  server_->Housekeeping();
  EXPECT_FALSE(Closed(idle));
  now_ = start + limits.KeyExchangeMs + 10;
  server_->Housekeeping();
  EXPECT_TRUE(WaitClosed(idle)) << "the banner and key exchange had their time";
  EXPECT_TRUE(Answers(client)) << "past the key exchange, the log-in has longer";
  now_ = start + limits.LoginMs - 10;
  server_->Housekeeping();
  EXPECT_TRUE(Answers(client));
  now_ = start + limits.LoginMs + 10;
  server_->Housekeeping();
  EXPECT_TRUE(WaitUntil([&] { return !Answers(client); })) << "the log-in had its time";
}

TEST_F(SftpServerLimitsTest, IdleConnectionsCannotLockOthersOut) {
  TSFTPLimits limits;
  limits.MaxUnauthenticated = 4;
  limits.MaxUnauthenticatedPerAddress = 2;
  Start(limits);
  // The oldest is a client past the key exchange; then idle ones.
  const ssh_session client = Client("127.0.0.5");
  const int a1 = Idle("127.0.0.1");
  const int a2 = Idle("127.0.0.1");
  // A third from the same address is refused: its address has its share.
  const int a3 = Idle("127.0.0.1");
  EXPECT_TRUE(WaitClosed(a3));
  EXPECT_EQ(server_->ThreadCount(), 3);
  const int b1 = Idle("127.0.0.2");
  // All four slots taken: a newcomer ends one still in the key exchange,
  // from the address with the most waiting, the longest waiting: not itself.
  const int c1 = Idle("127.0.0.3");
  EXPECT_TRUE(WaitClosed(a1));
  EXPECT_FALSE(Closed(a2));
  EXPECT_FALSE(Closed(b1));
  EXPECT_FALSE(Closed(c1));
  EXPECT_TRUE(Answers(client));
  // And the next newcomer the next: one each from every address now.
  const int d1 = Idle("127.0.0.4");
  EXPECT_TRUE(WaitClosed(a2));
  EXPECT_FALSE(Closed(b1));
  EXPECT_FALSE(Closed(d1));
  // A slot freed by its owner is taken without ending anybody.
  ::shutdown(c1, SHUT_RDWR);
  ASSERT_TRUE(WaitUntil([&] {
    server_->Housekeeping();
    return server_->ThreadCount() == 3;
  }));
  const int e1 = Idle("127.0.0.6");
  EXPECT_FALSE(Closed(b1));
  EXPECT_FALSE(Closed(d1));
  EXPECT_FALSE(Closed(e1));
  EXPECT_TRUE(Answers(client));
}

TEST_F(SftpServerLimitsTest, GuessingIsRefusedOncePastTheBudget) {
  TSFTPLimits limits;
  limits.Login.FirstDelayMs = 0;  // the delays have a table of their own
  limits.Login.BudgetPerMinute = 2;
  Start(limits);
  const ssh_session guesser = Client("127.0.0.1");
  EXPECT_EQ(ssh_userauth_password(guesser, "alice", "guess1"), SSH_AUTH_DENIED);
  EXPECT_EQ(ssh_userauth_password(guesser, "alice", "guess2"), SSH_AUTH_DENIED);
  // The third failure within the minute: the address is refused and this
  // connection ends.
  EXPECT_NE(ssh_userauth_password(guesser, "alice", "guess3"), SSH_AUTH_SUCCESS);
  EXPECT_TRUE(WaitUntil([&] { return !Answers(guesser); }));
  EXPECT_EQ(Lines("Authentication Failed, type: 4, User alice, From 127.0.0.1"), 3u);
  EXPECT_EQ(Lines("SFTP Server refuses connections from 127.0.0.1 for 900 seconds: more than 2 "
                  "failed log-ins within a minute"),
            1u);
  // New connections from there are closed at once, even with the right
  // password; another address logs in.
  EXPECT_TRUE(WaitClosed(Idle("127.0.0.1")));
  const ssh_session other = Client("127.0.0.2");
  EXPECT_EQ(ssh_userauth_password(other, "alice", "alice-pw"), SSH_AUTH_SUCCESS);
  // Once the time is over, the address may try again.
  now_ += limits.Login.RefuseMs;
  const ssh_session back = Client("127.0.0.1");
  EXPECT_EQ(ssh_userauth_password(back, "alice", "alice-pw"), SSH_AUTH_SUCCESS);
  EXPECT_EQ(Lines("SFTP Server refuses connections"), 1u);
}

// The fields of a request body, as the protocol spells them.
std::string U32(uint32_t v) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
  return out;
}
std::string U64(uint64_t v) {
  return U32(static_cast<uint32_t>(v >> 32)) + U32(static_cast<uint32_t>(v));
}
std::string Str(const std::string& s) { return U32(static_cast<uint32_t>(s.size())) + s; }
uint32_t ReadU32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s.at(at + i));
  return v;
}

// An SFTP session of a libssh client, spoken packet by packet.
class SftpPackets {
 public:
  explicit SftpPackets(ssh_session s) : channel_(ssh_channel_new(s)) {}
  ~SftpPackets() { ssh_channel_free(channel_); }
  // Opens the channel and its "sftp" subsystem and exchanges INIT and
  // VERSION; false when any of it fails.
  bool Open() {
    if (ssh_channel_open_session(channel_) != SSH_OK ||
        ssh_channel_request_subsystem(channel_, "sftp") != SSH_OK) {
      return false;
    }
    std::string version;
    return Send(Frame(std::string("\x01\0\0\0\x03", 5))) && Receive(version) &&
           version[0] == kSFTPVersion;
  }
  // Length, then Body.
  static std::string Frame(const std::string& body, uint32_t length = 0) {
    return U32(length == 0 ? static_cast<uint32_t>(body.size()) : length) + body;
  }
  bool Send(const std::string& bytes) {
    return ssh_channel_write(channel_, bytes.data(), static_cast<uint32_t>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }
  // The next packet without its length; false when the channel ends or
  // nothing comes within seconds.
  bool Receive(std::string& packet) {
    char header[4];
    if (!ReadFully(header, 4)) return false;
    uint32_t length = 0;
    for (const char c : header) length = (length << 8) | static_cast<unsigned char>(c);
    packet.assign(length, '\0');
    return length > 0 && ReadFully(packet.data(), length);
  }
  // Whether the server has ended the channel (or the whole connection).
  bool Ended() {
    return WaitUntil([&] {
      char byte;
      const int n = ssh_channel_read_timeout(channel_, &byte, 1, 0, 100);
      return n < 0 || ssh_channel_is_eof(channel_) != 0 || ssh_channel_is_closed(channel_) != 0;
    });
  }

 private:
  bool ReadFully(char* into, uint32_t size) {
    for (uint32_t done = 0; done < size;) {
      const int n = ssh_channel_read_timeout(channel_, into + done, size - done, 0, 10000);
      if (n <= 0) return false;
      done += static_cast<uint32_t>(n);
    }
    return true;
  }
  ssh_channel channel_;
};

TEST_F(SftpServerLimitsTest, APacketLargerThanAnyClientSendsEndsTheSession) {
  Start(TSFTPLimits());
  test::TempDir dir;
  TSFTPUserList users;
  users.push_back(TSFTPUser{"bob", TPasswordString::FromString("bob-pw"), dir.path()});
  server_->SetUsers(std::move(users));
  // The largest packet is served: an unknown request padded to the bound.
  const ssh_session s = Client("127.0.0.1");
  ASSERT_EQ(ssh_userauth_password(s, "bob", "bob-pw"), SSH_AUTH_SUCCESS);
  SftpPackets sftp(s);
  ASSERT_TRUE(sftp.Open());
  std::string body("\x63\0\0\0\x07", 5);
  body.resize(kMaxSFTPPacket, 'p');
  ASSERT_TRUE(sftp.Send(SftpPackets::Frame(body)));
  std::string reply;
  ASSERT_TRUE(sftp.Receive(reply));
  EXPECT_EQ(reply.substr(0, 9), std::string("\x65\0\0\0\x07\0\0\0\x08", 9))
      << "status \"unsupported\" for request 7";
  // A request cut short is answered "bad message", and the session goes on.
  ASSERT_TRUE(sftp.Send(SftpPackets::Frame(std::string("\x03\0\0\0\x09\0\0\0\x40/x", 11))));
  ASSERT_TRUE(sftp.Receive(reply));
  EXPECT_EQ(reply.substr(0, 9), std::string("\x65\0\0\0\x09\0\0\0\x05", 9));
  ASSERT_TRUE(sftp.Send(SftpPackets::Frame(std::string("\x63\0\0\0\x0a", 5))));
  ASSERT_TRUE(sftp.Receive(reply));
  EXPECT_EQ(reply.substr(0, 9), std::string("\x65\0\0\0\x0a\0\0\0\x08", 9));
  // One announced larger is not buffered: the session ends as the data
  // streams in, with a line that says why.
  for (const uint32_t announced : {kMaxSFTPPacket + 1, 0x0FFFFFFFu}) {
    const ssh_session t = Client("127.0.0.1");
    ASSERT_EQ(ssh_userauth_password(t, "bob", "bob-pw"), SSH_AUTH_SUCCESS);
    SftpPackets large(t);
    ASSERT_TRUE(large.Open());
    large.Send(SftpPackets::Frame(std::string("\x06\0\0\0\x01", 5), announced));
    for (int i = 0; i < 16 && large.Send(std::string(64 * 1024, 'd')); ++i) {
    }
    EXPECT_TRUE(large.Ended()) << announced;
    EXPECT_EQ(Lines("SFTP session of user bob from 127.0.0.1 ended: a packet of " +
                    std::to_string(announced) + " bytes is larger than the 262144 bytes allowed"),
              1u);
    EXPECT_TRUE(WaitUntil([&] {
      server_->Housekeeping();
      return server_->ThreadCount() == 1;
    }));
  }
}

TEST_F(SftpServerLimitsTest, WritesSentAtOnceAreCarriedOutAndAnsweredInOrder) {
  Start(TSFTPLimits());
  test::TempDir dir;
  const std::string file = dir.Write("setid", "old");
  // As root, the base folder and the file are nobody's: the session, and
  // whatever writes for it, act as nobody, whose writes lose the set-id
  // bits (the kernel's rule for writers that may not keep them; a test run
  // by another user is such a writer itself).
  const bool as_nobody = ::geteuid() == 0;
  if (as_nobody) {
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chmod(file.c_str(), 04755), 0);
  TSFTPUserList users;
  users.push_back(TSFTPUser{"bob", TPasswordString::FromString("bob-pw"), dir.path()});
  server_->SetUsers(std::move(users));
  const ssh_session s = Client("127.0.0.1");
  ASSERT_EQ(ssh_userauth_password(s, "bob", "bob-pw"), SSH_AUTH_SUCCESS);
  SftpPackets sftp(s);
  ASSERT_TRUE(sftp.Open());
  // Opened for reading and writing, not cut.
  ASSERT_TRUE(sftp.Send(SftpPackets::Frame("\x03" + U32(1) + Str("setid") +
                                           U32(kSFTPOpenRead | kSFTPOpenWrite) + U32(0))));
  std::string reply;
  ASSERT_TRUE(sftp.Receive(reply));
  ASSERT_EQ(reply[0], '\x66') << "a handle";
  const std::string handle = reply.substr(9, ReadU32(reply, 5));
  // Requests sent without waiting, as clients pipeline them: each is
  // carried out after the ones before it and answered in their order.
  const std::string first(200 * 1024, 'a');
  const std::string requests[] = {
      "\x06" + U32(2) + Str(handle) + U64(0) + Str(first),
      "\x06" + U32(3) + Str("no such handle") + U64(0) + Str("x"),
      "\x06" + U32(4) + Str(handle) + U64(first.size()) + Str("tail"),
      "\x05" + U32(5) + Str(handle) + U64(first.size() - 2) + U32(16),
      "\x06" + U32(6) + Str(handle) + U64(0) + Str("b"),
      "\x08" + U32(7) + Str(handle),
  };
  std::string burst;
  for (const std::string& r : requests) burst += SftpPackets::Frame(r);
  ASSERT_TRUE(sftp.Send(burst));
  const struct {
    char type;
    uint32_t status;
  } expected[] = {{'\x65', kSFTPStatusOk}, {'\x65', kSFTPStatusFailure},
                  {'\x65', kSFTPStatusOk}, {'\x67', 0},
                  {'\x65', kSFTPStatusOk}, {'\x69', 0}};
  for (uint32_t i = 0; i < 6; ++i) {
    ASSERT_TRUE(sftp.Receive(reply)) << i;
    EXPECT_EQ(reply[0], expected[i].type) << i;
    EXPECT_EQ(ReadU32(reply, 1), i + 2) << "answered in order";
    if (expected[i].type == '\x65') {
      EXPECT_EQ(ReadU32(reply, 5), expected[i].status) << i;
    }
    if (expected[i].type == '\x67') {
      EXPECT_EQ(reply.substr(9), "aatail") << "the writes before it";
    }
    if (expected[i].type == '\x69') {
      EXPECT_EQ(ReadU32(reply, 13), first.size() + 4) << "the size after every write";
    }
  }
  // A last write is answered though nothing follows it (a client waits
  // for that answer before it closes).
  ASSERT_TRUE(sftp.Send(SftpPackets::Frame("\x06" + U32(8) + Str(handle) + U64(1) + Str("c"))));
  ASSERT_TRUE(sftp.Receive(reply));
  EXPECT_EQ(ReadU32(reply, 1), 8u);
  EXPECT_EQ(ReadU32(reply, 5), kSFTPStatusOk);
  EXPECT_EQ(test::ReadFile(file), "bc" + first.substr(2) + "tail");
  EXPECT_EQ(test::ModeOf(file) & 07777, 0755u) << "set-id bits cleared by the writes";
}

}  // namespace
}  // namespace vantorell
