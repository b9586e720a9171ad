// Block socket: receiving packets, exact byte counts, lines, typed values
// and streams.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "archive/md5.h"
#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "net/block_socket.h"

namespace vantorell {
namespace {

// TDateTime counts in days, and a day has 1440 minutes.
constexpr TDateTime kOneMinute = 1.0 / 1440;
// Milliseconds, used by the receive methods that take a timeout of 0 to mean "default" and not
// "don't wait".
constexpr int32_t kDefaultRecvTimeout = 60000;

// Counts packets that bring no byte; raises after 100 in a row or after a
// minute of them.
class TZeroGuard {
 public:
  TZeroGuard(const char* checkpoint, const char* exception_checkpoint, const char* too_many,
             const char* too_long)
      : checkpoint_(checkpoint),
        exception_checkpoint_(exception_checkpoint),
        too_many_(too_many),
        too_long_(too_long) {}
  // Any byte received ends the run and resets both limits. The 101st empty packet in a row raises;
  // so does an empty one that arrives more than a minute after the run began. The clock starts
  // with the first empty packet, so that one can't trip the time limit.
  void Count(size_t bytes) {
    if (bytes != 0) {
      count_ = 0;
      since_ = 0;
      return;
    }
    CP(checkpoint_);
    if (++count_ > 100) throw ENetSocketError(too_many_);
    if (since_ != 0 && NowUTC() - since_ > kOneMinute) {
      if (exception_checkpoint_ != nullptr) CP(exception_checkpoint_);
      throw ENetSocketError(too_long_);
    }
    if (since_ == 0) since_ = NowUTC();
  }

 private:
  // The guard keeps bare pointers, so the texts must outlive it; its users pass string literals.
  const char* checkpoint_;
  // May be null, in which case the time limit raises without a checkpoint of its own.
  const char* exception_checkpoint_;
  const char* too_many_;
  const char* too_long_;
  int count_ = 0;
  // 0 means that no run of empty packets is in progress.
  TDateTime since_ = 0;
};

}  // namespace

// Reads once from the socket, at most len bytes, and returns the count. It doesn't look at
// FBuffer, so calling it while bytes are held there would deliver data out of order; RecvPacket
// empties the buffer first. The timeout is ignored because waiting is the caller's job.
int32_t TBlockSocket::RecvBuffer(void* buffer, int32_t len, int32_t /*timeout*/) {
  int32_t result = 0;
  if (CheckStopFlag()) return 0;
  CP("BlSk.RecvBf");
  ThrottleBandwidth(len, MaxRecvBandwidth, NextRecvTick);
  CP("BlSk.RecvBf1");
  result = socklayer::recv(FSocket, buffer, len, MSG_NOSIGNAL);
  // The checkpoint comes between recv and SockCheck, so errno is saved here and put back before it
  // is read.
  const int saved_errno = errno;
  CP("BlSk.RecvBf2");
  // recv reports an orderly close as 0, not as a failure, so SockCheck would see success.
  // ECONNRESET is set by hand to make the close visible as an error.
  if (result != 0) {
    errno = saved_errno;
    SockCheck(result, "Recv");
  } else {
    // The peer closed the connection.
    FLastError = ECONNRESET;
  }
  RaiseLastError();
  if (result > 0) {
    CP("BlSk.RecvBf3");
    RecvCounter += result;
    // While the object is being destroyed the bytes are still counted, but no hook, monitor or
    // filter is called.
    if (!Destroying) {
      DoStatus(THookSocketReason::HR_ReadCount, std::to_string(result), "BlkSkRcvBuf");
      DoMonitor(false, buffer, result);
      DoReadFilter(buffer, result);
    }
  }
  CP("BlSk.RecvBfX");
  return result;
}

// Returns the next portion of data, whatever its size. Leftover bytes come first, even after the
// exchange's deadline; then the deadline is tested; then bytes already waiting are read without a
// wait; and only then does it wait for up to the timeout. The result can be empty with no error,
// so loops built on it need TZeroGuard.
RawByteString TBlockSocket::RecvPacket(int32_t timeout, bool trace_no_data) {
  RawByteString result;
  bool raise_at_end = true;
  CP("BlSk.RcvPk");
  ClearLastError();
  RecvDeadlinePassed = false;
  if (!FBuffer.empty()) {
    result = std::move(FBuffer);
    // A moved-from string has unspecified content, so it is cleared explicitly; otherwise old
    // bytes might be delivered twice.
    FBuffer.clear();
  } else if (RecvDeadline != 0 && RkTickCount() >= RecvDeadline) {
    CP("BlSk.RcvPkDEADLINE");
    FLastError = ETIMEDOUT;
    LastErrorContext = "in TBlockSocket.RecvPacket: the exchange's deadline has passed";
    RecvDeadlinePassed = true;
  } else {
    CP("BlSk.RcvPk1");
    int32_t n = WaitingData(false);
    // Captures n by reference, because n is queried again after the wait. The text is first sized
    // for the read, then cut to what arrived; a negative count leaves it empty.
    auto read_n = [&](const char* checkpoint) {
      result.resize(static_cast<size_t>(n));
      const int32_t count = RecvBuffer(result.data(), n, timeout);
      if (checkpoint != nullptr) CP(checkpoint + std::to_string(count));
      result.resize(count >= 0 ? static_cast<size_t>(count) : 0);
    };
    if (n >= 1) {
      CP("BlSk.RcvPk2");
      read_n("BlSk.RcvPk:");
    } else {
      CP("BlSk.RcvPk5");
      if (CanRead(timeout)) {
        CP("BlSk.RcvPk6");
        n = WaitingData(true);
        CP("BlSk.RcvPk7");
        if (n == 0) {
          // Readable with nothing to read: the peer has closed.
          if (FLastError == 0) FLastError = ECONNRESET;
          // This close is left in FLastError and not raised, so that RecvStreamRaw can take it as
          // the normal end of its data.
          raise_at_end = false;
          if (trace_no_data && GetThreadTrace()) {
            WriteThreadTrace(NowText() +
                             " TBlockSocket.RecvPacket: no data received from WaitingData, "
                             "setting error to " +
                             std::to_string(FLastError));
          }
        } else {
          CP("BlSk.RcvPk8:" + std::to_string(n));
          read_n("BlSk.RcvPk9:");
        }
      } else {
        CP("BlSk.RcvPkTIMEOUT");
        FLastError = ETIMEDOUT;
        LastErrorContext =
            "in TBlockSocket.RecvPacket: not CanRead(" + std::to_string(timeout) + ")";
      }
    }
  }
  // RecvTerminated returns a line as soon as it sees a lone CR or LF. If "ab\r" ended one packet
  // and the next starts with "\ncd", that "\n" would otherwise show up as an extra empty line. The
  // flags hold for one non-empty packet, and dropping the byte may leave the result empty.
  if (ConvertLineEnd && !result.empty()) {
    // Drop the second half of a line end that the last line left open.
    if (LastCR && result.front() == '\n') result.erase(0, 1);
    if (!result.empty() && LastLF && result.front() == '\r') result.erase(0, 1);
    LastCR = false;
    LastLF = false;
  }
  if (raise_at_end) RaiseLastError();
  CP("BlSk.RcvPkX");
  return result;
}

// Fills the buffer with exactly len bytes unless an error comes first, and returns the number
// stored. A timeout noticed in this loop is left in FLastError without being raised, so callers
// must check both the count and FLastError.
int32_t TBlockSocket::RecvBufferEx(void* buffer, int32_t len, int32_t timeout) {
  if (timeout == 0) timeout = kDefaultRecvTimeout;
  TBusyScope busy(*this, "Socket Busy in RecvBufferEx", "BlSk.RecvBfEx7");
  CP("BlSk.RecvBfEx");
  ClearLastError();
  if (len < 1) return 0;
  auto* target = static_cast<char*>(buffer);
  int32_t got = 0;
  TZeroGuard zero("ZERORECV", "ZERORECVEXC", "BlkSk: No more data received (RcvBuf).",
                  "BlockSock: No data received for one minute");
  RawByteString packet;
  size_t take = 0;
  while (true) {
    const uint64_t start = RkTickCount();
    CP("BlSk.RecvBfEx1");
    packet = RecvPacket(timeout, true);
    CP("BlSk.RecvBfEx2");
    // Takes no more than is still wanted. With len 10, a first packet of 6 and a second of 8, the
    // second gives 4 bytes and the other 4 go to FBuffer.
    take = std::min(packet.size(), static_cast<size_t>(len - got));
    std::memcpy(target + got, packet.data(), take);
    got += static_cast<int32_t>(take);
    // Comes before the time accounting, so a buffer that was filled late still counts as success.
    if (FLastError != 0 || got >= len) break;
    // With InterPacketTimeout on, each packet gets the full timeout. Otherwise it covers the whole
    // call: 1000 ms less a first packet that took 400 leaves 600 for the rest.
    if (!InterPacketTimeout) {
      CP("BlSk.RecvBfEx3");
      timeout -= static_cast<int32_t>(MillisecondsSince(start));
      if (timeout < 1) {
        CP("BlSk.RecvBfEx4");
        FLastError = ETIMEDOUT;
        LastErrorContext = "within packet in RecvBufferEx";
        break;
      }
    }
    zero.Count(take);
    CP("BlSk.RecvBfEx5");
  }
  CP("BlSk.RecvBfEx6");
  // RecvPacket emptied FBuffer before handing out its bytes, so the unused tail is stored here for
  // the next receive call.
  FBuffer = packet.substr(take);
  return got;
}

// Collects packets until the terminator shows up and returns the text before it, without the
// terminator. What follows goes back to FBuffer. An empty terminator returns an empty text at
// once, without reading.
RawByteString TBlockSocket::RecvTerminated(int32_t timeout, const RawByteString& terminator) {
  if (timeout == 0) timeout = kDefaultRecvTimeout;
  TBusyScope busy(*this, "Socket Busy in RecvTerminated", "RecvTrmX");
  CP("RecvTrm");
  ClearLastError();
  RawByteString result;
  if (terminator.empty()) return result;
  // With ConvertLineEnd, a request for CRLF accepts CRLF, LFCR, a lone CR or a lone LF.
  const bool any_line_end = ConvertLineEnd && terminator == "\r\n";
  RawByteString text;
  size_t pos = RawByteString::npos;
  size_t term_len = 0;
  TZeroGuard zero("RecvTrmZERO", nullptr, "BlkSk: No more data received (RcvTrm).",
                  "BlkSk: No data received for over 1 minute");
  while (true) {
    CP("RecvTrm1");
    const uint64_t start = RkTickCount();
    const RawByteString packet = RecvPacket(timeout, true);
    CP("RecvTrm2:" + std::to_string(text.size()));
    text += packet;
    if (FLastError != 0) {
      CP("RecvTrmErr:" + std::to_string(FLastError));
      break;
    }
    zero.Count(packet.size());
    // The search covers all text so far and not just the new packet, because a terminator may be
    // split: "ab\r" followed by "\ncd" matches CRLF at position 2 after the second packet.
    pos = RawByteString::npos;
    if (!text.empty()) {
      if (any_line_end) {
        pos = text.find_first_of("\r\n");
        if (pos != RawByteString::npos) {
          const char c = text[pos];
          const char next = pos + 1 < text.size() ? text[pos + 1] : '\0';
          // Two different characters form one line end, while two equal ones are two line ends:
          // "a\n\nb" gives "a" and then an empty line. For a single character the flag tells
          // RecvPacket to drop a matching partner that arrives first in the next portion.
          if ((c == '\r' && next == '\n') || (c == '\n' && next == '\r')) {
            term_len = 2;
          } else {
            term_len = 1;
            if (c == '\r') LastCR = true;
            if (c == '\n') LastLF = true;
          }
        }
      } else {
        pos = text.find(terminator);
        term_len = terminator.size();
      }
    }
    // The limit holds for the line itself; bytes after a found line end
    // belong to what follows it.
    const size_t line_length = pos != RawByteString::npos ? pos : text.size();
    // A MaxLineLength of 0 means no limit. Resetting pos makes the overlong text stay in the
    // buffer instead of being returned as a line.
    if (MaxLineLength != 0 && line_length > static_cast<size_t>(MaxLineLength)) {
      CP("RecvTrm5");
      FLastError = ENOBUFS;
      pos = RawByteString::npos;
      break;
    }
    if (pos != RawByteString::npos) break;
    if (!InterPacketTimeout) {
      timeout -= static_cast<int32_t>(MillisecondsSince(start));
      if (timeout < 1) {
        FLastError = ETIMEDOUT;
        LastErrorContext = "within packet in RecvBufferEx";
        break;
      }
    }
  }
  CP("RecvTrm7");
  if (pos != RawByteString::npos && FLastError == 0) {
    result = text.substr(0, pos);
    text.erase(0, pos + term_len);
  }
  // Stored before the error is raised, so text collected up to a break out of the loop isn't lost.
  FBuffer = std::move(text);
  RaiseLastError();
  return result;
}

// Reads one line. An empty line and a failure both give an empty text; FLastError tells them apart
// when exceptions are off.
RawByteString TBlockSocket::RecvString(int32_t timeout) {
  if (timeout == 0) timeout = kDefaultRecvTimeout;
  RawByteString line = RecvTerminated(timeout, "\r\n");
  return FLastError == 0 ? line : RawByteString();
}

// Takes one byte from FBuffer, which is refilled with one packet when empty. 0 is returned for a
// zero byte and also when nothing arrived, so FLastError has to be checked.
uint8_t TBlockSocket::RecvByte(int32_t timeout) {
  TBusyScope busy(*this, "Socket Busy in RecvBuffer", "RecvByteX");
  CP("RecvByte");
  uint8_t result = 0;
  ClearLastError();
  if (FBuffer.empty()) FBuffer = RecvPacket(timeout, true);
  if (FLastError == 0 && !FBuffer.empty()) {
    result = static_cast<uint8_t>(FBuffer.front());
    FBuffer.erase(0, 1);
  }
  RaiseLastError();
  return result;
}

// Returns len bytes as a text, or an empty one after an error: a partial result is dropped. A
// length below 1, which a peer's prefix may hold, returns empty without reading or touching
// FLastError. The timeout starts afresh for each chunk.
RawByteString TBlockSocket::RecvBufferStr(int32_t len, int32_t timeout) {
  RawByteString result;
  if (len < 1) return result;
  // The length may come from the peer: the text grows with what arrives, one
  // chunk at a time, instead of being allocated whole up front.
  const int32_t chunk = SendMaxChunk > 0 ? SendMaxChunk : kDefaultSendMaxChunk;
  RawByteString piece;
  while (static_cast<int32_t>(result.size()) < len) {
    const int32_t want = std::min(len - static_cast<int32_t>(result.size()), chunk);
    piece.resize(static_cast<size_t>(want));
    const int32_t got = RecvBufferEx(piece.data(), want, timeout);
    result.append(piece, 0, static_cast<size_t>(std::max(got, 0)));
    if (FLastError != 0 || got < want) break;
  }
  if (FLastError != 0) return RawByteString();
  return result;
}

// Reads four bytes, least significant first, whatever the host's byte order: 01 02 00 00 gives
// 513. A failure gives 0, which is also a valid value, so FLastError decides.
int32_t TBlockSocket::RecvInteger(int32_t timeout) {
  const RawByteString bytes = RecvBufferStr(4, timeout);
  if (FLastError != 0 || bytes.size() != 4) return 0;
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[i]);
  return static_cast<int32_t>(value);
}

// Reads what SendBlock writes: a length in four bytes, then that many bytes.
RawByteString TBlockSocket::RecvBlock(int32_t timeout) {
  const int32_t length = RecvInteger(timeout);
  if (FLastError != 0) return RawByteString();
  return RecvBufferStr(length, timeout);
}

// Copies packets to the stream until an error ends the loop. The peer's close is the expected end,
// so FLastError is non-zero after a normal transfer as well. The missing-data trace is asked for
// on the first packet only, where a close means that nothing came at all.
void TBlockSocket::RecvStreamRaw(TStream& stream, int32_t timeout) {
  bool first = true;
  do {
    CP("RcvStrRaw");
    const RawByteString packet = RecvPacket(timeout, first);
    CP("RcvStrRaw1");
    if (FLastError == 0 && !packet.empty()) {
      stream.WriteBuffer(packet.data(), static_cast<int64_t>(packet.size()));
    }
    first = false;
  } while (FLastError == 0);
  CP("RcvStrRawX");
}

// Copies size bytes in chunks, so that memory use doesn't grow with the size: 10 bytes in chunks
// of 4 are two chunks and a rest of 2. Each piece is complete before it reaches the digest and the
// stream. After an error the stream keeps the earlier pieces, and FLastError tells of the failure.
// A size of 0 or less reads nothing.
void TBlockSocket::RecvStreamSize(TStream& stream, int32_t timeout, int64_t size,
                                  TETagContext* md5) {
  CP("BlkSk.RecvSz:" + std::to_string(size));
  const int32_t chunk = SendMaxChunk > 0 ? SendMaxChunk : kDefaultSendMaxChunk;
  const int64_t pieces = size / chunk;
  for (int64_t i = 0; i < pieces; ++i) {
    const RawByteString piece = RecvBufferStr(chunk, timeout);
    if (FLastError != 0) return;
    if (md5 != nullptr) MD5Update(*md5, piece.data(), static_cast<int32_t>(piece.size()));
    stream.WriteBuffer(piece.data(), static_cast<int64_t>(piece.size()));
  }
  const int64_t rest = size % chunk;
  if (rest >= 1) {
    const RawByteString piece = RecvBufferStr(static_cast<int32_t>(rest), timeout);
    if (FLastError == 0) {
      if (md5 != nullptr) MD5Update(*md5, piece.data(), static_cast<int32_t>(piece.size()));
      stream.WriteBuffer(piece.data(), static_cast<int64_t>(piece.size()));
      CP("BlkSk.RecvSzX");
    }
  } else {
    CP("BlkSk.RecvSzX");
  }
}

void TBlockSocket::RecvStream(TStream& stream, int32_t timeout) {
  const int32_t size = RecvInteger(timeout);
  if (FLastError == 0) RecvStreamSize(stream, timeout, size, nullptr);
}

// RecvInteger assembles the bytes least significant first; on a little-endian host ntohl turns
// them round. Bytes 00 00 01 00 arrive as 65536 and become 256. The result is unsigned, so sizes
// above 2 GiB stay positive.
void TBlockSocket::RecvStreamNet(TStream& stream, int32_t timeout) {
  const int32_t value = RecvInteger(timeout);
  if (FLastError == 0) {
    RecvStreamSize(stream, timeout, ntohl(static_cast<uint32_t>(value)), nullptr);
  }
}

// MSG_PEEK leaves the bytes queued in the system, so the next recv returns them again.
int32_t TBlockSocket::PeekBuffer(void* buffer, int32_t len) {
  CP("BlkSk.PeekBf");
  const int32_t result = socklayer::recv(FSocket, buffer, len, MSG_PEEK | MSG_NOSIGNAL);
  SockCheck(result, "Recv 2");
  RaiseLastError();
  CP("BlkSk.PeekBfX");
  return result;
}

// Returns 0 when nothing can be read as well as for a real zero byte; a timeout is marked by
// ETIMEDOUT, which is raised if exceptions are on.
uint8_t TBlockSocket::PeekByte(int32_t timeout) {
  uint8_t result = 0;
  if (CanRead(timeout)) {
    uint8_t byte = 0;
    if (PeekBuffer(&byte, 1) == 1) result = byte;
  } else {
    FLastError = ETIMEDOUT;
    LastErrorContext = "in PeekByte, not CanRead(" + std::to_string(timeout) + ")";
  }
  RaiseLastError();
  return result;
}

}  // namespace vantorell
