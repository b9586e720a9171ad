// The pipe server against local clients that mean harm: one that never
// reads, one of another user that sends without end, many connections.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "pipe_test_support.h"
#include "seams/system_seams.h"
#include "support/child_process.h"
#include "system/pipe_server.h"

namespace vantorell {
namespace {

class PipeServerLimitsTest : public PipeServerTest {
 protected:
  void TearDown() override {
    SetPipeConnectionLimitsForTesting(0, 0);
    SetPipeLaggingLimitForTesting(0);
    PipeServerTest::TearDown();
  }
};

std::string Record(int n) {
  std::string record(796, 'r');
  record.replace(0, std::to_string(n).size(), std::to_string(n));
  return record;
}

TEST_F(PipeServerLimitsTest, AClientThatDoesNotReadKeepsOnlyTheNewestStatuses) {
  TPipeServer& server = NewServer();
  Listen(server);
  TestClient lazy(SocketPath());
  ASSERT_TRUE(lazy.connected());
  ASSERT_TRUE(PumpUntil([&] { return server.ClientCount() == 1; }));
  // Far more records than the socket holds (about 8 MB).
  constexpr int kRecords = 10000;
  for (int i = 1; i <= kRecords; ++i) {
    const std::string record = Record(i);
    ASSERT_TRUE(server.Broadcast(record.data(), static_cast<int64_t>(record.size())));
  }
  EXPECT_LE(server.QueuedBytes(), (kLaggingQueueFrames + 1) * 816);
  // Reading now, the client gets what its socket held, then the newest
  // records, the very last one last.
  std::string last;
  int frames = 0;
  for (;;) {
    std::optional<std::string> frame = lazy.ReadFrame(500);
    if (!frame) break;
    last = *frame;
    ++frames;
  }
  EXPECT_EQ(last, Record(kRecords));
  EXPECT_LT(frames, kRecords);
  EXPECT_EQ(server.ClientCount(), 1);
}

TEST_F(PipeServerLimitsTest, AClientThatLagsTooLongIsDisconnected) {
  SetPipeLaggingLimitForTesting(300);
  TPipeServer& server = NewServer();
  Listen(server);
  TestClient lazy(SocketPath());
  TestClient reading(SocketPath());
  ASSERT_TRUE(PumpUntil([&] { return server.ClientCount() == 2; }));
  // Records keep coming; the lazy client never reads, the other one does.
  std::vector<std::string> got;
  const std::string record = Record(1);
  ASSERT_TRUE(PumpUntil(
      [&] {
        server.Broadcast(record.data(), static_cast<int64_t>(record.size()));
        while (reading.ReadFrame(1)) {
        }
        return server.ClientCount() == 1;
      },
      20000));
  EXPECT_TRUE(lazy.WaitForEnd());
  // The reading client stays.
  server.Broadcast("end", 3);
  std::optional<std::string> frame;
  do {
    frame = reading.ReadFrame(3000);
  } while (frame && *frame != "end");
  EXPECT_EQ(frame, "end");
}

TEST_F(PipeServerLimitsTest, ARefusedPeersBytesAreDroppedAsTheyArrive) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user \"nobody\"";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  TPipeServer& server = NewServer();
  Listen(server);
  const std::string path = SocketPath();
  test::ProcessSignal sent;
  test::ProcessSignal may_end;
  const pid_t child = test::ForkChild([&] {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return 10;
    TestClient client(path);
    if (!client.connected()) return 11;
    // The head of a 100 MiB message and 24 MiB of it.
    std::string head = "***RKMSG";
    const uint32_t n = kMaxPipeMessageSize;
    head.append(reinterpret_cast<const char*>(&n), 4);
    if (!client.Send(head)) return 12;
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 24; ++i) {
      if (!client.Send(chunk)) return 13;
    }
    sent.Signal();
    return may_end.Wait(10000) ? 0 : 14;
  });
  ASSERT_TRUE(PumpUntil([&] { return server.ClientCount() == 1; }));
  ASSERT_TRUE(sent.Wait(20000));
  // The socket holds at most its buffer; the server holds nothing of it.
  EXPECT_EQ(server.BufferedBytes(), 0);
  may_end.Signal();
  EXPECT_EQ(test::WaitChild(child), 0);
  EXPECT_TRUE(received_.empty());
}

TEST_F(PipeServerLimitsTest, ConnectionsAreLimitedPerUserAndInAll) {
  SetPipeConnectionLimitsForTesting(0, 3);
  TPipeServer& server = NewServer();
  Listen(server);
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<TestClient>(SocketPath()));
    ASSERT_TRUE(clients.back()->connected());
  }
  ASSERT_TRUE(PumpUntil([&] { return server.ClientCount() == 3; }));
  // The fourth and fifth are closed at once.
  EXPECT_TRUE(clients[3]->WaitForEnd());
  EXPECT_TRUE(clients[4]->WaitForEnd());
  EXPECT_EQ(server.ClientCount(), 3);
  // One goes: another one of the same user is taken on again.
  clients[0]->Close();
  ASSERT_TRUE(PumpUntil([&] { return server.ClientCount() == 2; }));
  TestClient again(SocketPath());
  ASSERT_TRUE(PumpUntil([&] { return server.ClientCount() == 3; }));

  // The limit in all holds whoever connects.
  SetPipeConnectionLimitsForTesting(3, 100);
  TestClient over(SocketPath());
  EXPECT_TRUE(over.WaitForEnd());
  EXPECT_EQ(server.ClientCount(), 3);
}

TEST_F(PipeServerLimitsTest, ALockAndASocketOfAnotherUserAreTakenBack) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  ASSERT_EQ(chmod(dir_.path().c_str(), 01777), 0);
  // Another user came first: it holds the pipe's lock file and listens on
  // the socket path, to receive the commands meant for the service.
  const std::string lock_path = SocketPath() + ".mutex";
  const int squatter_lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(squatter_lock, 0);
  ASSERT_EQ(fchown(squatter_lock, 65534, 65534), 0);
  ASSERT_EQ(flock(squatter_lock, LOCK_EX | LOCK_NB), 0);
  const int squatter = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, SocketPath().c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(bind(squatter, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(squatter, 8), 0);
  ASSERT_EQ(lchown(SocketPath().c_str(), 65534, 65534), 0);

  TPipeServer& server = NewServer();
  Listen(server);
  // A client now reaches the service, not the other user.
  TestClient client(SocketPath());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Send(Frame("STOP")));
  ASSERT_TRUE(PumpUntil([&] { return received_.size() == 1; }));
  EXPECT_EQ(Payloads(), std::vector<std::string>{"STOP"});
  struct stat st {};
  ASSERT_EQ(lstat(SocketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  close(squatter);
  close(squatter_lock);
}

TEST_F(PipeServerLimitsTest, OtherUsersCannotTakeTheSlotsKeptForRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user \"nobody\"";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  // Eight in all (one of them kept), none per user beyond that.
  SetPipeConnectionLimitsForTesting(8, 100);
  TPipeServer& server = NewServer();
  Listen(server);
  const std::string path = SocketPath();
  test::ProcessSignal connected;
  test::ProcessSignal may_end;
  const pid_t child = test::ForkChild([&] {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return 10;
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 8; ++i) {
      clients.push_back(std::make_unique<TestClient>(path));
      if (!clients.back()->connected()) return 11;
    }
    connected.Signal();
    return may_end.Wait(20000) ? 0 : 12;
  });
  ASSERT_TRUE(connected.Wait(10000));
  ASSERT_TRUE(PumpUntil([&] { return server.ClientCount() == 7; }));
  Pump(200);
  EXPECT_EQ(server.ClientCount(), 7) << "the last slot is kept";
  // Root still gets in, and its commands arrive.
  TestClient root(path);
  ASSERT_TRUE(root.connected());
  ASSERT_TRUE(PumpUntil([&] { return server.ClientCount() == 8; }));
  ASSERT_TRUE(root.Send(Frame("STOP")));
  ASSERT_TRUE(PumpUntil([&] { return received_.size() == 1; }));
  // The limit in all still holds for root.
  TestClient over(path);
  EXPECT_TRUE(over.WaitForEnd());
  may_end.Signal();
  EXPECT_EQ(test::WaitChild(child), 0);
}

}  // namespace
}  // namespace vantorell
