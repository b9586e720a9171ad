// The wrappers of the OpenSSL binding that make a key pair and a
// certificate. Each answers its default (0, null or no action) when the
// library or the entry point is missing.
#include "net/openssl_binding.h"
#include "net/openssl_entries.h"

namespace vantorell {

using namespace openssl_entries;

void* EvpPkeyCtxNewId(int id) {
  auto f = Use<void* (*)(int, void*)>(e_EVP_PKEY_CTX_new_id);
  // The null second argument names no engine, so the library picks its default implementation for
  // id, such as kEvpPkeyRsa or kEvpPkeyEc.
  return f ? f(id, nullptr) : nullptr;
}
void EvpPkeyCtxFree(void* ctx) {
  // A null ctx is skipped here, so cleanup after a failed EvpPkeyCtxNewId needs no test of its
  // own.
  if (auto f = Use<void (*)(void*)>(e_EVP_PKEY_CTX_free); f && ctx) f(ctx);
}
// Settings go between EvpPkeyKeygenInit and EvpPkeyKeygen. OpenSSL can answer -2 for an
// unsupported command, so only a result above 0 is success.
int EvpPkeyCtxCtrl(void* ctx, int key_type, int optype, int cmd, int p1, void* p2) {
  auto f = Use<int (*)(void*, int, int, int, int, void*)>(e_EVP_PKEY_CTX_ctrl);
  return f ? f(ctx, key_type, optype, cmd, p1, p2) : 0;
}
int EvpPkeyKeygenInit(void* ctx) {
  auto f = Use<int (*)(void*)>(e_EVP_PKEY_keygen_init);
  return f ? f(ctx) : 0;
}
// OpenSSL makes a new key only when *pkey is null and otherwise reuses the key it points to, so
// the pointer must be set before the call. A missing entry point leaves it untouched.
int EvpPkeyKeygen(void* ctx, void** pkey) {
  auto f = Use<int (*)(void*, void**)>(e_EVP_PKEY_keygen);
  return f ? f(ctx, pkey) : 0;
}
const void* EvpGetDigestbyname(const RawByteString& name) {
  auto f = Use<const void* (*)(const char*)>(e_EVP_get_digestbyname);
  return f ? f(name.c_str()) : nullptr;
}
void* X509New() {
  auto f = Use<void* (*)()>(e_X509_new);
  return f ? f() : nullptr;
}
// X.509 versions count from zero: 2 makes a version 3 certificate, the one that can carry
// extensions.
int X509SetVersion(void* x509, long version) {
  auto f = Use<int (*)(void*, long)>(e_X509_set_version);
  return f ? f(x509, version) : 0;
}
int X509SetPubkey(void* x509, void* pkey) {
  auto f = Use<int (*)(void*, void*)>(e_X509_set_pubkey);
  return f ? f(x509, pkey) : 0;
}
// OpenSSL copies the name, so a self-signed certificate can pass its own subject, once that is
// complete.
int X509SetIssuerName(void* x509, void* name) {
  auto f = Use<int (*)(void*, void*)>(e_X509_set_issuer_name);
  return f ? f(x509, name) : 0;
}
int X509NameAddEntryByTxt(void* name, const RawByteString& field, int type,
                          const RawByteString& value) {
  auto f = Use<int (*)(void*, const char*, int, const unsigned char*, int, int, int)>(
      e_X509_NAME_add_entry_by_txt);
  // Length -1 makes OpenSSL measure the value up to its first NUL; location -1 with set 0 appends
  // the entry as a new component of its own.
  return f ? f(name, field.c_str(), type, reinterpret_cast<const unsigned char*>(value.c_str()), -1,
               -1, 0)
           : 0;
}
void* X509GetmNotBefore(void* x509) {
  auto f = Use<void* (*)(void*)>(e_X509_getm_notBefore);
  return f ? f(x509) : nullptr;
}
void* X509GetmNotAfter(void* x509) {
  auto f = Use<void* (*)(void*)>(e_X509_getm_notAfter);
  return f ? f(x509) : nullptr;
}
void* X509GmtimeAdj(void* time, long seconds) {
  auto f = Use<void* (*)(void*, long)>(e_X509_gmtime_adj);
  return f ? f(time, seconds) : nullptr;
}
void* X509V3ExtConfNid(int nid, const RawByteString& value) {
  auto f = Use<void* (*)(void*, void*, int, const char*)>(e_X509V3_EXT_conf_nid);
  // With no configuration or context, only self-contained values work, such as "CA:TRUE" for
  // kNidBasicConstraints.
  return f ? f(nullptr, nullptr, nid, value.c_str()) : nullptr;
}
// The certificate takes a copy, so the caller still frees extension; location -1 appends.
int X509AddExt(void* x509, void* extension, int location) {
  auto f = Use<int (*)(void*, void*, int)>(e_X509_add_ext);
  return f ? f(x509, extension, location) : 0;
}
void X509ExtensionFree(void* extension) {
  if (auto f = Use<void (*)(void*)>(e_X509_EXTENSION_free); f && extension) f(extension);
}
// Signing comes last, since the signature covers the fields set before it.
int X509Sign(void* x509, void* pkey, const void* digest) {
  auto f = Use<int (*)(void*, void*, const void*)>(e_X509_sign);
  return f ? f(x509, pkey, digest) : 0;
}
int RandBytes(void* buffer, int length) {
  auto f = Use<int (*)(void*, int)>(e_RAND_bytes);
  return f ? f(buffer, length) : 0;
}
void* BnBin2bn(const RawByteString& bytes) {
  auto f = Use<void* (*)(const unsigned char*, int, void*)>(e_BN_bin2bn);
  // Pointer and size are passed, so zero bytes count; the bytes are read big-endian, so 01 00
  // gives 256.
  return f ? f(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
               nullptr)
           : nullptr;
}
// A non-null integer is overwritten in place, while null makes OpenSSL allocate one; bn stays the
// caller's either way.
void* BnToAsn1Integer(void* bn, void* integer) {
  auto f = Use<void* (*)(const void*, void*)>(e_BN_to_ASN1_INTEGER);
  return f ? f(bn, integer) : nullptr;
}
void BnFree(void* bn) {
  if (auto f = Use<void (*)(void*)>(e_BN_free); f && bn) f(bn);
}
int I2dX509Bio(void* bio, void* x509) {
  auto f = Use<int (*)(void*, void*)>(e_i2d_X509_bio);
  return f ? f(bio, x509) : 0;
}
int I2dPrivateKeyBio(void* bio, void* pkey) {
  auto f = Use<int (*)(void*, void*)>(e_i2d_PrivateKey_bio);
  return f ? f(bio, pkey) : 0;
}

}  // namespace vantorell
