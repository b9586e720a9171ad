#pragma once
// The OpenSSL binding: libssl and libcrypto loaded at run time by file name
// (the program does not link libssl), their entry points looked up by name,
// and one wrapper per entry point. A wrapper loads the libraries on first
// use; when they cannot be loaded, or the entry point is missing, it answers
// a fixed default without calling anything, so no caller tests for presence.
// Only OpenSSL 1.1.1 and the 3 series are accepted; another library of the
// same file name counts as not loadable.
//
// SSLCS, the process-wide OpenSSL lock, serialises loading and unloading,
// the socket's choice of TLS plug-in and the certificate-verification
// callback. Calls into the loaded library take no lock: the wrappers may be
// called from any thread. SSLloaded is published with release order after
// the entry-point table is complete.
//
// OpenSSL objects pass as opaque pointers; the wrappers neither own nor free
// them.
#include <cstdint>

#include "foundation/exceptions.h"
#include "foundation/types.h"

namespace vantorell {

VANTORELL_EXCEPTION(ENetOpenSSLError, RkException);

// Constants of the OpenSSL interface used by the plug-in.
inline constexpr int kSslErrorNone = 0;
inline constexpr int kSslErrorSsl = 1;
inline constexpr int kSslErrorWantRead = 2;
inline constexpr int kSslErrorWantWrite = 3;
inline constexpr int kSslErrorSyscall = 5;
inline constexpr int kSslErrorZeroReturn = 6;
inline constexpr int kSslVerifyNone = 0;
inline constexpr int kSslVerifyPeer = 1;
inline constexpr int kSslFiletypePem = 1;
inline constexpr int kSslFiletypeAsn1 = 2;
inline constexpr int kSslCtrlSetTlsextHostname = 55;
inline constexpr int kSslCtrlSetMinProtoVersion = 123;
inline constexpr int kTlsextNametypeHostName = 0;
inline constexpr int kTls12Version = 0x0303;
inline constexpr int kX509CheckFlagNoPartialWildcards = 4;
inline constexpr int kX509VOk = 0;
inline constexpr int kX509VErrApplicationVerification = 50;
inline constexpr int kEvpPkeyRsa = 6;
inline constexpr int kEvpPkeyEc = 408;
inline constexpr int kEvpPkeyOpParamgen = 1 << 1;
inline constexpr int kEvpPkeyOpKeygen = 1 << 2;
inline constexpr int kEvpPkeyCtrlEcParamgenCurveNid = 0x1000 + 1;
inline constexpr int kNidX962Prime256v1 = 415;
inline constexpr int kNidSubjectAltName = 85;
inline constexpr int kNidBasicConstraints = 87;
inline constexpr int kNidExtKeyUsage = 126;
inline constexpr int kMbstringAsc = 0x1001;
inline constexpr int kBioCtrlPending = 10;

using TSslVerifyCallback = int (*)(int preverify_ok, void* store_ctx);
using TSslPasswordCallback = int (*)(char* buffer, int size, int rwflag, void* userdata);

// ---- Loading ----
// Loads OpenSSL when it is not loaded yet; true when it is usable.
bool InitSSLIntf();
bool IsSSLloaded();
// Unloads OpenSSL for good (module end); later wrappers answer defaults.
bool DestroySSL();
// The OpenSSL lock (recursive): waits up to a minute, saying so after two
// seconds, and raises when it is not there or cannot be had.
bool EnterOpenSSLLock();
void LeaveOpenSSLLock();
// The same lock for TRkLockGuard: TRkLockGuard guard(OpenSSLLock).
struct TOpenSSLLock {
  void Lock() { EnterOpenSSLLock(); }
  void Unlock() { LeaveOpenSSLLock(); }
};
inline TOpenSSLLock OpenSSLLock;
// True when the library has the hand-shake's host-name and IP checks.
bool HasSetHostVerification();
// The files of the pair that loaded, and every file that loaded during the
// last attempt (", " between).
RawByteString SSLLibFileName();
RawByteString SSLUtilFileName();
RawByteString SSLLoadedLibraries();
// The library's OpenSSL_version_num (0 when not loaded).
unsigned long OpenSSLVersionNumber();

// Module start-up and end (the lock; unloading at the end).
void InitializeOpenSSLBinding();
void FinalizeOpenSSLBinding();

// A pair of file names tried for the library (a list of them ends with a
// pair of null names).
struct TSSLLibPair {
  const char* SSLName;
  const char* CryptoName;
};

// ---- Wrappers ----
// libssl
int SslGetError(void* ssl, int ret);
void* SslCtxNew(const void* method);
void SslCtxFree(void* ctx);
int SslCtxSetCipherList(void* ctx, const RawByteString& list);
long SslCtxCtrl(void* ctx, int cmd, long larg, void* parg);
int SslCtxSetMinProtoVersion(void* ctx, int version);
void SslCtxSetVerify(void* ctx, int mode, TSslVerifyCallback callback);
void SslCtxSetDefaultPasswdCb(void* ctx, TSslPasswordCallback callback);
void SslCtxSetDefaultPasswdCbUserdata(void* ctx, void* userdata);
int SslCtxLoadVerifyLocations(void* ctx, const RawByteString& ca_file);
int SslCtxUseCertificateChainFile(void* ctx, const RawByteString& file);
int SslCtxUseCertificateFile(void* ctx, const RawByteString& file, int type);
int SslCtxUseCertificateASN1(void* ctx, const RawByteString& der);
int SslCtxUseCertificate(void* ctx, void* x509);
int SslCtxUsePrivateKeyFile(void* ctx, const RawByteString& file, int type);
int SslCtxUsePrivateKeyASN1(int type, void* ctx, const RawByteString& der);
int SslCtxUsePrivateKey(void* ctx, void* pkey);
const void* SslMethodTLSClient();
const void* SslMethodTLSServer();
void* SslNew(void* ctx);
void SslFree(void* ssl);
int SslSetFd(void* ssl, int fd);
int SslConnect(void* ssl);
int SslAccept(void* ssl);
int SslShutdown(void* ssl);
int SslRead(void* ssl, void* buffer, int len);
int SslWrite(void* ssl, const void* buffer, int len);
int SslPending(void* ssl);
void* SslGet1Session(void* ssl);
int SslSetSession(void* ssl, void* session);
void SslSessionFree(void* session);
// The peer's certificate with a reference the caller frees (X509Free).
void* SslGetPeerCertificate(void* ssl);
// The protocol text + ": " + the loaded library files.
RawByteString SslGetVersion(void* ssl);
void* SslGetCurrentCipher(void* ssl);
RawByteString SslCipherGetName(void* cipher);
int SslCipherGetBits(void* cipher, int* alg_bits);
long SslGetVerifyResult(void* ssl);
long SslCtrl(void* ssl, int cmd, long larg, void* parg);
void* SslGet0Param(void* ssl);
// libcrypto
int X509VerifyParamSetHostflags(void* param, unsigned int flags);
int X509VerifyParamSet1Host(void* param, const RawByteString& name);
int X509VerifyParamSet1IpAsc(void* param, const RawByteString& ip);
void X509Free(void* x509);
RawByteString X509NameOneline(void* name);
void* X509GetSubjectName(void* x509);
void* X509GetIssuerName(void* x509);
uint32_t X509NameHash(void* name);
// The raw digest of the certificate ("MD5", "SHA1", ...); empty on failure.
RawByteString X509Digest(void* x509, const char* digest_name);
// X509_print into a memory buffer, read out whole.
RawByteString X509PrintText(void* x509);
void* X509GetSerialNumber(void* x509);
long Asn1IntegerGet(void* integer);
int X509StoreCtxGetError(void* store_ctx);
int X509StoreCtxGetErrorDepth(void* store_ctx);
void EvpPkeyFree(void* pkey);
// The library's text + ": " + the loaded library files.
RawByteString OpenSSLVersion(int item);
unsigned long ErrGetError();
// Code and the file, line, function and data of the oldest error entry.
unsigned long ErrGetErrorAll(RawByteString& file, int& line, RawByteString& func,
                             RawByteString& data, int& flags);
RawByteString ErrErrorString(unsigned long code, size_t length);
void ErrClearError();
void* BioNewMemBuf();
void BioFreeAll(void* bio);
int BioWrite(void* bio, const void* data, int len);
int BioRead(void* bio, void* data, int len);
long BioCtrlPending(void* bio);
void* D2iPkcs12Bio(void* bio);
int Pkcs12Parse(void* p12, const RawByteString& pass, void** pkey, void** cert, void** ca);
void Pkcs12Free(void* p12);
// Frees a stack of certificates and its certificates.
void SkX509PopFree(void* stack);
// libcrypto: making a key pair and a certificate (net/openssl_cert_binding.cpp)
void* EvpPkeyCtxNewId(int id);
void EvpPkeyCtxFree(void* ctx);
int EvpPkeyCtxCtrl(void* ctx, int key_type, int optype, int cmd, int p1, void* p2);
int EvpPkeyKeygenInit(void* ctx);
// The new key in *pkey (the caller frees it with EvpPkeyFree).
int EvpPkeyKeygen(void* ctx, void** pkey);
const void* EvpGetDigestbyname(const RawByteString& name);
void* X509New();
int X509SetVersion(void* x509, long version);
int X509SetPubkey(void* x509, void* pkey);
int X509SetIssuerName(void* x509, void* name);
int X509NameAddEntryByTxt(void* name, const RawByteString& field, int type,
                          const RawByteString& value);
// The certificate's own validity times (not to be freed).
void* X509GetmNotBefore(void* x509);
void* X509GetmNotAfter(void* x509);
// Sets Time to now + Seconds; the time given back, null on failure.
void* X509GmtimeAdj(void* time, long seconds);
// An extension from its text form (no configuration, no context); the
// caller frees it with X509ExtensionFree.
void* X509V3ExtConfNid(int nid, const RawByteString& value);
int X509AddExt(void* x509, void* extension, int location);
void X509ExtensionFree(void* extension);
// The size of the signature, 0 on failure.
int X509Sign(void* x509, void* pkey, const void* digest);
int RandBytes(void* buffer, int length);
void* BnBin2bn(const RawByteString& bytes);
void* BnToAsn1Integer(void* bn, void* integer);
void BnFree(void* bn);
int I2dX509Bio(void* bio, void* x509);
int I2dPrivateKeyBio(void* bio, void* pkey);

}  // namespace vantorell
