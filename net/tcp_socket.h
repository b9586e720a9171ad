#pragma once
// TTCPBlockSocket: the TCP socket through which the HTTP client talks to a
// server. It extends the block socket by a TLS plug-in (made in the
// constructor, driven once the TCP connection stands) and by the stamp the
// HTTP client's socket pool keeps (LastUsed). Once SSLDoConnect has put a
// TLS session on it, every byte sent or received goes through the plug-in.
//
// The plug-in class is chosen in the constructor: the calling thread's
// override (ThreadSSLImplementation, set only by the HTTP client's retry
// loop), else the process-wide choice, which the first socket of the process
// makes by loading OpenSSL under the OpenSSL lock.
//
// Threads: a socket is used by one thread at a time. The process-wide state
// below is written under the OpenSSL lock and read without it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/password_string.h"
#include "net/block_socket.h"
#include "net/tls_plugin.h"

namespace vantorell {

enum class TSocksType : uint8_t { ST_Socks5 = 0, ST_Socks4 = 1 };

// The SOCKS settings of a socket. No caller sets a SOCKS server, so every
// connection goes directly to its target.
class TSocksBlockSocket : public TBlockSocket {
 public:
  RawByteString SocksIP;
  RawByteString SocksPort = "1080";
  int32_t SocksTimeout = 60000;
  RawByteString SocksUsername;
  TPasswordString SocksPassword;
  bool UsingSocks = false;
  bool SocksResolver = true;
  int32_t SocksLastError = -1;
  TSocksType SocksType = TSocksType::ST_Socks5;
};

using THookAfterConnect = std::function<void(TObject* sender)>;

class TTCPBlockSocket : public TSocksBlockSocket {
 public:
  // Chooses the plug-in class (see above).
  TTCPBlockSocket();
  explicit TTCPBlockSocket(TSSLClass ssl_class);
  ~TTCPBlockSocket() override;

  void Connect(const RawByteString& ip, const RawByteString& port) override;
  // The TLS hand-shake on the connected socket; a failure is error -2
  // (raised while RaiseExcept is on) with the plug-in's code and text kept.
  void SSLDoConnect(void* session);
  // Shuts TLS down, half-closes the sending side (unless an error is
  // pending), closes and drops the bytes read but not handed out.
  void CloseSocket(bool keep_options) override;
  int32_t SendBuffer(const void* buffer, int32_t length, int32_t timeout) override;
  int32_t RecvBuffer(void* buffer, int32_t len, int32_t timeout) override;
  int32_t WaitingData(bool really_want_data) override;
  int GetSocketType() override;
  int GetSocketProtocol() override;
  RawByteString GetErrorDescEx() override;
  void DoAfterConnect();
  // "Last Error: " + errno + ", Msg: " + the TLS library's text.
  RawByteString SSLLastErrorText();
  // Up to Len bytes of what has arrived (the bytes left over from line
  // reading first), waiting up to Timeout ms for the first. The peer's close
  // gives 0 with error 104 (not raised); a wait that times out raises 110.
  // Reads straight into Buffer, for bodies of any size.
  int32_t RecvSome(void* buffer, int32_t len, int32_t timeout);

  TCustomSSL* SSL() const { return FSSL.get(); }

  THookAfterConnect OnAfterConnect;
  RawByteString HTTPTunnelIP;
  RawByteString HTTPTunnelPort;
  bool HTTPTunnel = false;
  RawByteString HTTPTunnelRemoteIP;
  RawByteString HTTPTunnelRemotePort;
  RawByteString HTTPTunnelUser;
  TPasswordString HTTPTunnelPass;
  int32_t HTTPTunnelTimeout = 30000;
  // After a "wrong version" hand-shake failure, switch SSLType for the next
  // attempt.
  bool CanSwitchSSLVersion = false;
  // When the HTTP client last handed this socket out (RkTickCount).
  int64_t LastUsed = 0;

 private:
  void CreateWithSSL(TSSLClass ssl_class);
  // Turns a plug-in failure into error -2 with its code and text.
  void TakePluginError(const char* where);

  std::unique_ptr<TCustomSSL> FSSL;
};

// Error code of a failed TLS hand-shake or transfer.
inline constexpr int64_t WSASYSNOTREADY = -2;

// OpenSSL could not be loaded; it is not tried again for new sockets.
inline std::atomic<bool> OpenSSLLoadFailed{false};
// Notes of the TLS code, each ending in ";" (diagnostics only).
RawByteString TLSStatusNotes();
void AddTLSStatusNote(const RawByteString& note);
// The calling thread's plug-in override (null: none).
TSSLClass GetThreadSSLImplementation();
void SetThreadSSLImplementation(TSSLClass ssl_class);

// Sleeps of the network client (the HTTP client's retries): the responsive
// sleep, which keeps the main thread's work flowing.
void NetSleep(uint32_t milliseconds);

}  // namespace vantorell
