// Block socket: error codes, their texts and exceptions, the stop flag, the
// amount of waiting data and the readiness waits.
#include <poll.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>

#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "net/block_socket.h"

namespace vantorell {
namespace {

constexpr int32_t kMaxWaitingData = 2097152;

RawByteString TraceTime() { return NowText(); }

}  // namespace

// Resets the error code and its text. LastErrorContext, SSLLastError and SSLLastErrorDesc stay as
// they are, so SSL details set earlier still take precedence in GetErrorDescEx.
void TBlockSocket::ClearLastError() {
  FLastError = 0;
  LastErrorDesc.clear();
}

// Turns the result of a socket call into the error state and returns the code. A result of -1
// means failure, and any other value leaves FLastError at 0, so callers can test FLastError right
// afterwards. It raises nothing itself: callers follow up with RaiseLastError. The code is fetched
// through WSAGetLastError, so the caller has to restore errno first if anything ran since the
// failed call.
int64_t TBlockSocket::SockCheck(int32_t sock_result, const RawByteString& context) {
  ClearLastError();
  if (sock_result == -1) {
    FLastError = socklayer::WSAGetLastError();
    LastErrorDesc = GetErrorDescEx();
    CP("BlkSk.ERR:" + std::to_string(FLastError) + ":" + LastErrorDesc);
    // The two codes that merely mean "not yet" are normal on a non-blocking socket and stay out of
    // the thread trace.
    if (FLastError != EINPROGRESS && FLastError != EWOULDBLOCK && GetThreadTrace()) {
      WriteThreadTrace(TraceTime() + " SockCheck (" + context +
                       "): error = " + std::to_string(FLastError) + " / " + LastErrorDesc +
                       ", socket: " + SocketText());
    }
    // A code that ends the connection closes the socket at once, even when RaiseExcept is off.
    // FSocket becomes -1 because the system may hand the old descriptor number to another open
    // file. The trace above runs first, while SocketText can still describe the live socket.
    if (ErrorClosesSocket(FLastError)) {
      SocketBusy.store(false);
      CloseSocket(true);
      if (GetThreadTrace()) WriteThreadTrace(TraceTime() + " SockCheck closed socket.");
      FSocket = -1;
    }
  }
  return FLastError;
}

// Raises the pending error, if there is one. It returns quietly for 0 and for the two "not yet"
// codes, so a caller may still find FLastError set afterwards. The status hook hears of the error
// in either mode. With RaiseExcept off the method then returns, leaving the socket alone and the
// code in FLastError, which is why callers keep checking that field after calling it.
void TBlockSocket::RaiseLastError() {
  if (FLastError == 0 || FLastError == EWOULDBLOCK || FLastError == EINPROGRESS) return;
  // The hook and CloseSocket run before the exception is filled in, so the code is kept in a local
  // that they can't change.
  const int64_t code = FLastError;
  LastErrorDesc = GetErrorDescEx();
  DoStatus(THookSocketReason::HR_Error, std::to_string(code) + "," + LastErrorDesc, "BlkSkExc");
  if (!RaiseExcept) return;
  RawByteString message =
      "TCP/IP Socket error " + std::to_string(static_cast<int32_t>(code)) + ": " + LastErrorDesc;
  // Timeouts are detected at several places that share one code; the context tells which wait ran
  // out.
  if (code == ETIMEDOUT) message += ", " + LastErrorContext;
  ENetSocketError error(message);
  // ETIMEDOUT counts as a closing code too, so a raised timeout costs the connection and the
  // caller can't simply retry on the same socket.
  if (ErrorClosesSocket(code)) {
    SocketBusy.store(false);
    CloseSocket(true);
    FSocket = -1;
  }
  error.ErrorCode = static_cast<int32_t>(code);
  error.ErrorMessage = LastErrorDesc;
  if (GetThreadTrace()) {
    WriteThreadTrace(TraceTime() + " raising socket exception " + message +
                     ", OpenSocketCount: " + std::to_string(GOpenSocketCount.load()));
  }
  throw error;
}

// Runs the heartbeat, then consumes a stop request. The exchange reads and resets the flag in one
// step, so one request stops one operation. With RaiseExcept on, ECONNABORTED is raised from here
// and the socket closed; true is returned to the caller when exceptions are off.
bool TBlockSocket::CheckStopFlag() {
  DoHeartbeat();
  if (!StopFlag.exchange(false)) return false;
  FLastError = ECONNABORTED;
  RaiseLastError();
  return true;
}

// Decides whether a code ends the connection. Three codes say that the operation is pending or
// should be repeated; any other value answers true.
bool TBlockSocket::ErrorClosesSocket(int64_t code) {
  return code != EWOULDBLOCK && code != EALREADY && code != EINPROGRESS;
}

// Asks the system how many bytes can be read without blocking, capped at 2097152, so that
// RecvPacket, which sizes its buffer by this number, never allocates more than that for one
// packet. A failed query returns 0 and leaves the code in FLastError without raising or closing,
// so 0 alone doesn't tell an error from an empty socket. Bytes already held in FBuffer aren't
// counted.
int32_t TBlockSocket::WaitingData(bool really_want_data) {
  int32_t result = 0;
  CP("WaitDt");
  int count = 0;
  if (socklayer::ioctlsocket(FSocket, FIONREAD, count) != 0) {
    FLastError = socklayer::WSAGetLastError();
    CP("WaitDtErr:" + std::to_string(FLastError));
    if (GetThreadTrace()) {
      WriteThreadTrace("Socket Error in WaitingData: " + std::to_string(FLastError));
    }
  } else {
    result = count;
    CP("WaitDt:" + std::to_string(count));
    if (count == 0 && really_want_data && GetThreadTrace()) {
      WriteThreadTrace("socklayer.IoctlSocket returned 0 Bytes for socket " +
                       std::to_string(FSocket) + " (ReallyWantData:TRUE)");
    }
  }
  if (result > kMaxWaitingData) result = kMaxWaitingData;
  CP("WaitDtX");
  return result;
}

// Waits once for readable data and returns true when the socket is ready. A timeout gives false
// with FLastError 0, while an error gives false with the code set. Negative timeouts become -1,
// which poll takes as no limit.
bool TBlockSocket::IntCanRead(int32_t timeout) {
  CP("BlkSk.IntCanRead(" + std::to_string(timeout) + ")");
  CP("BlkSk.IntCanRead1");
  // Announces the length of the wait in whole seconds: 2500 ms gives 2. It is set back to 0 on
  // both ways out, the exception included, so that no stale wait stays announced.
  SetCheckpointWaitSeconds(timeout / 1000);
  const uint64_t start = RkTickCount();
  int result;
  try {
    result = socklayer::WaitForSocket(FSocket, POLLIN, timeout < 0 ? -1 : timeout);
  } catch (...) {
    SetCheckpointWaitSeconds(0);
    throw;
  }
  // Tracing and checkpoints may change errno, so the value left by the wait is put back just
  // before SockCheck reads it.
  const int saved_errno = errno;
  SetCheckpointWaitSeconds(0);
  const uint64_t elapsed = MillisecondsSince(start);
  if (elapsed > 60000 && GetThreadTrace()) {
    char text[160];
    std::snprintf(text, sizeof text, "Information: socklayer.Select took %.2f seconds (max=%.0f).",
                  static_cast<double>(elapsed) / 1000.0, static_cast<double>(timeout) / 1000.0);
    WriteThreadTrace(text);
  }
  CP("BlkSk.IntCanRead2");
  errno = saved_errno;
  SockCheck(result, "Select");
  if (FLastError != 0) result = 0;
  CP("BlkSk.IntCanReadX");
  return result > 0;
}

// The counterpart of IntCanRead for sending, with the same results but without the announced wait
// time and the trace of long waits.
bool TBlockSocket::IntCanWrite(int32_t timeout) {
  CP("CW.Sel");
  int result = socklayer::WaitForSocket(FSocket, POLLOUT, timeout < 0 ? -1 : timeout);
  const int saved_errno = errno;
  CP("CW.SelX");
  errno = saved_errno;
  SockCheck(result, "Select 2");
  if (FLastError != 0) result = 0;
  return result > 0;
}

// Splits a long wait into heartbeat steps so that the heartbeat and the stop flag get their turn.
// The remainder is waited first, then the full steps: 2500 ms at a rate of 1000 gives one wait of
// 500 and two of 1000. A negative timeout counts as 0 here, so it polls once instead of waiting
// without limit.
bool TBlockSocket::WaitInSteps(int32_t timeout, bool writing) {
  if (timeout < 0) timeout = 0;
  // With no rate set, a tenth of this timeout is used: 5000 ms gives 500, hence a first poll of 0
  // ms and ten steps. The value stays in the member and applies to later waits. A timeout below 10
  // ms gives 0, and the whole wait is then done in one go.
  if (HeartbeatRate < 1) HeartbeatRate = timeout / 10;
  int32_t steps = 0;
  int32_t rest = timeout;
  if (HeartbeatRate >= 1) {
    steps = timeout / HeartbeatRate;
    rest = timeout % HeartbeatRate;
  }
  auto wait_once = [&](int32_t ms) { return writing ? IntCanWrite(ms) : IntCanRead(ms); };
  if (!writing) CP("CanRd2(" + std::to_string(rest) + ")");
  bool result = wait_once(rest);
  if (!writing) CP(result ? "CanRdOK" : "CanRdNOT");
  if (!result && timeout > 0 && rest < timeout) {
    CP(writing ? "BS.CW10" : "CanRd4");
    for (int32_t i = 0; i < steps; ++i) {
      if (writing) CP("BS.CW11");
      DoHeartbeat();
      // A stop request ends the wait with false and consumes the flag, but sets no error code, so
      // the result looks like an elapsed timeout.
      if (StopFlag.exchange(false)) {
        result = false;
        break;
      }
      if (writing) CP("BS.CW12");
      if (HeartbeatRate != 0) {
        if (!writing) CP("CanRd6");
        result = wait_once(HeartbeatRate);
      } else {
        if (!writing) CP("CanRd5");
        result = wait_once(timeout);
      }
      CP(writing ? "BS.CW13" : (result ? "CanRd7OK" : "CanRd7NOT"));
      if (result) break;
      RaiseLastError();
    }
  }
  return result;
}

// Waits for readable data, raises a real error and reports readiness to the status hook. A plain
// timeout returns false without raising; callers such as RecvPacket and PeekByte turn it into
// ETIMEDOUT themselves.
bool TBlockSocket::CanRead(int32_t timeout) {
  CP("CanRead(" + std::to_string(timeout) + ")");
  const bool result = WaitInSteps(timeout, false);
  RaiseLastError();
  if (result) DoStatus(THookSocketReason::HR_CanRead, RawByteString(), "BlkSckCanRd");
  CP("CanRdX");
  return result;
}

// Bytes left over in FBuffer count as readable, since the system no longer knows about them and a
// wait on the socket could time out although data is at hand.
bool TBlockSocket::CanReadEx(int32_t timeout) {
  if (!FBuffer.empty()) return true;
  return CanRead(timeout);
}

bool TBlockSocket::CanWrite(int32_t timeout) {
  CP("BlkSk.CanWrite");
  const bool result = WaitInSteps(timeout, true);
  CP("BS.CW30");
  RaiseLastError();
  if (result) DoStatus(THookSocketReason::HR_CanWrite, RawByteString(), "BlkSkCanWr");
  CP("BlkSk.CanWriteX");
  return result;
}

// Picks the most specific text: the SSL description, then the bare SSL code, then the text for
// FLastError. An SSL error that is still set hides the socket error.
RawByteString TBlockSocket::GetErrorDescEx() {
  if (!SSLLastErrorDesc.empty()) {
    return "SSL Error: " + SSLLastErrorDesc + " (" + std::to_string(SSLLastError) + ")";
  }
  if (SSLLastError != 0) return "SSL Error " + std::to_string(SSLLastError);
  return GetErrorDesc(static_cast<int32_t>(FLastError));
}

// Maps a code to its text. From 4 upwards the listed codes follow Linux errno numbering, but 1 to
// 3 have name lookup texts, and negative codes have texts of their own. Codes without a case keep
// their number: 12 gives "Other Winsock error (12)". Code 0 gives an empty text.
RawByteString TBlockSocket::GetErrorDesc(int32_t code) {
  switch (code) {
    case -6:
      return "Valid name, no data record of requested type";
    case -5:
      return "Disconnect";
    case -4:
      return "Winsock not initialized";
    case -3:
      return "Winsock DLL cannot support this application";
    case -2:
      return "Network subsystem is unusable";
    case -1:
      return "Too many processes";
    case 0:
      return RawByteString();
    case 1:
      return "Host not found " + LastResolvedHost();
    case 2:
      return "Non authoritative - host not found";
    case 3:
      return "Non recoverable error";
    case 4:
      return "Interrupted system call";
    case 9:
      return "Bad file number";
    case 11:
      return "Operation would block";
    case 13:
      return "Permission denied";
    case 14:
      return "Bad address";
    case 22:
      return "Invalid argument";
    case 24:
      return "Too many open files";
    case 36:
      return "File name is too long";
    case 39:
      return "Directory is not empty";
    case 40:
      return "Too many levels of symbolic links";
    case 66:
      return "Too many levels of remote in path";
    case 87:
      return "Too many users";
    case 88:
      return "Socket operation on nonsocket";
    case 89:
      return "Destination address required";
    case 90:
      return "Message too long";
    case 91:
      return "Protocol wrong type for Socket";
    case 92:
      return "Protocol not available";
    case 93:
      return "Protocol not supported";
    case 94:
      return "Socket not supported";
    case 95:
      return "Operation not supported on Socket";
    case 96:
      return "Protocol family not supported";
    case 97:
      return "Address family not supported";
    case 98:
      return "Address already in use";
    case 99:
      return "Can't assign requested address";
    case 100:
      return "Network is down";
    case 101:
      return "Network is unreachable";
    case 102:
      return "Network dropped connection on reset";
    case 103:
      return "Software caused connection abort";
    case 104:
      return "Connection reset by peer";
    case 105:
      return "No Buffer space available";
    case 106:
      return "Socket is already connected";
    case 107:
      return "Socket is not connected";
    case 108:
      return "Can't send after Socket shutdown";
    case 109:
      return "Too many references:can't splice";
    case 110:
      return "Connection timed out";
    case 111:
      return "Connection refused";
    case 112:
      return "Host is down";
    case 113:
      return "No route to host";
    case 114:
      return "Operation already in progress";
    case 115:
      return "Operation now in progress";
    case 116:
      return "Stale NFS file handle";
    case 122:
      return "Disk quota exceeded";
    default:
      return "Other Winsock error (" + std::to_string(code) + ")";
  }
}

}  // namespace vantorell
