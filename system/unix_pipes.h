#pragma once
// Local pipes between processes over Unix domain stream sockets: the building
// blocks that the pipe server (system/pipe_server.h) stands on.
//
// - The pipe frame: "***RKMSG", the payload length N (unsigned 32-bit,
//   little-endian), N payload bytes, "**MSGEND". Frames follow one another on
//   the stream and may arrive in pieces.
// - ExtractMessages cuts complete frames out of the bytes a connection has
//   received and posts each payload to a receiver in the main thread (message
//   kPipeMessageMsg; the payload waits under a ticket, TakePipePayload).
// - TWriteQueue: the outgoing frames of one connection, with the event that
//   wakes its writer.
// - Socket tests of the connection threads; they never raise.
// - The process-wide table of open pipe sockets, the registry of live pipe
//   objects (ValidObjects) and the counters of open pipe sockets and running
//   pipe threads.
//
// Every function may be called from any thread. The process-wide state lives
// from InitializeUnixPipes to FinalizeUnixPipes (system start-up and
// shut-down); its storage itself is never freed, so a late caller finds an
// empty registry rather than freed memory.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "foundation/clocks.h"
#include "foundation/messages.h"
#include "foundation/stream.h"
#include "foundation/types.h"

namespace vantorell {

// ---- Frames ----

inline constexpr char kPipeFrameStart[] = "***RKMSG";
inline constexpr char kPipeFrameEnd[] = "**MSGEND";
// Start marker, length and end marker.
constexpr uint32_t kPipeFrameOverhead = 20;
// The longest payload a pipe accepts, in either direction.
constexpr uint32_t kMaxPipeMessageSize = 104857600;

// The messages that the pipes post to their receiver (WParam: the pipe).
constexpr int32_t kPipeListenerErrorMsg = 1124;  // LParam: error code
constexpr int32_t kPipeWorkerErrorMsg = 1125;    // LParam: error code
constexpr int32_t kPipeConnectMsg = 1126;
constexpr int32_t kPipeDisconnectMsg = 1127;
constexpr int32_t kPipeSentMsg = 1128;     // Result: bytes written
constexpr int32_t kPipeMessageMsg = 1129;  // LParam: payload ticket, Result: payload length

// One frame ready for writing: the complete frame bytes.
struct TPipeWrite {
  std::unique_ptr<uint8_t[]> Buffer;
  uint32_t Count = 0;
};

// The frame that carries Size bytes of Payload (Size + 20 bytes in all).
std::unique_ptr<TPipeWrite> BuildPipeFrame(const void* payload, uint32_t size);

// Cuts every complete frame out of Received (all bytes received and not yet
// consumed) and posts its payload to Receiver as kPipeMessageMsg with WParam
// = Pipe, LParam = the payload's ticket and Result = its length. A frame with
// an empty payload is complete at 20 bytes. Bytes that do not begin with the
// start marker, or a frame whose end marker is wrong, discard everything
// buffered. An incomplete frame stays buffered; Received is left positioned
// at its end.
// When Refusal is not empty the peer may not send messages: each complete
// frame is dropped with one PipeLog line that gives Refusal as the reason.
// Returns false when the connection must close: a frame announced a payload
// longer than kMaxPipeMessageSize (nothing of it is kept).
bool ExtractMessages(TMemoryStream& received, TRkMessageReceiverClass* receiver, int64_t pipe,
                     const RawByteString& refusal = RawByteString());
// The log line of a frame of Size payload bytes dropped from Pipe, with the
// reason.
void LogDroppedPipeMessage(int64_t pipe, uint32_t size, const RawByteString& refusal);

// Received payloads waiting for the main thread. A ticket is never reused,
// so a stale or forged message finds nothing.
intptr_t StorePipePayload(const TRkMessageReceiverClass* receiver, RawByteString payload);
// Takes the payload of Ticket when it was stored for Receiver; false
// otherwise (already taken, dropped, or never stored).
bool TakePipePayload(const TRkMessageReceiverClass* receiver, intptr_t ticket,
                     RawByteString& payload);
// Frees every payload still waiting for Receiver (it is going away).
void DropPipePayloads(const TRkMessageReceiverClass* receiver);
int PendingPipePayloadCount();

// ---- Write queue ----

// A queue holding this many frames belongs to a client that does not keep
// up: a replaceable frame (a status record) that joins it first drops the
// replaceable frames still waiting, so that only the newest status waits.
constexpr int kLaggingQueueFrames = 64;

// The outgoing frames of one connection, oldest first. The queue owns its
// frames until they are taken. Any thread may call; the queue's lock is the
// innermost but the registry's.
class TWriteQueue {
 public:
  // Registers as "WriteQueue".
  TWriteQueue();
  // Unregisters and frees the frames still queued.
  ~TWriteQueue();
  TWriteQueue(const TWriteQueue&) = delete;
  TWriteQueue& operator=(const TWriteQueue&) = delete;

  // Appends Frame and sets the event. A Replaceable frame (a status that a
  // newer one makes stale) joining a lagging queue first drops the
  // replaceable frames waiting in it.
  void Enqueue(std::unique_ptr<TPipeWrite> frame, bool replaceable = false);
  // The oldest frame, or nullptr; resets the event whether or not frames
  // remain (the writer looks at the queue before it waits).
  std::unique_ptr<TPipeWrite> Dequeue();
  // Frees every queued frame.
  void Clear();
  bool HasData() const;
  int Count() const;
  // The bytes of the queued frames.
  int64_t Bytes() const;
  // Milliseconds since the queue began to lag (it had to drop stale
  // frames) without having been emptied since; 0 while it keeps up.
  uint64_t LaggingMs() const;
  // Waits up to timeout_ms for the event; true when it was set.
  bool WaitForData(int64_t timeout_ms) { return event_.WaitFor(timeout_ms); }
  // Sets the event without a frame (wakes the writer to look at its flags).
  void Wake() { event_.SetEvent(); }
  bool EventIsSet() { return event_.WaitFor(0); }

 private:
  struct TEntry {
    std::unique_ptr<TPipeWrite> Frame;
    bool Replaceable;
  };
  mutable std::mutex lock_;
  std::deque<TEntry> frames_;
  int64_t bytes_ = 0;
  uint64_t lagging_since_ = 0;  // tick count, 0: keeping up
  TRtlEvent event_;
};

// Reads what a peer that may not send sends, without keeping it: it follows
// the frames through the stream and counts them, holding no more than a
// frame's head at a time. Bytes that are not a frame are skipped until the
// next bytes that begin one.
class TFrameSkipper {
 public:
  // Consumes Size bytes and calls On_frame with the payload length of each
  // frame that ended in them. False when a frame announced a payload longer
  // than kMaxPipeMessageSize (the connection must close).
  bool Consume(const uint8_t* data, size_t size, const std::function<void(uint32_t)>& on_frame);

 private:
  uint32_t payload_ = 0;
  uint8_t head_[12] = {};
  size_t head_have_ = 0;
  // Payload and end marker bytes still to skip in the current frame.
  uint64_t skip_left_ = 0;
  bool in_frame_ = false;
};

// ---- Socket tests ----

// getpeername succeeds.
bool HasPeer(int handle);
// A peek of one byte without waiting: end of stream or an error other than
// EAGAIN means closed.
bool PeerClosed(int handle);
// Whether the socket has data to read within timeout_ms (negative: no
// limit). Sets must_close when the socket is not tracked, has no peer, its
// peer closed, or the wait failed with an error other than EAGAIN/EINTR.
bool SocketCanRead(int handle, int32_t timeout_ms, bool& must_close, const RawByteString& name);
// Whether the socket is tracked (the time-out is not used).
bool SocketCanWrite(int handle, int32_t timeout_ms, const RawByteString& name);
// Clears must_close; waits up to timeout_ms (SocketCanRead), then reads once,
// at most buffer_size bytes, and appends them to Received. End of stream or
// a read error sets must_close; an interrupted read leaves it clear. True
// when bytes were appended.
bool ReadFromSocket(int handle, void* buffer, TMemoryStream& received, size_t buffer_size,
                    bool& must_close, const RawByteString& name, int32_t timeout_ms = 1000);

// ---- Descriptor table ----

// Descriptors above this are not recorded (they count as tracked).
constexpr int64_t kMaxTrackedSocket = 1000000;
void TrackSocket(int64_t handle);
void UntrackSocket(int64_t handle);
// False for 0 and below; true above kMaxTrackedSocket; else the mark.
bool IsSocketTracked(int64_t handle);

// ---- Registry of live pipe objects (ValidObjects) ----

void RegisterValidObject(const void* object, const RawByteString& kind);
void UnregisterValidObject(const void* object);
// Whether Object is registered; a failed check is counted. Context only
// names the caller.
bool IsValidObject(const void* object, const char* context);
int ValidObjectCount();
int64_t ValidObjectMisses();
// One "kind=address" line per registered object.
RawByteString ValidObjectsText();

// ---- Counters (the application-error report prints them) ----

void ChangeOpenPipeSockets(int delta);
void ChangeRunningPipeThreads(int delta);
int OpenPipeSockets();
int RunningPipeThreads();

// "Thread " + the calling thread's id + " " + Text as a console line.
void PipeLog(const RawByteString& text);

void InitializeUnixPipes();
void FinalizeUnixPipes();

}  // namespace vantorell
