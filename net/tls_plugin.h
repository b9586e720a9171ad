#pragma once
// TCustomSSL: the TLS plug-in that every TCP socket owns (exactly one, made
// by the socket's constructor and freed by its destructor). The socket hands
// it the connection's settings and forwards the hand-shake, the transfer of
// application data, the shut-down and the questions about the peer to it.
// TSSLNone is the plug-in without TLS (the first choice and the fall-back);
// TSSLOpenSSL (net/openssl_plugin.h) works through the OpenSSL library
// loaded at run time.
//
// Plug-in classes are chosen through class references (TSSLClass): a name
// and a factory. SSLImplementation is the process-wide choice (written only
// under the OpenSSL lock, read without it); a thread of the HTTP client may
// override it for the sockets it creates (ThreadSSLImplementation, in
// net/tcp_socket.h).
//
// Threads: a plug-in belongs to its socket and is used by one thread at a
// time.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/object.h"
#include "foundation/password_string.h"
#include "foundation/types.h"

namespace vantorell {

class TTCPBlockSocket;
class TCustomSSL;

enum class TSSLType : uint8_t { LT_TLSv1_1 = 0, LT_TLSv1_2 = 1, LT_TLSv1_3 = 2, LT_SSHv2 = 3 };
// "LT_TLSv1_1" ... "LT_SSHv2".
const char* SSLTypeName(TSSLType type);

using THookVerifyCert = std::function<bool(TObject* sender)>;
// Asked for every certificate of the peer's chain with the plug-in's own
// verdict (Ok: 1 accepted, 0 refused). Its answer can only make the verdict
// stricter: a refused certificate stays refused.
using TVerifyCallback =
    std::function<int32_t(TObject* sender, int32_t ok, void* ctx, const RawByteString& host,
                          int32_t error, int32_t depth)>;

// A plug-in class: its name and its constructor.
struct TSSLClassInfo {
  const char* Name;
  std::unique_ptr<TCustomSSL> (*Create)(TTCPBlockSocket* socket);
};
using TSSLClass = const TSSLClassInfo*;

class TCustomSSL : public TObject {
 public:
  explicit TCustomSSL(TTCPBlockSocket* socket);
  ~TCustomSSL() override = default;
  TCustomSSL(const TCustomSSL&) = delete;
  TCustomSSL& operator=(const TCustomSSL&) = delete;

  // ---- Virtual operations, in their fixed order ----
  virtual void SetCertCAFile(const RawByteString& value) { CertCAFile = value; }
  virtual bool CreateSelfSignedCert(const RawByteString& host);
  // Copies the settings (not the events, the socket, the state or errors).
  virtual void Assign(const TCustomSSL& source);
  virtual RawByteString LibVersion() { return RawByteString(); }
  virtual RawByteString LibName() { return RawByteString(); }
  // Session: a handle from GetSession of an earlier connection, or null.
  virtual bool Connect(void* session);
  virtual void* GetSession() { return nullptr; }
  virtual void FreeSession(void* /*session*/) {}
  virtual bool Accept();
  virtual bool Shutdown(bool deinit_after);
  virtual int32_t SendBuffer(const void* buffer, int32_t len, int32_t timeout);
  virtual int32_t RecvBuffer(void* buffer, int32_t len, int32_t timeout);
  // Decrypted bytes the plug-in holds.
  virtual int32_t WaitingData(bool really_want_data);
  virtual RawByteString GetSSLVersion() { return RawByteString(); }
  virtual RawByteString GetPeerSubject() { return RawByteString(); }
  virtual int32_t GetPeerSerialNo() { return -1; }
  virtual RawByteString GetPeerIssuer() { return RawByteString(); }
  virtual RawByteString GetPeerName() { return RawByteString(); }
  virtual uint32_t GetPeerNameHash() { return 0; }
  virtual RawByteString GetPeerFingerprint() { return RawByteString(); }
  virtual RawByteString GetPeerFingerprintSHA1() { return RawByteString(); }
  virtual RawByteString GetCertInfo(void* /*cert*/) { return RawByteString(); }
  virtual RawByteString GetCertFingerprintSHA1(void* /*cert*/) { return RawByteString(); }
  virtual RawByteString GetCipherName() { return RawByteString(); }
  virtual int32_t GetCipherBits() { return 0; }
  virtual int32_t GetCipherAlgBits() { return 0; }
  virtual int32_t GetVerifyCert() { return 1; }

  // ---- Non-virtual operations ----
  // LastError -1, "SSL/TLS support is not compiled!".
  void ReturnError();
  // The handler's answer when one is set (never more lenient than Ok),
  // else Ok.
  int32_t DoVerifyCallback(int32_t ok, void* ctx, int32_t error, int32_t depth);

  // Verification of the peer is on for every plug-in; SetVerifyCert(false)
  // takes effect only where UnverifiedTLSPermitted says so.
  bool GetVerifyCert() const { return VerifyCert; }
  void SetVerifyCert(bool value);

  TTCPBlockSocket* GetBlockSocket() const { return BlockSocket; }
  bool GetSSLEnabled() const { return SSLEnabled; }
  int64_t GetLastError() const { return LastError; }
  const RawByteString& GetLastErrorDesc() const { return LastErrorDesc; }
  bool GetNeedsNonBlocking() const { return NeedsNonBlocking; }

  // ---- Published settings and events ----
  THookVerifyCert OnVerifyCert;
  TVerifyCallback OnVerifyCallback;
  TSSLType SSLType = TSSLType::LT_TLSv1_2;
  TPasswordString KeyPassword;
  RawByteString Ciphers;
  RawByteString CertificateFile;
  RawByteString PrivateKeyFile;
  RawByteString Certificate;
  RawByteString PrivateKey;
  RawByteString PFX;
  RawByteString PFXfile;
  RawByteString CertCA;
  RawByteString CertCAFile;
  RawByteString TrustCertificate;
  RawByteString TrustCertificateFile;
  RawByteString Username;
  TPasswordString Password;
  RawByteString SSHChannelType;
  RawByteString SSHChannelArg1;
  RawByteString SSHChannelArg2;
  int32_t CertComplianceLevel = -1;
  RawByteString HostnameToVerify;
  RawByteString SNIHost;

 protected:
  bool NeedsNonBlocking = false;
  TTCPBlockSocket* BlockSocket = nullptr;
  bool SSLEnabled = false;
  int64_t LastError = 0;
  RawByteString LastErrorDesc;
  bool VerifyCert = true;
};

// The plug-in without TLS: every hand-shake fails with -1.
class TSSLNone : public TCustomSSL {
 public:
  using TCustomSSL::TCustomSSL;
  RawByteString LibVersion() override { return "Without SSL support"; }
  RawByteString LibName() override { return "ssl_none"; }
};

extern const TSSLClassInfo kSSLNoneClass;

// The plug-in class that new sockets use (the no-TLS class until OpenSSL
// has loaded), and the one used where OpenSSL is not.
inline std::atomic<TSSLClass> SSLImplementation{&kSSLNoneClass};
inline std::atomic<TSSLClass> AlternativeSSLImplementation{&kSSLNoneClass};
// True: a plug-in does not warn about a missing CA bundle (the service sets
// it at start-up).
inline std::atomic<bool> NoCACertWarning{false};

// Whether SetVerifyCert(false) may take effect. Only the test programs'
// own library defines it; in the service program the weak reference stays
// unresolved, so nothing in the program can switch verification off.
bool UnverifiedTLSPermitted() __attribute__((weak));

}  // namespace vantorell
