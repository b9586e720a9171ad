/*
 * Carries TCP traffic either plainly or through the TLS plug-in held in FSSL. The constructor
 * picks the plug-in class, Connect opens the TCP connection and SSLDoConnect then runs the
 * hand-shake; SendBuffer, RecvBuffer and WaitingData ask GetSSLEnabled at each call whether to use
 * the plug-in or the base class. Plug-in failures are first stored in FLastError and raised
 * afterwards by RaiseLastError, so a caller with raising turned off must test FLastError. RecvSome
 * sits on top of these and empties FBuffer before it touches the socket.
 */
#include "net/tcp_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "foundation/console.h"
#include "foundation/critical_section.h"
#include "net/net_test_seam.h"
#include "net/openssl_binding.h"
#include "net/openssl_plugin.h"
#include "system/responsive_wait.h"

namespace vantorell {
namespace {

thread_local TSSLClass t_thread_ssl_implementation = nullptr;
std::mutex g_notes_lock;
RawByteString g_notes;

// Switches the socket to non-blocking mode around a plug-in call when the
// plug-in asks for it, and back afterwards however the call ends.
class TNonBlockScope {
 public:
  TNonBlockScope(TBlockSocket& socket, bool wanted) : socket_(socket) {
    if (wanted && !socket.GetNonBlockMode()) {
      socket_.SetNonBlockMode(true);
      switched_ = true;
    }
  }
  ~TNonBlockScope() {
    if (switched_) {
      // An exception leaving a destructor would terminate the program, so a failed switch back is
      // dropped here.
      try {
        socket_.SetNonBlockMode(false);
      } catch (...) {
      }
    }
  }
  TNonBlockScope(const TNonBlockScope&) = delete;
  TNonBlockScope& operator=(const TNonBlockScope&) = delete;

 private:
  TBlockSocket& socket_;
  // Set only when this scope changed the mode, so a socket that was already non-blocking stays
  // that way afterwards.
  bool switched_ = false;
};

}  // namespace

RawByteString TLSStatusNotes() {
  // The copy that is returned is made while the guard still holds the lock, so a concurrent
  // AddTLSStatusNote cannot change it half-way.
  TRkLockGuard guard(g_notes_lock);
  return g_notes;
}

void AddTLSStatusNote(const RawByteString& note) {
  TRkLockGuard guard(g_notes_lock);
  // A substring test keeps each note once: a second "SBBFallback;" adds nothing. The closing ";"
  // belongs to the note and must be passed in by the caller.
  if (g_notes.find(note) == RawByteString::npos) g_notes += note;
}

TSSLClass GetThreadSSLImplementation() { return t_thread_ssl_implementation; }
void SetThreadSSLImplementation(TSSLClass ssl_class) { t_thread_ssl_implementation = ssl_class; }

void NetSleep(uint32_t milliseconds) {
  if (const TNetSeam* seam = NetSeam()) {
    if (const NetSleepFunc sleep = seam->Sleep.load()) return sleep(milliseconds);
  }
  // Capped before the cast to a signed type: 3,000,000,000 ms becomes 2,147,483,647 instead of a
  // negative wait.
  SleepResponsive(static_cast<int32_t>(std::min<uint32_t>(milliseconds, INT32_MAX)));
}

TTCPBlockSocket::TTCPBlockSocket() {
  CP("BLKS.CR1");
  CanSwitchSSLVersion = false;
  // The override is taken before the process-wide choice is looked at, so such a socket neither
  // loads OpenSSL here nor changes what other threads get.
  if (TSSLClass own = t_thread_ssl_implementation) {
    CreateWithSSL(own);
    return;
  }
  if (SSLImplementation.load() == &kSSLNoneClass) {
    CP("NeedAssignSSLImpl");
    TRkLockGuard guard(OpenSSLLock);
    CP("BLKS.CR3");
    // Tested again under the lock, because another thread may have made the choice while this one
    // waited for it.
    if (SSLImplementation.load() == &kSSLNoneClass) {
      CP("BLKS.CR5");
      if (!OpenSSLLoadFailed.load() && InitSSLIntf()) {
        // Storing a class other than kSSLNoneClass makes the outer test fail for later sockets,
        // which then skip the lock.
        SSLImplementation.store(&kSSLOpenSSLClass);
        CP("BLKS.CR6");
      } else {
        CP("BLKS.CR7");
        OpenSSLLoadFailed.store(true);
        if (GetThreadTrace()) {
          WriteThreadTrace("OpenSSL loading failed, falling back to SecureBlackBox SSL/TLS\n");
        }
        SSLImplementation.store(AlternativeSSLImplementation.load());
        AddTLSStatusNote("SBBFallback;");
      }
    }
  }
  CP("BLKS.CR8");
  CreateWithSSL(SSLImplementation.load());
  CP("BLKS.CRX");
}

TTCPBlockSocket::TTCPBlockSocket(TSSLClass ssl_class) { CreateWithSSL(ssl_class); }

void TTCPBlockSocket::CreateWithSSL(TSSLClass ssl_class) {
  // SendBuffer, RecvBuffer and WaitingData use FSSL without a null test, so every constructor must
  // come through here with a non-null class. The plug-in receives this socket's address and is
  // owned by it.
  FSSL = ssl_class->Create(this);
  HTTPTunnel = false;
  HTTPTunnelTimeout = 30000;
}

TTCPBlockSocket::~TTCPBlockSocket() {
  // The base destructor reaches only its own CloseSocket: the TLS session is
  // ended here while the plug-in still exists.
  BeginDestroy();
  OnAfterConnect = nullptr;
  try {
    CloseSocket(false);
  } catch (...) {
    CP("TCPBlkSk.DestroyEX");
  }
  // Released only after CloseSocket, which still needs the plug-in to end the TLS session.
  FSSL.reset();
}

void TTCPBlockSocket::Connect(const RawByteString& ip, const RawByteString& port) {
  TBlockSocket::Connect(ip, port);
  // With raising turned off a failed connect returns normally, so the error is tested before the
  // hook runs.
  if (FLastError == 0) {
    CP("TCPBlkSk.Conn5");
    DoAfterConnect();
    CP("TCPBlkSk.Conn6");
  }
}

void TTCPBlockSocket::DoAfterConnect() {
  if (OnAfterConnect) OnAfterConnect(this);
}

void TTCPBlockSocket::SSLDoConnect(void* session) {
  ClearLastError();
  CP("call FSSL.Connect");
  if (!FSSL->Connect(session)) {
    SSLLastError = FSSL->GetLastError();
    SSLLastErrorDesc = FSSL->GetLastErrorDesc();
    FLastError = WSASYSNOTREADY;
    CP("SSLConnErr " + std::to_string(FSSL->GetLastError()) + " " + SSLLastErrorText());
    if (GetThreadTrace()) {
      WriteThreadTrace("SSL Connection error " + std::to_string(FSSL->GetLastError()) +
                       " in SSLDoConnect, returning WSASYSNOTREADY. " + SSLLastErrorText() +
                       ", SSLType=" + SSLTypeName(FSSL->SSLType) + ", socket: " + SocketText());
      WriteThreadTrace("CertCAFile: " + FSSL->CertCAFile);
    }
    // The switch changes only the setting for a later attempt; this hand-shake has still failed.
    // LT_TLSv1_2 becomes LT_TLSv1_1, and any other type, LT_TLSv1_3 included, becomes LT_TLSv1_2.
    if (CanSwitchSSLVersion &&
        FSSL->GetLastErrorDesc().find("wrong version") != RawByteString::npos) {
      FSSL->SSLType =
          FSSL->SSLType == TSSLType::LT_TLSv1_2 ? TSSLType::LT_TLSv1_1 : TSSLType::LT_TLSv1_2;
      if (GetThreadTrace())
        WriteThreadTrace(RawByteString("Switching to ") + SSLTypeName(FSSL->SSLType));
    }
  }
  CP("done FSSL.Connect");
  // Raised last, so that the error texts and any version switch are already in place when the
  // exception reaches the caller.
  RaiseLastError();
}

void TTCPBlockSocket::CloseSocket(bool keep_options) {
  // TLS ends first because its closing message needs a connection that can still send; the
  // half-close and the real close follow.
  if (FSSL && FSSL->GetSSLEnabled()) FSSL->Shutdown(true);
  if (FSocket != -1 && FLastError == 0) socklayer::shutdown(FSocket, SHUT_WR);
  TBlockSocket::CloseSocket(keep_options);
  // Otherwise bytes left from this connection would be handed out by RecvSome as the start of the
  // next one.
  FBuffer.clear();
}

int TTCPBlockSocket::GetSocketType() { return SOCK_STREAM; }
int TTCPBlockSocket::GetSocketProtocol() { return IPPROTO_TCP; }

RawByteString TTCPBlockSocket::GetErrorDescEx() {
  if (FLastError == WSASYSNOTREADY && FSSL && FSSL->GetLastError() != 0) {
    return FSSL->GetLastErrorDesc();
  }
  return TBlockSocket::GetErrorDescEx();
}

RawByteString TTCPBlockSocket::SSLLastErrorText() {
  RawByteString message;
  // Only codes from the OpenSSL plug-in are looked up with ErrErrorString; for other plug-ins the
  // Msg part stays empty.
  if (FSSL && dynamic_cast<TSSLOpenSSL*>(FSSL.get()) != nullptr) {
    const int64_t code = FSSL->GetLastError();
    if (code > 2147483647) {
      message = "Unknown Socket Error " + std::to_string(code);
    } else {
      message = ErrErrorString(static_cast<unsigned long>(code), 1000);
    }
  }
  return "Last Error: " + std::to_string(errno) + ", Msg: " + message;
}

void TTCPBlockSocket::TakePluginError(const char* where) {
  // A time-out keeps its own code, so callers can tell a slow peer from a TLS failure, which is
  // reported as WSASYSNOTREADY.
  if (FSSL->GetLastError() == ETIMEDOUT) {
    // The plug-in's wait for the socket ran out.
    FLastError = ETIMEDOUT;
    LastErrorContext = RawByteString("in ") + where + " (TLS)";
    return;
  }
  SSLLastError = FSSL->GetLastError();
  SSLLastErrorDesc = FSSL->GetLastErrorDesc();
  CP("BlSk.Cl.SndBfRetErr:" + std::to_string(SSLLastError));
  FLastError = WSASYSNOTREADY;
  if (GetThreadTrace()) {
    WriteThreadTrace("SSL Error " + std::to_string(SSLLastError) + " in " + where +
                     ", returning WSASYSNOTREADY. " + SSLLastErrorText());
  }
}

int32_t TTCPBlockSocket::SendBuffer(const void* buffer, int32_t length, int32_t timeout) {
  if (!FSSL->GetSSLEnabled()) return TBlockSocket::SendBuffer(buffer, length, timeout);
  int32_t result = 0;
  if (CheckStopFlag()) return 0;
  ClearLastError();
  DoMonitor(true, buffer, length);
  const int32_t total = length;
  int32_t sent = 0;
  uint64_t progress = RkTickCount();
  CP("BlSkSndBuf(" + std::to_string(length) + ")");
  {
    // The inner block ends before RaiseLastError, so the socket is back in its former mode by the
    // time an error is raised.
    TNonBlockScope non_block(*this, FSSL->GetNeedsNonBlocking());
    const auto* bytes = static_cast<const char*>(buffer);
    while (sent < total) {
      // If SendMaxChunk were 1000, 2500 bytes would be offered as 1000, 1000 and 500. When the
      // plug-in takes only 600 of the first piece, sent becomes 600 and the next piece starts
      // there.
      const int32_t piece = std::min(total - sent, SendMaxChunk);
      if (piece < 1) break;
      ThrottleBandwidth(piece, MaxSendBandwidth, NextSendTick);
      if (CheckStopFlag()) break;
      const int32_t r = FSSL->SendBuffer(bytes + sent, piece, timeout);
      if (CheckStopFlag()) break;
      if (r < 0 || FSSL->GetLastError() != 0) TakePluginError("SendBuffer (2)");
      if (r < 1) {
        CP("BlSk.Cl.0rec");
        // A result of 0 without an error is retried until nothing has been accepted for longer
        // than NonblockSendTimeout. The clock restarts with each accepted piece, so this limits a
        // stall and not the whole transfer.
        if (MillisecondsSince(progress) > static_cast<uint64_t>(NonblockSendTimeout) &&
            FLastError == 0) {
          CP("BlSk.Cl.Timeout");
          WriteConsoleLine("Timeout (110) in TTCPBlockSocket.SendBuffer for FNonblockSendTimeout=" +
                           std::to_string(NonblockSendTimeout));
          FLastError = ETIMEDOUT;
          LastErrorContext =
              "in SendBuffer, FNonBlockSendTimeout=" + std::to_string(NonblockSendTimeout);
        }
      } else {
        progress = RkTickCount();
      }
      if (FLastError != 0) break;
      if (r > 0) {
        sent += r;
        result += r;
        SendCounter += r;
        DoStatus(THookSocketReason::HR_WriteCount, std::to_string(r), "BlSkSndBufSSL");
      }
      if (CheckStopFlag()) break;
    }
  }
  RaiseLastError();
  return result;
}

int32_t TTCPBlockSocket::RecvBuffer(void* buffer, int32_t len, int32_t timeout) {
  if (!FSSL->GetSSLEnabled()) {
    CP("BlkSk.RcvBufNrm");
    const int32_t r = TBlockSocket::RecvBuffer(buffer, len, timeout);
    CP("BlkSk.RcvBufNrmX");
    return r;
  }
  CP("BlkSk.RcvBufSSL");
  if (CheckStopFlag()) return 0;
  ClearLastError();
  CP("BlkSk.RcvBufSSL0");
  // Throttled by the size asked for, since the size received is not yet known.
  ThrottleBandwidth(len, MaxRecvBandwidth, NextRecvTick);
  int32_t r;
  {
    TNonBlockScope non_block(*this, FSSL->GetNeedsNonBlocking());
    r = FSSL->RecvBuffer(buffer, len, timeout);
  }
  CP("BlkSk.RcvBufSSL1");
  if (r < 0 || FSSL->GetLastError() != 0) TakePluginError("RecvBuffer");
  // Raised before the counters and hooks, so a failed read is not reported as received data.
  RaiseLastError();
  if (r > 0) {
    RecvCounter += r;
    CP("BlkSk.RcvBufSSL2");
    if (!Destroying) {
      DoStatus(THookSocketReason::HR_ReadCount, std::to_string(r), "BlkSkRcvBufSSL");
      DoMonitor(false, buffer, r);
      DoReadFilter(buffer, r);
    }
    CP("BlkSk.RcvBufSSLX");
  }
  return r;
}

int32_t TTCPBlockSocket::RecvSome(void* buffer, int32_t len, int32_t timeout) {
  ClearLastError();
  if (len < 1) return 0;
  auto* target = static_cast<char*>(buffer);
  // Leftover bytes came before anything still in the socket, so they go out alone and without
  // waiting. With 10 left over and len 4, this call returns 4 and keeps 6.
  if (!FBuffer.empty()) {
    const int32_t n = std::min<int32_t>(len, static_cast<int32_t>(FBuffer.size()));
    std::memcpy(target, FBuffer.data(), static_cast<size_t>(n));
    FBuffer.erase(0, static_cast<size_t>(n));
    return n;
  }
  // Asked before waiting, because bytes the plug-in has already decrypted no longer make the
  // descriptor readable.
  if (WaitingData(false) < 1) {
    if (!CanRead(timeout)) {
      FLastError = ETIMEDOUT;
      LastErrorContext = "in RecvSome: not CanRead(" + std::to_string(timeout) + ")";
      RaiseLastError();
      return 0;
    }
    if (WaitingData(true) == 0) {
      // Readable with nothing to read: the peer has closed.
      FLastError = ECONNRESET;
      return 0;
    }
  }
  int32_t got = RecvBuffer(target, len, timeout);
  // A TLS session closed by the peer reads as nothing.
  if (got == 0 && FLastError == 0) FLastError = ECONNRESET;
  // If line reading stopped after '\r' and "\nabc" arrives, the '\n' is removed and 3 is returned.
  // A lone '\n' gives 0 with FLastError still 0, unlike a close by the peer. Both flags are
  // cleared whatever the byte was, as only the very next one can complete the pair.
  if (got > 0 && ConvertLineEnd && (LastCR || LastLF)) {
    // The second half of a line end that the last line left open.
    if ((LastCR && target[0] == '\n') || (LastLF && target[0] == '\r')) {
      std::memmove(target, target + 1, static_cast<size_t>(got - 1));
      --got;
    }
    LastCR = false;
    LastLF = false;
  }
  return got;
}

int32_t TTCPBlockSocket::WaitingData(bool really_want_data) {
  if (FSSL->GetSSLEnabled() && FSocket != -1) {
    const int32_t decrypted = FSSL->WaitingData(really_want_data);
    if (decrypted > 0) return decrypted;
  }
  // Under TLS this counts bytes still encrypted, so a positive result means there is something to
  // read, not how much plain text will come.
  return TBlockSocket::WaitingData(false);
}

}  // namespace vantorell
