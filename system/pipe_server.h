#pragma once
// TPipeServer: the local command pipe. It listens on a Unix domain stream
// socket (mode 0777) named PipeName in the lock-file folder, accepts any
// number of local clients, receives framed messages (system/unix_pipes.h)
// from each and hands them to its owner in the main thread (OnPipeMessage),
// and sends framed messages to one client (Write) or to all (Broadcast).
//
// The socket's mode is 0666 (any local user may connect; it is removed
// at an orderly stop).
// Only the process that holds the lock file PipeName + ".mutex" listens; a
// second server on the same name stays inactive and leaves the socket alone.
// Every client may receive; only root and the service's own user may send
// messages: the bytes of any other peer are read and dropped as they arrive
// (a log line for each of its first frames), never buffered.
// A client that sends nothing for a minute is disconnected. Any local user
// may connect, so the server holds against clients that mean harm: at most
// kMaxPipeClients connections, kMaxPipeClientsPerUser of one user, and
// kPipeClientsReserved of them only for root and the service's own user
// (by the peer's credentials), so that other users cannot lock them out;
// a client
// that does not read its status records keeps only the newest ones waiting
// (Broadcast frames are replaceable), and one that lags for
// kPipeLaggingLimitMs, or for which a new frame finds more than
// kMaxPipeQueueBytes waiting, is disconnected.
//
// Threads: the server is created, activated, deactivated and destroyed in
// the main thread, where every event runs. Write, Broadcast, ClientCount,
// GetClient, GetActive and ListenProblem may be called from any thread while the server
// exists (the owner stops such callers before it frees the server). One listener thread accepts;
// each client has a reader and a writer thread. The server owns them all and
// waits for every one of them to end before it is inactive or destroyed, so
// no thread outlives the objects it uses. The main thread must keep its main
// loop running (queued calls and message delivery) for connections to be
// taken on and events to arrive.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/critical_section.h"
#include "foundation/exceptions.h"
#include "foundation/messages.h"
#include "foundation/stream.h"
#include "foundation/threads.h"
#include "foundation/types.h"
#include "system/named_mutex.h"
#include "system/unix_pipes.h"

namespace vantorell {

VANTORELL_EXCEPTION(EPipeException, EBaseException);

inline constexpr int kMaxPipeClients = 64;
inline constexpr int kMaxPipeClientsPerUser = 16;
inline constexpr int kPipeClientsReserved = 8;
inline constexpr int64_t kMaxPipeQueueBytes = 4 * 1024 * 1024;
inline constexpr int64_t kPipeLaggingLimitMs = 60000;

class TPipeServer;
class TPipeServerThread;

enum class TPipeContext { pcListener, pcWorker };

// A pipe is identified by its socket handle.
using TOnPipeSent = std::function<void(TPipeServer* sender, int64_t pipe, uint32_t size)>;
using TOnPipeConnect = std::function<void(TPipeServer* sender, int64_t pipe)>;
using TOnPipeDisconnect = std::function<void(TPipeServer* sender, int64_t pipe)>;
// Stream holds the payload, positioned at its start; it lives for the call.
using TOnPipeMessage = std::function<void(TPipeServer* sender, int64_t pipe, TStream& stream)>;
using TOnPipeError = std::function<void(TPipeServer* sender, int64_t pipe, TPipeContext context,
                                        int32_t error_code)>;

// One connected client. Owned by the server; its threads hold a plain
// pointer, valid until the server has seen both of them end.
struct TPipeInfo {
  int64_t Pipe = 0;
  std::atomic<bool> Disconnect{false};
  std::atomic<bool> Connected{false};
  // The peer's credentials at connect time.
  uid_t PeerUID = static_cast<uid_t>(-1);
  pid_t PeerPID = 0;
  // Empty when the peer may send messages; else why its frames are dropped.
  RawByteString Refusal;
  std::unique_ptr<TWriteQueue> WriteQueue;
  std::unique_ptr<TPipeServerThread> ReaderThread;
  std::unique_ptr<TPipeServerThread> WriterThread;
  // Set (under the server lock) once the socket was closed; from then on the
  // handle may belong to someone else.
  bool SocketClosed = false;
  // A frame was taken from the queue and is not yet wholly written.
  std::atomic<bool> Writing{false};
  // Received bytes the reader holds (an incomplete frame).
  std::atomic<int64_t> Buffered{0};
};

// Base of the pipe threads: counts itself among the running pipe threads.
class TPipeThread : public TRkThread {
 public:
  TPipeThread(RawByteString name, TPipeServer* server);

 protected:
  TPipeServer* const server_;
};

class TPipeListenThread : public TPipeThread {
 public:
  TPipeListenThread(TPipeServer* server, const UnicodeString& pipe_name);
  ~TPipeListenThread() override;

  const UnicodeString& FullPipeName() const { return full_pipe_name_; }
  // True once the socket was bound and listens.
  bool Listening() const { return listening_.load(std::memory_order_acquire); }
  // Ends the accept loop soon (any thread).
  void RequestShutdown();

 protected:
  void Execute() override;
  // Wakes the accept loop.
  void TerminatedSet() override;

 private:
  bool CreatePipeSocket();
  // The listener cannot listen: a console line, the reason kept for the
  // server's ListenProblem, and the listener error event (LParam: Error).
  void ReportProblem(const RawByteString& reason, int error);
  // Closes the listening socket, removes the socket file and releases the
  // ".mutex" lock (only when this listener took it).
  void CloseListenSocket();
  void AcceptLoop();

  const UnicodeString pipe_name_;
  UnicodeString full_pipe_name_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  TMutexHandle mutex_;
  std::atomic<bool> listening_{false};
  std::atomic<bool> shutdown_requested_{false};
  uint64_t last_accept_tick_ = 0;
};

// The reader or the writer of one client.
class TPipeServerThread : public TPipeThread {
 public:
  TPipeServerThread(TPipeServer* server, TPipeInfo* info, bool reader,
                    const UnicodeString& pipe_name);
  ~TPipeServerThread() override;

  bool IsReader() const { return reader_; }
  int64_t Pipe() const { return pipe_; }

 protected:
  void Execute() override;
  // Wakes the writer from its wait on the queue.
  void TerminatedSet() override;

 private:
  bool LoopMayGoOn();
  void QueuedRead();
  // A peer that may not send: reads and drops what arrives.
  void ReadRefused(int32_t timeout_ms);
  // The client lagged too long: it is disconnected.
  bool LaggedTooLong();
  void QueuedWrite();
  // Writes the whole frame; false on a real error or when asked to stop.
  bool WriteFrame(const TPipeWrite& frame, bool& must_close);

  TPipeInfo* const info_;
  const int64_t pipe_;
  const bool reader_;
  const RawByteString log_name_;
  TMemoryStream received_;
  TFrameSkipper skipper_;
  int64_t dropped_ = 0;
  std::unique_ptr<uint8_t[]> read_buffer_;
  static constexpr size_t kReadBufferSize = 4096;
  bool must_close_ = false;
  uint64_t last_activity_tick_ = 0;
};

class TPipeServer : public TRkMessageReceiverClass {
 public:
  // Main thread only, else Exception "Must be in main thread to create a
  // TPipeServer.".
  TPipeServer();
  // Main thread only. Shuts the server down when it is active.
  ~TPipeServer() override;

  bool GetActive() const { return active_.load(std::memory_order_acquire); }
  // Main thread: true starts the listener, false shuts the server down and
  // returns when every pipe thread has ended. Frames queued before the
  // shut-down (the last status) still go out first, for at most 250 ms.
  void SetActive(bool value);
  const UnicodeString& GetPipeName() const { return pipe_name_; }
  // EPipeException "Cannot change property while server is active!" while
  // active; "Invalid pipe name specified!" for an empty name, one of 64 or
  // more bytes, or one with "\".
  void SetPipeName(const UnicodeString& name);
  // Stored only: the ".mutex" lock applies always.
  bool MustBeFirstInstance = false;
  // The running listener, or nullptr (main thread).
  TPipeListenThread* GetListener() const;
  // Why the listener of the last activation could not listen ("" when it
  // listens or has not tried yet). Any thread.
  RawByteString ListenProblem() const;

  TOnPipeSent OnPipeSent;
  TOnPipeConnect OnPipeConnect;
  TOnPipeDisconnect OnPipeDisconnect;
  TOnPipeMessage OnPipeMessage;
  TOnPipeError OnPipeError;

  int ClientCount() const;
  // The pipe of the client at Index (oldest first), or 0.
  int64_t GetClient(int index) const;
  // Queues one frame with Size bytes of Buffer for Pipe. False when no such
  // client is connected or Size is not between 0 and kMaxPipeMessageSize.
  // The bytes go out from the client's writer thread. Any thread.
  bool Write(int64_t pipe, const void* buffer, int64_t size);
  // Write to every client, the last connected first; stops at the first
  // failure. True when all were queued or there is no client. Any thread.
  // The frame is replaceable: a client that lags keeps only the newest.
  bool Broadcast(const void* buffer, int64_t size);
  // Figures of the connected clients: the bytes queued for them and the
  // bytes their readers hold. Any thread.
  int64_t QueuedBytes() const;
  int64_t BufferedBytes() const;

  // Delivered messages (main thread).
  void HandleMessage(TRkMessage& message) override { WndMethod(message); }
  void WndMethod(TRkMessage& message);

  bool ShuttingDown() const { return shutting_down_.load(std::memory_order_acquire); }

 private:
  friend class TPipeListenThread;
  friend class TPipeServerThread;

  void StartListener();
  void DoShutdown();
  // Main thread: waits (keeping the main loop going) until every client's
  // queued frames are written, or kDrainLimitMs passed.
  void DrainWriteQueues();
  bool WritesPending() const;
  // Main thread, from the listener (through Synchronize): takes a new
  // connection on, or closes it while the server is going down.
  void AddClient(int handle, uid_t peer_uid, pid_t peer_pid, bool have_credentials);
  // Main thread, when a reader ends.
  void RemoveWorkerThread(TRkThread* thread);
  // Main thread: takes the client (the newest with that pipe) off the list,
  // tells its threads to stop and posts the disconnect event.
  void RemoveClient(int64_t pipe);
  void RemoveClientInfo(TPipeInfo* info);
  // Main thread, when the listener ends.
  void RemoveListenerThread(TRkThread* thread);
  // Main thread: frees clients and listeners whose threads have ended.
  void Reap(bool wait);
  // Shuts the client's socket down so that its threads wake up (server lock
  // held or taken here).
  void ShutdownClientSocket(TPipeInfo& info);
  // Server lock held: queues Frame for Info; a client for which more than
  // kMaxPipeQueueBytes wait already is disconnected.
  void QueueFrame(TPipeInfo& info, std::unique_ptr<TPipeWrite> frame, bool replaceable);
  // Listener thread: whether a new connection of User may be taken on.
  bool MayAccept(uid_t user, bool have_credentials);
  // The reader's last step: closes the client's socket.
  void CloseClientSocket(TPipeInfo& info);
  std::unique_ptr<TPipeWrite> Dequeue(TPipeInfo& info);

  std::unique_ptr<TRkCriticalSection> lock_;
  UnicodeString pipe_name_{u"PipeServer"};
  std::atomic<bool> active_{false};
  std::atomic<bool> shutting_down_{false};
  std::atomic<bool> destroying_{false};
  // Main thread: DoShutdown is sending the last queued frames.
  bool draining_ = false;
  // Main thread: Reap is waiting for threads (nothing may be freed).
  bool waiting_ = false;
  int thread_count_ = 0;
  // Guarded by lock_: the connected clients, oldest first.
  std::vector<std::unique_ptr<TPipeInfo>> clients_;
  // Main thread: clients taken off the list whose threads may still run.
  std::vector<std::unique_ptr<TPipeInfo>> retired_;
  std::unique_ptr<TPipeListenThread> listener_;
  bool listener_ended_ = false;
  std::vector<std::unique_ptr<TPipeListenThread>> retired_listeners_;
  // Why the listener does not listen (set by it, cleared at activation).
  mutable std::mutex problem_lock_;
  RawByteString listen_problem_;
  // When the last refused connection was logged (tick count, 0: never).
  std::atomic<uint64_t> refusal_logged_at_{0};
};

}  // namespace vantorell
