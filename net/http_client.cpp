// HTTP client object: construction, settings of new sockets, and the socket
// pool with its connection attempts.
#include "net/http_client.h"

#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "foundation/path_utils.h"
#include "net/openssl_plugin.h"

namespace vantorell {
namespace {

// Every TLS socket checks the server's certificate against the bundle.
constexpr bool DefaultVerifyCert = true;
constexpr int32_t kSocketBufferSize = 2097152;

// Clears the thread's plug-in override when the attempts end, however.
struct TThreadSSLReset {
  // The destructor covers success, the last failed attempt and an exception passed on to the
  // caller alike.
  ~TThreadSSLReset() { SetThreadSSLImplementation(nullptr); }
};

// True means the connection must not be reused: one at rest should have nothing to read, so
// readable means that the server closed it or sent something no request asked for.
bool CanReadNow(TTCPBlockSocket& socket) {
  try {
    return socket.CanRead(0);
  } catch (const ENetSocketError&) {
    return true;  // a broken connection is not reused
  }
}

}  // namespace

// ConfigureNewSocket copies CanSwitchSSLVersion, Timeout and the Saved settings into the socket,
// so these must be set before it is called.
THttpClient::THttpClient(bool can_switch_ssl_version) {
  CP("THttpClient.Create");
  CP("HT.C10");
  Headers = std::make_unique<TThreadsafeAnsiStringList>();
  Headers->SetWipe(true);
  CP("HT.C11");
  CP("HT.C12");
  CanSwitchSSLVersion = can_switch_ssl_version;
  Saved.VerifyCert = DefaultVerifyCert;
  Saved.CertCAFile = Utf8Encode(GetCACertFile());
  FSock = std::make_unique<TTCPBlockSocket>();
  CP("HT.C13");
  Timeout = 90000;
  ConfigureNewSocket(*FSock);
  TargetPort = "80";
  ProxyPort = "8080";
  Protocol = "1.1";
  KeepAlive = true;
  Status100 = false;
  UserAgent = DefaultUserAgent;
  DownloadSize = 0;
  UploadSize = 0;
  AddPortNumberToHost = true;
  KeepAliveTimeout = 300;
  CP("HT.C20");
  Clear(false, false);
  CP("HT.X");
}

THttpClient::~THttpClient() {
  CP("httpsnd.destr");
  // A slot marked current holds no socket of its own; that connection is FSock, which is released
  // after the loop.
  for (int i = 0; i < 3; ++i) {
    PooledSockets[i].reset();
    PooledIsCurrent[i] = false;
  }
  FSock.reset();
  SendDocument = nullptr;
  RcvDocument = nullptr;
  CookieJar.clear();
  Headers.reset();
  CP("httpsnd.destr10");
  CP("httpsnd.destrX");
}

// Acts at once on the current socket; one parked in the pool keeps the time-outs it had.
void THttpClient::SetTimeout(int32_t value) {
  Timeout = value;
  if (FSock) {
    // No time-out given: sending waits as long as a reply would.
    FSock->NonblockSendTimeout = value > 0 ? value : kDefaultReplyTimeout;
    FSock->SetConnectionTimeout(value);
  }
}

void THttpClient::ConfigureNewSocket(TTCPBlockSocket& socket) {
  socket.Owner = this;
  socket.ConvertLineEnd = true;
  socket.MaxLineLength = kHttpMaxLineLength;
  socket.SetSizeRecvBuffer(kSocketBufferSize);
  socket.SetSizeSendBuffer(kSocketBufferSize);
  socket.CanSwitchSSLVersion = CanSwitchSSLVersion;
  // With a Timeout of 0 or below the socket keeps the send time-out it already has.
  if (Timeout > 0) socket.NonblockSendTimeout = Timeout;
  socket.SetConnectionTimeout(Timeout);
  socket.OnStatus = Saved.OnStatus;
  socket.SendMaxChunk = Saved.SendMaxChunk;
  if (TCustomSSL* ssl = socket.SSL()) {
    ssl->SetVerifyCert(Saved.VerifyCert);
    ssl->CertCAFile = Saved.CertCAFile;
    ssl->OnVerifyCallback = Saved.OnVerifyCallback;
  }
  if (TunnelThroughProxy) ApplyTunnelSettings();
}

// Takes the settings off the current socket before it is parked or replaced, so that changes made
// directly on it carry over to its successor.
void THttpClient::SaveSocketSettings() {
  Saved.OnStatus = FSock->OnStatus;
  Saved.SendMaxChunk = FSock->SendMaxChunk;
  if (TCustomSSL* ssl = FSock->SSL()) {
    Saved.VerifyCert = ssl->GetVerifyCert();
    Saved.CertCAFile = ssl->CertCAFile;
    Saved.OnVerifyCallback = ssl->OnVerifyCallback;
  } else {
    // Without a plug-in there is nothing to copy, and certificate checking falls back to on.
    Saved.VerifyCert = true;
    Saved.CertCAFile.clear();
    Saved.OnVerifyCallback = nullptr;
  }
}

void THttpClient::RestoreSocketSettings() { ConfigureNewSocket(*FSock); }

void THttpClient::ApplyTunnelSettings() {
  FSock->HTTPTunnelIP = ProxyHost;
  FSock->HTTPTunnelPort = ProxyPort;
  FSock->HTTPTunnelUser = ProxyUser;
  FSock->HTTPTunnelPass = ProxyPass;
}

// A slot either owns a parked socket or is marked current, which means that FSock holds the
// connection and the slot keeps only its host and port. Returns -1 for a socket outside the pool.
int THttpClient::SlotOf(const TTCPBlockSocket* socket) const {
  for (int i = 0; i < 3; ++i) {
    if (PooledIsCurrent[i] && socket == FSock.get()) return i;
    if (PooledSockets[i] && PooledSockets[i].get() == socket) return i;
  }
  return -1;
}

void THttpClient::EmptySlot(int slot) {
  PooledSockets[slot].reset();
  PooledIsCurrent[slot] = false;
  PooledHosts[slot].clear();
  PooledPorts[slot].clear();
}

void THttpClient::ReplaceCurrentSocket() {
  FSock = std::make_unique<TTCPBlockSocket>();
  RestoreSocketSettings();
}

// Makes up to eight attempts, each after a failure on a new socket. Only the error WSASYSNOTREADY
// is retried as an exception; other socket errors go straight to the caller.
bool THttpClient::ConnectWithRetries(bool need_ssl) {
  TThreadSSLReset reset;
  bool result = false;
  for (int attempt = 1; attempt <= 8 && !result; ++attempt) {
    bool switch_plugin = false;
    try {
      result = InternalDoConnect(need_ssl);
    } catch (const ENetSocketError& e) {
      if (e.ErrorCode != WSASYSNOTREADY) throw;
      // Integer division makes this true for attempts 2, 3, 6 and 7, so a switch takes effect on
      // attempts 3, 4, 7 and 8.
      switch_plugin = (attempt / 2) % 2 == 1;
    }
    if (result) break;
    // The pause also follows the last attempt: eight failures sleep 250 + 500 + ... + 2,000 =
    // 9,000 ms in all.
    NetSleep(static_cast<uint32_t>(attempt) * 250);
    if (switch_plugin) {
      // Judged by the global setting, not the thread's override, so two switches in a row choose
      // the same plug-in instead of toggling back.
      const bool openssl = SSLImplementation.load() == &kSSLOpenSSLClass;
      SetThreadSSLImplementation(openssl ? AlternativeSSLImplementation.load() : &kSSLOpenSSLClass);
      if (GetThreadTrace()) {
        WriteThreadTrace(RawByteString("Switching SSL Implementation to ") +
                         (GetThreadSSLImplementation() == AlternativeSSLImplementation.load()
                              ? "SecureBackBox"
                              : "OpenSSL") +
                         " for this connection");
      }
    } else {
      SetThreadSSLImplementation(nullptr);
    }
    SaveSocketSettings();
    // The failed socket is about to be destroyed, so its slot must not go on promising a
    // connection to that host.
    const int slot = SlotOf(FSock.get());
    if (slot >= 0) {
      PooledIsCurrent[slot] = false;
      PooledHosts[slot].clear();
      PooledPorts[slot].clear();
    }
    ReplaceCurrentSocket();
  }
  return result;
}

// Frees at most one slot per call. The current connection is not affected, as its slot holds no
// socket.
void THttpClient::EmptyOneOldSlot(uint64_t age_limit) {
  for (int k = 0; k < 3; ++k) {
    if (PooledSockets[k] && static_cast<uint64_t>(PooledSockets[k]->LastUsed) < age_limit) {
      EmptySlot(k);
      break;
    }
  }
}

// Keeps the current connection if it goes to the same target and is still fit for use. Otherwise
// it parks or drops that one, looks for a pooled connection to the target, and connects anew only
// when none is usable.
bool THttpClient::InternalConnect(bool need_ssl) {
  CP("IntConn");
  bool host_changed = FAliveHost != TargetHost || FAlivePort != TargetPort;
  // Ten seconds are taken off so that a connection is given up before the keep-alive time ends:
  // 300 gives 290. Values below 20 also use 290.
  const uint32_t keep =
      KeepAliveTimeout >= 20 ? static_cast<uint32_t>(KeepAliveTimeout - 10) : 290u;
  const uint64_t age_limit = TickCountSecondsAgo(keep);
  auto mismatch = [&]() {
    return FSock->GetSocket() != -1 && FSock->SSL()->GetSSLEnabled() != need_ssl;
  };
  auto too_old = [&]() { return static_cast<uint64_t>(FSock->LastUsed) < age_limit; };
  bool need_reconnect = !(!FAliveHost.empty() && !FAlivePort.empty() && FSock->GetSocket() != -1 &&
                          !mismatch() && !too_old() && !CanReadNow(*FSock));
  CP("IntConn1");
  bool result = true;
  if (host_changed || need_reconnect) {
    CP("IntConn2");
    bool found = false;
    bool switched = false;
    SaveSocketSettings();
    const int current = SlotOf(FSock.get());
    if (current >= 0) {
      found = true;
      if (need_reconnect) {
        PooledIsCurrent[current] = false;
        PooledHosts[current].clear();
        PooledPorts[current].clear();
      }
    } else if (!need_reconnect) {
      // A healthy connection that has no slot yet gets a free one, if there is one, so that it can
      // be parked below.
      for (int i = 0; i < 3; ++i) {
        if (!PooledSockets[i] && !PooledIsCurrent[i]) {
          PooledIsCurrent[i] = true;
          PooledHosts[i] = FAliveHost;
          PooledPorts[i] = FAlivePort;
          found = true;
          break;
        }
      }
    }
    CP("IntConn3");
    for (int k = 0; k < 3; ++k) {
      const bool has_socket = PooledSockets[k] || PooledIsCurrent[k];
      if (!has_socket || PooledHosts[k] != TargetHost || PooledPorts[k] != TargetPort) continue;
      if (!PooledIsCurrent[k]) {
        if (found || need_reconnect) {
          const int old_slot = SlotOf(FSock.get());
          if (need_reconnect || old_slot < 0) {
            // An unfit connection is dropped instead of parked; its slot was already cleared
            // above.
            FSock.reset();
          } else {
            // The old connection stays in its slot, now owned there.
            PooledSockets[old_slot] = std::move(FSock);
            PooledIsCurrent[old_slot] = false;
          }
          FSock = std::move(PooledSockets[k]);
          PooledIsCurrent[k] = true;
        } else {
          // The pool is full and the current connection has no slot, so the two change places.
          // Slot k is not marked current, because it now owns the old connection.
          std::unique_ptr<TTCPBlockSocket> taken = std::move(PooledSockets[k]);
          PooledSockets[k] = std::move(FSock);
          PooledHosts[k] = FAliveHost;
          PooledPorts[k] = FAlivePort;
          FSock = std::move(taken);
          found = true;
        }
      }
      FAliveHost = TargetHost;
      FAlivePort = TargetPort;
      switched = true;
      // The pooled connection may itself have aged or been closed while parked, so it is tested
      // again and, if unfit, reconnected to the same target.
      need_reconnect = FSock->GetSocket() == -1 || mismatch() || too_old() || CanReadNow(*FSock);
      break;
    }
    CP("IntConn4");
    if (found && !switched && !need_reconnect) {
      // The old connection went into the pool and none there fits.
      const int slot = SlotOf(FSock.get());
      if (slot >= 0) {
        PooledSockets[slot] = std::move(FSock);
        PooledIsCurrent[slot] = false;
      }
      // The move above left FSock empty, and the connection attempts need a socket.
      ReplaceCurrentSocket();
    }
    // If the pool was full and nothing there fits, FSock still holds the old connection, which
    // InternalDoConnect closes before it connects.
    if (need_reconnect || !switched) result = ConnectWithRetries(need_ssl);
    CP("IntConn5");
    EmptyOneOldSlot(age_limit);
  } else {
    CP("IntConn5");
    EmptyOneOldSlot(age_limit);
  }
  FSock->LastUsed = static_cast<int64_t>(RkTickCount());
  CP("IntConnX");
  return result;
}

// Makes one attempt on FSock. The alive host and port are set only after full success, TLS
// included, because InternalConnect takes them as the target of the open connection.
bool THttpClient::InternalDoConnect(bool need_ssl) {
  if (FSock->GetSocket() != -1) FSock->CloseSocket(true);
  // The new system socket gets the client's options again.
  ConfigureNewSocket(*FSock);
  FSock->Bind(IPInterface, "0");
  if (FSock->GetLastError() != 0) return false;
  // Replaces the client's own time-out, just set by ConfigureNewSocket, with 60 seconds for
  // connecting.
  FSock->SetConnectionTimeout(60000);
  FSock->Connect(ConnectHost.empty() ? TargetHost : ConnectHost, TargetPort);
  if (FSock->GetLastError() != 0) return false;
  if (need_ssl) {
    TCustomSSL& ssl = *FSock->SSL();
    if (ssl.SNIHost.empty()) ssl.SNIHost = TargetHost;
    // The certificate is checked against TargetHost even when ConnectHost sends the connection
    // elsewhere or SNIHost was preset.
    ssl.HostnameToVerify = TargetHost;
    CP("callSSLDoConnect");
    FSock->SSLDoConnect(nullptr);
    CP("doneSSLDoConnect");
    // Cleared so that a later connection to another target does not announce this name.
    ssl.SNIHost.clear();
    if (FSock->GetLastError() != 0) return false;
    if (!ssl.GetSSLEnabled()) throw EHttpClientException("No SSL Connection Active");
  }
  FAliveHost = TargetHost;
  FAlivePort = TargetPort;
  return true;
}

}  // namespace vantorell
