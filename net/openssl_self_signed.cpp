// The certificate a TLS server makes for itself when it was given none: a
// new EC P-256 key, a certificate signed with it (SHA-256) for one host name
// or address, valid from a day back (for peers whose clocks run behind) for
// sixty days, with a random positive serial number. It names the host in
// the subject's common name and in the subject alternative names, is no CA
// and serves TLS servers only. Key and certificate are kept as DER bytes in
// PrivateKey and Certificate, where a configured pair would be.
#include <cctype>

#include "net/openssl_binding.h"
#include "net/openssl_plugin.h"
#include "net/socket_layer.h"

namespace vantorell {
namespace {

constexpr long kSecondsValidBefore = 86400;
constexpr long kSecondsValidAfter = 60L * 86400;
constexpr int kSerialBytes = 16;
// The longest common name a certificate may carry; a longer host name is
// named in the alternative names only.
constexpr size_t kMaxCommonName = 64;

// An OpenSSL object freed through its wrapper when the scope ends.
template <void (*Free)(void*)>
class TOwned {
 public:
  explicit TOwned(void* object) : object_(object) {}
  ~TOwned() {
    if (object_ != nullptr) Free(object_);
  }
  TOwned(const TOwned&) = delete;
  TOwned& operator=(const TOwned&) = delete;
  void* get() const { return object_; }

 private:
  void* object_;
};

// A DNS name of letters, digits, '-' and '_' in labels of 1 to 63 bytes,
// 253 bytes at most: nothing that the extension's text form would read as
// a further entry.
bool IsHostName(const RawByteString& name) {
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (const char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return label > 0;
}

// The DER form of a certificate or key, written through a memory buffer.
bool DerBytes(int (*write)(void*, void*), void* object, RawByteString& out) {
  TOwned<BioFreeAll> bio(BioNewMemBuf());
  if (bio.get() == nullptr || write(bio.get(), object) != 1) return false;
  const long pending = BioCtrlPending(bio.get());
  if (pending <= 0) return false;
  out.resize(static_cast<size_t>(pending));
  const int got = BioRead(bio.get(), out.data(), static_cast<int>(pending));
  if (got <= 0) return false;
  out.resize(static_cast<size_t>(got));
  return true;
}

// A new EC P-256 key, null on failure.
void* NewKey() {
  TOwned<EvpPkeyCtxFree> ctx(EvpPkeyCtxNewId(kEvpPkeyEc));
  void* key = nullptr;
  if (ctx.get() == nullptr || EvpPkeyKeygenInit(ctx.get()) != 1 ||
      EvpPkeyCtxCtrl(ctx.get(), kEvpPkeyEc, kEvpPkeyOpParamgen | kEvpPkeyOpKeygen,
                     kEvpPkeyCtrlEcParamgenCurveNid, kNidX962Prime256v1, nullptr) <= 0 ||
      EvpPkeyKeygen(ctx.get(), &key) != 1) {
    EvpPkeyFree(key);
    return nullptr;
  }
  return key;
}

// A random positive serial number of full length.
bool SetSerial(void* cert) {
  RawByteString serial(kSerialBytes, '\0');
  if (RandBytes(serial.data(), kSerialBytes) != 1) return false;
  serial[0] = static_cast<char>((serial[0] & 0x3F) | 0x40);
  TOwned<BnFree> number(BnBin2bn(serial));
  return number.get() != nullptr &&
         BnToAsn1Integer(number.get(), X509GetSerialNumber(cert)) != nullptr;
}

}  // namespace

bool TSSLOpenSSL::CreateSelfSignedCert(const RawByteString& host) {
  Certificate.clear();
  PrivateKey.clear();
  RawByteString name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  const bool address = IsIP(name) || IsIP6(name);
  if (!address && name.size() > 1 && name.back() == '.') name.pop_back();
  if (!address && !IsHostName(name)) {
    OwnError("No certificate can be made for the host name \"" + host + "\"");
    return false;
  }
  LastError = 0;
  LastErrorDesc.clear();
  ErrClearError();
  auto fail = [this](const char* step) {
    ProcessSSLError(false, 0, 0, RawByteString("CreateSelfSignedCert(") + step + ")");
    return false;
  };
  TOwned<EvpPkeyFree> key(NewKey());
  if (key.get() == nullptr) return fail("key");
  TOwned<X509Free> cert(X509New());
  void* x509 = cert.get();
  // Version 2 is the third version of X.509, the one with extensions.
  if (x509 == nullptr || X509SetVersion(x509, 2) != 1) return fail("X509New");
  if (!SetSerial(x509)) return fail("serial");
  if (X509GmtimeAdj(X509GetmNotBefore(x509), -kSecondsValidBefore) == nullptr ||
      X509GmtimeAdj(X509GetmNotAfter(x509), kSecondsValidAfter) == nullptr) {
    return fail("validity");
  }
  if (X509SetPubkey(x509, key.get()) != 1) return fail("X509SetPubkey");
  void* subject = X509GetSubjectName(x509);
  if (subject == nullptr || X509NameAddEntryByTxt(subject, "C", kMbstringAsc, "CZ") != 1 ||
      (name.size() <= kMaxCommonName &&
       X509NameAddEntryByTxt(subject, "CN", kMbstringAsc, name) != 1) ||
      X509SetIssuerName(x509, subject) != 1) {
    return fail("subject");
  }
  const struct {
    int nid;
    RawByteString value;
  } extensions[] = {{kNidSubjectAltName, (address ? "IP:" : "DNS:") + name},
                    {kNidBasicConstraints, "CA:FALSE"},
                    {kNidExtKeyUsage, "serverAuth"}};
  for (const auto& extension : extensions) {
    TOwned<X509ExtensionFree> made(X509V3ExtConfNid(extension.nid, extension.value));
    if (made.get() == nullptr || X509AddExt(x509, made.get(), -1) != 1) return fail("extension");
  }
  const void* sha256 = EvpGetDigestbyname("SHA256");
  if (sha256 == nullptr || X509Sign(x509, key.get(), sha256) <= 0) return fail("X509Sign");
  RawByteString cert_der;
  RawByteString key_der;
  if (!DerBytes(&I2dX509Bio, x509, cert_der) || !DerBytes(&I2dPrivateKeyBio, key.get(), key_der)) {
    return fail("DER");
  }
  Certificate = std::move(cert_der);
  PrivateKey = std::move(key_der);
  return true;
}

}  // namespace vantorell
