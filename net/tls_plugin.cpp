/*
 * Base behaviour for TLS plug-ins. The hand-shake and transfer methods here all refuse, recording
 * error -1 through ReturnError, so a working plug-in has to override them. Settings live in plain
 * fields that Assign carries from one plug-in to another, while DoVerifyCallback combines the
 * library's certificate verdict with that of an optional handler.
 */
#include "net/tls_plugin.h"

#include <sys/stat.h>

#include "foundation/console.h"
#include "foundation/path_utils.h"
#include "foundation/unicode.h"
#include "system/file_api.h"

namespace vantorell {
namespace {

std::unique_ptr<TCustomSSL> CreateSSLNone(TTCPBlockSocket* socket) {
  return std::make_unique<TSSLNone>(socket);
}

}  // namespace

// Its address also serves as a marker: the TTCPBlockSocket constructor takes it to mean that no
// plug-in has been chosen yet.
const TSSLClassInfo kSSLNoneClass = {"TSSLNone", &CreateSSLNone};

const char* SSLTypeName(TSSLType type) {
  // The order must follow the values of TSSLType, which index this table; a value past the end
  // gives an empty text.
  static constexpr const char* kNames[] = {"LT_TLSv1_1", "LT_TLSv1_2", "LT_TLSv1_3", "LT_SSHv2"};
  const auto index = static_cast<size_t>(type);
  return index < std::size(kNames) ? kNames[index] : "";
}

TCustomSSL::TCustomSSL(TTCPBlockSocket* socket) : BlockSocket(socket) {
  CertCAFile = Utf8Encode(GetCACertFile());
  struct stat st {};
  // A missing file only leaves a console line; construction goes on with the path kept.
  if (!NoCACertWarning.load() && !PathStatus(CertCAFile, st)) {
    WriteConsoleLine("SSL Trusted Certificates File not found: " + CertCAFile);
  }
}

void TCustomSSL::SetVerifyCert(bool value) {
  // Turning verification on always works. Turning it off needs UnverifiedTLSPermitted to be set
  // and to return true; otherwise VerifyCert silently keeps its value.
  if (value || (UnverifiedTLSPermitted != nullptr && UnverifiedTLSPermitted())) VerifyCert = value;
}

bool TCustomSSL::CreateSelfSignedCert(const RawByteString& /*host*/) { return false; }

// Copies settings only: the socket, the last error and OnVerifyCallback stay those of the target.
void TCustomSSL::Assign(const TCustomSSL& source) {
  Username = source.Username;
  Password = source.Password;
  VerifyCert = source.VerifyCert;
  SSLType = source.SSLType;
  KeyPassword = source.KeyPassword;
  Ciphers = source.Ciphers;
  CertificateFile = source.CertificateFile;
  PrivateKeyFile = source.PrivateKeyFile;
  CertCAFile = source.CertCAFile;
  CertCA = source.CertCA;
  TrustCertificate = source.TrustCertificate;
  TrustCertificateFile = source.TrustCertificateFile;
  Certificate = source.Certificate;
  PrivateKey = source.PrivateKey;
  PFX = source.PFX;
  PFXfile = source.PFXfile;
  CertComplianceLevel = source.CertComplianceLevel;
  SNIHost = source.SNIHost;
  HostnameToVerify = source.HostnameToVerify;
}

void TCustomSSL::ReturnError() {
  LastError = -1;
  LastErrorDesc = "SSL/TLS support is not compiled!";
}

bool TCustomSSL::Connect(void* /*session*/) {
  ReturnError();
  return false;
}

bool TCustomSSL::Accept() {
  ReturnError();
  return false;
}

bool TCustomSSL::Shutdown(bool /*deinit_after*/) {
  ReturnError();
  return false;
}

int32_t TCustomSSL::SendBuffer(const void* /*buffer*/, int32_t /*len*/, int32_t /*timeout*/) {
  ReturnError();
  return -1;
}

int32_t TCustomSSL::RecvBuffer(void* /*buffer*/, int32_t /*len*/, int32_t /*timeout*/) {
  ReturnError();
  return -1;
}

int32_t TCustomSSL::WaitingData(bool /*really_want_data*/) {
  ReturnError();
  // 0 rather than -1, so TTCPBlockSocket::WaitingData goes on to the base class's count.
  return 0;
}

int32_t TCustomSSL::DoVerifyCallback(int32_t ok, void* ctx, int32_t error, int32_t depth) {
  // Without a handler the library's verdict passes through unchanged.
  if (!OnVerifyCallback) return ok;
  const int32_t verdict = OnVerifyCallback(this, ok, ctx, HostnameToVerify, error, depth);
  // A handler may refuse what the library accepted, never the reverse.
  return (ok != 0 && verdict != 0) ? 1 : 0;
}

}  // namespace vantorell
