// The block socket on its own: defaults, the open-socket counts, options,
// error texts and exceptions, events and the readiness waits.
#include "net/block_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/process.h"
#include "loopback_peers.h"

namespace vantorell {
namespace {

using test::TTestTcpSocket;
using test::TTestUdpSocket;

// Exposes the socket's protected steps to the tests.
class TProbeSocket : public TTestTcpSocket {
 public:
  using TBlockSocket::CreateSocket;
  using TBlockSocket::DoReadFilter;
  using TBlockSocket::FBuffer;
  using TBlockSocket::FLastError;
  using TBlockSocket::LastErrorContext;
  using TBlockSocket::SocketBusy;
  using TBlockSocket::SSLLastError;
  using TBlockSocket::SSLLastErrorDesc;
};

// Only the family is set; address and port stay zero. Creating a socket needs no more than that.
TVarSin AnyIPv4() {
  TVarSin sin{};
  sin.AddrIn.sin_family = AF_INET;
  return sin;
}

TEST(BlockSocket, NewObjectDefaults) {
  TBlockSocket s;
  EXPECT_EQ(s.GetSocket(), -1);
  EXPECT_EQ(s.SendMaxChunk, 2097152);
  EXPECT_EQ(s.NonblockSendTimeout, 60000);
  EXPECT_EQ(s.HeartbeatRate, 6000);
  EXPECT_EQ(s.GetConnectionTimeout(), 60000);
  EXPECT_TRUE(s.RaiseExcept);
  EXPECT_TRUE(s.PreferIP4);
  EXPECT_TRUE(s.InterPacketTimeout);
  EXPECT_EQ(s.GetFamily(), TSocketFamily::SF_Any);
  EXPECT_EQ(s.GetSocketType(), 0);
  EXPECT_EQ(s.GetSocketProtocol(), 0);
  // Values outside 1000 to 60000 are not moved to the nearest bound but replaced by 60000, so 999
  // gives a minute and not a second.
  for (const auto& [given, stored] : std::vector<std::pair<int32_t, int32_t>>{
           {0, 60000}, {999, 60000}, {60001, 60000}, {1000, 1000}, {60000, 60000}}) {
    s.SetConnectionTimeout(given);
    EXPECT_EQ(s.GetConnectionTimeout(), stored) << given;
  }
}

TEST(BlockSocket, OpeningAndClosingKeepsTheCounts) {
  // Two counts are kept, one for the process and one for the calling thread. Both are compared
  // with their values at the start, since other tests may share the process.
  const int32_t process = GOpenSocketCount.load();
  const int32_t thread = ThreadOpenSocketCount();
  {
    TProbeSocket s;
    std::vector<THookSocketReason> reasons;
    s.OnStatus = [&](TObject*, THookSocketReason r, const RawByteString&) { reasons.push_back(r); };
    int created = 0;
    s.OnCreateSocket = [&](TObject*) { ++created; };
    s.CreateSocket(TVarSin{});  // family 0: an IPv4 socket
    ASSERT_NE(s.GetSocket(), -1);
    EXPECT_FALSE(s.GetIP6Used());
    EXPECT_EQ(GOpenSocketCount.load(), process + 1);
    EXPECT_EQ(ThreadOpenSocketCount(), thread + 1);
    // A second creation makes nothing but starts the counters afresh.
    const int fd = s.GetSocket();
    // Stale state is planted here so that the next call can be seen to clear it: CreateSocket
    // resets the stop flag and the last error even when the socket already exists.
    s.StopFlag = true;
    s.FLastError = 5;
    s.CreateSocket(AnyIPv4());
    EXPECT_EQ(s.GetSocket(), fd);
    EXPECT_FALSE(s.StopFlag.load());
    EXPECT_EQ(s.GetLastError(), 0);
    // Still 1 after two calls: the event belongs to a new descriptor, not to the call.
    EXPECT_EQ(created, 1);
    s.CloseSocket(false);
    EXPECT_EQ(s.GetSocket(), -1);
    EXPECT_EQ(GOpenSocketCount.load(), process);
    EXPECT_EQ(reasons, (std::vector<THookSocketReason>{THookSocketReason::HR_SocketCreate,
                                                       THookSocketReason::HR_SocketClose}));
    // Left open on purpose, to be closed by the destructor at the end of the block.
    s.CreateSocket(AnyIPv4());
    EXPECT_EQ(GOpenSocketCount.load(), process + 1);
  }
  // The destructor closed the second socket.
  EXPECT_EQ(GOpenSocketCount.load(), process);
  EXPECT_EQ(ThreadOpenSocketCount(), thread);

  TBlockSocket untyped;  // type 0 makes no socket
  // The results are kept in variables and checked later because standard output is being captured:
  // a failed expectation inside the captured part would print into the capture.
  std::string message = "no exception";
  int32_t code = -1;
  testing::internal::CaptureStdout();
  try {
    untyped.Bind("127.0.0.1", "0");
  } catch (const ENetSocketError& e) {
    message = e.what();
    code = e.ErrorCode;
  }
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(message, "Socket Creation Error: " + std::to_string(ESOCKTNOSUPPORT));
  // The 94 (ESOCKTNOSUPPORT) appears only in the text; ErrorCode stays 0 for a failed creation, so
  // a caller cannot tell the cause from the code.
  EXPECT_EQ(code, 0);
  EXPECT_NE(console.find("fpSocket failed with geterrno=94, params=af:2, struc:0, prot:0"),
            std::string::npos)
      << console;
  EXPECT_EQ(untyped.GetSocket(), -1);
  // A creation that fails must leave the count alone, as no close will follow to lower it.
  EXPECT_EQ(GOpenSocketCount.load(), process);
  EXPECT_EQ(OpenSocketCount(), process);
}

TEST(BlockSocket, BusySocketIsNotClosedAndDestroyingSilencesEvents) {
  const int32_t process = GOpenSocketCount.load();
  auto s = std::make_unique<TProbeSocket>();
  s->CreateSocket(AnyIPv4());
  s->SocketBusy = true;
  // While the object is marked busy the abort returns without closing, and without a sign unless
  // DebugMode is on, where it raises.
  s->AbortSocket(false);
  EXPECT_NE(s->GetSocket(), -1);
  DebugMode = true;
  EXPECT_THROW(s->AbortSocket(false), ENetSocketError);
  // DebugMode is global, so it is switched back before anything else runs.
  DebugMode = false;
  // The mark must be gone before the object is destroyed, because a busy socket is not closed and
  // the count below would stay one too high.
  s->SocketBusy = false;
  int events = 0;
  s->OnStatus = [&](TObject*, THookSocketReason, const RawByteString&) { ++events; };
  s.reset();
  // The socket was open and its handler set, yet the close in the destructor reports nothing.
  // Handlers may refer to objects that are already gone by then.
  EXPECT_EQ(events, 0);
  EXPECT_EQ(GOpenSocketCount.load(), process);
}

TEST(BlockSocket, OptionsWaitForTheSocketAndApplyInOrder) {
  TProbeSocket s;
  s.SetSizeRecvBuffer(4096);
  s.SetSizeRecvBuffer(8192);
  s.SetNonBlockMode(true);
  // Setting the same option twice queues two entries: nothing is merged, and the order of the
  // calls is kept.
  EXPECT_EQ(s.DelayedOptionCount(), 3u);
  // Asked before the socket exists, the mode is still the old one; a queued option does not show
  // until it is applied.
  EXPECT_FALSE(s.GetNonBlockMode());
  s.CreateSocket(AnyIPv4());
  EXPECT_EQ(s.DelayedOptionCount(), 0u);
  EXPECT_TRUE(s.GetNonBlockMode());
  int size = 0;
  socklen_t length = sizeof size;
  // Read from the kernel and not from the object, which proves that the queued values really
  // reached the descriptor.
  getsockopt(s.GetSocket(), SOL_SOCKET, SO_RCVBUF, &size, &length);
  EXPECT_EQ(size, 2 * 8192);  // the kernel doubles it; the last one set wins
  // An open socket takes an option at once.
  s.SetSizeSendBuffer(16384);
  EXPECT_EQ(s.DelayedOptionCount(), 0u);
  getsockopt(s.GetSocket(), SOL_SOCKET, SO_SNDBUF, &size, &length);
  EXPECT_EQ(size, 2 * 16384);
  // Closing with KeepOptions keeps what is queued, without it drops it.
  s.CloseSocket(false);
  s.SetSizeRecvBuffer(4096);
  // AbortSocket works on an object without a socket too; here it only decides about the queue.
  s.AbortSocket(true);
  EXPECT_EQ(s.DelayedOptionCount(), 1u);
  s.AbortSocket(false);
  EXPECT_EQ(s.DelayedOptionCount(), 0u);
}

TEST(BlockSocket, SockCheckAndRaiseLastError) {
  TProbeSocket s;
  // Any result but -1 means success, and the check then returns 0.
  EXPECT_EQ(s.SockCheck(5, "any"), 0);
  s.CreateSocket(AnyIPv4());
  // The error is taken from errno, so it has to be set right before the check, with no call in
  // between that could change it.
  errno = EINPROGRESS;
  // EINPROGRESS only says that a connect is under way, so the socket has to stay open.
  EXPECT_EQ(s.SockCheck(-1, "Connect"), EINPROGRESS);
  EXPECT_NE(s.GetSocket(), -1);
  s.RaiseLastError();  // 115 never raises
  s.RaiseExcept = false;
  errno = ECONNRESET;
  EXPECT_EQ(s.SockCheck(-1, "Recv"), ECONNRESET);
  EXPECT_EQ(s.GetSocket(), -1);  // closed although nothing raises
  EXPECT_EQ(s.GetLastErrorDesc(), "Connection reset by peer");
  // With RaiseExcept off this returns quietly although 104 is still stored.
  s.RaiseLastError();
  s.RaiseExcept = true;

  s.CreateSocket(AnyIPv4());
  s.FLastError = ETIMEDOUT;
  s.LastErrorContext = "in a test";
  try {
    s.RaiseLastError();
    ADD_FAILURE() << "no exception";
  } catch (const ENetSocketError& e) {
    EXPECT_EQ(std::string(e.what()), "TCP/IP Socket error 110: Connection timed out, in a test");
    EXPECT_EQ(e.ErrorCode, 110);
    EXPECT_EQ(e.ErrorMessage, "Connection timed out");
    EXPECT_STREQ(e.ClassName(), "ENetSocketError");
  }
  // Raising closes the socket as well, so after catching the exception the caller has to connect
  // again.
  EXPECT_EQ(s.GetSocket(), -1);
  // 11 (EAGAIN) and 114 (EALREADY) leave the socket usable, 104 closes it. 0 is answered with true
  // as well, so the answer is no proof that there was an error.
  EXPECT_FALSE(TBlockSocket::ErrorClosesSocket(11));
  EXPECT_FALSE(TBlockSocket::ErrorClosesSocket(114));
  EXPECT_TRUE(TBlockSocket::ErrorClosesSocket(104));
  EXPECT_TRUE(TBlockSocket::ErrorClosesSocket(0));
}

TEST(BlockSocket, ErrorTexts) {
  EXPECT_EQ(TBlockSocket::GetErrorDesc(0), "");
  // A code without a text of its own falls back to this form, which keeps the number.
  EXPECT_EQ(TBlockSocket::GetErrorDesc(5), "Other Winsock error (5)");
  EXPECT_EQ(TBlockSocket::GetErrorDesc(111), "Connection refused");
  EXPECT_EQ(TBlockSocket::GetErrorDesc(-2), "Network subsystem is unusable");
  EXPECT_EQ(TBlockSocket::GetErrorDesc(122), "Disk quota exceeded");
  TProbeSocket s;
  // The SSL error has its own pair of fields. Without a description only the number is shown; with
  // one, the text comes first and the number follows in brackets.
  s.SSLLastError = 1;
  EXPECT_EQ(s.GetErrorDescEx(), "SSL Error 1");
  s.SSLLastErrorDesc = "handshake failure";
  EXPECT_EQ(s.GetErrorDescEx(), "SSL Error: handshake failure (1)");
}

TEST(BlockSocket, AnUnknownHostNamesItself) {
  // Lookups are sent to a responder on the loopback address, so the outcome does not depend on the
  // machine's real name servers.
  test::DnsResponder dns;
  test::ResolverFixture fixture("", "nameserver 127.0.0.1\n", dns.port());
  TTestTcpSocket s;
  try {
    s.Connect("nosuchhost", "80");
    ADD_FAILURE() << "no exception";
  } catch (const ENetSocketError& e) {
    EXPECT_EQ(e.ErrorCode, 1);
    EXPECT_EQ(std::string(e.what()), "TCP/IP Socket error 1: Host not found nosuchhost");
  }
  // The call needs no object, so the failed name is kept outside the socket, and the text for code
  // 1 depends on an earlier lookup.
  EXPECT_EQ(TBlockSocket::GetErrorDesc(1), "Host not found nosuchhost");
  EXPECT_EQ(s.GetSocket(), -1);
  // The busy mark has to be released on the way out through the exception, or the object would
  // refuse later calls.
  EXPECT_FALSE(s.GetSocketBusy());
}

TEST(BlockSocket, ReadFilterMayShortenButNotLengthen) {
  TProbeSocket s;
  s.OnReadFilter = [](TObject*, RawByteString& v) { v += "extra"; };
  char data[4] = {'a', 'b', 'c', 'd'};
  int32_t len = 3;
  // The filter's result goes back into the caller's buffer, which has 4 bytes here. "abc" with
  // "extra" would need 8, so the length must stay at 3.
  s.DoReadFilter(data, len);
  EXPECT_EQ(len, 3);
  s.OnReadFilter = [](TObject*, RawByteString& v) { v = "X"; };
  s.DoReadFilter(data, len);
  EXPECT_EQ(len, 1);
  EXPECT_EQ(data[0], 'X');
}

// A connected pair of TCP sockets on the loopback address: the block socket
// adopts one end.
struct SocketPair {
  // The server gets no script, so it leaves the connection in its queue for the accept4 below. It
  // is gone when the constructor returns, but both connected ends stay open.
  SocketPair() {
    test::ScriptedServer server(nullptr);
    peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(server.port());
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(peer, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    mine = accept4(server.listener(), nullptr, nullptr, SOCK_CLOEXEC);
  }
  // Closes only the peer's end. The other one belongs to the socket that adopts it, and closing it
  // here too could hit a descriptor number that is in use again.
  ~SocketPair() { close(peer); }
  int peer = -1;
  int mine = -1;
};

TEST(BlockSocketWaits, HeartbeatStepsAndStopRequests) {
  SocketPair pair;
  TProbeSocket s;
  s.SetSocket(pair.mine);
  EXPECT_EQ(s.GetRemoteSinIP(), "127.0.0.1");
  // A heartbeat rate of 0 becomes a tenth of the wait: 10 steps.
  s.HeartbeatRate = 0;
  int beats = 0;
  s.OnHeartbeat = [&](TObject*) { ++beats; };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.CanRead(200));
  // Ten steps of 20 ms make 200 ms; 5 ms are left for rounding in the timers.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(195));
  EXPECT_EQ(s.HeartbeatRate, 20);
  EXPECT_EQ(beats, 10);
  // A short wait with rate 0 stays one wait without a heartbeat.
  s.HeartbeatRate = 0;
  beats = 0;
  EXPECT_FALSE(s.CanRead(5));
  // A tenth of 5 ms is 0 in whole numbers, which would give steps without length, so the rate is
  // left as it is.
  EXPECT_EQ(s.HeartbeatRate, 0);
  EXPECT_EQ(beats, 0);
  // A negative wait polls once.
  EXPECT_FALSE(s.CanRead(-1));
  // A stop request from the heartbeat ends the wait and is cleared.
  s.HeartbeatRate = 10;
  s.OnHeartbeat = [&](TObject*) {
    if (++beats == 2) s.StopFlag = true;
  };
  beats = 0;
  EXPECT_FALSE(s.CanRead(10000));
  // The wait ends at the second beat, after about 20 ms of the 10000 allowed.
  EXPECT_EQ(beats, 2);
  EXPECT_FALSE(s.StopFlag.load());
  // A stopped wait leaves no error, so to the caller it looks like a time-out. A transfer that
  // finds the flag set reports 103 instead.
  EXPECT_EQ(s.GetLastError(), 0);
  // Readable data ends the wait; bytes in the buffer answer CanReadEx at once.
  s.OnHeartbeat = nullptr;
  ASSERT_EQ(send(pair.peer, "x", 1, 0), 1);
  EXPECT_TRUE(s.CanRead(5000));
  // Tells how many bytes can be read without taking them out.
  EXPECT_EQ(s.WaitingData(false), 1);
  EXPECT_TRUE(s.CanWrite(0));
  s.FBuffer = "held";
  EXPECT_TRUE(s.CanReadEx(0));
}

TEST(BlockSocketWaits, DescriptorsAboveTheSelectLimitWork) {
  SocketPair pair;
  // An fd_set has room for descriptors below 1024. The duplicate gets the lowest free number from
  // 1500 up, where a wait built on select would write outside the set.
  const int high = fcntl(pair.mine, F_DUPFD_CLOEXEC, 1500);
  if (high < 0) GTEST_SKIP() << "descriptor limit too low";
  // The duplicate keeps the connection alive, so the original can go, and just one descriptor is
  // left for the socket to own.
  close(pair.mine);
  TProbeSocket s;
  s.SetSocket(high);
  ASSERT_EQ(send(pair.peer, "ping\r\n", 6, 0), 6);
  EXPECT_EQ(s.RecvString(5000), "ping");
  EXPECT_FALSE(s.CanRead(10));
}

TEST(BlockSocketWaits, StopFlagEndsTheNextTransfer) {
  SocketPair pair;
  TProbeSocket s;
  s.SetSocket(pair.mine);
  // Set after the socket was adopted and before the transfer starts, so the transfer finds the
  // request already waiting.
  s.StopFlag = true;
  try {
    s.SendString("abc");
    ADD_FAILURE() << "no exception";
  } catch (const ENetSocketError& e) {
    EXPECT_EQ(e.ErrorCode, 103);
  }
  // The request is used up by the transfer it ends, so it does not stop a later one too.
  EXPECT_FALSE(s.StopFlag.load());
  EXPECT_EQ(s.GetSocket(), -1);
  // Without RaiseExcept nothing is sent and nothing raised.
  SocketPair second;
  TProbeSocket quiet;
  quiet.SetSocket(second.mine);
  quiet.RaiseExcept = false;
  quiet.StopFlag = true;
  char byte = 0;
  EXPECT_EQ(quiet.RecvBuffer(&byte, 1, 0), 0);
  EXPECT_EQ(quiet.GetLastError(), 103);
}

}  // namespace
}  // namespace vantorell
