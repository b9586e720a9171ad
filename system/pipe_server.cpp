/*
 * Serves local clients over stream sockets with two threads per connection: a reader that cuts
 * incoming bytes into messages and posts them to the server object, and a writer that sends frames
 * from the connection's queue. Both share one TPipeInfo, whose Connected and Disconnect flags tell
 * them to stop, while shutting the socket down wakes them early. A connection enters through
 * AddClient and leaves in stages: its reader ends, RemoveClientInfo moves the entry from clients_
 * to retired_, and Reap frees it once both threads have ended. lock_ guards clients_ and
 * SocketClosed; the other lists belong to the main thread. Stopping has a fixed order: listener,
 * queued frames, sockets, then the wait for the threads.
 */
#include "system/pipe_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "foundation/console.h"
#include "foundation/critical_section.h"
#include "foundation/descriptor_io.h"
#include "foundation/last_error.h"
#include "foundation/path_utils.h"
#include "foundation/process.h"
#include "foundation/text_utils.h"
#include "system/host_utils.h"
#include "system/pipe_server_parts.h"
#include "system/responsive_wait.h"
#include "system/system_test_seam.h"

namespace vantorell {

using pipe_parts::CloseAcceptedSocket;
using pipe_parts::Num;
using pipe_parts::TRunningPipeThread;

namespace {

// Received bytes restart this time and sent ones do not, so a client that just listens must still
// send something within it.
constexpr int64_t kSilenceLimitMs = 60000;
// Longest single wait of a reader. The stop flags and the silence limit are checked between
// rounds, so this bounds how late they are noticed.
constexpr int32_t kReadRoundMs = 1000;
constexpr int32_t kWriterWaitMs = 1000;
// How long a shut-down waits for the frames already queued to go out (a
// client that does not read must not hold the service's stop).
constexpr int64_t kDrainLimitMs = 250;

// The limits: the program's own, or a test program's (0 there: the own).
template <typename T>
T Limit(std::atomic<T> TSystemSeam::*member, T own) {
  // A test value of 0 or less falls through to the program's own limit.
  if (const TSystemSeam* seam = SystemSeamIfAny()) {
    const T value = (seam->*member).load();
    if (value > 0) return value;
  }
  return own;
}
int64_t SilenceLimitMs() { return Limit(&TSystemSeam::pipe_silence_limit_ms, kSilenceLimitMs); }
int64_t LaggingLimitMs() { return Limit(&TSystemSeam::pipe_lagging_limit_ms, kPipeLaggingLimitMs); }
// The frames of a refused peer that get a log line each; the rest are
// counted in one line when the connection ends.
constexpr int64_t kLoggedDrops = 10;
// At most one line about refused connections in this time.
constexpr uint64_t kRefusalLogIntervalMs = 10000;

// Thread objects that never started count as ended.
bool ThreadEnded(const TRkThread* thread) {
  return thread == nullptr || thread->Suspended() || thread->Finished();
}

}  // namespace

// ---- Threads ----

TPipeThread::TPipeThread(RawByteString name, TPipeServer* server)
    : TRkThread(true, std::move(name)), server_(server) {}

TPipeServerThread::TPipeServerThread(TPipeServer* server, TPipeInfo* info, bool reader,
                                     const UnicodeString& pipe_name)
    : TPipeThread("PipeServerThread for " + Utf8Encode(pipe_name), server),
      info_(info),
      pipe_(info->Pipe),
      reader_(reader),
      log_name_("Srv[" + Utf8Encode(pipe_name) + "]") {
  // The writer has no use for the buffer; its pointer stays null.
  if (reader_) read_buffer_ = std::make_unique<uint8_t[]>(kReadBufferSize);
  RegisterValidObject(this, "PipeServerThread");
}

TPipeServerThread::~TPipeServerThread() {
  // The wait belongs in this destructor: the members declared in this class are destroyed before
  // the base destructor runs, and Execute still uses them until the thread has ended.
  TerminateAndWait();
  UnregisterValidObject(this);
}

void TPipeServerThread::TerminatedSet() {
  // The reader needs no wake here, since its waits end by themselves after one round.
  if (!reader_) info_->WriteQueue->Wake();
}

// Checked before each round by both threads. The handle is probed for its peer after
// IsSocketTracked has accepted it, so an untracked number is not probed.
bool TPipeServerThread::LoopMayGoOn() {
  return IsValidObject(this, "PipeServerThread") && IsValidObject(server_, "PipeServerThread") &&
         !IsTerminated() && info_->Connected.load(std::memory_order_acquire) &&
         IsSocketTracked(pipe_) && HasPeer(static_cast<int>(pipe_)) &&
         !PeerClosed(static_cast<int>(pipe_)) && !info_->Disconnect.load(std::memory_order_acquire);
}

// One loop serves both roles. must_close_ or an exception ends it and sets Disconnect, which the
// partner thread finds in its own checks; the teardown after the loop differs by role.
void TPipeServerThread::Execute() {
  ActivateThreadCheckpoints();
  SetCheckpointThreadName(Name());
  TRunningPipeThread running;
  CP("PipeServerThread.Execute");
  // Posted before the first read, so the connect event is queued ahead of the messages this reader
  // extracts.
  if (reader_) PostRkMessage(server_, kPipeConnectMsg, pipe_, 0);
  // The silence is counted from here for a client that has not sent anything yet; a tick left at 0
  // would look like a very long silence.
  last_activity_tick_ = RkTickCount();
  try {
    while (LoopMayGoOn()) {
      if (server_->ShuttingDown()) break;
      must_close_ = false;
      if (reader_) {
        CP("PipSrvQR");
        QueuedRead();
        const uint64_t silent_ms = MillisecondsSince(last_activity_tick_);
        // The silence in minutes: 45000 ms gives 0.75.
        CP("NoAc:" + FormatFloatSep(0, 2, static_cast<double>(silent_ms) / 60000.0));
        if (static_cast<int64_t>(silent_ms) > SilenceLimitMs()) {
          CP("RdrNoActivity");
          must_close_ = true;
        }
      } else {
        CP("PipSrvQW");
        QueuedWrite();
      }
      if (must_close_) {
        info_->Disconnect.store(true, std::memory_order_release);
        break;
      }
    }
  } catch (const std::exception& e) {
    PipeLog(log_name_ + " #" + Num(pipe_) + ": " + ExceptionMessage(e));
    info_->Disconnect.store(true, std::memory_order_release);
  }
  CP("PipSrvEOL");
  // With 25 dropped frames, ten had their own line and this one reports the other 15.
  if (reader_ && dropped_ > kLoggedDrops) {
    PipeLog(log_name_ + " #" + Num(pipe_) + ": " + Num(dropped_ - kLoggedDrops) +
            " more messages dropped: " + info_->Refusal);
  }
  if (reader_) {
    info_->Connected.store(false, std::memory_order_release);
    info_->Disconnect.store(true, std::memory_order_release);
    // The writer must have ended before the socket is closed. The system may give a closed
    // handle's number to the next connection, and a writer still running would then send into that
    // one.
    if (TPipeServerThread* writer = info_->WriterThread.get()) {
      writer->Terminate();
      writer->WaitFor();
    }
    server_->CloseClientSocket(*info_);
  } else {
    // A writer that stops on its own wakes its reader.
    server_->ShutdownClientSocket(*info_);
  }
}

void TPipeServerThread::QueuedRead() {
  if (!info_->Connected.load(std::memory_order_acquire)) return;
  const int64_t limit = SilenceLimitMs();
  // A shorter silence limit also shortens the round: with a limit of 200 ms the wait is 200 ms, so
  // the limit is not overrun by most of a second.
  const int32_t round = static_cast<int32_t>(std::min<int64_t>(kReadRoundMs, limit));
  // The branch comes before ReadFromSocket, so a refused peer's bytes do not enter received_.
  if (!info_->Refusal.empty()) {
    ReadRefused(round);
    return;
  }
  if (ReadFromSocket(static_cast<int>(pipe_), read_buffer_.get(), received_, kReadBufferSize,
                     must_close_, log_name_, round)) {
    last_activity_tick_ = RkTickCount();
    if (!ExtractMessages(received_, server_, pipe_)) {
      PipeLog(log_name_ + " #" + Num(pipe_) + ": a message longer than " +
              Num(kMaxPipeMessageSize) + " bytes was announced, closing the connection");
      // Without an acceptable length the start of the next frame is unknown, so the connection
      // cannot go on.
      must_close_ = true;
    }
    // Published as a number because BufferedBytes runs on other threads and must not touch
    // received_ while the reader changes it.
    info_->Buffered.store(received_.GetSize(), std::memory_order_release);
  }
}

// Reading on, instead of leaving the bytes in the socket, lets the reader notice the peer's end
// and keeps a refused client connected for the frames it may receive.
void TPipeServerThread::ReadRefused(int32_t timeout_ms) {
  must_close_ = false;
  if (!SocketCanRead(static_cast<int>(pipe_), timeout_ms, must_close_, log_name_)) return;
  const ssize_t n = RetryOnInterrupt([&] {
    // MSG_DONTWAIT keeps the call from blocking past the round if the data reported a moment ago
    // is not there after all.
    return recv(static_cast<int>(pipe_), read_buffer_.get(), kReadBufferSize, MSG_DONTWAIT);
  });
  // Tested before the general failure below: no data yet is not an end of the connection.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  // Zero is the peer's orderly end, a negative value a real error; both close the connection.
  if (n <= 0) {
    must_close_ = true;
    return;
  }
  // Dropped bytes count as activity too, so a refused client that keeps sending is not taken for
  // silent.
  last_activity_tick_ = RkTickCount();
  const bool keep_open =
      skipper_.Consume(read_buffer_.get(), static_cast<size_t>(n), [this](uint32_t size) {
        if (++dropped_ <= kLoggedDrops) {
          LogDroppedPipeMessage(pipe_, size, info_->Refusal);
        }
      });
  if (!keep_open) {
    PipeLog(log_name_ + " #" + Num(pipe_) + ": a message longer than " + Num(kMaxPipeMessageSize) +
            " bytes was announced, closing the connection");
    must_close_ = true;
  }
}

// Asked before each frame and again inside WriteFrame, because a writer stuck halfway through a
// frame does not get back to QueuedWrite. A lag of 61500 ms exceeds the limit of 60000 and is
// logged as 61 s.
bool TPipeServerThread::LaggedTooLong() {
  const uint64_t lagging = info_->WriteQueue->LaggingMs();
  if (lagging == 0 || static_cast<int64_t>(lagging) <= LaggingLimitMs()) return false;
  PipeLog(log_name_ + " #" + Num(pipe_) + ": the client has not read its messages for " +
          Num(static_cast<int64_t>(lagging / 1000)) + " s, closing the connection");
  return true;
}

// Sends at most one frame per call, so that Execute checks its stop conditions between frames.
void TPipeServerThread::QueuedWrite() {
  CP("PipSrvQW1");
  auto must_give_up = [this] {
    return !IsValidObject(this, "QueuedWrite") || !IsValidObject(server_, "QueuedWrite") ||
           !IsSocketTracked(pipe_) || IsTerminated() ||
           info_->Disconnect.load(std::memory_order_acquire) || server_->ShuttingDown();
  };
  if (must_give_up()) return;
  if (LaggedTooLong()) {
    must_close_ = true;
    return;
  }
  const bool has_data = info_->Connected.load(std::memory_order_acquire) &&
                        IsSocketTracked(pipe_) && server_->GetActive() &&
                        info_->WriteQueue->HasData();
  if (!has_data) {
    CP(log_name_ + "WaitData#" + Num(pipe_));
    // The wait is limited, so the lag and the stop flags are looked at again even when nobody
    // calls Wake.
    info_->WriteQueue->WaitForData(kWriterWaitMs);
    return;
  }
  CP("PipSrvQW2");
  // The state may have changed since the first test. Waiting for room before taking the frame
  // leaves it in the queue, where a newer Broadcast frame can still replace it.
  if (must_give_up() || !info_->Connected.load(std::memory_order_acquire) ||
      !SocketCanWrite(static_cast<int>(pipe_), 100, log_name_)) {
    return;
  }
  std::unique_ptr<TPipeWrite> frame = server_->Dequeue(*info_);
  if (!frame || !info_->Connected.load(std::memory_order_acquire) ||
      info_->Disconnect.load(std::memory_order_acquire)) {
    // Writing stays set on this path. That does not hold up a drain: WritesPending skips entries
    // with Disconnect set, and a reader sets that right after it clears Connected.
    return;
  }
  CP("PipSrvQW3");
  const bool written = WriteFrame(*frame, must_close_);
  // Cleared after a failure as well, or WritesPending would go on counting a frame that nobody
  // sends any more.
  info_->Writing.store(false, std::memory_order_release);
  if (written) {
    // WndMethod reads the byte count back from message.Result.
    PostRkMessage(server_, kPipeSentMsg, pipe_, 0, frame->Count);
  } else if (must_close_) {
    PipeLog("MUSTCLOSE #" + Num(pipe_));
  }
  CP("PipSrvQWX");
}

// Sends in pieces as the socket takes them: of 10000 bytes a first send may take 4096, and the
// next one then offers the remaining 5904.
bool TPipeServerThread::WriteFrame(const TPipeWrite& frame, bool& must_close) {
  const uint8_t* data = frame.Buffer.get();
  size_t done = 0;
  while (done < frame.Count) {
    const ssize_t n =
        send(static_cast<int>(pipe_), data + done, frame.Count - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The peer reads slowly: wait until it has room, as long as the
      // connection is meant to go on.
      if (IsTerminated() || info_->Disconnect.load(std::memory_order_acquire) ||
          server_->ShuttingDown()) {
        // The client may have got part of a frame by now. No other frame may follow it, and none
        // does, because each of these conditions also ends the writer's loop.
        return false;
      }
      if (LaggedTooLong()) {
        must_close = true;
        return false;
      }
      pollfd p{static_cast<int>(pipe_), POLLOUT, 0};
      // The result is not needed: after room, a timeout or an error, the next send tells what
      // happened.
      poll(&p, 1, 100);
      continue;
    }
    must_close = true;
    return false;
  }
  return true;
}

// ---- Server ----

TPipeServer::TPipeServer() {
  // Thrown before the object is registered, so a refused construction leaves nothing to undo.
  if (!IsMainThread()) throw EBaseException("Must be in main thread to create a TPipeServer.");
  RegisterValidObject(this, "PipeServer");
  // The lock has to be recursive: QueueFrame, DoShutdown and RemoveClientInfo hold it while they
  // call ShutdownClientSocket, which takes it again.
  lock_ = std::make_unique<TRkCriticalSection>("PipeServer");
}

TPipeServer::~TPipeServer() {
  if (!IsMainThread()) {
    // Destruction cannot be refused; it goes on without the main thread's
    // help (the threads' last calls into the main thread see destroying_).
    WriteConsoleLine(
        "Must be in main thread to destroy a TPipeServer  (Pipe:" + Utf8Encode(pipe_name_) + ").");
  }
  // No event reaches the owner any more.
  BeginDestroy();
  // Raised before the threads are stopped: from now on AddClient closes what it is handed, and the
  // threads' end handlers return without touching the lists.
  destroying_.store(true, std::memory_order_release);
  try {
    if (GetActive()) DoShutdown();
    // Needed even for an inactive server, which may still hold a listener or retired clients.
    Reap(true);
  } catch (...) {
  }
  // Payloads are kept apart from the messages that announce them, so those of undelivered messages
  // have to be dropped separately.
  DropPipePayloads(this);
  UnregisterValidObject(this);
}

void TPipeServer::SetActive(bool value) {
  if (value == GetActive()) return;
  if (GetActive()) {
    DoShutdown();
  } else {
    StartListener();
  }
}

void TPipeServer::SetPipeName(const UnicodeString& name) {
  // The name is read without a lock, for example by QueueFrame on a caller's thread, so it must
  // not change while the server runs.
  if (GetActive()) throw EPipeException("Cannot change property while server is active!");
  const RawByteString bytes = Utf8Encode(name);
  // The length is counted in UTF-8 bytes, not characters: 40 characters of two bytes each make 80
  // and are refused.
  if (bytes.empty() || bytes.size() >= 64 || bytes.find('\\') != RawByteString::npos) {
    throw EPipeException("Invalid pipe name specified!");
  }
  pipe_name_ = name;
}

RawByteString TPipeServer::ListenProblem() const {
  TRkLockGuard<std::mutex> guard(problem_lock_);
  return listen_problem_;
}

TPipeListenThread* TPipeServer::GetListener() const {
  // An ended listener is hidden at once, although its object may wait for Reap a little longer.
  return listener_ && !listener_ended_ ? listener_.get() : nullptr;
}

int TPipeServer::ClientCount() const {
  if (!lock_) return 0;
  TRkLockGuard guard(*lock_);
  return static_cast<int>(clients_.size());
}

int64_t TPipeServer::GetClient(int index) const {
  TRkLockGuard guard(*lock_);
  // Positions shift when a client leaves, so a caller that walks up to ClientCount must expect 0
  // for an index that is gone.
  if (index < 0 || index >= static_cast<int>(clients_.size())) return 0;
  return clients_[static_cast<size_t>(index)]->Pipe;
}

bool TPipeServer::Write(int64_t pipe, const void* buffer, int64_t size) {
  TRkLockGuard guard(*lock_);
  // Newest first: a closed connection may still be listed when a new one has received the same
  // handle number, and the frame is meant for the new one.
  for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
    TPipeInfo& info = **it;
    if (info.Pipe != pipe) continue;
    if (size < 0 || size > kMaxPipeMessageSize) return false;
    if (IsValidObject(info.WriteQueue.get(), "Write")) {
      QueueFrame(info, BuildPipeFrame(buffer, static_cast<uint32_t>(size)), false);
    }
    // True means that the client was found and the size fits, not that the bytes will arrive:
    // QueueFrame silently drops the frame when Disconnect is set.
    return true;
  }
  return false;
}

bool TPipeServer::Broadcast(const void* buffer, int64_t size) {
  TRkLockGuard guard(*lock_);
  // Tested before the size, so without clients even an invalid size returns true.
  if (clients_.empty()) return true;
  if (size < 0 || size > kMaxPipeMessageSize) return false;
  // Each entry's own queue: a handle may show up twice for a moment (a
  // closed connection not yet taken off, and a new one with its number).
  for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
    TPipeInfo& info = **it;
    if (IsValidObject(info.WriteQueue.get(), "Broadcast")) {
      // Each queue owns its frames and its writer frees them after sending, hence a separate copy
      // for each client.
      QueueFrame(info, BuildPipeFrame(buffer, static_cast<uint32_t>(size)), true);
    }
  }
  return true;
}

void TPipeServer::QueueFrame(TPipeInfo& info, std::unique_ptr<TPipeWrite> frame, bool replaceable) {
  if (info.Disconnect.load(std::memory_order_acquire)) return;
  // What waits ahead of the new frame counts: one large message is fine.
  const int64_t ahead = info.WriteQueue->Bytes();
  info.WriteQueue->Enqueue(std::move(frame), replaceable);
  // Exactly 4194304 bytes ahead are still accepted, one more is not. The new frame's own size
  // plays no part in the test.
  if (ahead <= kMaxPipeQueueBytes) return;
  PipeLog("Srv[" + Utf8Encode(pipe_name_) + "] #" + Num(info.Pipe) + ": more than " +
          Num(kMaxPipeQueueBytes) + " bytes wait for the client, closing the connection");
  info.Disconnect.store(true, std::memory_order_release);
  // Gives the memory back now instead of when the threads have ended and the entry is freed.
  info.WriteQueue->Clear();
  ShutdownClientSocket(info);
}

bool TPipeServer::MayAccept(uid_t user, bool have_credentials) {
  const auto trusted = [](uid_t uid) { return uid == 0 || uid == geteuid(); };
  int total = 0;
  int of_user = 0;
  int of_others = 0;
  {
    TRkLockGuard guard(*lock_);
    for (const auto& info : clients_) {
      // A connection on its way out no longer takes up a place, even while it is still listed.
      if (info->Disconnect.load(std::memory_order_acquire)) continue;
      ++total;
      if (have_credentials && info->PeerUID == user) ++of_user;
      if (!info->Refusal.empty()) ++of_others;  // neither root nor ours
    }
  }
  const int most = Limit(&TSystemSeam::pipe_max_clients, kMaxPipeClients);
  // The reserve scales with a test program's limit.
  const int reserved = most * kPipeClientsReserved / kMaxPipeClients;
  const char* reason = nullptr;
  // With 64 places, other users are refused once they hold 56, while root and the service's user
  // can go on until the total is 64, within their limit per user. A peer without credentials is
  // not counted per user; the reserve rule bounds it instead.
  if (total >= most) {
    reason = "the server has its most connections";
  } else if ((!have_credentials || !trusted(user)) && of_others >= most - reserved) {
    reason = "the connections left are kept for root and the service's own user";
  } else if (of_user >= Limit(&TSystemSeam::pipe_max_clients_per_user, kMaxPipeClientsPerUser)) {
    reason = "the user has its most connections";
  }
  if (reason == nullptr) return true;
  // One line now and then: a flood of connections must not flood the log.
  const uint64_t now = RkTickCount();
  uint64_t last = refusal_logged_at_.load(std::memory_order_relaxed);
  // When several callers get here together, the exchange lets the one that replaces the old tick
  // write the line. Storing now | 1 avoids 0, which stands for never logged.
  if ((last == 0 || now - last >= kRefusalLogIntervalMs) &&
      refusal_logged_at_.compare_exchange_strong(last, now | 1)) {
    PipeLog("Srv[" + Utf8Encode(pipe_name_) + "]: connection of user " +
            (have_credentials ? Num(user) : RawByteString("(unknown)")) + " refused: " + reason);
  }
  return false;
}

int64_t TPipeServer::QueuedBytes() const {
  TRkLockGuard guard(*lock_);
  int64_t total = 0;
  for (const auto& info : clients_) total += info->WriteQueue ? info->WriteQueue->Bytes() : 0;
  return total;
}

int64_t TPipeServer::BufferedBytes() const {
  TRkLockGuard guard(*lock_);
  int64_t total = 0;
  for (const auto& info : clients_) total += info->Buffered.load(std::memory_order_acquire);
  return total;
}

std::unique_ptr<TPipeWrite> TPipeServer::Dequeue(TPipeInfo& info) {
  TRkLockGuard guard(*lock_);
  std::unique_ptr<TPipeWrite> frame = info.WriteQueue->Dequeue();
  // Under the lock with the dequeue: a shut-down never sees the frame in
  // neither place.
  if (frame) info.Writing.store(true, std::memory_order_release);
  return frame;
}

bool TPipeServer::WritesPending() const {
  TRkLockGuard guard(*lock_);
  for (const auto& info : clients_) {
    // Frames for a connection that is being closed will not go out, so waiting for them would just
    // use up the drain time.
    if (info->Disconnect.load(std::memory_order_acquire)) continue;
    if (info->WriteQueue->HasData() || info->Writing.load(std::memory_order_acquire)) return true;
  }
  return false;
}

void TPipeServer::DrainWriteQueues() {
  // The sleep keeps the main loop running, so queued calls can arrive in the middle of the drain;
  // this flag makes DoShutdown and AddClient turn them away.
  draining_ = true;
  const uint64_t start = RkTickCount();
  while (WritesPending() && MillisecondsSince(start) < static_cast<uint64_t>(kDrainLimitMs)) {
    SleepResponsive(10);
  }
  draining_ = false;
}

void TPipeServer::StartListener() {
  if (GetActive()) return;
  // An earlier listener that ended by itself may still be held. It is parked rather than
  // destroyed, and the Reap below frees it if its thread is done.
  if (listener_) retired_listeners_.push_back(std::move(listener_));
  Reap(false);
  listener_ended_ = false;
  {
    TRkLockGuard<std::mutex> guard(problem_lock_);
    listen_problem_.clear();
  }
  // Counted before the start, because RemoveListenerThread takes it off again when the thread
  // ends; the handler below undoes it if the start fails.
  ++thread_count_;
  try {
    auto listener = std::make_unique<TPipeListenThread>(this, pipe_name_);
    listener->OnTerminate = [this](TRkThread* thread) { RemoveListenerThread(thread); };
    listener_ = std::move(listener);
    // AddClient closes whatever it gets while the server is inactive, so the flag goes up before
    // the listener can hand over a connection.
    active_.store(true, std::memory_order_release);
    listener_->Start();
  } catch (...) {
    listener_.reset();
    --thread_count_;
    active_.store(false, std::memory_order_release);
    throw;
  }
}

void TPipeServer::DoShutdown() {
  CP("PipSrc.Shut1");
  // Both the drain and the wait in Reap keep the main loop running, so an event handler may
  // deactivate the server a second time; that nested call must do nothing.
  if (!IsValidObject(this, "DoShutdown") || !GetActive() || ShuttingDown() || draining_) return;
  // No new clients; those connected still get what was queued for them
  // (the service's last status goes out right before it deactivates).
  if (listener_) listener_->RequestShutdown();
  DrainWriteQueues();
  // Not raised before the drain, since writers stop sending as soon as they see it.
  shutting_down_.store(true, std::memory_order_release);
  CP("PipSrc.Shut2");
  {
    TRkLockGuard guard(*lock_);
    for (auto& info : clients_) {
      // Set before the socket is shut down, so that a thread woken by the shutdown finds the
      // reason to stop.
      info->Disconnect.store(true, std::memory_order_release);
      ShutdownClientSocket(*info);
    }
  }
  CP("PipSrc.Shut3");
  // Every thread was woken: each ends within moments.
  Reap(true);
  thread_count_ = 0;
  shutting_down_.store(false, std::memory_order_release);
  active_.store(false, std::memory_order_release);
  CP("PipSrc.ShutX");
}

void TPipeServer::AddClient(int handle, uid_t peer_uid, pid_t peer_pid, bool have_credentials) {
  if (destroying_.load(std::memory_order_acquire) || ShuttingDown() || draining_ || !GetActive()) {
    CloseAcceptedSocket(handle);
    return;
  }
  Reap(false);
  auto owned = std::make_unique<TPipeInfo>();
  // The plain pointer stays usable after owned has moved into clients_, since the object itself
  // does not move.
  TPipeInfo* info = owned.get();
  info->Pipe = handle;
  info->PeerUID = peer_uid;
  info->PeerPID = peer_pid;
  if (!have_credentials) {
    // The refusal is settled before the threads start; they read it without a lock and it does not
    // change afterwards.
    info->Refusal = "the peer's credentials cannot be read";
  } else if (peer_uid != 0 && peer_uid != geteuid()) {
    info->Refusal = "user " + Num(peer_uid) + " (pid " + Num(peer_pid) +
                    ") is neither root nor the service's user";
  }
  // Tells the handler below where the entry is: still in owned, or already in clients_.
  bool listed = false;
  try {
    info->WriteQueue = std::make_unique<TWriteQueue>();
    info->Connected.store(true, std::memory_order_release);
    info->Disconnect.store(false, std::memory_order_release);
    info->ReaderThread = std::make_unique<TPipeServerThread>(this, info, true, pipe_name_);
    info->WriterThread = std::make_unique<TPipeServerThread>(this, info, false, pipe_name_);
    // The reader alone reports its end, because it waits for its writer first. Thus thread_count_
    // grows by one per client, not by two.
    info->ReaderThread->OnTerminate = [this](TRkThread* thread) { RemoveWorkerThread(thread); };
    {
      TRkLockGuard guard(*lock_);
      // Listed before the threads run, so that RemoveWorkerThread finds the entry even if the
      // reader ends at once.
      clients_.push_back(std::move(owned));
      listed = true;
    }
    ++thread_count_;
    // The writer goes first because a reader that ends immediately terminates it and waits for it.
    info->WriterThread->Start();
    info->ReaderThread->Start();
  } catch (const std::exception& e) {
    PipeLog("Cannot take pipe #" + Num(handle) + " on: " + ExceptionMessage(e));
    info->Disconnect.store(true, std::memory_order_release);
    info->Connected.store(false, std::memory_order_release);
    // A suspended thread never started, so there is no end to wait for.
    if (info->WriterThread && !info->WriterThread->Suspended()) {
      info->WriterThread->Terminate();
      info->WriterThread->WaitFor();
    }
    if (listed) {
      --thread_count_;
      TRkLockGuard guard(*lock_);
      auto it = std::find_if(clients_.begin(), clients_.end(),
                             [info](const auto& entry) { return entry.get() == info; });
      if (it != clients_.end()) {
        owned = std::move(*it);
        clients_.erase(it);
      }
    }
    // TPipeInfo does not close its handle when it is destroyed, so this must come before the
    // reset.
    CloseClientSocket(*info);
    owned.reset();
  }
}

void TPipeServer::RemoveWorkerThread(TRkThread* thread) {
  if (destroying_.load(std::memory_order_acquire)) return;
  try {
    auto* worker = dynamic_cast<TPipeServerThread*>(thread);
    if (worker == nullptr || !worker->IsReader()) return;
    --thread_count_;
    // Found by its thread, not by its handle: the handle may already belong
    // to a newer connection.
    TPipeInfo* info = nullptr;
    {
      TRkLockGuard guard(*lock_);
      for (auto& entry : clients_) {
        // A client already taken off the list leaves info null, and there is nothing more to do.
        if (entry->ReaderThread.get() == worker) info = entry.get();
      }
    }
    if (info != nullptr) RemoveClientInfo(info);
  } catch (...) {
  }
}

void TPipeServer::RemoveClient(int64_t pipe) {
  TPipeInfo* info = nullptr;
  {
    TRkLockGuard guard(*lock_);
    for (auto it = clients_.rbegin(); it != clients_.rend() && info == nullptr; ++it) {
      if ((*it)->Pipe == pipe) info = it->get();
    }
  }
  if (info != nullptr) RemoveClientInfo(info);
}

void TPipeServer::RemoveClientInfo(TPipeInfo* info) {
  try {
    std::unique_ptr<TPipeInfo> taken;
    {
      TRkLockGuard guard(*lock_);
      auto it = std::find_if(clients_.begin(), clients_.end(),
                             [info](const auto& entry) { return entry.get() == info; });
      // Up to here info is just compared as an address, so a repeated call for a client already
      // taken off ends without reading it.
      if (it == clients_.end()) return;
      taken = std::move(*it);
      clients_.erase(it);
      // Taking the entry off and flagging it happen under one lock, so Write and Broadcast cannot
      // queue anything in between.
      info->Disconnect.store(true, std::memory_order_release);
      ShutdownClientSocket(*info);
    }
    if (info->ReaderThread) info->ReaderThread->Terminate();
    if (info->WriterThread) info->WriterThread->Terminate();
    // Copied because the Reap below may free info.
    const int64_t pipe = info->Pipe;
    // Parked instead of freed: this can run from the reader's own end handler, when that thread
    // may not count as finished yet.
    retired_.push_back(std::move(taken));
    if (!ShuttingDown() && !destroying_.load(std::memory_order_acquire) && OnPipeDisconnect) {
      PostRkMessage(this, kPipeDisconnectMsg, pipe, 0);
    }
    Reap(false);
  } catch (...) {
  }
}

void TPipeServer::RemoveListenerThread(TRkThread* thread) {
  if (destroying_.load(std::memory_order_acquire)) return;
  --thread_count_;
  // The late end of a retired listener must not mark its successor as ended.
  if (thread == listener_.get()) listener_ended_ = true;
  // With a listener and two clients the count is 3; when the listener ends, 2 remain and the
  // server stays active for those clients.
  if (!ShuttingDown() && thread_count_ <= 0) active_.store(false, std::memory_order_release);
}

void TPipeServer::ShutdownClientSocket(TPipeInfo& info) {
  TRkLockGuard guard(*lock_);
  // A shutdown wakes the threads but keeps the handle number taken until the reader closes it.
  // After the close the number may belong to another connection, hence the test.
  if (!info.SocketClosed) shutdown(static_cast<int>(info.Pipe), SHUT_RDWR);
  if (info.WriteQueue) info.WriteQueue->Wake();
}

void TPipeServer::CloseClientSocket(TPipeInfo& info) {
  TRkLockGuard guard(*lock_);
  if (info.SocketClosed) return;
  // Makes a second call harmless: the reader's end, a failed AddClient and the final Reap may all
  // get here for one client. Flag and close share the lock with ShutdownClientSocket.
  info.SocketClosed = true;
  CloseAcceptedSocket(static_cast<int>(info.Pipe));
}

void TPipeServer::Reap(bool wait) {
  // A nested call from the main loop must free nothing, because the waiting call below holds plain
  // pointers to the threads.
  if (waiting_) return;
  if (wait) {
    // Waiting keeps the main thread's queue moving, so the threads' last
    // calls (taking a connection on, their end) run meanwhile and may move
    // entries between the lists; nothing is freed until every thread ended.
    waiting_ = true;
    // Collecting the threads once is enough: callers wait while the server is shutting down or
    // being destroyed, and AddClient takes nothing on then.
    std::vector<TRkThread*> threads;
    if (listener_) threads.push_back(listener_.get());
    for (auto& l : retired_listeners_) threads.push_back(l.get());
    {
      TRkLockGuard guard(*lock_);
      for (auto& info : clients_) {
        threads.push_back(info->ReaderThread.get());
        threads.push_back(info->WriterThread.get());
      }
    }
    for (auto& info : retired_) {
      threads.push_back(info->ReaderThread.get());
      threads.push_back(info->WriterThread.get());
    }
    for (TRkThread* thread : threads) {
      // A thread that never started would not end, so it is skipped.
      if (thread != nullptr && !thread->Suspended()) thread->WaitFor();
    }
    waiting_ = false;
    std::vector<std::unique_ptr<TPipeInfo>> gone;
    {
      TRkLockGuard guard(*lock_);
      // Entries can still be listed here, for instance when a reader's end handler returned early
      // because the server is being destroyed. They are swapped out under the lock and freed
      // outside it.
      gone.swap(clients_);
    }
    for (auto& info : gone) CloseClientSocket(*info);
    gone.clear();
    retired_.clear();
    retired_listeners_.clear();
    listener_.reset();
    listener_ended_ = false;
    return;
  }
  // Both threads must have ended, because each of them uses the TPipeInfo until its last step.
  auto ended = [](const std::unique_ptr<TPipeInfo>& info) {
    return ThreadEnded(info->ReaderThread.get()) && ThreadEnded(info->WriterThread.get());
  };
  retired_.erase(std::remove_if(retired_.begin(), retired_.end(), ended), retired_.end());
  retired_listeners_.erase(std::remove_if(retired_listeners_.begin(), retired_listeners_.end(),
                                          [](const auto& l) { return ThreadEnded(l.get()); }),
                           retired_listeners_.end());
  // The handler's flag alone is not enough: it is set while the thread may still be finishing, so
  // the thread's own state is asked as well.
  if (listener_ && listener_ended_ && ThreadEnded(listener_.get())) listener_.reset();
}

void TPipeServer::WndMethod(TRkMessage& message) {
  if (!IsValidObject(this, "WndMethod")) {
    CP("PSrvNVO");
    return;
  }
  // Before the event: its handler may free the server.
  Reap(false);
  const int64_t pipe = message.WParam;
  switch (message.Msg) {
    case kPipeListenerErrorMsg:
    case kPipeWorkerErrorMsg:
      if (OnPipeError && !ShuttingDown()) {
        OnPipeError(this, pipe,
                    message.Msg == kPipeListenerErrorMsg ? TPipeContext::pcListener
                                                         : TPipeContext::pcWorker,
                    static_cast<int32_t>(message.LParam));
      }
      break;
    case kPipeConnectMsg:
      if (OnPipeConnect) OnPipeConnect(this, pipe);
      break;
    case kPipeDisconnectMsg:
      if (OnPipeDisconnect) OnPipeDisconnect(this, pipe);
      break;
    case kPipeSentMsg:
      if (OnPipeSent) OnPipeSent(this, pipe, static_cast<uint32_t>(message.Result));
      break;
    case kPipeMessageMsg: {
      RawByteString payload;
      // Taken out even when no handler is set, so the payload does not stay behind in the store.
      // If it is gone already, the message is ignored.
      if (!TakePipePayload(this, message.LParam, payload)) break;
      if (OnPipeMessage) {
        TMemoryStream stream;
        stream.WriteBuffer(payload.data(), static_cast<int64_t>(payload.size()));
        // Writing left the position at the end; the handler expects to read from the start.
        stream.SetPosition(0);
        OnPipeMessage(this, pipe, stream);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace vantorell
