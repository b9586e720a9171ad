// Block socket: sending in pieces, typed sends and streams.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "archive/digests.h"
#include "archive/md5.h"
#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "foundation/console.h"
#include "net/block_socket.h"

namespace vantorell {
namespace {

// One minute as a fraction of a day, the unit of TDateTime.
constexpr TDateTime kOneMinute = 1.0 / 1440;

// Writes the least significant byte first on any host, matching RecvInteger: 513 becomes 01 02 00
// 00.
RawByteString LittleEndian32(uint32_t value) {
  RawByteString bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

}  // namespace

// Sends the data in pieces of at most SendMaxChunk and returns the number of bytes the system
// accepted. The system may take less than a piece, so the next round goes on from what was really
// sent. The timeout is ignored; NonblockSendTimeout governs the wait for room.
int32_t TBlockSocket::SendBuffer(const void* buffer, int32_t length, int32_t /*timeout*/) {
  CP("BSk.SendBf:" + std::to_string(length));
  TBusyScope busy(*this, "Socket Busy in SendBuffer", "BSk.SendBfX");
  int32_t result = 0;
  if (CheckStopFlag()) return 0;
  DoMonitor(true, buffer, length);
  const auto* bytes = static_cast<const char*>(buffer);
  int32_t sent = 0;
  int zero_count = 0;
  TDateTime zero_since = 0;
  while (sent < length) {
    CP("BSk.SendBf4");
    const int32_t piece = std::min(length - sent, SendMaxChunk);
    if (piece < 1) break;
    ThrottleBandwidth(piece, MaxSendBandwidth, NextSendTick);
    CP("BSk.SendBf5");
    int32_t n = socklayer::send(FSocket, bytes + sent, piece, MSG_NOSIGNAL);
    const int saved_errno = errno;
    CP("BSk.SendBf6");
    errno = saved_errno;
    SockCheck(n, "Send");
    // The system's send buffer is full: wait for room, then try the same piece once more. If that
    // is refused again, the loop ends with EWOULDBLOCK, which RaiseLastError doesn't raise, so the
    // returned count is short and FLastError stays set.
    if (FLastError == EWOULDBLOCK) {
      CP("BSk.SendBf7");
      if (CanWrite(NonblockSendTimeout)) {
        CP("BSk.SendBf8");
        n = socklayer::send(FSocket, bytes + sent, piece, MSG_NOSIGNAL);
        const int again_errno = errno;
        CP("BSk.SendBf9");
        errno = again_errno;
        SockCheck(n, "Send 2");
      } else {
        WriteConsoleLine("Timeout (110) in TBlockSocket.SendBuffer for FNonblockSendTimeout=" +
                         std::to_string(NonblockSendTimeout));
        FLastError = ETIMEDOUT;
        LastErrorContext =
            "in SendBuffer, not CanWrite(" + std::to_string(NonblockSendTimeout) + ")";
      }
    }
    // Must come before the counters, because n is -1 after a failed send and would reduce them.
    if (FLastError != 0) break;
    if (n != 0) {
      zero_count = 0;
      zero_since = 0;
    } else {
      CP("BSk.SendBfZERO");
      // The same limits as in TZeroGuard: the 101st round in a row without progress raises, or one
      // more than a minute after the first.
      if (++zero_count > 100) throw ENetSocketError("BlockSock: No more data sent");
      if (zero_since != 0 && NowUTC() - zero_since > kOneMinute) {
        CP("BSk.SendBfZEROEXC");
        throw ENetSocketError("BlockSock: No data sent for one minute");
      }
      if (zero_since == 0) zero_since = NowUTC();
    }
    sent += n;
    result += n;
    SendCounter += n;
    DoStatus(THookSocketReason::HR_WriteCount, std::to_string(n), "BlkSkSndBuf");
  }
  RaiseLastError();
  return result;
}

void TBlockSocket::SendByte(uint8_t data) { SendBuffer(&data, 1, EffectiveTimeout()); }

void TBlockSocket::SendString(const RawByteString& data) {
  CP("BlSendStr1");
  CP("BlSendStr2");
  SendBuffer(data.data(), static_cast<int32_t>(data.size()), EffectiveTimeout());
  CP("BlSendStrX");
}

void TBlockSocket::SendInteger(int32_t data) {
  const RawByteString bytes = LittleEndian32(static_cast<uint32_t>(data));
  SendBuffer(bytes.data(), 4, EffectiveTimeout());
}

// Length and data go out in one SendString call: "abc" becomes 03 00 00 00 followed by its three
// bytes.
void TBlockSocket::SendBlock(const RawByteString& data) {
  SendString(LittleEndian32(static_cast<uint32_t>(data.size())) + data);
}

// Sends a stream from its current position, optionally after a four-byte size, and feeds the
// digests with the same bytes. A negative count means everything. The loop ends when the stream
// yields nothing more, the count is used up or a send leaves an error. The digests don't cover the
// size prefix.
void TBlockSocket::InternalSendStream(TStream& stream, bool with_size, bool net_order,
                                      TETagContext* md5, TSHA1* sha1, int64_t count) {
  CP("BlSk.ISendStr");
  const int64_t size = stream.GetSize();
  int64_t remaining = count < 0 ? size : std::min(count, size);
  uint32_t prefix = 0;
  bool first = true;
  // The prefix holds what lies between the position and the end: size 100 at position 40 gives 60.
  // It takes no account of count, so callers that ask for a size pass -1.
  if (with_size) prefix = static_cast<uint32_t>(size - stream.GetPosition());
  // One read fetches up to five send chunks, which SendBuffer splits again.
  const int64_t chunk =
      5 * static_cast<int64_t>(SendMaxChunk > 0 ? SendMaxChunk : kDefaultSendMaxChunk);
  std::vector<char> buffer;
  int64_t got;
  do {
    CP("BlSk.ISendStr1");
    const int64_t piece = std::min(remaining, chunk);
    buffer.resize(static_cast<size_t>(std::max<int64_t>(piece, 0)));
    // A read that returns nothing may be the end of the stream or a failure. errno tells them
    // apart, so an old value must be cleared first.
    errno = 0;
    if (errno != 0) {
      throw ENetSocketError("impossible to clear fp errno, UNIX ERROR " + std::to_string(errno));
    }
    got = piece > 0 ? stream.Read(buffer.data(), piece) : 0;
    // Saved before the checkpoint can change it.
    const int read_errno = errno;
    got = std::min(got, remaining);
    CP("BlSk.ISendStr:" + std::to_string(got));
    if (got < 1 && read_errno != 0) {
      throw ENetSocketError("STREAM READ ERROR, UNIX ERROR " + std::to_string(read_errno));
    }
    if (got > 0) {
      RawByteString data(buffer.data(), static_cast<size_t>(got));
      if (md5 != nullptr) MD5Update(*md5, data.data(), static_cast<int32_t>(got));
      if (sha1 != nullptr) SHA1Update(*sha1, data.data(), static_cast<int32_t>(got));
      // The prefix travels in front of the first data in a single SendString call. For a prefix of
      // 258, network order gives 00 00 01 02 and the other order 02 01 00 00.
      if (with_size && first) {
        CP("BlSk.ISendStr7");
        first = false;
        RawByteString head(4, '\0');
        for (int i = 0; i < 4; ++i) {
          // Network order: most significant first; else least significant first.
          const int shift = net_order ? 8 * (3 - i) : 8 * i;
          head[i] = static_cast<char>((prefix >> shift) & 0xFF);
        }
        SendString(head + data);
      } else {
        CP("BlSk.ISendStr8");
        SendString(data);
      }
      CP("BlSk.ISendStr9");
      if (FLastError != 0) break;
      remaining -= got;
    }
  } while (got > 0 && remaining != 0);
  CP("BlSk.ISendStrX");
}

// Sends bare data without a size, so the receiver needs another way to find the end, such as the
// close that ends RecvStreamRaw.
void TBlockSocket::SendStreamRaw(TStream& stream, TETagContext* md5, TSHA1* sha1, int64_t count) {
  InternalSendStream(stream, false, false, md5, sha1, count);
}

// The size goes least significant byte first, as RecvStream expects it.
void TBlockSocket::SendStream(TStream& stream) {
  InternalSendStream(stream, true, false, nullptr, nullptr, -1);
}

// The size goes in network order, as RecvStreamNet expects it.
void TBlockSocket::SendStreamNet(TStream& stream) {
  InternalSendStream(stream, true, true, nullptr, nullptr, -1);
}

}  // namespace vantorell
