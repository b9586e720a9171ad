// The SFTP server's handling of connections before and around the log-in:
// sockets it cannot use, connections that never get anywhere.
#include "service/sftp_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantorell {
namespace {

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

}  // namespace
}  // namespace vantorell
