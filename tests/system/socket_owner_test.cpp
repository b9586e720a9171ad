/*
 * Opens loopback TCP connections and checks that the user who owns the client's end is found,
 * through sock_diag, through the table in /proc/net/tcp and through the combined lookup. The
 * fixture holds the listening socket; a test connects to it, accepts the connection to learn the
 * client's port and asks with that port. Further cases cover clients that are half-closed, gone or
 * run by another user, and a hand-written table.
 */
#include "system/socket_owner.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace vantorell {
namespace {

// A listening loopback socket and the connections made to it.
class SocketOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(::listen(listener_, 8), 0);
    socklen_t len = sizeof(a);
    // The port was left at 0 for the kernel to choose, so the number is read back here.
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  void TearDown() override { ::close(listener_); }

  // Accepts one connection; the client's port.
  int Accept(int& client_port) {
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    client_port = fd >= 0 ? ntohs(peer.sin_port) : 0;
    return fd;
  }

  using TLookup = std::function<bool(int client_port, uint32_t& uid)>;
  // One question asked in three ways, so that a test can hold them to the same answer. The lambdas
  // keep this and read port_ when called, so they must not outlive the fixture.
  std::vector<std::pair<const char*, TLookup>> Lookups() {
    return {
        {"both",
         [this](int p, uint32_t& u) {
           return FindLoopbackClientUid("127.0.0.1", p, "127.0.0.1", port_, u);
         }},
        {"sock_diag",
         [this](int p, uint32_t& u) {
           return FindClientUidBySockDiag("127.0.0.1", p, "127.0.0.1", port_, u);
         }},
        {"/proc/net/tcp",
         [this](int p, uint32_t& u) {
           return FindClientUidInProcTable("/proc/net/tcp", "127.0.0.1", p, "127.0.0.1", port_, u);
         }},
    };
  }

  int listener_ = -1;
  int port_ = 0;
};

// Returns -1 on failure. The kernel completes the connection from the listen queue, so a test can
// connect first and accept afterwards on the same thread.
int ConnectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return -1;
  return fd;
}

TEST_F(SocketOwnerTest, FindsTheOwnerOfTheClientsSocket) {
  const int client = ConnectTo(port_);
  ASSERT_GE(client, 0);
  int client_port = 0;
  const int served = Accept(client_port);
  ASSERT_GE(served, 0);
  for (const auto& [what, lookup] : Lookups()) {
    uint32_t uid = 12345;
    EXPECT_TRUE(lookup(client_port, uid)) << what;
    EXPECT_EQ(uid, geteuid()) << what;
    // The server's own end, or a port nobody uses, is not the client.
    uint32_t other = 0;
    EXPECT_FALSE(lookup(port_, other)) << what;
    EXPECT_FALSE(lookup(client_port == 65535 ? 1 : client_port + 1, other)) << what;
  }
  // A client that has half-closed is still there, whole; bad addresses find
  // nothing.
  ASSERT_EQ(::shutdown(client, SHUT_WR), 0);
  struct Case {
    const char* what;
    const char* client_address;
    int client_port, server_port;
    bool found;
  };
  // 70000 does not fit in 16 bits; cut down it would be port 4464 and could stand for a different
  // socket, so it has to be refused.
  const Case cases[] = {
      {"half-closed", "127.0.0.1", client_port, port_, true},
      {"a name, not an address", "localhost", client_port, port_, false},
      {"client port 0", "127.0.0.1", 0, port_, false},
      {"server port out of range", "127.0.0.1", client_port, 70000, false},
  };
  for (const Case& c : cases) {
    uint32_t uid = 12345;
    EXPECT_EQ(FindLoopbackClientUid(c.client_address, c.client_port, "127.0.0.1", c.server_port,
                                    uid),
              c.found)
        << c.what;
    if (c.found) {
      EXPECT_EQ(uid, geteuid()) << c.what;
    }
  }
  ::close(client);
  ::close(served);
}

TEST_F(SocketOwnerTest, AClientThatHasGoneIsNobodysNotRoots) {
  // The client closes first, so its end lingers in TIME_WAIT, where the
  // kernel shows user 0 for it.
  const int client = ConnectTo(port_);
  ASSERT_GE(client, 0);
  int client_port = 0;
  const int served = Accept(client_port);
  ASSERT_GE(served, 0);
  ::close(client);
  char c;
  // recv returns 0 when the client's close has arrived. The served end is closed after that, which
  // keeps the client the side that closed first.
  ASSERT_EQ(::recv(served, &c, 1, 0), 0);
  ::close(served);
  // A lookup that took the 0 shown for such a socket would report root for a client that no longer
  // exists.
  for (const auto& [what, lookup] : Lookups()) {
    uint32_t uid = 12345;
    EXPECT_FALSE(lookup(client_port, uid)) << what << " gave " << uid;
  }
}

TEST_F(SocketOwnerTest, ProcTableRows) {
  test::TempDir dir;
  const std::string table = dir.path() + "/tcp";
  {
    // The block closes the stream, so the rows are written out before the lookups read the file.
    std::ofstream out(table);
    out << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
           "timeout inode\n"
        // the client's row (127.0.0.1:40000 -> 127.0.0.1:8949), established, user 65534
        << "   0: 0100007F:9C40 0100007F:22F5 01 00000000:00000000 00:00000000 00000000 65534 "
           "0 1 1 0000000000000000 20 4 30 10 -1\n"
        // the server's row of the same connection, user 0
        << "   1: 0100007F:22F5 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0 "
           "0 2 1 0000000000000000 20 4 30 10 -1\n"
        // a client gone to TIME_WAIT (user 0)
        << "   2: 0100007F:9C41 0100007F:22F5 06 00000000:00000000 03:00001000 00000000     0 "
           "0 0 3 0000000000000000\n"
        // a broken row
        << "   3: 0100007F:9C42\n";
  }
  struct Case {
    int client_port;
    bool found;
    uint32_t uid;
  };
  // 40001 has just the TIME_WAIT row, 40002 (9C42) the row that breaks off after the local
  // address, and 40003 no row at all.
  const Case cases[] = {
      {40000, true, 65534}, {40001, false, 0}, {40002, false, 0}, {40003, false, 0}};
  for (const Case& c : cases) {
    uint32_t uid = 12345;
    EXPECT_EQ(FindClientUidInProcTable(table, "127.0.0.1", c.client_port, "127.0.0.1", 8949, uid),
              c.found)
        << c.client_port;
    if (c.found) {
      EXPECT_EQ(uid, c.uid) << c.client_port;
    }
  }
  uint32_t uid = 0;
  EXPECT_FALSE(FindClientUidInProcTable(dir.path() + "/missing", "127.0.0.1", 40000, "127.0.0.1",
                                        8949, uid));
}

TEST_F(SocketOwnerTest, FindsAnotherUsersClient) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user \"nobody\"";
  // Copied out, as later user lookups may overwrite the record that getpwnam returned.
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const int port = port_;
  test::ProcessSignal connected;
  test::ProcessSignal done;
  const pid_t child = test::ForkChild([&] {
    // The order matters: after setuid the child no longer has the right to change its groups. The
    // codes 10 and 11 tell which step failed.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return 10;
    const int fd = ConnectTo(port);
    if (fd < 0) return 11;
    connected.Signal();
    // Holds the connection until the parent has looked.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 10000);
    return 0;
  });
  // Accept would block without a client, so the test goes on only once the child has connected.
  ASSERT_TRUE(connected.Wait(5000));
  int client_port = 0;
  const int served = Accept(client_port);
  ASSERT_GE(served, 0);
  for (const auto& [what, lookup] : Lookups()) {
    uint32_t found = 0;
    EXPECT_TRUE(lookup(client_port, found)) << what;
    EXPECT_EQ(found, uid) << what;
  }
  ::close(served);
  // Closing the served end wakes the child's poll, so the child need not sit out its 10 seconds.
  EXPECT_EQ(test::WaitChild(child), 0);
}

}  // namespace
}  // namespace vantorell
