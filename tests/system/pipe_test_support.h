/*
 * Exercises pipe servers from the client end of a Unix socket while the same thread keeps the main
 * loop turning. A test gets a server from NewServer, starts it with Listen, connects a TestClient
 * to SocketPath, sends what Frame built and then pumps until the handlers have filled the vectors
 * of the fixture. The reads of TestClient block in poll without pumping, so an answer that depends
 * on the main loop must be pumped for before it is read.
 */
#pragma once
// What the pipe server tests share: frames as a client writes them, a local
// client, and a fixture whose servers record their events and whose end
// checks that nothing of the pipes is left behind. Test thread only.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/clocks.h"
#include "foundation/process.h"
#include "seams/system_seams.h"
#include "support/temp_dir.h"
#include "support/test_application.h"
#include "system/named_mutex.h"
#include "system/pipe_server.h"
#include "system/responsive_wait.h"

namespace vantorell {

// The copy takes Count bytes instead of stopping at a zero, so binary payloads stay whole.
inline std::string Frame(const std::string& payload) {
  const auto frame = BuildPipeFrame(payload.data(), static_cast<uint32_t>(payload.size()));
  return std::string(reinterpret_cast<const char*>(frame->Buffer.get()), frame->Count);
}

// Keeps the main loop going (queued calls, message delivery) until Done
// holds; false when timeout_ms passed first.
inline bool PumpUntil(const std::function<bool()>& done, int timeout_ms = 5000) {
  const uint64_t end = RkTickCount() + static_cast<uint64_t>(timeout_ms);
  // The condition is tested before the clock, so one that already holds succeeds even with a
  // timeout of 0.
  while (!done()) {
    if (RkTickCount() > end) return false;
    SleepResponsive(5);
  }
  return true;
}

inline void Pump(int ms) { SleepResponsive(ms); }

// A local client as another program would write it.
class TestClient {
 public:
  explicit TestClient(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed address and the limit of one byte less than the array keep the path terminated; a
    // longer path is cut.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    // A Unix socket connects as soon as it is queued at the listener, so success here does not
    // mean that the server has accepted it or reported OnPipeConnect.
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~TestClient() { Close(); }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    // The reset keeps a second Close, such as the one in the destructor, from closing a descriptor
    // number that has been reused since.
    fd_ = -1;
  }

  bool Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      // A stream socket may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
      // closed peer into an error result; otherwise SIGPIPE could end the test process.
      const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // The payload of the next frame; nothing at the end of the stream or when
  // timeout_ms passed.
  std::optional<std::string> ReadFrame(int timeout_ms = 3000) {
    // One deadline covers all the reads for the frame, so bytes that trickle in do not extend the
    // wait.
    const uint64_t end = RkTickCount() + static_cast<uint64_t>(timeout_ms);
    for (;;) {
      // An empty payload still makes 20 bytes: 8 of start mark, 4 of length and 8 of end mark.
      if (buffer_.size() >= 20) {
        uint32_t n;
        std::memcpy(&n, buffer_.data() + 8, 4);
        if (buffer_.compare(0, 8, "***RKMSG") != 0) return std::nullopt;
        // The 64-bit sum cannot wrap for a large n. With the payload "abc", n is 3, the frame is
        // complete at 23 bytes and its end mark starts at offset 15.
        if (buffer_.size() >= n + 20ull) {
          if (buffer_.compare(12 + n, 8, "**MSGEND") != 0) return std::nullopt;
          std::string payload = buffer_.substr(12, n);
          // Bytes beyond this frame stay in the buffer for the next call.
          buffer_.erase(0, n + 20);
          return payload;
        }
      }
      if (!Receive(end)) return std::nullopt;
    }
  }

  // Reads until the server closes the connection; false after timeout_ms.
  bool WaitForEnd(int timeout_ms = 5000) {
    // What still arrives is thrown away. A receive error counts as the end too, since only a
    // timeout sets the flag.
    const uint64_t end = RkTickCount() + static_cast<uint64_t>(timeout_ms);
    while (Receive(end)) buffer_.clear();
    return !timed_out_;
  }

 private:
  // Appends one chunk to the buffer. False means timeout, end of stream or error, and timed_out_
  // tells the first from the others; a failed poll is counted as a timeout.
  bool Receive(uint64_t end) {
    timed_out_ = false;
    const uint64_t now = RkTickCount();
    // This check also keeps the unsigned subtraction below from wrapping.
    if (now >= end) {
      timed_out_ = true;
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(end - now)) != 1) {
      timed_out_ = true;
      return false;
    }
    char chunk[65536];
    const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool timed_out_ = false;
  std::string buffer_;
};

struct Received {
  int64_t pipe;
  std::string payload;
  bool in_main_thread;
};

class PipeServerTest : public testing::Test {
 protected:
  void SetUp() override {
    SetLockFileFolder(U(dir_.path()));
    sockets_before_ = OpenPipeSockets();
    // The baselines are taken after the members exist, so whatever app_ adds is part of both
    // counts.
    objects_before_ = ValidObjectCount();
  }
  void TearDown() override {
    // The servers must go before the counts are compared. Their handlers also write to vectors
    // declared after servers_, which would be destroyed first if this were left to the destructor.
    servers_.clear();
    SetPipeSilenceLimitForTesting(0);
    SetLockFileFolder(u"");
    EXPECT_EQ(OpenPipeSockets(), sockets_before_);
    EXPECT_EQ(RunningPipeThreads(), 0);
    EXPECT_EQ(ValidObjectCount(), objects_before_);
  }

  // A server named "TestPipe" that records its events.
  TPipeServer& NewServer() {
    servers_.push_back(std::make_unique<TPipeServer>());
    TPipeServer& server = *servers_.back();
    server.SetPipeName(u"TestPipe");
    server.OnPipeMessage = [this](TPipeServer*, int64_t pipe, TStream& stream) {
      // Only the part from the current position to the end is the payload.
      std::string payload(static_cast<size_t>(stream.GetSize() - stream.GetPosition()), '\0');
      stream.ReadBuffer(payload.data(), static_cast<int64_t>(payload.size()));
      received_.push_back({pipe, payload, IsMainThread()});
    };
    server.OnPipeConnect = [this](TPipeServer*, int64_t pipe) { connected_.push_back(pipe); };
    server.OnPipeDisconnect = [this](TPipeServer*, int64_t pipe) { disconnected_.push_back(pipe); };
    server.OnPipeSent = [this](TPipeServer*, int64_t, uint32_t size) { sent_.push_back(size); };
    return server;
  }

  // Activates Server and waits until it listens.
  void Listen(TPipeServer& server) {
    server.SetActive(true);
    // The listener may still be null at first. A failed assertion leaves only this helper, not the
    // calling test.
    ASSERT_TRUE(
        PumpUntil([&] { return server.GetListener() && server.GetListener()->Listening(); }));
  }

  std::vector<std::string> Payloads() const {
    std::vector<std::string> result;
    for (const Received& r : received_) result.push_back(r.payload);
    return result;
  }

  // Must agree with the folder set in SetUp and the name given in NewServer.
  std::string SocketPath() const { return dir_ / "TestPipe"; }

  test::TempDir dir_;
  test::CountingApplication app_;
  std::vector<std::unique_ptr<TPipeServer>> servers_;
  std::vector<Received> received_;
  std::vector<int64_t> connected_, disconnected_;
  std::vector<uint32_t> sent_;
  int sockets_before_ = 0;
  int objects_before_ = 0;
};

}  // namespace vantorell
