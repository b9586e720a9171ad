// Sending and receiving through a TLS plug-in: the socket's pieces, its
// progress time-out and the mapping of the plug-in's errors, with a scripted
// plug-in that records what it is given (no TLS library involved).
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <string>
#include <vector>

#include "loopback_peers.h"
#include "net/tcp_socket.h"

namespace vantorell {
namespace {

// Stands in for a TLS session, so that the tests choose what each send returns and can read back
// the size of every piece the socket offered. A test builds a TlsSocket, which connects over
// loopback and completes the scripted hand-shake, then sets the public switches and calls the
// socket's own methods. What is checked is the socket's side: result, error code, counters and
// hook calls. Receiving fails at each call, so only the error path of a receive is covered.
class TScriptedSSL : public TCustomSSL {
 public:
  using TCustomSSL::TCustomSSL;
  bool Connect(void*) override {
    if (!connect_error.empty()) {
      LastError = 1;
      LastErrorDesc = connect_error;
      return false;
    }
    SSLEnabled = true;
    return true;
  }
  bool Shutdown(bool) override {
    SSLEnabled = false;
    return true;
  }
  // The length is recorded before any decision, so offered.size() is the 1-based number of the
  // current call, and clearing the list restarts the count. A scripted failure wins over a
  // scripted zero when both fall on the same call.
  int32_t SendBuffer(const void*, int32_t len, int32_t) override {
    offered.push_back(len);
    if (static_cast<int>(offered.size()) == fail_at_call) {
      LastError = 336;
      LastErrorDesc = "scripted TLS failure";
      return -1;
    }
    if (static_cast<int>(offered.size()) >= zero_from_call) return 0;
    return std::min(len, accept_at_most);
  }
  int32_t RecvBuffer(void*, int32_t, int32_t) override {
    LastError = 337;
    LastErrorDesc = "scripted receive failure";
    return -1;
  }
  // With nothing decrypted to report, a count that the socket gives must come from elsewhere.
  int32_t WaitingData(bool) override { return 0; }

  RawByteString connect_error;  // not empty: every hand-shake fails with it
  std::vector<int32_t> offered;
  int32_t accept_at_most = INT32_MAX;
  int fail_at_call = -1;         // 1-based call that fails
  int zero_from_call = 1 << 30;  // 1-based call from which nothing is taken
};

const TSSLClassInfo kScriptedClass{"scripted",
                                   [](TTCPBlockSocket* socket) -> std::unique_ptr<TCustomSSL> {
                                     return std::make_unique<TScriptedSSL>(socket);
                                   }};

// A connected socket with the scripted plug-in's session on it; errors are
// returned, not raised.
struct TlsSocket {
  explicit TlsSocket(const test::ScriptedServer& peer) : socket(&kScriptedClass) {
    // Must come before Connect, so that a failure shows up in GetLastError instead of as an
    // exception.
    socket.RaiseExcept = false;
    socket.Connect("127.0.0.1", peer.port_text());
    EXPECT_EQ(socket.GetLastError(), 0);
    socket.SSLDoConnect(nullptr);
    EXPECT_TRUE(socket.SSL()->GetSSLEnabled());
    // Set after the hand-shake, so the lists hold only what a test does itself. Both hooks capture
    // this, so the object must stay where it was built.
    socket.OnMonitor = [this](TObject*, bool writing, const void*, int32_t len) {
      monitored.push_back((writing ? "out " : "in ") + std::to_string(len));
    };
    socket.OnStatus = [this](TObject*, THookSocketReason reason, const RawByteString&) {
      if (reason == THookSocketReason::HR_ReadCount) ++read_status;
    };
  }
  // The cast holds because the socket was constructed with kScriptedClass, whose factory makes
  // nothing but TScriptedSSL.
  TScriptedSSL& plugin() { return static_cast<TScriptedSSL&>(*socket.SSL()); }

  TTCPBlockSocket socket;
  std::vector<std::string> monitored;
  int read_status = 0;
};

TEST(TlsTransferTest, SendingGoesInPiecesUntilDoneOrFailed) {
  test::ScriptedServer peer([](int fd) { test::ReadAll(fd); });
  const std::string data(5000000, 'x');
  struct Case {
    const char* name;
    int32_t accept_at_most;
    int fail_at_call;
    int zero_from_call;
    std::vector<int32_t> offered;
    int32_t result;
    int64_t error;
  };
  // A piece is at most 2097152 bytes. For 5000000 bytes that gives two full pieces and 805696.
  // When only 1500000 are taken each time, the rest shrinks to 3500000, 2000000 and 500000, and
  // the last two are offered whole.
  const Case cases[] = {
      {"whole pieces", INT32_MAX, -1, 1 << 30, {2097152, 2097152, 805696}, 5000000, 0},
      // What a piece leaves is offered again.
      {"part of each piece", 1500000, -1, 1 << 30, {2097152, 2097152, 2000000, 500000}, 5000000, 0},
      {"error in the second piece",
       INT32_MAX,
       2,
       1 << 30,
       {2097152, 2097152},
       2097152,
       WSASYSNOTREADY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh socket for each case starts the offered list and the send counter from nothing.
    TlsSocket tls(peer);
    tls.plugin().accept_at_most = c.accept_at_most;
    tls.plugin().fail_at_call = c.fail_at_call;
    tls.plugin().zero_from_call = c.zero_from_call;
    // After a failure the result is still the count of bytes taken before it, here 2097152, and
    // not -1; the error has to be read separately.
    EXPECT_EQ(tls.socket.SendBuffer(data.data(), static_cast<int32_t>(data.size()), 1000),
              c.result);
    EXPECT_EQ(tls.plugin().offered, c.offered);
    EXPECT_EQ(tls.socket.GetLastError(), c.error);
    EXPECT_EQ(tls.socket.GetSendCounter(), c.result);
    if (c.error != 0) {
      EXPECT_EQ(tls.socket.GetErrorDescEx(), "scripted TLS failure");
    }
  }
}

TEST(TlsTransferTest, StalledSendEndsAfterItsTimeoutWithWhatWentBefore) {
  test::ScriptedServer peer([](int fd) { test::ReadAll(fd); });
  TlsSocket tls(peer);
  // The first piece of 2097152 bytes is taken, then the remaining 902848 meet only zeros.
  tls.plugin().zero_from_call = 2;
  tls.socket.NonblockSendTimeout = 50;
  const std::string data(3000000, 'x');
  EXPECT_EQ(tls.socket.SendBuffer(data.data(), static_cast<int32_t>(data.size()), 1000), 2097152);
  // 110 is ETIMEDOUT on Linux.
  EXPECT_EQ(tls.socket.GetLastError(), 110);
  // More than two calls show that a zero is retried until the time runs out, not taken as an error
  // at once.
  EXPECT_GT(tls.plugin().offered.size(), 2u);

  // Nothing to send: the monitor sees the empty buffer, the plug-in nothing.
  tls.plugin().offered.clear();
  tls.monitored.clear();
  EXPECT_EQ(tls.socket.SendBuffer(data.data(), 0, 1000), 0);
  EXPECT_TRUE(tls.plugin().offered.empty());
  EXPECT_EQ(tls.monitored, std::vector<std::string>({"out 0"}));
}

TEST(TlsTransferTest, FailedReceiveCountsNothingAndRawBytesCountAsWaiting) {
  test::ScriptedServer peer([](int fd) {
    test::SendAll(fd, std::string(37, 'r'));
    test::ReadAll(fd);
  });
  TlsSocket tls(peer);
  pollfd p{tls.socket.GetSocket(), POLLIN, 0};
  // Waits until the peer's bytes have arrived, without reading them; otherwise the count below
  // could still be 0.
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  // Nothing decrypted, 37 bytes still encrypted in the system's buffer.
  EXPECT_EQ(tls.socket.WaitingData(false), 37);
  char buffer[64];
  tls.monitored.clear();
  EXPECT_EQ(tls.socket.RecvBuffer(buffer, sizeof buffer, 1000), -1);
  EXPECT_EQ(tls.socket.GetLastError(), WSASYSNOTREADY);
  EXPECT_EQ(tls.socket.GetErrorDescEx(), "scripted receive failure");
  EXPECT_EQ(tls.socket.GetRecvCounter(), 0);
  EXPECT_TRUE(tls.monitored.empty());
  EXPECT_EQ(tls.read_status, 0);
}

TEST(TlsTransferTest, WrongVersionSwitchesTheTypeOnlyWhenAllowed) {
  test::ScriptedServer peer([](int fd) { test::ReadAll(fd); });
  for (const bool can_switch : {false, true}) {
    SCOPED_TRACE(can_switch);
    TTCPBlockSocket socket(&kScriptedClass);
    socket.RaiseExcept = false;
    socket.CanSwitchSSLVersion = can_switch;
    // Set before the first hand-shake; the plug-in object already exists before the socket is
    // connected.
    static_cast<TScriptedSSL&>(*socket.SSL()).connect_error =
        "ssl3_get_record:wrong version number";
    socket.Connect("127.0.0.1", peer.port_text());
    std::vector<TSSLType> types;
    // Two failures on one socket show whether the type moves on with each of them.
    for (int i = 0; i < 2; ++i) {
      socket.SSLDoConnect(nullptr);
      EXPECT_EQ(socket.GetLastError(), WSASYSNOTREADY);
      EXPECT_EQ(socket.GetErrorDescEx(), "ssl3_get_record:wrong version number");
      types.push_back(socket.SSL()->SSLType);
    }
    // With switching allowed, the first failure leaves LT_TLSv1_1 and the second goes back to
    // LT_TLSv1_2, so the type alternates. The failed call still reports its error in both modes;
    // the new type is there for the caller's next attempt.
    EXPECT_EQ(types, can_switch
                         ? std::vector<TSSLType>({TSSLType::LT_TLSv1_1, TSSLType::LT_TLSv1_2})
                         : std::vector<TSSLType>({TSSLType::LT_TLSv1_2, TSSLType::LT_TLSv1_2}));
  }
}

}  // namespace
}  // namespace vantorell
