// Block socket: construction and destruction, creating the system socket
// with its counts, closing, the delayed options and the event callers.
#include "net/block_socket.h"

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "foundation/checkpoints.h"
#include "foundation/process.h"

namespace vantorell {
namespace {

// Keeps one system socket per object from creation to close, along with a process-wide and a
// per-thread count of open sockets. CreateSocket makes the descriptor, applies the options waiting
// in DelayedOptions and then fires the creation event; AbortSocket closes it and gives the counts
// back. Option setters go through QueueOption, which applies a value to an open socket or stores
// it. SocketBusy keeps a close from running inside another guarded operation, and BeginDestroy
// must come before the final close so that no handler is called on a dying object.
thread_local int32_t t_thread_open_socket_count = 0;

const char* ReasonName(THookSocketReason reason) {
  // Indexed by the enum's numeric value, so the names must stay in the order of THookSocketReason:
  // HR_Bind is 4 and gives "BinSock". A reason beyond the table yields an empty name.
  static constexpr const char* kNames[] = {
      "StartRslv", "EndRslv", "CreaSock",   "ClosSock", "BinSock", "ConnSock", "CanRead",
      "CanWrite",  "Listen",  "AcceptData", "Read",     "Written", "Wait",     "Error"};
  const auto index = static_cast<size_t>(reason);
  return index < std::size(kNames) ? kNames[index] : "";
}

}  // namespace

int32_t OpenSocketCount() { return GOpenSocketCount.load(); }
int32_t ThreadOpenSocketCount() { return t_thread_open_socket_count; }

TBlockSocket::TBusyScope::TBusyScope(TBlockSocket& socket, const char* busy_message,
                                     const char* exit_checkpoint)
    : socket_(socket), exit_checkpoint_(exit_checkpoint) {
  // exchange tests and sets in one step, so two threads cannot both get in. After a throw the
  // destructor does not run, which leaves the flag set for the operation that holds it.
  if (socket_.SocketBusy.exchange(true)) throw ENetSocketError(busy_message);
}

TBlockSocket::TBusyScope::~TBusyScope() {
  socket_.SocketBusy.store(false);
  if (exit_checkpoint_ != nullptr) CP(exit_checkpoint_);
}

TBlockSocket::TBlockSocket() = default;

TBlockSocket::~TBlockSocket() {
  BeginDestroy();
  // An exception leaving a destructor ends the process, and AbortSocket can throw in debug mode,
  // so it is caught and noted here.
  try {
    CloseSocket(false);
  } catch (...) {
    CP("BlkSk.DestroyEX");
  }
  DelayedOptions.clear();
}

void TBlockSocket::BeginDestroy() {
  Destroying = true;
  OnStatus = nullptr;
  OnReadFilter = nullptr;
  OnCreateSocket = nullptr;
  OnMonitor = nullptr;
  OnHeartbeat = nullptr;
}

void TBlockSocket::SetConnectionTimeout(int32_t value) {
  FConnectionTimeout = (value < 1000 || value > 60000) ? 60000 : value;
}

void TBlockSocket::SetMaxBandwidth(int32_t value) {
  MaxSendBandwidth = value;
  MaxRecvBandwidth = value;
}

void TBlockSocket::CreateSocket(TVarSin sin) {
  CP("BlsCrS");
  StopFlag.store(false);
  RecvCounter = 0;
  SendCounter = 0;
  ClearLastError();
  // With a descriptor already open, just the stop flag, the counters and the last error are reset;
  // the socket and its buffered bytes stay.
  if (FSocket == -1) {
    FBuffer.clear();
    Bound = false;
    IP6Used = sin.Family == AF_INET6;
    const int family = sin.Family == 0 ? AF_INET : sin.Family;
    CP("BlsCrS1");
    // The process count goes up before the system call, so the failure branch must take it back;
    // the thread's count rises only after success.
    GOpenSocketCount.fetch_add(1);
    CP("BlsCrS2");
    FSocket = socklayer::socket(family, GetSocketType(), GetSocketProtocol());
    CP("BlsCrS3");
    if (FSocket == -1) {
      const int error = socklayer::WSAGetLastError();
      const int32_t count = GOpenSocketCount.fetch_sub(1) - 1;
      if (count < 0 && DebugMode.load()) {
        throw ENetSocketError("GOpenSocketCount: " + std::to_string(count));
      }
      FLastError = error;
      throw ENetSocketError("Socket Creation Error: " + std::to_string(error));
    }
    ++t_thread_open_socket_count;
    RaiseLastError();
    DoStatus(THookSocketReason::HR_SocketCreate, IP6Used ? "IPv6" : "IPv4", "CreSck");
    // IP6Used must be set by now, because the TTL and multicast options choose their protocol
    // level by it. The creation event comes after, so its handler meets a socket with the queued
    // options already applied.
    ApplyQueuedOptions();
    DoCreateSocket();
  }
  CP("BSk.ICSX");
}

void TBlockSocket::CloseSocket(bool keep_options) { AbortSocket(keep_options); }

void TBlockSocket::AbortSocket(bool keep_options) {
  if (SocketBusy.exchange(true)) {
    if (DebugMode.load()) throw ENetSocketError("Not closing socket because it's busy.");
    return;
  }
  // Clears the flag on each way out, including the throw below. It is still set while the close
  // event runs, so a handler that closes again is turned away by the test above.
  struct TClearBusy {
    std::atomic<bool>& busy;
    ~TClearBusy() { busy.store(false); }
  } clear_busy{SocketBusy};
  if (FSocket != -1) {
    socklayer::closesocket(FSocket);
    const int32_t count = GOpenSocketCount.fetch_sub(1) - 1;
    if (count < 0 && DebugMode.load()) {
      throw ENetSocketError("GOpenSocketCount: " + std::to_string(count));
    }
    --t_thread_open_socket_count;
  }
  FSocket = -1;
  // Concerns options still waiting. Those already applied are not in the list, so the next socket
  // starts without them.
  if (!keep_options) DelayedOptions.clear();
  FFamily = FamilySave;
  DoStatus(THookSocketReason::HR_SocketClose, RawByteString(), "AbrtSk");
}

void TBlockSocket::ApplyQueuedOptions() {
  // Kept in the order they were queued.
  std::vector<std::unique_ptr<TNetOption>> queued = std::move(DelayedOptions);
  DelayedOptions.clear();
  for (auto& option : queued) ApplyOption(std::move(option));
}

void TBlockSocket::QueueOption(std::unique_ptr<TNetOption> value) {
  if (!value) return;
  if (FSocket != -1) {
    ApplyOption(std::move(value));
  } else {
    DelayedOptions.push_back(std::move(value));
  }
}

void TBlockSocket::ApplyOption(std::unique_ptr<TNetOption> value) {
  if (!value) return;
  const int enabled = value->Enabled ? 1 : 0;
  const int number = value->Value;
  auto set_int = [&](int level, int name, int v) {
    socklayer::setsockopt(FSocket, level, name, &v, sizeof v);
  };
  // Splits milliseconds into the two fields of timeval: 1500 becomes 1 second and 500000
  // microseconds.
  auto set_time = [&](int name) {
    timeval time{};
    time.tv_sec = number / 1000;
    time.tv_usec = (number % 1000) * 1000;
    socklayer::setsockopt(FSocket, SOL_SOCKET, name, &time, sizeof time);
  };
  switch (value->Option) {
    case TNetOptionType::SOT_Linger: {
      linger li{};
      li.l_onoff = enabled;
      li.l_linger = number / 1000;
      socklayer::setsockopt(FSocket, SOL_SOCKET, SO_LINGER, &li, sizeof li);
      break;
    }
    case TNetOptionType::SOT_RecvBuff:
      set_int(SOL_SOCKET, SO_RCVBUF, number);
      break;
    case TNetOptionType::SOT_SendBuff:
      set_int(SOL_SOCKET, SO_SNDBUF, number);
      break;
    case TNetOptionType::SOT_NonBlock: {
      // The mode changes here, when the option reaches a socket, not when SetNonBlockMode queues
      // it.
      NonBlockMode = value->Enabled;
      int arg = enabled;
      socklayer::ioctlsocket(FSocket, FIONBIO, arg);
      break;
    }
    case TNetOptionType::SOT_RecvTimeout:
      set_time(SO_RCVTIMEO);
      break;
    case TNetOptionType::SOT_SendTimeout:
      set_time(SO_SNDTIMEO);
      break;
    case TNetOptionType::SOT_Reuse:
      set_int(SOL_SOCKET, SO_REUSEADDR, enabled);
      break;
    case TNetOptionType::SOT_TTL:
      if (IP6Used) {
        set_int(IPPROTO_IPV6, IPV6_UNICAST_HOPS, number);
      } else {
        set_int(IPPROTO_IP, IP_TTL, number);
      }
      break;
    case TNetOptionType::SOT_Broadcast:
      set_int(SOL_SOCKET, SO_BROADCAST, enabled);
      break;
    case TNetOptionType::SOT_MulticastTTL:
      if (IP6Used) {
        set_int(IPPROTO_IPV6, IPV6_MULTICAST_HOPS, number);
      } else {
        set_int(IPPROTO_IP, IP_MULTICAST_TTL, number);
      }
      break;
    case TNetOptionType::SOT_MulticastLoop:
      if (IP6Used) {
        set_int(IPPROTO_IPV6, IPV6_MULTICAST_LOOP, enabled);
      } else {
        set_int(IPPROTO_IP, IP_MULTICAST_LOOP, enabled);
      }
      break;
  }
}

void TBlockSocket::SetSizeRecvBuffer(int32_t size) {
  auto option = std::make_unique<TNetOption>();
  option->Option = TNetOptionType::SOT_RecvBuff;
  option->Value = size;
  QueueOption(std::move(option));
}

void TBlockSocket::SetSizeSendBuffer(int32_t size) {
  auto option = std::make_unique<TNetOption>();
  option->Option = TNetOptionType::SOT_SendBuff;
  option->Value = size;
  QueueOption(std::move(option));
}

void TBlockSocket::SetNonBlockMode(bool value) {
  auto option = std::make_unique<TNetOption>();
  option->Option = TNetOptionType::SOT_NonBlock;
  option->Enabled = value;
  QueueOption(std::move(option));
}

void TBlockSocket::SetFamily(TSocketFamily value) {
  FFamily = value;
  FamilySave = value;
}

void TBlockSocket::SetSocket(int value) {
  SendCounter = 0;
  RecvCounter = 0;
  FSocket = value;
  // An adopted socket is open and closed here like one made here, so it is
  // counted like one: the counts stay true for accepted connections.
  if (value != -1) {
    GOpenSocketCount.fetch_add(1);
    ++t_thread_open_socket_count;
  }
  ReadSins();
  // An adopted descriptor never went through CreateSocket, so its family is taken from the peer
  // address that ReadSins has just fetched.
  IP6Used = RemoteSin.Family == AF_INET6;
}

int TBlockSocket::GetSocketType() { return 0; }
int TBlockSocket::GetSocketProtocol() { return 0; }

RawByteString TBlockSocket::SocketText() const {
  return FSocket == -1 ? RawByteString("none") : std::to_string(FSocket);
}

void TBlockSocket::DoStatus(THookSocketReason reason, const RawByteString& value,
                            const char* label) {
  // A new IPv4 socket gives "BlSt:CreaSock:IPv4/CreSck", then the same text after "BlStX:" once
  // the handler is back. The first without the second points to a handler that threw or hangs.
  const RawByteString parts = RawByteString(ReasonName(reason)) + ":" + value + "/" + label;
  CP("BlSt:" + parts);
  if (OnStatus && !Destroying) OnStatus(this, reason, value);
  CP("BlStX:" + parts);
}

// The filter works on a copy, and its result is written back over the start of the buffer. If 10
// bytes come in and 4 remain, len becomes 4 and the other 6 bytes keep their old content.
void TBlockSocket::DoReadFilter(void* buffer, int32_t& len) {
  if (!OnReadFilter || Destroying || len <= 0) return;
  RawByteString text(static_cast<const char*>(buffer), static_cast<size_t>(len));
  OnReadFilter(this, text);
  // A filter can shorten the data, never lengthen it.
  if (text.size() > static_cast<size_t>(len)) text.resize(static_cast<size_t>(len));
  len = static_cast<int32_t>(text.size());
  text.copy(static_cast<char*>(buffer), text.size());
}

void TBlockSocket::DoCreateSocket() {
  if (OnCreateSocket && !Destroying) OnCreateSocket(this);
}

void TBlockSocket::DoMonitor(bool writing, const void* buffer, int32_t len) {
  if (OnMonitor && !Destroying) OnMonitor(this, writing, buffer, len);
}

void TBlockSocket::DoHeartbeat() {
  // A rate of 0 switches the event off. Destroying needs no test, since BeginDestroy has emptied
  // the hook by then.
  if (OnHeartbeat && HeartbeatRate != 0) OnHeartbeat(this);
}

}  // namespace vantorell
