#pragma once
// TBlockSocket: the blocking socket object under every network connection of
// the client (the TCP socket with its TLS plug-in derives from it). It owns
// one operating-system socket at a time (FSocket, -1 when none), creates it on
// Bind or Connect, counts it in GOpenSocketCount and the creating thread's
// ThreadOpenSocketCount, and closes it on CloseSocket, on a fatal error and
// in its destructor. Received bytes that were read but not yet handed out
// wait in FBuffer. Options set before the socket exists wait in
// DelayedOptions and are applied when it is created.
//
// Errors: every operation starts with a clear LastError; codes 11 (would
// block) and 115 (in progress) never raise; every other code raises
// ENetSocketError while RaiseExcept is on (the default), and a fatal code
// (anything but 11, 114, 115) closes the socket.
//
// Threads: a socket is used by one thread at a time. SocketBusy turns
// overlapping use (another thread, or a nested call from an event) into an
// error instead of a corrupted stream; StopFlag may be set from any thread
// and ends the running transfer or wait at its next step.
//
// Descendants: the virtual operations keep their order (the TCP socket
// overrides Connect, CloseSocket, SendBuffer, RecvBuffer, WaitingData,
// GetSocketType, GetSocketProtocol and GetErrorDescEx). A destructor calls
// virtual functions of this class only, so a descendant that overrides
// CloseSocket calls BeginDestroy() and its own CloseSocket(false) in its own
// destructor.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/digest_hooks.h"
#include "foundation/exceptions.h"
#include "foundation/object.h"
#include "foundation/stream.h"
#include "foundation/types.h"
#include "net/socket_layer.h"

namespace vantorell {

// The socket layer's exception: ErrorCode is the socket error code (0 for
// refusals raised with a message only), ErrorMessage its text.
class ENetSocketError : public RkException {
 public:
  explicit ENetSocketError(RawByteString msg) : RkException(std::move(msg), "ENetSocketError") {}
  int32_t ErrorCode = 0;
  RawByteString ErrorMessage;

 protected:
  ENetSocketError(RawByteString msg, const char* class_name)
      : RkException(std::move(msg), class_name) {}
};

enum class TSocketFamily : uint8_t { SF_Any = 0, SF_IP4 = 1, SF_IP6 = 2 };

enum class THookSocketReason : uint8_t {
  HR_ResolvingBegin = 0,
  HR_ResolvingEnd = 1,
  HR_SocketCreate = 2,
  HR_SocketClose = 3,
  HR_Bind = 4,
  HR_Connect = 5,
  HR_CanRead = 6,
  HR_CanWrite = 7,
  HR_Listen = 8,
  HR_Accept = 9,
  HR_ReadCount = 10,
  HR_WriteCount = 11,
  HR_Wait = 12,
  HR_Error = 13,
};

enum class TNetOptionType : uint8_t {
  SOT_Linger = 0,
  SOT_RecvBuff = 1,
  SOT_SendBuff = 2,
  SOT_NonBlock = 3,
  SOT_RecvTimeout = 4,
  SOT_SendTimeout = 5,
  SOT_Reuse = 6,
  SOT_TTL = 7,
  SOT_Broadcast = 8,
  SOT_MulticastTTL = 9,
  SOT_MulticastLoop = 10,
};

using THookSocketStatus =
    std::function<void(TObject* sender, THookSocketReason reason, const RawByteString& value)>;
using THookDataFilter = std::function<void(TObject* sender, RawByteString& value)>;
using THookCreateSocket = std::function<void(TObject* sender)>;
using THookMonitor =
    std::function<void(TObject* sender, bool writing, const void* buffer, int32_t len)>;
using THookHeartbeat = std::function<void(TObject* sender)>;

// One socket option that waits until the socket exists. Value: milliseconds
// for the time-outs, bytes for the buffer sizes, a count for the TTLs.
struct TNetOption {
  TNetOptionType Option = TNetOptionType::SOT_Linger;
  bool Enabled = false;
  int32_t Value = 0;
};

// Open sockets of the process (atomic; also shown by the thread report).
inline std::atomic<int32_t> GOpenSocketCount{0};
int32_t OpenSocketCount();
// Sockets opened (less those closed) by the calling thread.
int32_t ThreadOpenSocketCount();

// Largest piece per send call and the chunk of stream transfers.
inline constexpr int32_t kDefaultSendMaxChunk = 0x200000;

class TBlockSocket : public TObject {
 public:
  TBlockSocket();
  ~TBlockSocket() override;
  TBlockSocket(const TBlockSocket&) = delete;
  TBlockSocket& operator=(const TBlockSocket&) = delete;

  // ---- Published settings and events ----
  THookSocketStatus OnStatus;
  THookDataFilter OnReadFilter;
  THookCreateSocket OnCreateSocket;
  THookMonitor OnMonitor;
  THookHeartbeat OnHeartbeat;
  int32_t Tag = 0;
  bool RaiseExcept = true;
  // Most bytes RecvTerminated collects while looking for the terminator;
  // 0: no limit.
  int32_t MaxLineLength = 0;
  // Bytes per second, 0: no limit.
  int32_t MaxSendBandwidth = 0;
  int32_t MaxRecvBandwidth = 0;
  // CR LF, a lone CR and a lone LF all end a line.
  bool ConvertLineEnd = false;
  bool PreferIP4 = true;
  // True: a receive time-out counts per packet; false: for the whole call.
  bool InterPacketTimeout = true;
  // When not 0: the tick count (RkTickCount) by which every receive must be
  // done, whatever the waits of single calls: one overall deadline for an
  // exchange, so that a peer that drips bytes cannot keep it going.
  uint64_t RecvDeadline = 0;
  // The last RecvPacket found the deadline passed (its error is 110).
  bool RecvDeadlinePassed = false;
  int32_t SendMaxChunk = kDefaultSendMaxChunk;
  std::atomic<bool> StopFlag{false};
  // Milliseconds to wait for writability when a send would block.
  int32_t NonblockSendTimeout = 60000;
  // Milliseconds between heartbeat calls while waiting.
  int32_t HeartbeatRate = 6000;
  // The object that owns the socket (not owned by it).
  TObject* Owner = nullptr;

  TSocketFamily GetFamily() const { return FFamily; }
  int32_t GetConnectionTimeout() const { return FConnectionTimeout; }
  // Below 1,000 or above 60,000 ms becomes 60,000.
  void SetConnectionTimeout(int32_t value);
  // Sets both bandwidth limits.
  void SetMaxBandwidth(int32_t value);

  // ---- State ----
  int GetSocket() const { return FSocket; }
  int64_t GetLastError() const { return FLastError; }
  const RawByteString& GetLastErrorDesc() const { return LastErrorDesc; }
  const RawByteString& GetLastErrorContext() const { return LastErrorContext; }
  int64_t GetRecvCounter() const { return RecvCounter; }
  int64_t GetSendCounter() const { return SendCounter; }
  // Bytes read from the system but not handed out yet.
  const RawByteString& GetLineBuffer() const { return FBuffer; }
  const TVarSin& GetLocalSin() const { return LocalSin; }
  const TVarSin& GetRemoteSin() const { return RemoteSin; }
  bool GetNonBlockMode() const { return NonBlockMode; }
  bool GetIP6Used() const { return IP6Used; }
  bool GetBound() const { return Bound; }
  bool GetSocketBusy() const { return SocketBusy.load(); }
  bool GetLastCR() const { return LastCR; }
  bool GetLastLF() const { return LastLF; }
  size_t DelayedOptionCount() const { return DelayedOptions.size(); }
  int64_t GetSSLLastError() const { return SSLLastError; }
  const RawByteString& GetSSLLastErrorDesc() const { return SSLLastErrorDesc; }

  // ---- Virtual operations, in their fixed order ----
  virtual void SetFamily(TSocketFamily value);
  // Adopts an open descriptor (such as an accepted connection); it counts
  // as open until this object closes it.
  virtual void SetSocket(int value);
  virtual void InternalSendStream(TStream& stream, bool with_size, bool net_order,
                                  TETagContext* md5, TSHA1* sha1, int64_t count);
  // One wait for readability or writability (ms; -1: no limit).
  virtual bool IntCanRead(int32_t timeout);
  virtual bool IntCanWrite(int32_t timeout);
  virtual void CloseSocket(bool keep_options);
  virtual void AbortSocket(bool keep_options);
  virtual void Connect(const RawByteString& ip, const RawByteString& port);
  virtual void Listen();
  // The accepted connection's descriptor (-1 on failure).
  virtual int Accept();
  virtual int32_t SendBuffer(const void* buffer, int32_t length, int32_t timeout);
  virtual void SendByte(uint8_t data);
  virtual void SendString(const RawByteString& data);
  virtual void SendInteger(int32_t data);
  virtual void SendBlock(const RawByteString& data);
  virtual void SendStreamRaw(TStream& stream, TETagContext* md5, TSHA1* sha1, int64_t count);
  virtual void SendStream(TStream& stream);
  virtual void SendStreamNet(TStream& stream);
  virtual int32_t RecvBuffer(void* buffer, int32_t len, int32_t timeout);
  virtual int32_t RecvBufferEx(void* buffer, int32_t len, int32_t timeout);
  virtual RawByteString RecvBufferStr(int32_t len, int32_t timeout);
  virtual uint8_t RecvByte(int32_t timeout);
  virtual int32_t RecvInteger(int32_t timeout);
  virtual RawByteString RecvString(int32_t timeout);
  virtual RawByteString RecvTerminated(int32_t timeout, const RawByteString& terminator);
  virtual RawByteString RecvPacket(int32_t timeout, bool trace_no_data);
  virtual RawByteString RecvBlock(int32_t timeout);
  virtual void RecvStreamRaw(TStream& stream, int32_t timeout);
  virtual void RecvStream(TStream& stream, int32_t timeout);
  virtual void RecvStreamNet(TStream& stream, int32_t timeout);
  virtual int32_t PeekBuffer(void* buffer, int32_t len);
  virtual uint8_t PeekByte(int32_t timeout);
  // Bytes waiting in the system, 0 to 2,097,152.
  virtual int32_t WaitingData(bool really_want_data);
  // Turns a system call's result into LastError; closes the socket after a
  // fatal error. Returns the new LastError.
  virtual int64_t SockCheck(int32_t sock_result, const RawByteString& context);
  virtual RawByteString GetLocalSinIP();
  virtual RawByteString GetRemoteSinIP();
  virtual uint16_t GetLocalSinPort();
  virtual uint16_t GetRemoteSinPort();
  // Wait in heartbeat steps; a stop request ends the wait with false.
  virtual bool CanRead(int32_t timeout);
  virtual bool CanReadEx(int32_t timeout);
  virtual bool CanWrite(int32_t timeout);
  virtual int32_t SendBufferTo(const void* buffer, int32_t length);
  virtual int32_t RecvBufferFrom(void* buffer, int32_t length);
  // 0 in this class (the TCP socket answers 1 and 6).
  virtual int GetSocketType();
  virtual int GetSocketProtocol();
  virtual RawByteString GetErrorDescEx();

  // ---- Other operations ----
  void Bind(const RawByteString& ip, const RawByteString& port);
  void RecvStreamSize(TStream& stream, int32_t timeout, int64_t size, TETagContext* md5);
  void ClearLastError();
  void RaiseLastError();
  // True when the stop flag was set (it is cleared and error 103 set).
  bool CheckStopFlag();
  // "none" or the descriptor.
  RawByteString SocketText() const;
  static bool ErrorClosesSocket(int64_t code);
  static RawByteString GetErrorDesc(int32_t code);

  // Names and ports for the socket's family, protocol and type.
  static RawByteString LocalName();
  void ResolveNameToIP(const RawByteString& name, std::vector<RawByteString>& list);
  RawByteString ResolveName(const RawByteString& name);
  uint16_t ResolvePort(const RawByteString& port);
  RawByteString ResolveIPToName(const RawByteString& name);

  // Option setters: applied at once to an open socket, else when it is made.
  void SetSizeRecvBuffer(int32_t size);
  void SetSizeSendBuffer(int32_t size);
  void SetNonBlockMode(bool value);
  void QueueOption(std::unique_ptr<TNetOption> value);

  RawByteString SinToIP(const TVarSin& sin) const { return SockAddrIP(sin); }
  uint16_t SinToPort(const TVarSin& sin) const { return SockAddrPort(sin); }

  // The time-out the typed sends pass to SendBuffer.
  static constexpr int32_t EffectiveTimeout() { return 60000; }

  // Waits so that Length bytes keep to MaxBytesPerSecond; NextTick is the
  // 32-bit tick before which the next transfer waits.
  void ThrottleBandwidth(int32_t length, int32_t max_bytes_per_second, uint32_t& next_tick);

 protected:
  void CreateSocket(TVarSin sin);
  void ApplyQueuedOptions();
  void ApplyOption(std::unique_ptr<TNetOption> value);
  void SetSin(TVarSin& sin, const RawByteString& ip, const RawByteString& port);
  void ReadLocalSin();
  void ReadRemoteSin();
  void ReadSins();
  void DoStatus(THookSocketReason reason, const RawByteString& value, const char* label);
  void DoReadFilter(void* buffer, int32_t& len);
  void DoCreateSocket();
  void DoMonitor(bool writing, const void* buffer, int32_t len);
  void DoHeartbeat();
  // Marks the object as being destroyed and clears its events (first step of
  // every destructor in the chain).
  void BeginDestroy();
  // Reads the outcome of a connect that waited for writability (SO_ERROR).
  void CheckConnectOutcome();

  TVarSin LocalSin{};
  TVarSin RemoteSin{};
  RawByteString FBuffer;
  bool NonBlockMode = false;
  uint32_t NextSendTick = 0;
  uint32_t NextRecvTick = 0;
  bool LastCR = false;
  bool LastLF = false;
  bool Bound = false;
  TSocketFamily FFamily = TSocketFamily::SF_Any;
  TSocketFamily FamilySave = TSocketFamily::SF_Any;
  bool IP6Used = false;
  std::vector<std::unique_ptr<TNetOption>> DelayedOptions;
  int64_t RecvCounter = 0;
  int64_t SendCounter = 0;
  int32_t FConnectionTimeout = 60000;
  // Error of the last TLS failure, copied from the TLS plug-in.
  int64_t SSLLastError = 0;
  RawByteString SSLLastErrorDesc;
  int FSocket = -1;
  int64_t FLastError = 0;
  // Which wait timed out; appended to the message of error 110.
  RawByteString LastErrorContext;
  RawByteString LastErrorDesc;
  bool Destroying = false;
  std::atomic<bool> SocketBusy{false};

  // Sets SocketBusy for one operation (refusing to start while it is set)
  // and clears it when the operation ends, however it ends.
  class TBusyScope {
   public:
    TBusyScope(TBlockSocket& socket, const char* busy_message, const char* exit_checkpoint);
    ~TBusyScope();
    TBusyScope(const TBusyScope&) = delete;
    TBusyScope& operator=(const TBusyScope&) = delete;

   private:
    TBlockSocket& socket_;
    const char* exit_checkpoint_;
  };

 private:
  bool WaitInSteps(int32_t timeout, bool writing);
};

}  // namespace vantorell
