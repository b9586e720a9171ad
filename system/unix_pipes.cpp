/*
 * Carries messages over Unix sockets as frames and keeps the process-wide records that the pipe
 * code shares. Received bytes collect in a stream, ExtractMessages cuts whole frames out of it,
 * and each payload waits in the registry under a ticket until the receiver of the posted message
 * takes it. In the other direction, built frames pass through a TWriteQueue, which sheds
 * replaceable frames when it grows too long. The registry also records which descriptors are open
 * and which objects are alive, so that a number or pointer can be checked before use. One
 * recursive lock guards the registry, while each queue has its own.
 */
#include "system/unix_pipes.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "foundation/checkpoints.h"
#include "foundation/console.h"
#include "foundation/critical_section.h"
#include "foundation/exception_report.h"
#include "foundation/exceptions.h"
#include "foundation/process.h"

namespace vantorell {

namespace {

// Receiver serves only as an identity to compare with; it is not dereferenced through this record.
struct TWaitingPayload {
  const TRkMessageReceiverClass* Receiver;
  RawByteString Bytes;
};

// The process-wide state. Its storage lives for the whole run (see the
// header); the lock guards everything in it.
struct TPipeRegistry {
  // Recursive because UntrackSocket calls IsSocketTracked while it already holds the lock; a plain
  // mutex would deadlock there.
  std::recursive_mutex lock;
  std::vector<uint8_t> sockets;  // 1 = open
  std::vector<std::pair<const void*, RawByteString>> objects;
  int64_t misses = 0;
  std::map<intptr_t, TWaitingPayload> payloads;
  // Counts up from 1 and is not reset by start-up or shut-down, so a stale ticket does not match a
  // newer payload.
  intptr_t next_ticket = 1;
};

// Created at the first call and deliberately not deleted, so objects destroyed late in the process
// can still unregister themselves.
TPipeRegistry& Registry() {
  static TPipeRegistry* registry = new TPipeRegistry;
  return *registry;
}

std::atomic<int> open_sockets{0};
// Numbers the dropped frames, so that each gets its own log line.
std::atomic<int64_t> dropped_frames{0};
std::atomic<int> running_threads{0};

// Lowest byte first whatever the machine's own byte order: 300 (0x12C) is stored as 2C 01 00 00.
void PutLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t GetLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

RawByteString Num(int64_t v) { return std::to_string(v); }

}  // namespace

// ---- Frames ----

std::unique_ptr<TPipeWrite> BuildPipeFrame(const void* payload, uint32_t size) {
  // Layout: 8 start bytes, 4 size bytes, the payload, 8 end bytes; a payload of 5 bytes makes a
  // frame of 25. The buffer is left uninitialised because the copies below fill all of it. Count
  // is the length of the whole frame, not of the payload.
  auto frame = std::make_unique<TPipeWrite>();
  const size_t total = static_cast<size_t>(size) + kPipeFrameOverhead;
  frame->Buffer = std::make_unique_for_overwrite<uint8_t[]>(total);
  uint8_t* p = frame->Buffer.get();
  std::memcpy(p, kPipeFrameStart, 8);
  PutLE32(p + 8, size);
  // An empty message may come with a null payload, which memcpy must not be given.
  if (size > 0) std::memcpy(p + 12, payload, size);
  std::memcpy(p + 12 + size, kPipeFrameEnd, 8);
  frame->Count = static_cast<uint32_t>(total);
  return frame;
}

// Handles every complete frame in the buffer and leaves an incomplete last one for the next call.
// The consumed part is only counted during the loop and cut off once at the end. False is returned
// only for an announced size above the limit. With a refusal text, well-formed frames are still
// consumed, but they are logged and dropped instead of delivered.
bool ExtractMessages(TMemoryStream& received, TRkMessageReceiverClass* receiver, int64_t pipe,
                     const RawByteString& refusal) {
  bool keep_open = true;
  size_t consumed = 0;
  for (;;) {
    const size_t size = static_cast<size_t>(received.GetSize());
    const uint8_t* data = received.Memory();
    const size_t left = size - consumed;
    if (left < kPipeFrameOverhead) break;
    const uint8_t* frame = data + consumed;
    if (std::memcmp(frame, kPipeFrameStart, 8) != 0) {
      // Not a frame: nothing buffered can be trusted.
      consumed = size;
      break;
    }
    const uint32_t n = GetLE32(frame + 8);
    // Tested before the wait for the rest: otherwise an oversized announcement would keep the
    // buffer growing until that many bytes had arrived.
    if (n > kMaxPipeMessageSize) {
      consumed = size;
      keep_open = false;
      break;
    }
    // The subtraction cannot wrap, because left was found to cover the overhead. With 30 bytes
    // buffered and n = 15, only 10 bytes remain for the payload, so the loop stops and the frame
    // stays.
    if (left - kPipeFrameOverhead < n) break;  // incomplete: wait for the rest
    if (std::memcmp(frame + 12 + n, kPipeFrameEnd, 8) != 0) {
      consumed = size;
      break;
    }
    // Advanced before delivery, so that the continue below goes on to the next frame instead of
    // meeting this one again.
    consumed += kPipeFrameOverhead + n;
    if (!refusal.empty()) {
      LogDroppedPipeMessage(pipe, n, refusal);
      continue;
    }
    RawByteString payload(reinterpret_cast<const char*>(frame + 12), n);
    // Stored before the message is posted, because the receiver may run on another thread and ask
    // for the ticket at once.
    const intptr_t ticket = StorePipePayload(receiver, std::move(payload));
    if (!PostRkMessage(receiver, kPipeMessageMsg, pipe, ticket, n)) {
      // Message delivery is shutting down: the message is lost.
      RawByteString lost;
      // Taken back out, or the bytes would stay in the registry with no message to collect them.
      TakePipePayload(receiver, ticket, lost);
    }
  }
  if (consumed >= static_cast<size_t>(received.GetSize())) {
    received.Clear();
  } else if (consumed > 0) {
    const size_t rest = static_cast<size_t>(received.GetSize()) - consumed;
    // The two ranges can overlap, hence memmove. With 40 bytes received and 25 consumed, the last
    // 15 move to the front.
    std::memmove(received.Memory(), received.Memory() + consumed, rest);
    received.SetSize(static_cast<int64_t>(rest));
  }
  received.Seek(0, TSeekOrigin::soEnd);
  return keep_open;
}

void LogDroppedPipeMessage(int64_t pipe, uint32_t size, const RawByteString& refusal) {
  PipeLog("Dropped pipe message " + Num(dropped_frames.fetch_add(1) + 1) + " (" + Num(size) +
          " bytes) from pipe #" + Num(pipe) + ": " + refusal);
}

// The registry owns the bytes from here until they are taken, dropped with their receiver, or
// cleared at shut-down.
intptr_t StorePipePayload(const TRkMessageReceiverClass* receiver, RawByteString payload) {
  TPipeRegistry& r = Registry();
  TRkLockGuard guard(r.lock);
  const intptr_t ticket = r.next_ticket++;
  r.payloads.emplace(ticket, TWaitingPayload{receiver, std::move(payload)});
  return ticket;
}

// Hands a payload over once: a second call with the same ticket returns false. A ticket of another
// receiver also gives false and leaves that payload waiting; on false the output is unchanged.
bool TakePipePayload(const TRkMessageReceiverClass* receiver, intptr_t ticket,
                     RawByteString& payload) {
  TPipeRegistry& r = Registry();
  TRkLockGuard guard(r.lock);
  auto it = r.payloads.find(ticket);
  if (it == r.payloads.end() || it->second.Receiver != receiver) return false;
  payload = std::move(it->second.Bytes);
  r.payloads.erase(it);
  return true;
}

// Removes what nobody will collect once a receiver no longer takes its messages. Erase returns the
// next valid position, so the loop advances itself only when it keeps an entry.
void DropPipePayloads(const TRkMessageReceiverClass* receiver) {
  TPipeRegistry& r = Registry();
  TRkLockGuard guard(r.lock);
  for (auto it = r.payloads.begin(); it != r.payloads.end();) {
    it = it->second.Receiver == receiver ? r.payloads.erase(it) : std::next(it);
  }
}

int PendingPipePayloadCount() {
  TPipeRegistry& r = Registry();
  TRkLockGuard guard(r.lock);
  return static_cast<int>(r.payloads.size());
}

// ---- Write queue ----

TWriteQueue::TWriteQueue() { RegisterValidObject(this, "WriteQueue"); }

TWriteQueue::~TWriteQueue() {
  // Unregistered first, so that IsValidObject already denies the queue while its frames are being
  // freed.
  UnregisterValidObject(this);
  Clear();
}

// Takes ownership of the frame and wakes the writer. A replaceable frame that meets a queue at the
// limit first pushes out all older replaceable ones; the others stay in their order. A frame that
// is not replaceable skips this step and is simply added.
void TWriteQueue::Enqueue(std::unique_ptr<TPipeWrite> frame, bool replaceable) {
  std::deque<TEntry> stale;
  {
    TRkLockGuard guard(lock_);
    if (replaceable && frames_.size() >= static_cast<size_t>(kLaggingQueueFrames)) {
      // The client does not keep up: a status stream loses nothing by
      // skipping the stale records.
      std::deque<TEntry> kept;
      for (TEntry& entry : frames_) {
        if (entry.Replaceable) {
          bytes_ -= entry.Frame->Count;
          stale.push_back(std::move(entry));
        } else {
          kept.push_back(std::move(entry));
        }
      }
      frames_.swap(kept);
      // Zero means "not lagging", so the lowest bit is forced on: tick 0 becomes 1 and tick 1000
      // becomes 1001. A start time already set is kept, so the lag is measured from the first
      // shedding.
      if (lagging_since_ == 0) lagging_since_ = RkTickCount() | 1;
    }
    // The count is read here because the next line moves the frame away.
    bytes_ += frame->Count;
    frames_.push_back(TEntry{std::move(frame), replaceable});
    event_.SetEvent();
  }
  // The stale frames are freed outside the lock.
}

// Returns the oldest frame, or null when the queue is empty. The lag ends only when the queue has
// been emptied, not when it merely gets shorter.
std::unique_ptr<TPipeWrite> TWriteQueue::Dequeue() {
  TRkLockGuard guard(lock_);
  std::unique_ptr<TPipeWrite> frame;
  if (!frames_.empty()) {
    frame = std::move(frames_.front().Frame);
    frames_.pop_front();
    bytes_ -= frame->Count;
  }
  if (frames_.empty()) lagging_since_ = 0;
  // Reset even when frames remain, so a consumer must keep dequeuing until it gets null before it
  // waits on the event again. As Enqueue sets the event under the same lock, no wake-up slips in
  // between the check and the reset.
  event_.ResetEvent();
  return frame;
}

void TWriteQueue::Clear() {
  // The swap keeps the lock short: the frames are freed when this local goes out of scope, after
  // the guard.
  std::deque<TEntry> gone;
  {
    TRkLockGuard guard(lock_);
    gone.swap(frames_);
    bytes_ = 0;
    lagging_since_ = 0;
  }
}

bool TWriteQueue::HasData() const {
  TRkLockGuard guard(lock_);
  return !frames_.empty();
}

int TWriteQueue::Count() const {
  TRkLockGuard guard(lock_);
  return static_cast<int>(frames_.size());
}

int64_t TWriteQueue::Bytes() const {
  TRkLockGuard guard(lock_);
  return bytes_;
}

uint64_t TWriteQueue::LaggingMs() const {
  TRkLockGuard guard(lock_);
  // At least 1 while lagging, so that a lag that has just begun is not mistaken for the 0 that
  // means none.
  return lagging_since_ == 0 ? 0 : std::max<uint64_t>(1, MillisecondsSince(lagging_since_));
}

// ---- Frame skipper ----

bool TFrameSkipper::Consume(const uint8_t* data, size_t size,
                            const std::function<void(uint32_t)>& on_frame) {
  // Follows frames without storing payloads; the position survives between calls, so data may be
  // split anywhere. For a payload of 5 bytes arriving as 10 and then 15 bytes, the first call
  // fills 10 header bytes; the second adds 2, skips 13 and reports 5.
  while (size > 0) {
    if (in_frame_) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(skip_left_, size));
      skip_left_ -= n;
      data += n;
      size -= n;
      if (skip_left_ == 0) {
        in_frame_ = false;
        if (on_frame) on_frame(payload_);
      }
      continue;
    }
    const size_t n = std::min(size, sizeof(head_) - head_have_);
    std::memcpy(head_ + head_have_, data, n);
    head_have_ += n;
    data += n;
    size -= n;
    if (head_have_ < sizeof(head_)) break;
    head_have_ = 0;
    // The whole header block is discarded, and the next bytes start a new one.
    if (std::memcmp(head_, kPipeFrameStart, 8) != 0) continue;  // not a frame: skipped
    payload_ = GetLE32(head_ + 8);
    if (payload_ > kMaxPipeMessageSize) return false;
    // The 8 covers the end marker, which is passed over without being compared. It also keeps the
    // count above zero, so an empty payload is reported through the same branch as the others.
    skip_left_ = uint64_t{payload_} + 8;
    in_frame_ = true;
  }
  return true;
}

// ---- Socket tests ----

bool HasPeer(int handle) {
  // getpeername fails on a socket that is not connected; the address itself is not used.
  sockaddr_un addr{};
  socklen_t len = sizeof(addr);
  if (getpeername(handle, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    CP("PeerOK");
    return true;
  }
  CP("NOPEER");
  return false;
}

// Peeks at one byte without removing it or waiting. Zero bytes mean that the other side has
// closed; "would block" means open but quiet. Data still unread counts as not closed, so the last
// bytes sent before a close can be read first.
bool PeerClosed(int handle) {
  char byte;
  for (;;) {
    const ssize_t n = recv(handle, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) {
      CP("PEERCLOSED");
      return true;
    }
    if (n > 0) {
      CP("PeerNormal");
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      CP("PeerAgain");
      return false;
    }
    CP("PEERGONE");
    return true;
  }
}

// Asks the descriptor table, then the peer, and only then waits. must_close is only ever set to
// true here, so the caller must clear it beforehand. A time-out returns false without setting it;
// a negative timeout waits without limit.
bool SocketCanRead(int handle, int32_t timeout_ms, bool& must_close, const RawByteString& name) {
  CP("PipSockCanRead");
  if (!IsSocketTracked(handle)) {
    if (DebugMode) PipeLog("fd invalid (" + Num(handle) + ") -> MustCloseSocket:=true");
    must_close = true;
    return false;
  }
  if (!HasPeer(handle) || PeerClosed(handle)) {
    if (DebugMode) {
      PipeLog("not HasPeer(FSock) or PeerClosed(FSock) (" + Num(handle) +
              ") -> MustCloseSocket:=true");
    }
    must_close = true;
    return false;
  }
  // poll, not select: select cannot watch descriptors from 1,024 on.
  const int pre_error = errno;
  CP("pre:" + Num(pre_error));
  pollfd p{handle, POLLIN, 0};
  const int result = poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
  const int error = result < 0 ? errno : 0;
  CP("res:" + Num(result));
  CP("err:" + Num(error));
  // A hang-up or error condition counts as readable: the read then reports
  // the end of the stream or the error.
  const bool readable = result == 1;
  // EAGAIN and EINTR are passing conditions: the result is false, but the socket stays usable and
  // may be asked again.
  if (!readable && error != 0 && error != EAGAIN && error != EINTR) {
    must_close = true;
    PipeLog(name + " MUSTCLOSE #" + Num(handle) + ", err=" + Num(error) +
            ", preerr=" + Num(pre_error) + ", select res=" + Num(result));
  }
  CP("PipSockCanReadX");
  return readable;
}

// Looks only at the descriptor table; the timeout is ignored, and true does not promise that a
// write will go through without waiting.
bool SocketCanWrite(int handle, int32_t, const RawByteString& name) {
  CP("PipSockCanWrite#" + Num(handle) + "." + name);
  return IsSocketTracked(handle);
}

// Appends what one recv delivers, which may be part of a frame or several frames. False with
// must_close unset means nothing for now; with it set, the connection is over. The buffer is
// scratch space, and its size must be above zero, since a result of 0 is taken as the end of the
// stream.
bool ReadFromSocket(int handle, void* buffer, TMemoryStream& received, size_t buffer_size,
                    bool& must_close, const RawByteString& name, int32_t timeout_ms) {
  must_close = false;
  if (!SocketCanRead(handle, timeout_ms, must_close, name)) return false;
  // Does not wait even if the data reported by poll is gone by now.
  const ssize_t n = recv(handle, buffer, buffer_size, MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  if (n <= 0) {
    must_close = true;
    return false;
  }
  received.Seek(0, TSeekOrigin::soEnd);
  received.WriteBuffer(buffer, n);
  return true;
}

// ---- Descriptor table ----

void TrackSocket(int64_t handle) {
  // Higher numbers are not stored, which keeps the table bounded; IsSocketTracked answers true for
  // them.
  if (handle < 0 || handle > kMaxTrackedSocket) return;
  TPipeRegistry& r = Registry();
  TRkLockGuard guard(r.lock);
  if (static_cast<size_t>(handle) >= r.sockets.size()) {
    // Grows with spare room: descriptor 5 gives 1005 entries, so numbers up to 1004 need no
    // further resize.
    r.sockets.resize(static_cast<size_t>(handle) + 1000, 0);
  }
  r.sockets[static_cast<size_t>(handle)] = 1;
}

void UntrackSocket(int64_t handle) {
  if (handle < 0 || handle > kMaxTrackedSocket) return;
  TPipeRegistry& r = Registry();
  TRkLockGuard guard(r.lock);
  if (!IsSocketTracked(handle)) {
    if (DebugMode) PipeLog("Strange, removing fd that is already invalid");
    return;
  }
  // The index is within the table, as IsSocketTracked has just confirmed it under the same lock.
  r.sockets[static_cast<size_t>(handle)] = 0;
}

// Answers from the table, not from the kernel, so it is right only while every open and close is
// matched by TrackSocket and UntrackSocket.
bool IsSocketTracked(int64_t handle) {
  if (handle <= 0) {
    if (DebugMode) PipeLog("fd " + Num(handle) + " invalid.");
    return false;
  }
  if (handle > kMaxTrackedSocket) {
    if (DebugMode) PipeLog("fd " + Num(handle) + " not tracked, possibly valid (unlikely).");
    return true;
  }
  TPipeRegistry& r = Registry();
  TRkLockGuard guard(r.lock);
  return static_cast<size_t>(handle) < r.sockets.size() &&
         r.sockets[static_cast<size_t>(handle)] != 0;
}

// ---- Registry ----

void RegisterValidObject(const void* object, const RawByteString& kind) {
  TPipeRegistry& r = Registry();
  TRkLockGuard guard(r.lock);
  // Duplicates are not checked for: each registration needs its own unregistration, which removes
  // one entry.
  r.objects.emplace_back(object, kind);
}

void UnregisterValidObject(const void* object) {
  TPipeRegistry& r = Registry();
  TRkLockGuard guard(r.lock);
  auto it = std::find_if(r.objects.begin(), r.objects.end(),
                         [object](const auto& entry) { return entry.first == object; });
  if (it != r.objects.end()) r.objects.erase(it);
}

// Compares addresses only and does not touch the object, so a pointer to something already freed
// can be asked about. A null pointer is never valid and counts as a miss too.
bool IsValidObject(const void* object, const char*) {
  TPipeRegistry& r = Registry();
  TRkLockGuard guard(r.lock);
  const bool found =
      object != nullptr && std::any_of(r.objects.begin(), r.objects.end(),
                                       [object](const auto& e) { return e.first == object; });
  if (!found) ++r.misses;
  return found;
}

int ValidObjectCount() {
  TPipeRegistry& r = Registry();
  TRkLockGuard guard(r.lock);
  return static_cast<int>(r.objects.size());
}

int64_t ValidObjectMisses() {
  TPipeRegistry& r = Registry();
  TRkLockGuard guard(r.lock);
  return r.misses;
}

RawByteString ValidObjectsText() {
  TPipeRegistry& r = Registry();
  TRkLockGuard guard(r.lock);
  RawByteString text;
  for (const auto& [object, kind] : r.objects) {
    char address[32];
    std::snprintf(address, sizeof(address), "%p", object);
    text += kind + "=" + address + "\n";
  }
  return text;
}

// ---- Counters and log ----

void ChangeOpenPipeSockets(int delta) { open_sockets.fetch_add(delta, std::memory_order_relaxed); }
// Relaxed order is enough for the counters, as no other data is published through them.
void ChangeRunningPipeThreads(int delta) {
  running_threads.fetch_add(delta, std::memory_order_relaxed);
}
int OpenPipeSockets() { return open_sockets.load(std::memory_order_relaxed); }
int RunningPipeThreads() { return running_threads.load(std::memory_order_relaxed); }

void PipeLog(const RawByteString& text) {
  WriteConsoleLine("Thread " + Num(static_cast<int64_t>(CurrentThreadID())) + " " + text);
}

// ---- Module ----

void InitializeUnixPipes() {
  // Waiting payloads, the ticket number and the atomic counters are left as they are.
  TPipeRegistry& r = Registry();
  {
    TRkLockGuard guard(r.lock);
    r.sockets.clear();
    r.objects.clear();
    r.misses = 0;
  }
}

void FinalizeUnixPipes() {
  // Up to two leftover objects pass without a message; from three on, they are listed by kind and
  // address.
  const int count = ValidObjectCount();
  if (count > 2) {
    WriteConsoleLine(
        "ValidObjects still contains " + Num(count) + " pointers: " + ValidObjectsText(), true);
  }
  if (DebugMode && (OpenPipeSockets() > 0 || RunningPipeThreads() > 2)) {
    try {
      // Thrown and caught on the spot, because the reporter takes an exception object; it does not
      // leave this method.
      throw EBaseException("Not all pipes closed at end of process.");
    } catch (const std::exception& e) {
      ReportApplicationError(e, "FinalizeUnixPipes");
    }
  }
  TPipeRegistry& r = Registry();
  TRkLockGuard guard(r.lock);
  // Only the contents go; the registry itself remains, so a later call finds empty tables instead
  // of freed memory.
  r.sockets.clear();
  r.sockets.shrink_to_fit();
  r.objects.clear();
  r.payloads.clear();
}

}  // namespace vantorell
