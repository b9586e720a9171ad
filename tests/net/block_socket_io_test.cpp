// The block socket against scripted peers on the loopback address:
// connecting, sending in pieces, receiving packets, exact counts, lines,
// typed values and streams, and what a refusing, closing or idle peer does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "archive/md5.h"
#include "foundation/stream.h"
#include "loopback_peers.h"
#include "net/block_socket.h"
#include "seams/net_seams.h"

namespace vantorell {
namespace {

using namespace std::string_literals;
using test::ReadAll;
using test::ReadExactly;
using test::ScriptedServer;
using test::SendAll;
using test::TTestTcpSocket;
using test::TTestUdpSocket;

// Waits (bounded) until Flag is set.
bool WaitFor(const std::atomic<bool>& flag, int ms = 10000) {
  // Measured on the steady clock, so a change of the system time cannot stretch or cut the wait.
  // The bound matters because scripts call this: a test that stops early would otherwise leave its
  // peer waiting forever.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The count of open sockets is sampled before the test body and compared after it. The body's own
// sockets are destroyed before the fixture, so one that stays open, also after an exception, shows
// up here as a difference.
class BlockSocketIo : public testing::Test {
 protected:
  BlockSocketIo() : open_at_start_(GOpenSocketCount.load()) {}
  ~BlockSocketIo() override { EXPECT_EQ(GOpenSocketCount.load(), open_at_start_); }
  const int32_t open_at_start_;
};

TEST_F(BlockSocketIo, ARefusedConnectRaisesAtOnce) {
  const uint16_t closed = test::ClosedLoopbackPort();
  TTestTcpSocket s;
  const auto start = std::chrono::steady_clock::now();
  try {
    s.Connect("127.0.0.1", std::to_string(closed));
    ADD_FAILURE() << "no exception";
  } catch (const ENetSocketError& e) {
    // 111 is ECONNREFUSED on Linux. The codes in these tests are the platform's errno numbers and
    // the texts are matched whole, so both are part of what callers may rely on.
    EXPECT_EQ(e.ErrorCode, 111);
    EXPECT_EQ(std::string(e.what()), "TCP/IP Socket error 111: Connection refused");
  }
  // Five seconds lie far below the default connection time-out of 60000 ms, so a refusal that was
  // only noticed when the wait ran out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(s.GetSocket(), -1);
  // The object connects again afterwards, in blocking mode as before.
  ScriptedServer server([](int fd) { SendAll(fd, "hello\r\n"); });
  s.Connect("127.0.0.1", server.port_text());
  EXPECT_FALSE(s.GetNonBlockMode());
  // The flag is read from the kernel as well, so a descriptor left non-blocking after the connect
  // would show even if the object reported otherwise.
  EXPECT_EQ(fcntl(s.GetSocket(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(s.RecvString(5000), "hello");
  EXPECT_EQ(s.GetRemoteSinPort(), server.port());
  EXPECT_EQ(s.GetLocalSinIP(), "127.0.0.1");
  EXPECT_TRUE(s.GetLineBuffer().empty());
}

TEST_F(BlockSocketIo, ConnectGivesUpAfterItsTimeOut) {
  // A listener with a full backlog that never accepts: further connection
  // attempts get no answer.
  ScriptedServer server(nullptr, 0);
  // This raw connection takes the one place that a backlog of 0 leaves on Linux. The kernel
  // completes it without an accept, and later attempts then find the queue full.
  const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(server.port());
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  TTestTcpSocket s;
  // 1000 ms is the shortest time-out the setter keeps: 999 would be stored as 60000 and make this
  // test wait a minute.
  s.SetConnectionTimeout(1000);
  try {
    s.Connect("127.0.0.1", server.port_text());
    ADD_FAILURE() << "no exception";
  } catch (const ENetSocketError& e) {
    EXPECT_EQ(e.ErrorCode, 110);
    // The text is the error's description followed by the context of the failing step, here the
    // target and the wait that ran out.
    EXPECT_EQ(std::string(e.what()),
              "TCP/IP Socket error 110: Connection timed out, in Connect(127.0.0.1:" +
                  server.port_text() + "), not CanWrite(1000)");
  }
  close(filler);
  EXPECT_EQ(s.GetSocket(), -1);
}

TEST_F(BlockSocketIo, LargeSendsGoOutInPieces) {
  const std::string data = [] {
    std::string d(5 * 1024 * 1024, '\0');
    // The low byte of i * 7 repeats every 256 bytes; the shifted term adds one every 8192 bytes,
    // so blocks of that size that are swapped or sent twice do not compare equal.
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>(i * 7 + (i >> 13));
    return d;
  }();
  // The peer's script fills this by reference, so it is declared before the server and read only
  // after the server is gone.
  std::string received;
  auto server = std::make_unique<ScriptedServer>([&](int fd) { received = ReadAll(fd); });
  {
    // The inner scope closes the connection when it ends. The script reads until the close, so
    // resetting the server while this socket was still open would wait for an end that does not
    // come.
    TTestTcpSocket s;
    std::vector<int64_t> pieces;
    // The status event hands its count over as text, hence the conversion. Other reasons carry
    // other values and are filtered out first.
    s.OnStatus = [&](TObject*, THookSocketReason r, const RawByteString& v) {
      if (r == THookSocketReason::HR_WriteCount) pieces.push_back(std::stoll(v));
    };
    int monitored = 0;
    s.OnMonitor = [&](TObject*, bool writing, const void*, int32_t len) {
      if (writing) monitored += len;
    };
    s.Connect("127.0.0.1", server->port_text());
    EXPECT_EQ(s.SendBuffer(data.data(), static_cast<int32_t>(data.size()), 60000),
              static_cast<int32_t>(data.size()));
    // 5 MiB are 5242880 bytes, two and a half times the limit of 2097152 per piece, so at least
    // three sends are needed. The kernel may take less at a time, which is why no exact number is
    // asked for.
    EXPECT_GE(pieces.size(), 3u);
    int64_t sum = 0;
    for (int64_t p : pieces) {
      EXPECT_LE(p, 2097152);
      sum += p;
    }
    EXPECT_EQ(sum, static_cast<int64_t>(data.size()));
    EXPECT_EQ(monitored, static_cast<int>(data.size()));
    EXPECT_EQ(s.GetSendCounter(), static_cast<int64_t>(data.size()));
    EXPECT_EQ(s.SendBuffer(data.data(), 0, 60000), 0);
  }
  server.reset();  // the peer has read everything
  // Compared inside EXPECT_TRUE so that a mismatch does not print 5 MiB twice.
  EXPECT_TRUE(received == data);
}

TEST_F(BlockSocketIo, LinesSplitAcrossPacketsAreJoined) {
  // Holds the peer back between CR and LF until the client has reported a read. Without it both
  // parts could arrive together and the split would go untested.
  std::atomic<bool> first_read{false};
  ScriptedServer server([&](int fd) {
    SendAll(fd, "HTTP/1.1 200 OK\r");
    if (!WaitFor(first_read)) return;
    SendAll(fd, "\nHost: x\r\n\r\nBODY-and-more");
    ReadAll(fd);
  });
  TTestTcpSocket s;
  s.OnStatus = [&](TObject*, THookSocketReason r, const RawByteString&) {
    if (r == THookSocketReason::HR_ReadCount) first_read = true;
  };
  s.Connect("127.0.0.1", server.port_text());
  // The buffer ends in a lone CR at first. The read has to wait for the next packet, and the CR
  // must not end up in the line.
  EXPECT_EQ(s.RecvString(5000), "HTTP/1.1 200 OK");
  EXPECT_EQ(s.RecvString(5000), "Host: x");
  // The blank line is a valid result: an empty string without an exception, unlike a time-out or a
  // close.
  EXPECT_EQ(s.RecvString(5000), "");
  char body[4];
  // Counted reads and line reads share one buffer. The packet that ended the header also brought
  // "BODY-and-more": four bytes go here, one to RecvByte, and "and-more" stays held.
  EXPECT_EQ(s.RecvBufferEx(body, 4, 5000), 4);
  EXPECT_EQ(std::string(body, 4), "BODY");
  EXPECT_EQ(s.RecvByte(5000), '-');
  EXPECT_EQ(s.GetLineBuffer(), "and-more");
  s.CloseSocket(false);
}

TEST_F(BlockSocketIo, AnyLineEndWithConvertLineEnd) {
  std::atomic<bool> first_read{false};
  ScriptedServer server([&](int fd) {
    SendAll(fd, "a\r");
    if (!WaitFor(first_read)) return;
    SendAll(fd, "\nb\r\nc\nd\n\re\r\n");
    ReadAll(fd);
  });
  TTestTcpSocket s;
  // With this set, CR, LF, CRLF and LFCR each end one line. The LF that completes the first CR
  // comes in a later packet and must not count as an empty line between "a" and "b".
  s.ConvertLineEnd = true;
  s.OnStatus = [&](TObject*, THookSocketReason r, const RawByteString&) {
    if (r == THookSocketReason::HR_ReadCount) first_read = true;
  };
  s.Connect("127.0.0.1", server.port_text());
  std::vector<std::string> lines;
  for (int i = 0; i < 5; ++i) lines.push_back(s.RecvString(5000));
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  s.CloseSocket(false);
}

TEST_F(BlockSocketIo, PeerCloseEndsCountsAndLines) {
  {
    ScriptedServer server([](int fd) { SendAll(fd, "abc"); });
    TTestTcpSocket s;
    s.Connect("127.0.0.1", server.port_text());
    char buffer[10];
    // A counted read cut off by the close returns what it got, 3 of 10 bytes, and raises nothing
    // although RaiseExcept is on by default. The caller has to compare the count or look at the
    // last error.
    EXPECT_EQ(s.RecvBufferEx(buffer, 10, 5000), 3);
    // 104 is ECONNRESET. The socket reports it for an orderly close by the peer too, so it does
    // not tell the two apart.
    EXPECT_EQ(s.GetLastError(), 104);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_EQ(s.RecvBufferStr(4, 5000), "");
    EXPECT_EQ(s.GetLastError(), 104);
  }
  {
    ScriptedServer server([](int fd) { SendAll(fd, "partial"); });
    TTestTcpSocket s;
    s.Connect("127.0.0.1", server.port_text());
    try {
      // A line read treats the same close as an error and raises, because a line without its end
      // is not a result.
      s.RecvString(5000);
      ADD_FAILURE() << "no exception";
    } catch (const ENetSocketError& e) {
      EXPECT_EQ(e.ErrorCode, 104);
      EXPECT_EQ(std::string(e.what()), "TCP/IP Socket error 104: Connection reset by peer");
    }
    // The unfinished line survives both the exception and the closing of the socket, so a caller
    // can still look at it.
    EXPECT_EQ(s.GetLineBuffer(), "partial");
    EXPECT_EQ(s.GetSocket(), -1);
  }
  {
    // A packet read ends empty at the close, without an exception.
    ScriptedServer server([](int) {});
    TTestTcpSocket s;
    s.Connect("127.0.0.1", server.port_text());
    EXPECT_EQ(s.RecvPacket(5000, true), "");
    EXPECT_EQ(s.GetLastError(), 104);
    s.CloseSocket(false);
  }
}

TEST_F(BlockSocketIo, AnIdlePeerTimesOut) {
  // Keeps both peers connected and silent. It is declared before the servers because their scripts
  // hold a reference to it.
  std::atomic<bool> done{false};
  ScriptedServer server([&](int) { WaitFor(done); });
  TTestTcpSocket s;
  s.Connect("127.0.0.1", server.port_text());
  try {
    s.RecvString(300);
    ADD_FAILURE() << "no exception";
  } catch (const ENetSocketError& e) {
    EXPECT_EQ(e.ErrorCode, 110);
    EXPECT_EQ(std::string(e.what()),
              "TCP/IP Socket error 110: Connection timed out, in TBlockSocket.RecvPacket: not "
              "CanRead(300)");
  }
  EXPECT_EQ(s.GetSocket(), -1);
  // Without RaiseExcept the time-out stays in LastError and the socket open.
  TTestTcpSocket quiet;
  ScriptedServer second([&](int) { WaitFor(done); });
  quiet.Connect("127.0.0.1", second.port_text());
  // Switched off only after the connect, so a failed connection would still raise and not pass for
  // a time-out.
  quiet.RaiseExcept = false;
  EXPECT_EQ(quiet.RecvPacket(100, true), "");
  EXPECT_EQ(quiet.GetLastError(), 110);
  EXPECT_NE(quiet.GetSocket(), -1);
  // A time-out leaves the socket usable, so the next call waits again. Its 0 could also be a real
  // byte; the last error and its context tell which call ran out of time.
  EXPECT_EQ(quiet.PeekByte(50), 0);
  EXPECT_EQ(quiet.GetLastErrorContext(), "in PeekByte, not CanRead(50)");
  // Lets both scripts return. Otherwise they would hold on until the ten seconds of WaitFor are
  // over.
  done = true;
  quiet.CloseSocket(false);
}

TEST_F(BlockSocketIo, LineLengthLimit) {
  ScriptedServer server([](int fd) {
    SendAll(fd, "short\r\n" + std::string(200, 'x'));
    ReadAll(fd);
  });
  TTestTcpSocket s;
  // The peer sends 207 bytes, more than this limit, but the first line has only 5 characters. The
  // 200 behind it have no line end and exceed 100.
  s.MaxLineLength = 100;
  s.Connect("127.0.0.1", server.port_text());
  // The data behind a found line end does not count against the line.
  EXPECT_EQ(s.RecvString(5000), "short");
  try {
    s.RecvString(5000);
    ADD_FAILURE() << "no exception";
  } catch (const ENetSocketError& e) {
    // 105 is ENOBUFS.
    EXPECT_EQ(e.ErrorCode, 105);
  }
  // All 200 characters stay buffered: the limit raises an error but neither cuts the data nor
  // throws it away.
  EXPECT_EQ(s.GetLineBuffer(), std::string(200, 'x'));
}

TEST_F(BlockSocketIo, WireFormsOfTheTypedSends) {
  std::string received;
  auto server = std::make_unique<ScriptedServer>([&](int fd) { received = ReadAll(fd); });
  TETagContext md5;
  MD5Init(md5);
  {
    TTestTcpSocket s;
    s.Connect("127.0.0.1", server->port_text());
    s.SendBlock("abc");
    s.SendInteger(1);
    s.SendByte(0xFE);
    TMemoryStream five;
    five.WriteBuffer("12345", 5);
    // Writing leaves the position at the end of the stream and sending moves it there again, so
    // the stream is rewound before each use.
    five.SetPosition(0);
    s.SendStream(five);
    five.SetPosition(0);
    // The same five bytes as before, but with the length in network byte order: 00 00 00 05 where
    // SendStream wrote 05 00 00 00.
    s.SendStreamNet(five);
    TMemoryStream ten;
    ten.WriteBuffer("abcdefghij", 10);
    ten.SetPosition(0);
    // No length goes in front here. Of the ten bytes only the first three are sent, and the digest
    // covers just those.
    s.SendStreamRaw(ten, &md5, nullptr, 3);
    TMemoryStream empty;
    s.SendStream(empty);  // no bytes, no size prefix
  }
  server.reset();
  // The literal is split because a digit after an escape would join it: \0 followed by 12 would
  // read as the octal escape \012. The suffix keeps the zero bytes, at which a plain C string
  // would end.
  EXPECT_EQ(received,
            "\x03\0\0\0abc\x01\0\0\0\xFE\x05\0\0\0"
            "12345\0\0\0\x05"
            "12345abc"s);
  TETagDigest digest;
  MD5Final(digest, md5);
  EXPECT_EQ(MD5DigestToHex(digest), MD5OfBufferToHex("abc", 3));
}

TEST_F(BlockSocketIo, TypedReceivesAndStreams) {
  const std::string big(3 * 1024 * 1024 + 5, 'z');
  ScriptedServer server([&](int fd) {
    SendAll(fd,
            "\x05\0\0\0hello\x2A\0\0\0\x03\0\0\0xyz\0\0\0\x02ok"
            "0123456789ABCDE"s);
    SendAll(fd, big);
    ReadAll(fd);
  });
  TTestTcpSocket s;
  // The body of 3145733 bytes is three times this value and 5 over, so its length is no multiple
  // of the chunk size.
  s.SendMaxChunk = 1024 * 1024;
  s.Connect("127.0.0.1", server.port_text());
  EXPECT_EQ(s.RecvBlock(5000), "hello");
  EXPECT_EQ(s.RecvInteger(5000), 42);
  TMemoryStream stream;
  s.RecvStream(stream, 5000);
  s.RecvStreamNet(stream, 5000);
  // Both receives append to the same stream: 3 bytes of "xyz" and 2 of "ok" make 5.
  EXPECT_EQ(stream.GetSize(), 5);
  char ten[10];
  EXPECT_EQ(s.RecvBufferEx(ten, 10, 5000), 10);
  EXPECT_EQ(std::string(ten, 10), "0123456789");
  EXPECT_EQ(s.RecvByte(5000), 'A');  // from what the last packet left
  EXPECT_EQ(s.RecvBufferStr(4, 5000), "BCDE");
  TMemoryStream sized;
  TETagContext md5;
  MD5Init(md5);
  s.RecvStreamSize(sized, 5000, static_cast<int64_t>(big.size()), &md5);
  EXPECT_EQ(sized.GetSize(), static_cast<int64_t>(big.size()));
  TETagDigest digest;
  MD5Final(digest, md5);
  EXPECT_EQ(MD5DigestToHex(digest), MD5OfBufferToHex(big.data(), static_cast<int32_t>(big.size())));
  s.CloseSocket(false);
}

TEST_F(BlockSocketIo, ALengthFromThePeerAllocatesOnlyWhatArrives) {
  ScriptedServer server([](int fd) {
    SendAll(fd,
            "\xFF\xFF\xFF\x7F"
            "tiny"s);
  });
  TTestTcpSocket s;
  s.Connect("127.0.0.1", server.port_text());
  // A block that claims 2 GiB and brings 4 bytes: no 2 GiB buffer, an empty
  // result when the peer closes.
  EXPECT_EQ(s.RecvBlock(5000), "");
  EXPECT_EQ(s.GetLastError(), 104);
  s.CloseSocket(false);
}

TEST_F(BlockSocketIo, StreamOfUnknownLengthEndsWhenThePeerCloses) {
  const std::string body(300000, 'b');
  ScriptedServer server([&](int fd) { SendAll(fd, body); });
  TTestTcpSocket s;
  s.Connect("127.0.0.1", server.port_text());
  TMemoryStream stream;
  s.RecvStreamRaw(stream, 5000);
  // Without a length the close is the only end mark, so 104 here means that the stream is
  // complete, not that it failed.
  EXPECT_EQ(s.GetLastError(), 104);
  EXPECT_EQ(stream.GetSize(), static_cast<int64_t>(body.size()));
  EXPECT_EQ(s.GetRecvCounter(), static_cast<int64_t>(body.size()));
  s.CloseSocket(false);
}

TEST_F(BlockSocketIo, BindListenAcceptAndAdopt) {
  TTestTcpSocket listener;
  listener.Bind("0.0.0.0", "0");  // no socket, any family: nothing happens
  EXPECT_EQ(listener.GetSocket(), -1);
  // Port 0 lets the kernel choose a free one, which is then read back for the client.
  listener.Bind("127.0.0.1", "0");
  EXPECT_TRUE(listener.GetBound());
  listener.Listen();
  const uint16_t port = listener.GetLocalSinPort();
  ASSERT_NE(port, 0);
  TTestTcpSocket client;
  // The kernel completes the connection from the listen queue, so connect and accept can follow
  // each other on one thread.
  client.Connect("127.0.0.1", std::to_string(port));
  TTestTcpSocket accepted;
  accepted.SetSocket(listener.Accept());
  // The accepted end sees the client's own port, which proves that the adopted descriptor belongs
  // to this client.
  EXPECT_EQ(accepted.GetRemoteSinPort(), client.GetLocalSinPort());
  client.SendString("over\r\n");
  EXPECT_EQ(accepted.RecvString(5000), "over");
  accepted.SendString("back\r\n");
  EXPECT_EQ(client.RecvString(5000), "back");
}

TEST_F(BlockSocketIo, Datagrams) {
  TTestUdpSocket a;
  TTestUdpSocket b;
  a.Bind("127.0.0.1", "0");
  b.Bind("127.0.0.1", "0");
  // For a datagram socket this sends nothing; it only fixes where later packets go.
  b.Connect("127.0.0.1", std::to_string(a.GetLocalSinPort()));
  EXPECT_EQ(b.SendBufferTo("ping", 4), 4);
  char buffer[16];
  ASSERT_TRUE(a.CanRead(5000));
  EXPECT_EQ(a.RecvBufferFrom(buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  EXPECT_EQ(a.GetRemoteSinPort(), b.GetLocalSinPort());
  // The receive above stored the sender's address, so a can answer b without ever having been
  // connected.
  EXPECT_EQ(a.SendBufferTo("pong", 4), 4);
  ASSERT_TRUE(b.CanRead(5000));
  EXPECT_EQ(b.RecvBufferFrom(buffer, sizeof buffer), 4);
  EXPECT_EQ(b.GetSendCounter(), 4);
  EXPECT_EQ(b.GetRecvCounter(), 4);
  b.StopFlag = true;
  b.RaiseExcept = false;
  // A pending stop request ends the transfer before anything is sent: result 0 and 103, which is
  // ECONNABORTED.
  EXPECT_EQ(b.SendBufferTo("x", 1), 0);
  EXPECT_EQ(b.GetLastError(), 103);
}

TEST_F(BlockSocketIo, OverlappingUseIsRefused) {
  ScriptedServer server([](int fd) { ReadAll(fd); });
  TTestTcpSocket s;
  s.Connect("127.0.0.1", server.port_text());
  std::string refused;
  // The monitor runs while the outer send is still under way, so a send from inside it meets a
  // busy object. The exception is caught here because it would otherwise unwind through the outer
  // send.
  s.OnMonitor = [&](TObject*, bool, const void*, int32_t) {
    try {
      s.SendString("nested");
    } catch (const ENetSocketError& e) {
      refused = e.what();
    }
  };
  s.SendString("outer");
  EXPECT_EQ(refused, "Socket Busy in SendBuffer");
  s.OnMonitor = nullptr;
  s.CloseSocket(false);
}

uint32_t g_tick = 0;
std::vector<uint32_t> g_sleeps;
uint32_t FakeTick() { return g_tick; }
// Sleeping only moves the fake tick on, so the throttle sees its waits pass although no real time
// does.
void FakeSleep(uint32_t ms) {
  g_sleeps.push_back(ms);
  g_tick += ms;
}

TEST(BlockSocketBandwidth, LimitWaitsForTheTimeTheBytesTake) {
  // The clock is replaced for the whole process, so the nulls at the end must put the real one
  // back before other tests run.
  SetThrottleClockForTesting(&FakeTick, &FakeSleep);
  TBlockSocket s;
  uint32_t next = 0;
  g_tick = 1000;
  s.ThrottleBandwidth(500, 1000, next);
  // 500 bytes at 1000 per second take 500 ms: 1000 + 500. The earlier next tick of 0 had already
  // passed, so nothing waits.
  EXPECT_EQ(next, 1500u);
  EXPECT_TRUE(g_sleeps.empty());
  g_tick = 1100;
  s.ThrottleBandwidth(500, 1000, next);
  // From 1100 to 1500 there are 400 ms to wait, taken as 150 and then 250. The tick then stands at
  // 1500, and 500 more bytes move the next one to 2000.
  EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{150, 250}));
  EXPECT_EQ(next, 2000u);
  // Across the wrap of the 32-bit tick an old next tick is no wait of weeks.
  g_sleeps.clear();
  next = 0xFFFFFF00u;
  // The tick is 272 ms past the old value. A plain unsigned difference the other way would give
  // 4294967024 ms, almost 50 days.
  g_tick = 0x10;
  s.ThrottleBandwidth(1, 1000, next);
  EXPECT_TRUE(g_sleeps.empty());
  // No limit: nothing changes.
  next = 7;
  s.ThrottleBandwidth(500, 0, next);
  EXPECT_EQ(next, 7u);
  SetThrottleClockForTesting(nullptr, nullptr);
}

}  // namespace
}  // namespace vantorell
