/*
 * Runs a pipe server on a Unix socket against real clients and checks framing, delivery, limits,
 * locking and shutdown. Clients send framed messages, and the server's events reach the test in
 * the main thread while it pumps, which is why most steps wait with PumpUntil before they look at
 * a result. The lock file beside the socket decides which server may listen, so several tests hold
 * or free that lock to steer who owns the path. Some tests fork children to act as another process
 * or another user, and these skip themselves when they need root and do not have it.
 */
#include "system/pipe_server.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clocks.h"
#include "foundation/process.h"
#include "pipe_test_support.h"
#include "seams/system_seams.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/test_application.h"
#include "support/thread_checkpoints.h"
#include "system/named_mutex.h"
#include "system/responsive_wait.h"

namespace vantorell {
namespace {

// A name may have at most 63 characters, must not be empty and must not contain a backslash. While
// the server is active even a valid name is refused, with a different message, and the old name
// stays in force.
TEST_F(PipeServerTest, PipeNameRules) {
  TPipeServer& server = NewServer();
  struct Case {
    std::string name;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {std::string(63, 'p'), true},
      {std::string(64, 'p'), false},
      {"", false},
      {"a\\b", false},
      {"VantorellRemoteServiceCommPipe", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.accepted) {
      EXPECT_NO_THROW(server.SetPipeName(U(c.name)));
      EXPECT_EQ(server.GetPipeName(), U(c.name));
    } else {
      try {
        server.SetPipeName(U(c.name));
        ADD_FAILURE() << "accepted";
      } catch (const EPipeException& e) {
        EXPECT_EQ(e.Message(), "Invalid pipe name specified!");
      }
    }
  }
  server.SetPipeName(u"TestPipe");
  Listen(server);
  try {
    server.SetPipeName(u"Other");
    ADD_FAILURE() << "changed while active";
  } catch (const EPipeException& e) {
    EXPECT_EQ(e.Message(), "Cannot change property while server is active!");
  }
  EXPECT_EQ(server.GetPipeName(), u"TestPipe");
  server.SetActive(false);
  EXPECT_FALSE(server.GetActive());
}

TEST_F(PipeServerTest, CreatedOnlyInTheMainThread) {
  std::string message;
  // The exception has to be caught inside the thread, since one that leaves a thread function ends
  // the program. The join makes the message readable here without a race.
  std::thread([&] {
    try {
      TPipeServer server;
    } catch (const EBaseException& e) {
      message = e.Message();
    }
  }).join();
  EXPECT_EQ(message, "Must be in main thread to create a TPipeServer.");
}

TEST_F(PipeServerTest, FramesAreDeliveredOnceInTheMainThread) {
  TPipeServer& server = NewServer();
  Listen(server);
  struct stat st {};
  ASSERT_EQ(stat(SocketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_TRUE(test::FileExists(SocketPath() + ".mutex"));

  TestClient client(SocketPath());
  ASSERT_TRUE(client.connected());
  // The client count and the connect event are awaited together, because the checks below need
  // both the listed pipe and the recorded one.
  ASSERT_TRUE(PumpUntil([&] { return server.ClientCount() == 1 && connected_.size() == 1; }));
  const int64_t pipe = server.GetClient(0);
  EXPECT_EQ(connected_[0], pipe);

  // In one piece, several frames in one write, and an empty payload.
  ASSERT_TRUE(client.Send(Frame("STOP")));
  ASSERT_TRUE(PumpUntil([&] { return received_.size() == 1; }));
  ASSERT_TRUE(client.Send(Frame("APPL") + Frame("") + Frame("STOPAPPL")));
  ASSERT_TRUE(PumpUntil([&] { return received_.size() == 4; }));
  // Split over many writes.
  const std::string big(200000, 'b');
  const std::string split = Frame("split") + Frame(big);
  // The first 40 bytes go out one at a time. Frame("split") takes 25 of them (20 bytes of framing
  // and 5 of payload), and the other 15 cover the marker, the length and 3 payload bytes of the
  // big frame. So a header arrives cut at every position; the rest follows in pieces of 7919
  // bytes.
  for (size_t i = 0; i < split.size(); i += (i < 40 ? 1 : 7919)) {
    ASSERT_TRUE(client.Send(split.substr(i, i < 40 ? 1 : 7919)));
    Pump(1);
  }
  ASSERT_TRUE(PumpUntil([&] { return received_.size() == 6; }));
  // Garbage, even with a frame inside it, delivers nothing false.
  ASSERT_TRUE(client.Send("noise***RKMSG\x04\0\0\0EVIL**MSGEND" + Frame("LOST")));
  Pump(100);
  ASSERT_TRUE(client.Send(Frame("LAST")));
  ASSERT_TRUE(PumpUntil([&] { return received_.size() >= 7; }));
  // Pumping a little longer gives a surplus delivery time to show up before the exact comparison.
  Pump(50);

  EXPECT_EQ(Payloads(),
            (std::vector<std::string>{"STOP", "APPL", "", "STOPAPPL", "split", big, "LAST"}));
  for (const Received& r : received_) {
    EXPECT_EQ(r.pipe, pipe);
    EXPECT_TRUE(r.in_main_thread);
  }

  client.Close();
  ASSERT_TRUE(PumpUntil([&] { return server.ClientCount() == 0 && disconnected_.size() == 1; }));
  EXPECT_EQ(disconnected_[0], pipe);
  server.SetActive(false);
  EXPECT_FALSE(test::FileExists(SocketPath()));
  EXPECT_FALSE(test::FileExists(SocketPath() + ".mutex"));
}

TEST_F(PipeServerTest, WriteAndBroadcastReachEveryClient) {
  TPipeServer& server = NewServer();
  EXPECT_TRUE(server.Broadcast("x", 1));  // no client
  Listen(server);
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<TestClient>(SocketPath()));
    ASSERT_TRUE(clients.back()->connected());
    // Waiting for each connection before opening the next keeps the server's list in the same
    // order as the clients vector, which the GetClient calls below rely on.
    ASSERT_TRUE(PumpUntil([&] { return server.ClientCount() == i + 1; }));
  }
  std::string record(796, '\0');
  // Steps of 7 run through all 256 byte values, zeros included, so a payload handled as text would
  // come back altered.
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<char>(i * 7);
  EXPECT_TRUE(server.Broadcast(record.data(), static_cast<int64_t>(record.size())));
  for (auto& client : clients) EXPECT_EQ(client->ReadFrame(), record);

  // Write reaches the one client; the oldest connection is listed first.
  EXPECT_TRUE(server.Write(server.GetClient(0), "only you", 8));
  EXPECT_EQ(clients[0]->ReadFrame(), "only you");
  EXPECT_TRUE(server.Write(server.GetClient(2), "", 0));
  EXPECT_EQ(clients[2]->ReadFrame(), "");
  EXPECT_EQ(clients[1]->ReadFrame(200), std::nullopt);
  // Five frames are expected: three from the broadcast and one from each Write.
  ASSERT_TRUE(PumpUntil([&] { return sent_.size() == 5; }));
  // Each writer reports its own frames; between clients the order is free.
  std::sort(sent_.begin(), sent_.end());
  // The reported sizes include 20 bytes of framing: 8 for the opening marker, 4 for the length and
  // 8 for the closing marker. The empty payload therefore gives 20, "only you" gives 28 and the
  // record of 796 bytes gives 816.
  EXPECT_EQ(sent_, (std::vector<uint32_t>{20, 28, 816, 816, 816}));

  // Refused: an unknown pipe, a negative size, one byte over the limit.
  EXPECT_FALSE(server.Write(999999, "x", 1));
  EXPECT_FALSE(server.Write(server.GetClient(0), "x", -1));
  // (Refused by its size: the bytes are never read.)
  EXPECT_FALSE(server.Write(server.GetClient(1), "x", kMaxPipeMessageSize + 1));
  EXPECT_FALSE(server.Broadcast("x", kMaxPipeMessageSize + 1));
  // The indexes 0 to 2 are in use, so 3 is the first one past the end. An index out of range gives
  // 0 and no exception.
  EXPECT_EQ(server.GetClient(3), 0);
  EXPECT_EQ(server.GetClient(-1), 0);
  // A frame far larger than the socket's buffer goes out whole, in many
  // writes; a client that goes away meanwhile ends only its own connection.
  const std::string large(8 << 20, 'L');
  EXPECT_TRUE(server.Write(server.GetClient(0), large.data(), static_cast<int64_t>(large.size())));
  EXPECT_EQ(clients[0]->ReadFrame(), large);
  EXPECT_TRUE(server.Write(server.GetClient(1), large.data(), static_cast<int64_t>(large.size())));
  clients[1]->Close();
  ASSERT_TRUE(PumpUntil([&] { return server.ClientCount() == 2; }));
  EXPECT_TRUE(server.Broadcast("end", 3));
  EXPECT_EQ(clients[0]->ReadFrame(), "end");
  EXPECT_EQ(clients[2]->ReadFrame(), "end");
}

TEST_F(PipeServerTest, OverlongAnnouncedFrameClosesOnlyThatConnection) {
  TPipeServer& server = NewServer();
  Listen(server);
  TestClient bad(SocketPath()), good(SocketPath());
  ASSERT_TRUE(PumpUntil([&] { return server.ClientCount() == 2; }));
  // The length is stored low byte first: 01 00 40 06 is 0x06400001, or 104857601, one byte more
  // than 100 MiB. The explicit count of 12 keeps the zero byte in the literal. Only 100 bytes
  // follow, so the server has to act on the announced length and not on the data received.
  ASSERT_TRUE(bad.Send(std::string("***RKMSG\x01\x00\x40\x06", 12) + std::string(100, 'a')));
  EXPECT_TRUE(bad.WaitForEnd());
  ASSERT_TRUE(good.Send(Frame("still here")));
  ASSERT_TRUE(PumpUntil([&] { return received_.size() == 1 && server.ClientCount() == 1; }));
  EXPECT_EQ(Payloads(), std::vector<std::string>{"still here"});
}

TEST_F(PipeServerTest, SilentClientIsDisconnected) {
  SetPipeSilenceLimitForTesting(300);
  TPipeServer& server = NewServer();
  Listen(server);
  TestClient silent(SocketPath());
  ASSERT_TRUE(PumpUntil([&] { return server.ClientCount() == 1; }));
  // The pipe is noted while it is the only connection, so that the disconnect event can later be
  // matched to the silent client and not to the talking one.
  const int64_t silent_pipe = server.GetClient(0);
  TestClient talking(SocketPath());
  ASSERT_TRUE(PumpUntil([&] { return server.ClientCount() == 2; }));
  // Sending resets the silence: this client outlives several limits.
  for (int i = 0; i < 10; ++i) {
    // Even an empty frame counts as a sign of life. Ten rounds of Pump(100) come to about 1000
    // against a limit of 300, so without the reset this client would be gone as well.
    ASSERT_TRUE(talking.Send(Frame("")));
    Pump(100);
  }
  EXPECT_TRUE(silent.WaitForEnd(2000));
  ASSERT_TRUE(PumpUntil([&] { return server.ClientCount() == 1; }));
  EXPECT_EQ(disconnected_, std::vector<int64_t>{silent_pipe});
  EXPECT_EQ(received_.size(), 10u);
  EXPECT_TRUE(talking.Send(Frame("ok")));
  ASSERT_TRUE(PumpUntil([&] { return received_.size() == 11; }));
}

TEST_F(PipeServerTest, OnlyTheMutexHolderListens) {
  TPipeServer& first = NewServer();
  Listen(first);
  TPipeServer& second = NewServer();
  second.SetActive(true);
  // SetActive(true) does not report the failure itself. The server turns inactive a little later,
  // once it has found the lock taken, so the test pumps until that shows.
  ASSERT_TRUE(PumpUntil([&] { return !second.GetActive(); }));
  EXPECT_EQ(second.GetListener(), nullptr);
  // The socket still belongs to the first server.
  TestClient client(SocketPath());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(PumpUntil([&] { return first.ClientCount() == 1; }));
  EXPECT_EQ(second.ClientCount(), 0);
  // Closing the first server ends its client's connection and removes the socket and the lock,
  // which is what allows the second server to listen on the same path.
  first.SetActive(false);
  EXPECT_TRUE(client.WaitForEnd());
  EXPECT_FALSE(test::FileExists(SocketPath()));
  // Once the lock is free, the second one takes over.
  Listen(second);
  TestClient next(SocketPath());
  ASSERT_TRUE(next.Send(Frame("to second")));
  ASSERT_TRUE(PumpUntil([&] { return received_.size() == 1; }));
  EXPECT_EQ(first.ClientCount(), 0);
  EXPECT_EQ(second.ClientCount(), 1);
}

TEST_F(PipeServerTest, LockHeldByAnotherProcessLeavesItsSocketAlone) {
  // A plain file stands in for the other process's socket. A server that cleared the path before
  // it had the lock would destroy it, and the text read back below would be missing.
  const std::string placeholder = dir_.Write("TestPipe", "another process's socket");
  test::ProcessSignal ready, done;
  const std::u16string mutex_name = U(SocketPath() + ".mutex");
  const pid_t child = test::ForkChild([&] {
    TMutexHandle held = CreateMutex(nullptr, true, mutex_name);
    if (!held) return 1;
    ready.Signal();
    return done.Wait(10000) ? 0 : 2;
  });
  ASSERT_TRUE(ready.Wait(5000));
  TPipeServer& server = NewServer();
  server.SetActive(true);
  ASSERT_TRUE(PumpUntil([&] { return !server.GetActive(); }));
  EXPECT_EQ(test::ReadFile(placeholder), "another process's socket");
  done.Signal();
  EXPECT_EQ(test::WaitChild(child), 0);
  // The child has ended and its lock with it, so the same server object can now start in spite of
  // its earlier failure.
  Listen(server);
}

TEST_F(PipeServerTest, SocketPathTooLongLeavesTheServerInactive) {
  // 107 bytes of path fit the socket address with its NUL; 108 do not.
  const std::string base = dir_.path() + "/";
  // Keeps the length computed below positive, so that a folder name of at least one character
  // remains.
  ASSERT_LT(base.size() + 10, 100u);
  for (const size_t length : {size_t{107}, size_t{108}}) {
    SCOPED_TRACE(length);
    // The 9 bytes taken off are those of "/TestPipe". With a base of 20 bytes and a length of 107,
    // the folder name gets 78 letters, and 20 + 78 + 9 is 107 again.
    const std::string folder = base + std::string(length - base.size() - 9, 'f');
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    SetLockFileFolder(U(folder));
    TPipeServer& server = NewServer();
    server.SetPipeName(u"TestPipe");  // folder + "/TestPipe": Length bytes
    if (length == 107) {
      Listen(server);
      TestClient client(folder + "/TestPipe");
      ASSERT_TRUE(client.Send(Frame("fits")));
      ASSERT_TRUE(PumpUntil([&] { return received_.size() == 1; }));
      server.SetActive(false);
    } else {
      server.SetActive(true);
      ASSERT_TRUE(PumpUntil([&] { return !server.GetActive(); }));
      EXPECT_FALSE(test::FileExists(folder + "/TestPipe"));
    }
    // The lock is given back either way.
    EXPECT_FALSE(test::FileExists(folder + "/TestPipe.mutex"));
  }
}

TEST_F(PipeServerTest, WhatTakesThePipesNameIsMovedAsideAndAMissingPipeIsSaid) {
  std::vector<int32_t> listener_errors;
  TPipeServer& server = NewServer();
  server.OnPipeError = [&](TPipeServer*, int64_t, TPipeContext context, int32_t code) {
    // Errors of other contexts are ignored, so a failing connection cannot be mistaken for the
    // listener's report.
    if (context == TPipeContext::pcListener) listener_errors.push_back(code);
  };
  // A folder under the pipe's name, in a folder no other user may write to:
  // moved aside with what it holds, and the pipe listens.
  ASSERT_EQ(mkdir(SocketPath().c_str(), 0755), 0);
  dir_.Write("TestPipe/kept", "kept");
  Listen(server);
  EXPECT_EQ(server.ListenProblem(), "");
  std::string aside;
  // The new name carries a suffix that the test cannot predict, so it looks for the fixed
  // beginning of the name.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename();
    if (name.rfind("TestPipe.moved-aside.", 0) == 0) aside = name;
  }
  ASSERT_NE(aside, "");
  EXPECT_EQ(test::ReadFile(dir_ / (aside + "/kept")), "kept");
  // The socket: any local user may connect; no execute bits.
  struct stat st {};
  ASSERT_EQ(lstat(SocketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Connecting to a Unix socket needs write permission on it, hence 0666. What a user may do after
  // connecting is decided separately, as the test with a peer of another user shows.
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  server.SetActive(false);
  EXPECT_FALSE(test::FileExists(SocketPath()));

  // Another process holds the lock: the pipe is missing, and that is said
  // (the reason stays readable, the owner gets the listener's error).
  test::ProcessSignal ready, done;
  const std::u16string mutex_name = U(SocketPath() + ".mutex");
  const pid_t child = test::ForkChild([&] {
    TMutexHandle held = CreateMutex(nullptr, true, mutex_name);
    if (!held) return 1;
    ready.Signal();
    return done.Wait(10000) ? 0 : 2;
  });
  ASSERT_TRUE(ready.Wait(5000));
  server.SetActive(true);
  // The inactive state and the error event are awaited together, since seeing the one does not
  // prove that the other has arrived.
  ASSERT_TRUE(PumpUntil([&] { return !server.GetActive() && !listener_errors.empty(); }));
  EXPECT_NE(server.ListenProblem().find("The command pipe TestPipe is not available: another "
                                        "process holds its lock file"),
            std::string::npos)
      << server.ListenProblem();
  done.Signal();
  EXPECT_EQ(test::WaitChild(child), 0);
  // Listening again clears it.
  Listen(server);
  EXPECT_EQ(server.ListenProblem(), "");
}

TEST_F(PipeServerTest, ShutdownClosesEveryConnectionAndCanRestart) {
  TPipeServer& server = NewServer();
  Listen(server);
  TestClient a(SocketPath()), b(SocketPath());
  ASSERT_TRUE(PumpUntil([&] { return server.ClientCount() == 2; }));
  // Shutting down is complete when this call returns: the checks below run without pumping and
  // already expect no clients, no pipe threads and no files on disk.
  server.SetActive(false);
  EXPECT_FALSE(server.GetActive());
  EXPECT_EQ(server.ClientCount(), 0);
  EXPECT_EQ(RunningPipeThreads(), 0);
  EXPECT_TRUE(a.WaitForEnd(1000));
  EXPECT_TRUE(b.WaitForEnd(1000));
  EXPECT_FALSE(test::FileExists(SocketPath()));
  EXPECT_FALSE(test::FileExists(SocketPath() + ".mutex"));
  // The socket file is gone, so connecting fails at once instead of waiting for a server that no
  // longer listens.
  EXPECT_FALSE(TestClient(SocketPath()).connected());
  Listen(server);
  TestClient c(SocketPath());
  ASSERT_TRUE(c.Send(Frame("again")));
  ASSERT_TRUE(PumpUntil([&] { return received_.size() == 1; }));
}

TEST_F(PipeServerTest, FramesQueuedBeforeShutdownStillGoOut) {
  TPipeServer& server = NewServer();
  Listen(server);
  TestClient a(SocketPath()), b(SocketPath()), stuck(SocketPath());
  ASSERT_TRUE(PumpUntil([&] { return server.ClientCount() == 3; }));
  // A client that never reads fills its socket: the shut-down stops
  // waiting for it after a moment and closes it all the same.
  const std::string large(4 << 20, 'L');
  // The third client never reads, and 4 MiB is more than its socket takes in, so this frame is
  // still unfinished when the shutdown begins.
  ASSERT_TRUE(server.Write(server.GetClient(2), large.data(), static_cast<int64_t>(large.size())));
  const std::string last = "SERVICE STOPPED";
  EXPECT_TRUE(server.Broadcast(last.data(), static_cast<int64_t>(last.size())));
  server.SetActive(false);
  EXPECT_FALSE(server.GetActive());
  // The server has already closed its side here. Bytes that it had handed to the socket stay
  // readable, so both clients get the last message first and the end of the connection after it.
  EXPECT_EQ(a.ReadFrame(), last);
  EXPECT_EQ(b.ReadFrame(), last);
  EXPECT_TRUE(a.WaitForEnd());
  EXPECT_TRUE(b.WaitForEnd());
  EXPECT_TRUE(stuck.WaitForEnd());
}

TEST_F(PipeServerTest, DestroyedWhileTrafficFlows) {
  TPipeServer& server = NewServer();
  Listen(server);
  std::atomic<bool> stop_broadcast{false};
  std::vector<std::thread> senders;
  std::atomic<int> sender_ends{0};
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&, i] {
      TestClient client(SocketPath());
      const std::string frame = Frame(std::string(100 + i, 's'));
      // Each sender runs until its connection breaks, so the loop ends only because the server
      // goes away. The short read in between takes in broadcasts, so that this client does not
      // fall behind.
      while (client.Send(frame)) {
        client.ReadFrame(1);
      }
      sender_ends.fetch_add(1);
    });
  }
  ASSERT_TRUE(PumpUntil([&] { return server.ClientCount() == 4; }));
  std::thread broadcaster([&] {
    const std::string record(796, 'r');
    while (!stop_broadcast.load()) {
      server.Broadcast(record.data(), 796);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  Pump(300);
  stop_broadcast.store(true);
  // The broadcaster holds a reference to the server and has to be finished before the server is
  // destroyed. The senders use only their own sockets, so they may keep running through the
  // destruction.
  broadcaster.join();
  EXPECT_GT(received_.size(), 0u);
  servers_.clear();
  for (auto& t : senders) t.join();
  EXPECT_EQ(sender_ends.load(), 4);
  // Payloads on their way to the main thread when the server was destroyed must have been released
  // too, even though no event handler will receive them.
  EXPECT_EQ(PendingPipePayloadCount(), 0);
}

TEST_F(PipeServerTest, PeerOfAnotherUserCannotSendCommands) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user \"nobody\"";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  // With 0711 another user can pass through the folder to a known path but cannot list what it
  // contains.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  TPipeServer& server = NewServer();
  Listen(server);
  const std::string path = SocketPath();
  test::ProcessSignal sent;
  const pid_t child = test::ForkChild([&] {
    // The order matters: setting groups and the group ID needs root, which setuid gives up for
    // good. The exit codes from 10 to 13 tell the parent which step failed.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return 10;
    TestClient client(path);
    if (!client.connected()) return 11;
    if (!client.Send(Frame("STOP"))) return 12;
    sent.Signal();
    // Status broadcasts still reach this client.
    const std::optional<std::string> status = client.ReadFrame(5000);
    return status && status->size() == 796 ? 0 : 13;
  });
  ASSERT_TRUE(PumpUntil([&] { return server.ClientCount() == 1; }));
  ASSERT_TRUE(sent.Wait(5000));
  // A command wrongly accepted from the other user would arrive during this time. Without the
  // wait, the check for an empty list could pass too early.
  Pump(300);
  const std::string record(796, 'S');
  EXPECT_TRUE(server.Broadcast(record.data(), 796));
  EXPECT_EQ(test::WaitChild(child), 0);
  EXPECT_TRUE(received_.empty());
  // Root's frames are delivered.
  TestClient root(path);
  ASSERT_TRUE(root.Send(Frame("STOP")));
  ASSERT_TRUE(PumpUntil([&] { return received_.size() == 1; }));
  EXPECT_EQ(Payloads(), std::vector<std::string>{"STOP"});
}

// An empty handler is needed because the default action of SIGUSR1 ends the process, while an
// ignored signal would not interrupt a system call.
void NoOpHandler(int) {}

TEST_F(PipeServerTest, AcceptSurvivesInterruptions) {
  TPipeServer& server = NewServer();
  Listen(server);
  struct sigaction action {
  }, previous{};
  action.sa_handler = NoOpHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: the listener's calls fail with EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  // The signal has to hit the listener's own thread. One sent to the whole process could be
  // handled by another thread and interrupt nothing of interest.
  const pid_t listener_tid = static_cast<pid_t>(server.GetListener()->ThreadID());
  for (int i = 0; i < 20; ++i) {
    syscall(SYS_tgkill, getpid(), listener_tid, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  TestClient client(SocketPath());
  ASSERT_TRUE(client.Send(Frame("after")));
  ASSERT_TRUE(PumpUntil([&] { return received_.size() == 1; }));
  sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(PipeServerTest, AcceptWaitsOutADescriptorShortage) {
  TPipeServer& server = NewServer();
  Listen(server);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, SocketPath().c_str(), sizeof(addr.sun_path) - 1);
  // This descriptor is opened before the limit drops, as socket() would otherwise fail just like
  // the accept under test.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Every descriptor below the lowest free one is in use: with the limit
  // there, the listener's accept can only fail (EMFILE).
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit limit = saved;
  // Descriptor numbers must stay below the limit. If 0 to 11 are in use, the lowest free one is
  // 12, and a limit of 12 leaves no number to hand out.
  limit.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  // The connection succeeds without an accept, because the kernel places it in the listening
  // socket's queue. It waits there until the listener has a descriptor for it.
  const int connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  // The listener meets the shortage and backs off (the main thread opens
  // nothing meanwhile: the sanitizers' own checks need descriptors too).
  const bool backed_off = test::WaitForThreadCheckpoint("", "PipeListen:backoff#24");
  // The limit is restored before the results are checked, so that a failed assertion does not
  // leave the rest of the test program short of descriptors.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(connected, 0);
  ASSERT_TRUE(backed_off);
  ASSERT_TRUE(PumpUntil([&] { return server.ClientCount() == 1; }));
  // 24 bytes are the 20 of framing plus the 4 of "late". MSG_NOSIGNAL turns a broken connection
  // into an error result instead of a SIGPIPE that would end the test program.
  ASSERT_EQ(send(fd, Frame("late").data(), 24, MSG_NOSIGNAL), 24);
  ASSERT_TRUE(PumpUntil([&] { return received_.size() == 1; }));
  EXPECT_EQ(Payloads(), std::vector<std::string>{"late"});
  close(fd);
}

}  // namespace
}  // namespace vantorell
