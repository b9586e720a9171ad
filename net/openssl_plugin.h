#pragma once
// TSSLOpenSSL: the TLS plug-in that works through OpenSSL (loaded at run
// time, net/openssl_binding.h). It owns one OpenSSL context and one
// connection object, fills the context from its settings (TLS 1.2 at least,
// the cipher list, the trusted CA bundle as the only trust anchors, peer
// verification), runs the client hand-shake on the socket's descriptor with
// the socket's readiness waits, sends the server name, checks the server's
// certificate and its host name (or IP address) and maps OpenSSL failures to
// LastError and LastErrorDesc.
//
// As a server (Accept) it shows the configured certificate and key, or,
// when it was given none, a certificate it makes for itself
// (CreateSelfSignedCert, net/openssl_self_signed.cpp) and keeps for its
// later connections.
//
// The host-name check fails closed: without a name to check, without the
// library's checking entry points, or when the name cannot be set, the
// hand-shake is refused; the verification result is confirmed after it.
//
// Threads: a plug-in belongs to one socket and one thread at a time. While
// Connect runs, the thread's CurrentOpenSSL names it (the library's
// verification callback finds it there).
#include <cstdint>

#include "foundation/exceptions.h"
#include "net/tls_plugin.h"

namespace vantorell {

class TSSLOpenSSL : public TCustomSSL {
 public:
  explicit TSSLOpenSSL(TTCPBlockSocket* socket);
  ~TSSLOpenSSL() override;

  // An EC P-256 key and a self-signed certificate for Host (a DNS name or
  // an address), as DER bytes in PrivateKey and Certificate; false, with
  // the error recorded and both empty, when none can be made.
  bool CreateSelfSignedCert(const RawByteString& host) override;
  RawByteString LibVersion() override;
  RawByteString LibName() override { return "openssl_tls"; }
  bool Connect(void* session) override;
  void* GetSession() override;
  void FreeSession(void* session) override;
  bool Accept() override;
  bool Shutdown(bool deinit_after) override;
  int32_t SendBuffer(const void* buffer, int32_t len, int32_t timeout) override;
  int32_t RecvBuffer(void* buffer, int32_t len, int32_t timeout) override;
  int32_t WaitingData(bool really_want_data) override;
  RawByteString GetSSLVersion() override;
  RawByteString GetPeerSubject() override;
  int32_t GetPeerSerialNo() override;
  RawByteString GetPeerIssuer() override;
  RawByteString GetPeerName() override;
  uint32_t GetPeerNameHash() override;
  RawByteString GetPeerFingerprint() override;
  RawByteString GetPeerFingerprintSHA1() override;
  RawByteString GetCertInfo(void* cert) override;
  RawByteString GetCertFingerprintSHA1(void* cert) override;
  RawByteString GetCipherName() override;
  int32_t GetCipherBits() override;
  int32_t GetCipherAlgBits() override;
  int32_t GetVerifyCert() override;

  bool Init(bool server);
  bool DeInit();
  bool Prepare(bool server);
  // Records the failure of an OpenSSL call (the error queue, else the
  // socket layer's error); raises nothing.
  void ProcessSSLError(bool have_result, int32_t ssl_result, int32_t err_code,
                       const RawByteString& call_name, bool quiet = false);

  bool GetInitialized() const { return Initialized; }

  // Called by OpenSSL.
  static int PasswordCallback(char* buffer, int size, int rwflag, void* userdata);
  static int VerifyCallback(int preverify_ok, void* store_ctx);

 private:
  bool LoadCertificatesAndKeys();
  bool LoadPFX(const RawByteString& data);
  // Sets the name or address the peer's certificate must carry; false when
  // that cannot be done (the hand-shake must not run then).
  bool SetPeerIdentityCheck();
  // Records a failure of the plug-in's own (not from the library's queue).
  void OwnError(const RawByteString& text);

  void* FSsl = nullptr;
  void* FCtx = nullptr;
  bool Initialized = false;
};

extern const TSSLClassInfo kSSLOpenSSLClass;

// The plug-in whose Connect runs on the calling thread (null otherwise).
TSSLOpenSSL* CurrentOpenSSL();

}  // namespace vantorell
