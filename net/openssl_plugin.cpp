/*
 * Drives TLS for one block socket through the OpenSSL wrappers. Prepare builds the context and the
 * connection object from the plug-in's settings. Connect or Accept then steps the hand-shake with
 * the socket in non-blocking mode, and the data calls, the peer queries and Shutdown work on that
 * same connection object until DeInit frees it. Failures end in LastError and LastErrorDesc,
 * filled by ProcessSSLError from the library's error queue or by OwnError. That queue belongs to
 * the thread and outlives a call, so it is cleared ahead of library calls whose errors are to be
 * read.
 */
#include "net/openssl_plugin.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "foundation/critical_section.h"
#include "foundation/descriptor_io.h"
#include "foundation/error_text.h"
#include "foundation/process.h"
#include "net/openssl_binding.h"
#include "net/socket_layer.h"
#include "net/tcp_socket.h"
#include "system/file_api.h"

namespace vantorell {
namespace {

// VerifyCallback gets no user pointer from the library, so it finds its plug-in here. Only Connect
// sets it; during Accept it is null and the callback passes on the library's own verdict.
thread_local TSSLOpenSSL* t_current_openssl = nullptr;

std::unique_ptr<TCustomSSL> CreateSSLOpenSSL(TTCPBlockSocket* socket) {
  return std::make_unique<TSSLOpenSSL>(socket);
}

// Sets CurrentOpenSSL for the hand-shake and clears it however it ends.
class TCurrentScope {
 public:
  explicit TCurrentScope(TSSLOpenSSL* plugin) { t_current_openssl = plugin; }
  ~TCurrentScope() {
    CP("OpenSSLConn33");
    t_current_openssl = nullptr;
  }
  // A copy's destructor would clear the pointer while the hand-shake is still running.
  TCurrentScope(const TCurrentScope&) = delete;
  TCurrentScope& operator=(const TCurrentScope&) = delete;
};

// The host without the brackets of an IPv6 literal.
RawByteString Unbracketed(const RawByteString& host) {
  // "[::1]" has 5 characters, so substr(1, 3) gives "::1". The size test also keeps front() and
  // back() off an empty string.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

bool IsAddressLiteral(const RawByteString& host) {
  const RawByteString bare = Unbracketed(host);
  return IsIP(bare) || IsIP6(bare);
}

bool ReadPFXFile(const RawByteString& path, RawByteString& data) {
  const int fd = OpenPath(path, O_RDONLY);
  if (fd < 0) return false;
  // A key bundle is small; a file of more than 16 MiB is no bundle.
  constexpr size_t kMaxBundle = 16u << 20;
  // What a failing read leaves is judged as what it holds, as before.
  (void)ReadWholeDescriptor(fd, data, kMaxBundle);
  ::close(fd);
  // A size that reaches the limit of 16 << 20 = 16777216 bytes is refused, because the file may go
  // on beyond it. An empty result passes here and is left for LoadPFX to judge.
  return data.size() < kMaxBundle;
}

// Strips blanks and control bytes (0 to 32) from both ends; a string of nothing else becomes
// empty. The unsigned casts matter: with a signed char, bytes from 0x80 up would be negative and
// be stripped too.
RawByteString Trimmed(const RawByteString& s) {
  size_t a = 0;
  size_t b = s.size();
  while (a < b && static_cast<unsigned char>(s[a]) <= ' ') ++a;
  while (b > a && static_cast<unsigned char>(s[b - 1]) <= ' ') --b;
  return s.substr(a, b - a);
}

}  // namespace

const TSSLClassInfo kSSLOpenSSLClass = {"TSSLOpenSSL", &CreateSSLOpenSSL};

TSSLOpenSSL* CurrentOpenSSL() { return t_current_openssl; }

TSSLOpenSSL::TSSLOpenSSL(TTCPBlockSocket* socket) : TCustomSSL(socket) {
  // "DEFAULT" is OpenSSL's keyword for its built-in list. Init hands the value to the context, so
  // a change made after Prepare waits for the next Prepare.
  Ciphers = "DEFAULT";
  NeedsNonBlocking = true;
}

// DeInit copes with null handles, so this works whether or not Prepare ever ran.
TSSLOpenSSL::~TSSLOpenSSL() { DeInit(); }

// When the library reports no version, the names of its two files stand in for it. Each call also
// adds the text to the TLS status note.
RawByteString TSSLOpenSSL::LibVersion() {
  RawByteString result = OpenSSLVersion(0);
  if (result.empty()) result = "OpenSSL, " + SSLLibFileName() + " and " + SSLUtilFileName();
  AddTLSStatusNote(result + ";");
  return result;
}

// Uses the library's code for a verification failure found by the application. It is not zero, so
// code that tests LastError sees a failure even though the error queue is empty.
void TSSLOpenSSL::OwnError(const RawByteString& text) {
  LastError = kX509VErrApplicationVerification;
  LastErrorDesc = text;
}

// Overwrites FCtx and FSsl without freeing them, so earlier handles must have gone through DeInit.
// On false it may leave a context behind. Prepare takes care of both.
bool TSSLOpenSSL::Init(bool server) {
  LastErrorDesc.clear();
  LastError = 0;
  // An entry left by an earlier call on this thread would otherwise be reported as the failure of
  // the next one.
  ErrClearError();
  FCtx = SslCtxNew(server ? SslMethodTLSServer() : SslMethodTLSClient());
  if (FCtx == nullptr) {
    ProcessSSLError(false, 0, 0, "SslCtxNew");
    return false;
  }
  // Nothing older than TLS 1.2, and the library's security level stays as
  // configured.
  ErrClearError();
  if (SslCtxSetMinProtoVersion(FCtx, kTls12Version) != 1) {
    ProcessSSLError(false, 0, 0, "SslCtxSetMinProtoVersion");
    return false;
  }
  ErrClearError();
  // A refused list is recorded but does not end Init, so LastError may be set although Init
  // returns true.
  if (SslCtxSetCipherList(FCtx, Ciphers) != 1) {
    ProcessSSLError(false, 0, 0, "SslCtxSetCipherList(" + Ciphers + ")");
  }
  if (VerifyCert) {
    SslCtxSetVerify(FCtx, kSslVerifyPeer, &TSSLOpenSSL::VerifyCallback);
  } else {
    SslCtxSetVerify(FCtx, kSslVerifyNone, nullptr);
  }
  // Has to be in place before LoadCertificatesAndKeys, since reading an encrypted key file asks
  // for the password through this callback.
  SslCtxSetDefaultPasswdCb(FCtx, &TSSLOpenSSL::PasswordCallback);
  SslCtxSetDefaultPasswdCbUserdata(FCtx, this);
  if (server && CertificateFile.empty() && Certificate.empty() && PFXfile.empty() && PFX.empty()) {
    // A server given no certificate makes its own, for the name of the
    // address its client reached (the address itself when that name cannot
    // be in a certificate). It is kept, so later connections show the same
    // certificate and a client can pin it.
    const RawByteString address = BlockSocket->GetLocalSinIP();
    const RawByteString name = BlockSocket->ResolveIPToName(address);
    if (!CreateSelfSignedCert(name) && (name == address || !CreateSelfSignedCert(address))) {
      return false;
    }
  }
  if (!LoadCertificatesAndKeys()) return false;
  FSsl = nullptr;
  ErrClearError();
  // The connection object takes its certificate, key and verification settings from the context at
  // this moment, so the context must be complete by now.
  FSsl = SslNew(FCtx);
  if (FSsl == nullptr) {
    ProcessSSLError(false, 0, 0, "SslNew");
    return false;
  }
  Initialized = true;
  return true;
}

// Frees the connection before its context and nulls both handles, so that it can be called
// repeatedly. Clearing Initialized makes the next Connect prepare afresh.
bool TSSLOpenSSL::DeInit() {
  if (FSsl != nullptr) SslFree(FSsl);
  FSsl = nullptr;
  if (FCtx != nullptr) SslCtxFree(FCtx);
  FCtx = nullptr;
  SSLEnabled = false;
  Initialized = false;
  return true;
}

// Starts from nothing and, when Init returns false, leaves nothing behind. If Init throws, the
// second DeInit is skipped and the context stays until the next Prepare or the destructor frees
// it.
bool TSSLOpenSSL::Prepare(bool server) {
  DeInit();
  if (Init(server)) return true;
  DeInit();
  return false;
}

// Certificates go in before the keys because OpenSSL compares a new key with the certificate
// already loaded and rejects one that does not belong to it. Settings left empty are skipped.
bool TSSLOpenSSL::LoadCertificatesAndKeys() {
  if (FCtx == nullptr) return false;
  if (!CertificateFile.empty()) {
    ErrClearError();
    // Tries the file as a PEM chain, then as a single PEM certificate, then as DER. Only the
    // failure of the last form ends the loading.
    if (SslCtxUseCertificateChainFile(FCtx, CertificateFile) != 1) {
      ProcessSSLError(false, 0, 0, "SslCtxUseCertificateChainFile(" + CertificateFile + ")");
      ErrClearError();
      if (SslCtxUseCertificateFile(FCtx, CertificateFile, kSslFiletypePem) != 1) {
        ProcessSSLError(false, 0, 0, "SslCtxUseCertificateFile(" + CertificateFile + ",PEM)");
        ErrClearError();
        if (SslCtxUseCertificateFile(FCtx, CertificateFile, kSslFiletypeAsn1) != 1) {
          ProcessSSLError(false, 0, 0, "SslCtxUseCertificateFile(" + CertificateFile + ",ASN1)");
          return false;
        }
      }
    }
  }
  if (!Certificate.empty()) {
    ErrClearError();
    if (SslCtxUseCertificateASN1(FCtx, Certificate) != 1) {
      ProcessSSLError(false, 0, 0, "SslCtxUseCertificateASN1()");
      return false;
    }
  }
  if (!PrivateKeyFile.empty()) {
    ErrClearError();
    if (SslCtxUsePrivateKeyFile(FCtx, PrivateKeyFile, kSslFiletypePem) != 1) {
      ProcessSSLError(false, 0, 0, "SslCtxUsePrivateKeyFile(" + PrivateKeyFile + ",PEM)");
      ErrClearError();
      if (SslCtxUsePrivateKeyFile(FCtx, PrivateKeyFile, kSslFiletypeAsn1) != 1) {
        ProcessSSLError(false, 0, 0, "SslCtxUsePrivateKeyFile(" + PrivateKeyFile + ",ASN1)");
        return false;
      }
    }
  }
  if (!PrivateKey.empty()) {
    // An RSA key, or an EC key such as the one CreateSelfSignedCert makes.
    bool used = false;
    // The call must be told the key type, so the types are tried in turn. Clearing the queue
    // before each try means that, if both fail, the recorded error is that of the EC attempt.
    for (const int type : {kEvpPkeyRsa, kEvpPkeyEc}) {
      ErrClearError();
      used = SslCtxUsePrivateKeyASN1(type, FCtx, PrivateKey) == 1;
      if (used) break;
    }
    if (!used) {
      ProcessSSLError(false, 0, 0, "SslCtxUsePrivateKeyASN1()");
      return false;
    }
  }
  if (!CertCAFile.empty()) {
    // The bundle is the only source of trusted certificates: the library's
    // default locations are never loaded.
    CP("SSLLoadCert");
    ErrClearError();
    if (SslCtxLoadVerifyLocations(FCtx, CertCAFile) != 1) {
      ProcessSSLError(false, 0, 0, "SslCtxLoadVerifyLocations(" + CertCAFile + ")");
      if (GetThreadTrace()) {
        WriteThreadTrace("Error loading CertCAFile, " + std::to_string(LastError) + ", " +
                         LastErrorDesc);
        WriteThreadTrace("CertCAFile: " + CertCAFile);
      }
      // A CA bundle that cannot be loaded raises an exception, which passes through Init and
      // Prepare to the caller of Connect or Accept instead of becoming false.
      throw ENetSocketError("Error loading " + CertCAFile + ": " + std::to_string(LastError) +
                            ", " + LastErrorDesc);
    }
  }
  if (!PFXfile.empty()) {
    // Unlike the CA bundle above, an exception from reading or parsing the file ends as a plain
    // false.
    try {
      RawByteString data;
      if (!ReadPFXFile(PFXfile, data) || !LoadPFX(data)) return false;
    } catch (...) {
      return false;
    }
  }
  if (!PFX.empty()) return LoadPFX(PFX);
  return true;
}

// Unpacks a PKCS#12 bundle with KeyPassword and gives its certificate and key to the context. The
// context takes its own references, so the parsed objects are released here on success and on
// failure alike.
bool TSSLOpenSSL::LoadPFX(const RawByteString& data) {
  void* bio = BioNewMemBuf();
  if (bio == nullptr) return false;
  BioWrite(bio, data.data(), static_cast<int>(data.size()));
  void* p12 = D2iPkcs12Bio(bio);
  bool result = false;
  if (p12 != nullptr) {
    // Null from the start, so the clean-up below has defined values to work with when the parse
    // fails.
    void* key = nullptr;
    void* cert = nullptr;
    void* ca = nullptr;
    RawByteString pass = KeyPassword.AsString();
    ErrClearError();
    if (Pkcs12Parse(p12, pass, &key, &cert, &ca) <= 0) {
      ProcessSSLError(false, 0, 0, "PKCS12parse");
    } else if (SslCtxUseCertificate(FCtx, cert) <= 0) {
      ProcessSSLError(false, 0, 0, "SSLCTXusecertificate");
    } else if (SslCtxUsePrivateKey(FCtx, key) <= 0) {
      ProcessSSLError(false, 0, 0, "SSLCTXusePrivateKey");
    } else {
      result = true;
    }
    // KeyPassword is handed out as plain text, so this copy is overwritten before its memory goes
    // back to the heap.
    WipeString(pass);
    EvpPkeyFree(key);
    if (cert != nullptr) X509Free(cert);
    SkX509PopFree(ca);
    Pkcs12Free(p12);
  }
  BioFreeAll(bio);
  return result;
}

int TSSLOpenSSL::PasswordCallback(char* buffer, int size, int /*rwflag*/, void* userdata) {
  if (buffer == nullptr || size < 1) return 0;
  RawByteString password;
  if (auto* plugin = static_cast<TCustomSSL*>(userdata)) password = plugin->KeyPassword.AsString();
  // One byte is kept for the closing zero, which the returned length leaves out. With size 5 and a
  // password of 8 bytes, n is min(8, 4) = 4 and buffer[4] takes the zero.
  const size_t n = std::min(password.size(), static_cast<size_t>(size - 1));
  std::memcpy(buffer, password.data(), n);
  buffer[n] = 0;
  WipeString(password);
  return static_cast<int>(n);
}

// Called from within SslConnect for the certificates of the chain. The result decides: 0 refuses,
// 1 lets the verification go on.
int TSSLOpenSSL::VerifyCallback(int preverify_ok, void* store_ctx) {
  int result = preverify_ok;
  TSSLOpenSSL* plugin = t_current_openssl;
  if (plugin != nullptr) {
    CP("SSLVerifyCb");
    try {
      // DoVerifyCallback runs with this lock held, so calls from several connections take turns.
      // The guard is inside the try, so an exception releases it as well.
      TRkLockGuard guard(OpenSSLLock);
      const int error = X509StoreCtxGetError(store_ctx);
      const int depth = X509StoreCtxGetErrorDepth(store_ctx);
      result = plugin->DoVerifyCallback(preverify_ok, store_ctx, error, depth);
    } catch (...) {
      // An exception must not cross the library: the certificate is refused.
      return 0;
    }
  }
  return result;
}

bool TSSLOpenSSL::SetPeerIdentityCheck() {
  if (!VerifyCert) return true;
  const RawByteString host = Unbracketed(HostnameToVerify);
  // OpenSSL takes an empty name to mean that no name is to be checked, so it must not get as far
  // as the calls below.
  if (host.empty()) {
    OwnError("No host name to verify the server certificate against");
    return false;
  }
  if (!HasSetHostVerification()) {
    OwnError("The TLS library cannot check host names");
    return false;
  }
  // This pointer belongs to FSsl and must not be freed here.
  void* param = SslGet0Param(FSsl);
  if (param == nullptr) {
    OwnError("The TLS library cannot check host names");
    return false;
  }
  int set = 0;
  if (IsAddressLiteral(host)) {
    set = X509VerifyParamSet1IpAsc(param, host);
  } else {
    X509VerifyParamSetHostflags(param, kX509CheckFlagNoPartialWildcards);
    set = X509VerifyParamSet1Host(param, host);
  }
  if (set != 1) {
    ProcessSSLError(false, 0, 0, "X509VerifyParamSet1Host");
    // The setter can fail without leaving an entry in the queue. If the socket layer has no text
    // either, the refusal still gets a reason.
    if (LastErrorDesc.empty()) OwnError("The host name to verify could not be set");
    return false;
  }
  return true;
}

bool TSSLOpenSSL::Connect(void* session) {
  TTCPBlockSocket& socket = *BlockSocket;
  // The replacement is stored in the socket, so it stays in force after this call.
  if (socket.GetConnectionTimeout() == 0) socket.SetConnectionTimeout(socket.NonblockSendTimeout);
  CP("OpenSSLConn");
  if (socket.GetSocket() == -1) {
    CP("OpenSSLConnInval");
    return false;
  }
  // A context that is already prepared is used as it is. HostnameToVerify and SNIHost are read
  // further down, so those two may still change after Prepare.
  if (!Initialized && !Prepare(false)) {
    CP("OpenSSLConnX");
    return false;
  }
  bool result = false;
  {
    CP("OpenSSLConn1");
    // Must exist before SslConnect, which runs VerifyCallback. Its destructor clears the pointer
    // on the early returns and exceptions below too.
    TCurrentScope current(this);
    // The library compares the name while it verifies the chain, so the name must be set before
    // the hand-shake starts.
    if (!SetPeerIdentityCheck()) return false;
    ErrClearError();
    if (SslSetFd(FSsl, socket.GetSocket()) != 1) {
      CP("OpenSSLConn2");
      ProcessSSLError(false, 0, 0, "sslsetfd");
      CP("OpenSSLConn3");
      return false;
    }
    CP("OpenSSLConn4");
    // A server name goes into the hello; an address is never sent as one.
    if (!SNIHost.empty() && !IsAddressLiteral(SNIHost)) {
      ErrClearError();
      if (SslCtrl(FSsl, kSslCtrlSetTlsextHostname, kTlsextNametypeHostName,
                  const_cast<char*>(SNIHost.c_str())) != 1) {
        ProcessSSLError(false, 0, 0, "SslSetTlsExtHostname(" + SNIHost + ")");
      }
    }
    // The waits below need a positive limit. A timeout of 0 was replaced at the top, so this is
    // reached with a negative one, or when NonblockSendTimeout is itself below 1.
    if (socket.GetConnectionTimeout() < 1) {
      throw ENetSocketError("Trying to call blocking sslconnect");
    }
    CP("OpenSSLConn8");
    const bool saved_mode = socket.GetNonBlockMode();
    // In this mode SslConnect returns and says what it waits for, instead of blocking in the
    // descriptor, so CanRead and CanWrite can bound the wait.
    socket.SetNonBlockMode(true);
    if (session != nullptr) {
      ErrClearError();
      // Has to come before SslConnect to have an effect. A refused session is only recorded, and a
      // full hand-shake follows. The library takes its own reference; the caller still releases
      // the session with FreeSession.
      if (SslSetSession(FSsl, session) != 1) ProcessSSLError(false, 0, 0, "sslsetsession");
    }
    int r = 0;
    int e = 0;
    try {
      do {
        CP("OpenSSLConn9");
        ErrClearError();
        r = SslConnect(FSsl);
        CP("OpenSSLConn10");
        e = SslGetError(FSsl, r);
        if (e == kSslErrorWantRead) {
          // A wait that runs out leaves the loop with e still asking for data, which the test
          // after the loop treats as failure. The timeout limits each wait, not the hand-shake as
          // a whole.
          if (!socket.CanRead(socket.GetConnectionTimeout())) break;
        } else if (e == kSslErrorWantWrite) {
          if (!socket.CanWrite(socket.GetConnectionTimeout())) break;
        }
      } while (e == kSslErrorWantRead || e == kSslErrorWantWrite);
    } catch (...) {
      socket.SetNonBlockMode(saved_mode);
      throw;
    }
    CP("OpenSSLConn20");
    socket.SetNonBlockMode(saved_mode);
    if (e != kSslErrorNone) {
      CP("OpenSSLConn21");
      ProcessSSLError(true, r, e, "sslconnect (nonblocking)");
      // After a wait that ran out, ProcessSSLError finds an empty queue and, for a want-read or
      // want-write code, does not ask the socket layer. Both fields would then stay blank, so a
      // text is set here.
      if (LastError == 0 && LastErrorDesc.empty()) OwnError("TLS hand-shake did not complete");
      return false;
    }
    if (VerifyCert) {
      // The verdict of the chain and the name, confirmed after the
      // hand-shake: a certificate must have been shown and accepted.
      void* peer = SslGetPeerCertificate(FSsl);
      // The library also reports success, 0, when the peer showed no certificate, so the
      // certificate itself is tested as well. In that case the message ends in "(0)".
      const long verify = SslGetVerifyResult(FSsl);
      if (peer != nullptr) X509Free(peer);
      if (peer == nullptr || verify != kX509VOk) {
        OwnError("Server certificate not verified (" + std::to_string(verify) + ")");
        return false;
      }
    }
    SSLEnabled = true;
    result = true;
  }
  CP("OpenSSLConnX");
  return result;
}

// Adds a reference that the caller owns and must give back through FreeSession.
void* TSSLOpenSSL::GetSession() { return FSsl != nullptr ? SslGet1Session(FSsl) : nullptr; }

void TSSLOpenSSL::FreeSession(void* session) {
  if (session != nullptr) SslSessionFree(session);
}

// Prepares anew for each connection, even when Initialized is set, whereas Connect reuses what is
// there.
bool TSSLOpenSSL::Accept() {
  if (BlockSocket->GetSocket() == -1 || !Prepare(true)) return false;
  ErrClearError();
  if (SslSetFd(FSsl, BlockSocket->GetSocket()) != 1) {
    ProcessSSLError(false, 0, 0, "sslsetfd (in Accept)");
    return false;
  }
  // A client that connects and then stalls must not hold the server for
  // ever: the hand-shake waits in the socket's readiness waits, as long as
  // a connection may take.
  TTCPBlockSocket& socket = *BlockSocket;
  int32_t timeout = socket.GetConnectionTimeout();
  // Falls back from the connection timeout to NonblockSendTimeout and then to 60000, so the waits
  // have a positive limit. Unlike in Connect, the socket's own setting is left alone.
  if (timeout < 1) timeout = socket.NonblockSendTimeout;
  if (timeout < 1) timeout = 60000;
  const bool saved_mode = socket.GetNonBlockMode();
  socket.SetNonBlockMode(true);
  int r = 0;
  int e = 0;
  bool waited_out = false;
  try {
    do {
      ErrClearError();
      r = SslAccept(FSsl);
      e = r == 1 ? kSslErrorNone : SslGetError(FSsl, r);
      if ((e == kSslErrorWantRead && !socket.CanRead(timeout)) ||
          (e == kSslErrorWantWrite && !socket.CanWrite(timeout))) {
        // When a wait runs out, e still holds the want code. The flag lets the code below report
        // ETIMEDOUT rather than a TLS failure.
        waited_out = true;
        break;
      }
    } while (e == kSslErrorWantRead || e == kSslErrorWantWrite);
  } catch (...) {
    socket.SetNonBlockMode(saved_mode);
    throw;
  }
  socket.SetNonBlockMode(saved_mode);
  if (r == 1) {
    SSLEnabled = true;
    return true;
  }
  if (waited_out) {
    LastError = ETIMEDOUT;
    LastErrorDesc = "Connection timed out";
    return false;
  }
  ProcessSSLError(true, r, e, "sslAccept");
  return false;
}

// Sends the closing alert and waits briefly for the peer's. True means that both sides have
// closed, or that there was no connection object.
bool TSSLOpenSSL::Shutdown(bool deinit_after) {
  bool result = true;
  CP("sslshutd");
  if (FSsl != nullptr) {
    const uint64_t deadline = RkTickCount() + 1000;
    ErrClearError();
    int r = SslShutdown(FSsl);
    CP("sslshutdx" + std::to_string(r));
    int round = 0;
    while (r != 1) {
      ++round;
      CP("loop" + std::to_string(round));
      // Rounds 1 to 5 each repeat SslShutdown, so with the first call it runs at most six times.
      // The deadline of 1000 ticks can end the loop sooner.
      if (round > 5 || RkTickCount() >= deadline) {
        CP("sslshuttimo");
        result = false;
        if (GetThreadTrace()) WriteThreadTrace("SSL Shutdown timed out");
        break;
      }
      // A result of 0 is no error: our alert is out and the peer's is still missing. That is
      // handled as a wait for data, and SslShutdown is then called again.
      const int e = r != 0 ? SslGetError(FSsl, r) : kSslErrorWantRead;
      CP("sslshuterr" + std::to_string(e));
      if (e == kSslErrorWantRead) {
        bool readable = false;
        try {
          // A closed socket or an exception from the wait counts as nothing to read, so closing
          // ends with false and does not throw.
          readable = BlockSocket->GetSocket() != -1 && BlockSocket->CanRead(100);
        } catch (...) {
          readable = false;
        }
        if (!readable) {
          CP("sslshutnoread");
          result = false;
          break;
        }
      } else if (e != kSslErrorNone) {
        result = false;
        ProcessSSLError(true, r, e, "sslshutdown", true);
        break;
      }
      ErrClearError();
      r = SslShutdown(FSsl);
      CP("sslshutx" + std::to_string(r));
    }
  }
  CP("sslshutB");
  if (deinit_after) {
    CP("sslshutC");
    DeInit();
  }
  CP("sslshutX");
  return result;
}

// Returns the bytes written, 0 for an empty buffer or a connection the peer has closed, and -1
// with ETIMEDOUT when time runs out. On other failures it returns the library's result, with the
// error recorded.
int32_t TSSLOpenSSL::SendBuffer(const void* buffer, int32_t len, int32_t timeout) {
  LastError = 0;
  LastErrorDesc.clear();
  const uint64_t start = RkTickCount();
  ErrClearError();
  // OpenSSL leaves a write of zero bytes undefined, so it is not attempted.
  if (len == 0) return 0;
  // Shorter limits are raised: a caller's 500 becomes 10000.
  if (timeout < 10000) timeout = 10000;
  int r = 0;
  int e = 0;
  auto timed_out = [&]() {
    // Looked at only between waits, each of which may last the full timeout. With 10000, a wait
    // that ends at 9999 may be followed by another, so the call can take nearly 20000.
    const bool out = start + static_cast<uint64_t>(timeout) < RkTickCount();
    if (out && GetThreadTrace()) {
      WriteThreadTrace("Timeout in OpenSSL.SendBuffer trying to send " + std::to_string(len) +
                       " Bytes with timeout " + std::to_string(timeout));
    }
    return out;
  };
  do {
    ErrClearError();
    // After a want-read or want-write, OpenSSL requires the write to be repeated with the same
    // data and length, so the loop changes neither.
    r = SslWrite(FSsl, buffer, len);
    if (r > 0) return r;
    e = SslGetError(FSsl, r);
    if (e != kSslErrorWantRead && e != kSslErrorWantWrite) break;
    if (timed_out() || (e == kSslErrorWantRead && !BlockSocket->CanRead(timeout)) ||
        (e == kSslErrorWantWrite && !BlockSocket->CanWrite(timeout))) {
      LastError = ETIMEDOUT;
      LastErrorDesc = "Connection timed out";
      return -1;
    }
  } while (true);
  if (e == kSslErrorZeroReturn) return 0;
  ProcessSSLError(true, r, e, "SslWrite");
  return r;
}

int32_t TSSLOpenSSL::RecvBuffer(void* buffer, int32_t len, int32_t timeout) {
  CP("OpSSLRcvBuf");
  LastError = 0;
  LastErrorDesc.clear();
  ErrClearError();
  TDateTime first_empty = 0;
  int r = 0;
  int e = 0;
  do {
    CP("OpSSLRcvBuf1");
    ErrClearError();
    r = SslRead(FSsl, buffer, len);
    if (r > 0) return r;
    CP("OpSSLRcvBufZERO");
    const TDateTime now = NowUTC();
    // The minute starts at the first read that brings nothing. TDateTime counts days and a day has
    // 1440 minutes, so 1.0 / 1440 is one minute: after a first empty read at 10:00:00, one at
    // 10:00:59 goes on and one at 10:01:01 throws. Data that arrives later is still returned,
    // because the read comes before this test.
    if (first_empty == 0) {
      first_empty = now;
    } else if (now > first_empty + 1.0 / 1440) {
      throw ENetSocketError("SSL Timeout Error: No Data Received for One Minute");
    }
    CP("OpSSLRcvBuf2");
    e = SslGetError(FSsl, r);
    CP("OpSSLRcvBuf3");
    if ((e == kSslErrorWantRead && !BlockSocket->CanRead(timeout)) ||
        (e == kSslErrorWantWrite && !BlockSocket->CanWrite(timeout))) {
      // The wait ran out: a time-out, not a TLS failure.
      LastError = ETIMEDOUT;
      LastErrorDesc = "Connection timed out";
      return -1;
    }
  } while (e == kSslErrorWantRead || e == kSslErrorWantWrite);
  CP("OpSSLRcvBuf5");
  // The peer closed the TLS connection in an orderly way: end of data, not an error.
  if (e == kSslErrorZeroReturn) return 0;
  ProcessSSLError(true, r, e, "SslRead");
  return r;
}

int32_t TSSLOpenSSL::WaitingData(bool /*really_want_data*/) {
  CP("OpSSLWD");
  // Counts bytes already decrypted and held by the library, which a readiness wait on the
  // descriptor cannot see. Zero does not rule out data waiting in the socket.
  const int32_t result = FSsl != nullptr ? SslPending(FSsl) : 0;
  CP("OpSSLWD:" + std::to_string(result));
  return result;
}

void TSSLOpenSSL::ProcessSSLError(bool have_result, int32_t ssl_result, int32_t err_code,
                                  const RawByteString& call_name, bool quiet) {
  // Each call replaces the previous record, so the fields describe the latest failure only.
  LastErrorDesc.clear();
  LastError = 0;
  CP("SSLPrErr");
  const bool trace = GetThreadTrace();
  if (!quiet && trace) {
    if (!SSLEnabled) WriteThreadTrace(call_name + ": WARNING: SSLEnabled is false");
    if (!Initialized) WriteThreadTrace(call_name + ": WARNING: Initialized is false");
  }
  bool fallback = true;
  if (have_result) {
    CP("SSLPrErr1");
    if (err_code == 0) {
      CP("SSLPrErr2");
      err_code = SslGetError(FSsl, ssl_result);
      CP(std::to_string(err_code));
    }
    // Want codes and an orderly close say nothing about the socket, so its last error is consulted
    // only for these two codes, or when the caller had no result to pass.
    fallback = err_code == kSslErrorSyscall || err_code == kSslErrorSsl;
    if (fallback) {
      CP("SSLPrErr3");
      if (trace && (DebugMode.load() || !quiet)) {
        WriteThreadTrace(call_name + " SSL Error: " + std::to_string(err_code));
      }
    }
  }
  CP("SSLPrErr4");
  for (int round = 1; round <= 5; ++round) {
    RawByteString file;
    RawByteString func;
    RawByteString data;
    int line = 0;
    int flags = 0;
    CP("SSLPELoop" + std::to_string(round));
    // Takes the oldest entry off the queue. With two entries, A then B, LastError ends as B, while
    // the trace shows both. After five, the rest stay until the next ErrClearError.
    const unsigned long code = ErrGetErrorAll(file, line, func, data, flags);
    CP(std::to_string(code));
    if (code == 0) break;
    CP("SSLPrErr6");
    LastError = static_cast<int64_t>(code);
    CP("SSLPrErr7");
    if (code > 2147483647UL) {
      LastErrorDesc = "Unknown SSL Error " + std::to_string(code);
    } else {
      LastErrorDesc = ErrErrorString(code, 256);
    }
    CP("SSLPrErr8");
    if (!quiet && trace) {
      WriteThreadTrace(call_name + " Error Message: " + std::to_string(code) + " " + LastErrorDesc);
      if (!func.empty()) {
        WriteThreadTrace("Line " + std::to_string(line) + " in " + file + ": " + func + "; " +
                         data + ", " + std::to_string(flags));
      }
    }
    CP("SSLPrErr9");
  }
  CP("SSLPrErr10");
  if (fallback) {
    CP("SSLPrErr11");
    const int socket_error = socklayer::WSAGetLastError();
    if (trace && (DebugMode.load() || !quiet)) {
      WriteThreadTrace(call_name + " failed with WSAGetLastError=" + std::to_string(socket_error));
    }
    // The library's own error has priority; the socket's fills in only when the queue gave none.
    if (LastError == 0) {
      LastError = socket_error;
      LastErrorDesc = FormatErrorCodeText(socket_error);
    }
  }
}

// ---- Peer and cipher queries ----

RawByteString TSSLOpenSSL::GetSSLVersion() {
  return FSsl != nullptr ? SslGetVersion(FSsl) : RawByteString();
}

namespace {
// The peer's certificate for one query, freed at its end.
class TPeerCert {
 public:
  explicit TPeerCert(void* ssl) : cert_(ssl != nullptr ? SslGetPeerCertificate(ssl) : nullptr) {}
  ~TPeerCert() {
    if (cert_ != nullptr) X509Free(cert_);
  }
  // A copy would release the same certificate twice.
  TPeerCert(const TPeerCert&) = delete;
  TPeerCert& operator=(const TPeerCert&) = delete;
  void* get() const { return cert_; }

 private:
  void* cert_;
};
}  // namespace

RawByteString TSSLOpenSSL::GetPeerSubject() {
  TPeerCert cert(FSsl);
  // The name is part of the certificate, which must therefore live until the text has been made
  // from it.
  return cert.get() ? X509NameOneline(X509GetSubjectName(cert.get())) : RawByteString();
}

RawByteString TSSLOpenSSL::GetPeerIssuer() {
  TPeerCert cert(FSsl);
  return cert.get() ? X509NameOneline(X509GetIssuerName(cert.get())) : RawByteString();
}

RawByteString TSSLOpenSSL::GetPeerName() {
  RawByteString subject = GetPeerSubject();
  const size_t at = subject.find("/CN=");
  if (at != RawByteString::npos) {
    subject = subject.substr(at + 4);
    const size_t end = subject.find('/');
    if (end != RawByteString::npos) subject.resize(end);
  }
  return Trimmed(subject);
}

int32_t TSSLOpenSSL::GetPeerSerialNo() {
  TPeerCert cert(FSsl);
  if (cert.get() == nullptr) return -1;
  // The number is cut to 32 bits. A serial too large for a long, such as one of 16 bytes, comes
  // out as -1, the same as no certificate.
  return static_cast<int32_t>(Asn1IntegerGet(X509GetSerialNumber(cert.get())));
}

uint32_t TSSLOpenSSL::GetPeerNameHash() {
  TPeerCert cert(FSsl);
  return cert.get() ? X509NameHash(X509GetSubjectName(cert.get())) : 0;
}

RawByteString TSSLOpenSSL::GetPeerFingerprint() {
  TPeerCert cert(FSsl);
  return cert.get() ? X509Digest(cert.get(), "MD5") : RawByteString();
}

RawByteString TSSLOpenSSL::GetPeerFingerprintSHA1() {
  TPeerCert cert(FSsl);
  return cert.get() ? X509Digest(cert.get(), "SHA1") : RawByteString();
}

RawByteString TSSLOpenSSL::GetCertFingerprintSHA1(void* cert) {
  return cert != nullptr ? X509Digest(cert, "SHA1") : RawByteString();
}

// Describes the given certificate, or the peer's when cert is null. The caller keeps ownership of
// cert; the peer's is released here.
RawByteString TSSLOpenSSL::GetCertInfo(void* cert) {
  RawByteString text;
  if (cert != nullptr) {
    text = X509PrintText(cert);
  } else {
    TPeerCert peer(FSsl);
    text = X509PrintText(peer.get());
  }
  RawByteString result;
  // Leaves room for one added '\r' per 32 bytes, so 3200 bytes reserve 3300. Text with shorter
  // lines merely makes the string grow.
  result.reserve(text.size() + text.size() / 32);
  for (char c : text) {
    if (c == '\n') result += '\r';
    result += c;
  }
  return result;
}

RawByteString TSSLOpenSSL::GetCipherName() {
  return FSsl != nullptr ? SslCipherGetName(SslGetCurrentCipher(FSsl)) : RawByteString();
}

int32_t TSSLOpenSSL::GetCipherBits() {
  if (FSsl == nullptr) return 0;
  int alg = 0;
  // Returns the secret bits in use; the algorithm's own key length goes to alg, which
  // GetCipherAlgBits returns instead.
  return SslCipherGetBits(SslGetCurrentCipher(FSsl), &alg);
}

int32_t TSSLOpenSSL::GetCipherAlgBits() {
  if (FSsl == nullptr) return 0;
  int alg = 0;
  SslCipherGetBits(SslGetCurrentCipher(FSsl), &alg);
  return alg;
}

int32_t TSSLOpenSSL::GetVerifyCert() {
  // Success is 0 in the library's numbering, so 1 keeps a missing connection from looking
  // verified.
  return FSsl != nullptr ? static_cast<int32_t>(SslGetVerifyResult(FSsl)) : 1;
}

}  // namespace vantorell
