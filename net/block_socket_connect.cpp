// Block socket: addresses, bind, connect with a time-out, listen and accept,
// the bandwidth limit, names and ports, and datagrams.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "net/block_socket.h"
#include "net/net_test_seam.h"

namespace vantorell {
namespace {

// Turns host and port text into a socket address and takes the socket through binding, connecting,
// listening and accepting. Bind and Connect share one path: SetSin resolves the address and leaves
// its error code in FLastError, CreateSocket runs if no descriptor exists, the system call
// follows, and RaiseLastError and DoStatus report the outcome. The datagram calls use RemoteSin as
// their address and pass through ThrottleBandwidth first. Name lookups go to the resolver with
// this socket's family, protocol and type.
int FamilyToAddressFamily(TSocketFamily family) {
  switch (family) {
    case TSocketFamily::SF_IP4:
      return AF_INET;
    case TSocketFamily::SF_IP6:
      return AF_INET6;
    default:
      return 0;
  }
}

uint32_t SystemTick32() { return static_cast<uint32_t>(RkTickCount()); }
void SystemSleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

void TBlockSocket::SetSin(TVarSin& sin, const RawByteString& ip, const RawByteString& port) {
  DoStatus(THookSocketReason::HR_ResolvingBegin, ip + ":" + port, "SetSin");
  ClearLastError();
  TSocketFamily family = FFamily;
  // A literal address picks the family for this call alone, and just while no socket is open. A
  // host name leaves the family open, so the resolver gets 0 together with PreferIP4.
  if (FSocket == -1 && FFamily == TSocketFamily::SF_Any) {
    if (IsIP(ip)) {
      family = TSocketFamily::SF_IP4;
    } else if (IsIP6(ip)) {
      family = TSocketFamily::SF_IP6;
    }
  }
  FLastError = FillSockAddr(sin, ip, port, FamilyToAddressFamily(family), GetSocketProtocol(),
                            GetSocketType(), PreferIP4);
  DoStatus(THookSocketReason::HR_ResolvingEnd, SinToIP(sin) + ":" + std::to_string(SinToPort(sin)),
           "SetSin");
}

void TBlockSocket::ReadLocalSin() { socklayer::getsockname(FSocket, LocalSin); }
void TBlockSocket::ReadRemoteSin() { socklayer::getpeername(FSocket, RemoteSin); }

void TBlockSocket::ReadSins() {
  ReadLocalSin();
  ReadRemoteSin();
}

void TBlockSocket::Bind(const RawByteString& ip, const RawByteString& port) {
  ClearLastError();
  // Asking for any address and any port binds nothing, so no socket is made here. Creating one
  // would tie it to IPv4 before Connect knows the target's family.
  if (FSocket == -1 && FFamily == TSocketFamily::SF_Any && ip == "0.0.0.0" && port == "0") return;
  TVarSin sin{};
  SetSin(sin, ip, port);
  if (FLastError == 0) {
    if (FSocket == -1) CreateSocket(sin);
    SockCheck(socklayer::bind(FSocket, sin), "Bind");
    // With port 0 the system picks the port, so the real one is read back.
    ReadLocalSin();
    FBuffer.clear();
    Bound = true;
  }
  RaiseLastError();
  DoStatus(THookSocketReason::HR_Bind, ip + ":" + port, "BlSkBind");
}

void TBlockSocket::CheckConnectOutcome() {
  // Writability only says that the attempt ended; its outcome is the
  // socket's pending error.
  int pending = 0;
  socklen_t length = sizeof pending;
  if (socklayer::getsockopt(FSocket, SOL_SOCKET, SO_ERROR, &pending, length) != 0) {
    SockCheck(-1, "Connect");
  } else if (pending != 0) {
    // SockCheck gets just a result of -1, so the pending code has to travel in errno.
    errno = pending;
    SockCheck(-1, "Connect");
  }
}

void TBlockSocket::Connect(const RawByteString& ip, const RawByteString& port) {
  TBusyScope busy(*this, "Socket Busy in Connect", nullptr);
  TVarSin sin{};
  SetSin(sin, ip, port);
  if (FLastError == 0) {
    if (FSocket == -1) CreateSocket(sin);
    // Read after CreateSocket, because a queued non-block option changes NonBlockMode when it is
    // applied there.
    const bool saved_non_block = NonBlockMode;
    // A blocking connect would wait as long as the system's own limit; in non-blocking mode it
    // returns at once and CanWrite bounds the wait with FConnectionTimeout.
    SetNonBlockMode(true);
    SockCheck(socklayer::connect(FSocket, sin), "Connect");
    if (FLastError == EINPROGRESS || FLastError == EWOULDBLOCK) {
      if (CanWrite(FConnectionTimeout)) {
        CheckConnectOutcome();
      } else {
        FLastError = ETIMEDOUT;
        LastErrorContext = "in Connect(" + ip + ":" + port + "), not CanWrite(" +
                           std::to_string(FConnectionTimeout) + ")";
      }
    }
    // A time-out or refusal keeps its code while the mode goes back.
    const int64_t outcome = FLastError;
    SetNonBlockMode(saved_non_block);
    FLastError = outcome;
    if (FLastError == 0) ReadSins();
    // Leftover bytes and line-end state belong to an earlier connection and must not mix with the
    // new stream.
    FBuffer.clear();
    LastCR = false;
    LastLF = false;
  }
  RaiseLastError();
  DoStatus(THookSocketReason::HR_Connect, ip + ":" + port, "BlkSkConn");
}

void TBlockSocket::Listen() {
  SockCheck(socklayer::listen(FSocket, 1024), "Listen");
  ReadSins();
  RaiseLastError();
  DoStatus(THookSocketReason::HR_Listen, RawByteString(), "BlkSkLst");
}

int TBlockSocket::Accept() {
  // Overwrites this object's RemoteSin with the peer's address. The new descriptor is not counted
  // as open until it is given to SetSocket.
  const int handle = socklayer::accept(FSocket, RemoteSin);
  RaiseLastError();
  DoStatus(THookSocketReason::HR_Accept, RawByteString(), "BlkSkAcc");
  return handle;
}

void TBlockSocket::ThrottleBandwidth(int32_t length, int32_t max_bytes_per_second,
                                     uint32_t& next_tick) {
  if (StopFlag.load() || max_bytes_per_second <= 0) return;
  CP("LimBdW");
  ThrottleTickFunc tick = &SystemTick32;
  ThrottleSleepFunc sleep = &SystemSleep;
  // The seam can replace the tick and the sleep separately; whichever it leaves unset stays with
  // the system's.
  if (NetSeam != nullptr) {
    if (const TNetSeam* seam = NetSeam()) {
      if (ThrottleTickFunc chosen = seam->ThrottleTick.load()) tick = chosen;
      if (ThrottleSleepFunc chosen = seam->ThrottleSleep.load()) sleep = chosen;
    }
  }
  // The difference of two 32-bit ticks, so that the wrap of the tick count
  // every 49 days never turns into a wait of weeks.
  const int32_t wait = static_cast<int32_t>(next_tick - tick());
  if (wait > 0) {
    DoStatus(THookSocketReason::HR_Wait, std::to_string(wait), "BlkSkLimB");
    // The odd part is slept first, then whole quarter seconds with a look at StopFlag before each:
    // 1100 ms is 100 plus 4 times 250. A stop request is thus noticed within about 250 ms.
    sleep(static_cast<uint32_t>(wait % 250));
    for (int32_t i = 0; i < wait / 250; ++i) {
      if (StopFlag.load()) break;
      sleep(250);
    }
  }
  // The cost of this transfer is paid by the next: 65536 bytes at 131072 per second put next_tick
  // 500 ms ahead. The product is taken in 64 bits, since 32 bits overflow above 2147483 bytes.
  next_tick =
      tick() + static_cast<uint32_t>(static_cast<int64_t>(length) * 1000 / max_bytes_per_second);
  CP("LimBdWX");
}

RawByteString TBlockSocket::LocalName() {
  RawByteString name = socklayer::gethostname();
  return name.empty() ? RawByteString("127.0.0.1") : name;
}

void TBlockSocket::ResolveNameToIP(const RawByteString& name, std::vector<RawByteString>& list) {
  CP("BlkSk.ResolveNameToIP");
  // The namespace qualifier is needed: without it the name would be looked up as this method
  // itself.
  vantorell::ResolveNameToIP(name, FamilyToAddressFamily(FFamily), GetSocketProtocol(),
                             GetSocketType(), list);
  CP("BlkSk.ResolveNameToIPX");
}

RawByteString TBlockSocket::ResolveName(const RawByteString& name) {
  CP("BlkSk.ResolveName");
  std::vector<RawByteString> list;
  ResolveNameToIP(name, list);
  CP("BlkSk.ResolveNameX");
  return list.empty() ? RawByteString() : list.front();
}

uint16_t TBlockSocket::ResolvePort(const RawByteString& port) {
  CP("BlkSk.ResolvePort");
  const uint16_t result = vantorell::ResolvePort(port, FamilyToAddressFamily(FFamily),
                                                 GetSocketProtocol(), GetSocketType());
  CP("BlkSk.ResolvePortX");
  return result;
}

RawByteString TBlockSocket::ResolveIPToName(const RawByteString& name) {
  CP("BlkSk.ResolveIPToName");
  RawByteString ip = name;
  if (!IsIP(ip) && !IsIP6(ip)) ip = ResolveName(name);
  RawByteString result = ip.empty()
                             ? name
                             : vantorell::ResolveIPToName(ip, FamilyToAddressFamily(FFamily),
                                                          GetSocketProtocol(), GetSocketType());
  CP("BlkSk.ResolveIPToNameX");
  return result;
}

RawByteString TBlockSocket::GetLocalSinIP() { return SinToIP(LocalSin); }
RawByteString TBlockSocket::GetRemoteSinIP() { return SinToIP(RemoteSin); }
uint16_t TBlockSocket::GetLocalSinPort() { return SinToPort(LocalSin); }
uint16_t TBlockSocket::GetRemoteSinPort() { return SinToPort(RemoteSin); }

int32_t TBlockSocket::SendBufferTo(const void* buffer, int32_t length) {
  if (CheckStopFlag()) return 0;
  DoMonitor(true, buffer, length);
  ThrottleBandwidth(length, MaxSendBandwidth, NextSendTick);
  // MSG_NOSIGNAL turns a broken connection into an error code instead of a SIGPIPE, which by
  // default ends the process.
  const int32_t result = socklayer::sendto(FSocket, buffer, length, MSG_NOSIGNAL, RemoteSin);
  SockCheck(result, "SendTo");
  RaiseLastError();
  if (result > 0) SendCounter += result;
  DoStatus(THookSocketReason::HR_WriteCount, std::to_string(result), "BlkSkSndBfTo");
  return result;
}

int32_t TBlockSocket::RecvBufferFrom(void* buffer, int32_t length) {
  if (CheckStopFlag()) return 0;
  // The limit is charged with the buffer size, as the datagram's size is not known before it
  // arrives.
  ThrottleBandwidth(length, MaxRecvBandwidth, NextRecvTick);
  const int32_t result = socklayer::recvfrom(FSocket, buffer, length, MSG_NOSIGNAL, RemoteSin);
  SockCheck(result, "RecvFrom");
  RaiseLastError();
  if (result > 0) {
    RecvCounter += result;
    DoStatus(THookSocketReason::HR_ReadCount, std::to_string(result), "BlkSkRcvBufFr");
    DoMonitor(false, buffer, result);
  }
  return result;
}

}  // namespace vantorell
