/*
 * Loads OpenSSL at run time and offers its functions through wrappers, so the program starts and
 * runs without it. InitSSLIntf opens the first acceptable libssl and libcrypto pair, looks up the
 * listed symbols into EntryTable and then sets g_loaded. The wrappers fetch their function from
 * that table and return a failure value or do nothing when it is missing. InitializeOpenSSLBinding
 * must run first, since it creates the lock under which loading and unloading happen. After
 * DestroySSL nothing is loaded again until the binding has been finalized and initialized anew.
 */
#include "net/openssl_binding.h"

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "foundation/checkpoints.h"
#include "foundation/console.h"
#include "foundation/critical_section.h"
#include "net/net_test_seam.h"
#include "net/openssl_entries.h"

namespace vantorell {

using namespace openssl_entries;
// One address per entry, null when the symbol is missing or the library is unloaded. Slots are
// written with relaxed order; the release store to g_loaded is what publishes them.
std::atomic<void*> openssl_entries::EntryTable[kEntryCount];

namespace {

// Entry points: the library that holds them and their names.
enum class TLib { kSsl, kCrypto };

struct TEntryInfo {
  const char* Name;
  TLib Lib;
};
// Row i describes slot i of EntryTable, so the rows and the e_ indexes must keep the same order.
// The macro turns the name itself into the string given to dlsym.
constexpr TEntryInfo kEntries[] = {
#define VANTORELL_INFO(name, lib) {#name, TLib::lib},
    VANTORELL_OPENSSL_ENTRIES(VANTORELL_INFO)
#undef VANTORELL_INFO
};

// The pairs tried, in order. Only OpenSSL 1.1.1 and the 3 series are
// accepted, so the 1.0 and LibreSSL file names are not tried.
constexpr TSSLLibPair kPairs[] = {{"libssl.so.3", "libcrypto.so.3"},
                                  {"libssl.so", "libcrypto.so"},
                                  {"libssl.so.1.1", "libcrypto.so.1.1"},
                                  {nullptr, nullptr}};

// Set last in LoadOpenSSL and cleared first in DestroySSL, so a true value read with acquire order
// means the table is filled.
std::atomic<bool> g_loaded{false};
// Blocks a late call from loading the library again after DestroySSL; only
// InitializeOpenSSLBinding clears it.
std::atomic<bool> g_destroyed{false};
// Null before InitializeOpenSSLBinding and after FinalizeOpenSSLBinding; entering or leaving the
// lock then throws. The object belongs to g_lock_owner.
std::atomic<TRkCriticalSection*> g_lock{nullptr};
std::unique_ptr<TRkCriticalSection> g_lock_owner;
// Written under the lock only.
void* g_ssl_handle = nullptr;
void* g_util_handle = nullptr;
RawByteString g_ssl_file;
RawByteString g_util_file;
// Every name opened since the last LoadOpenSSL began, joined by ", ", including those of a pair
// that was later closed again.
RawByteString g_loaded_libs;
std::mutex g_names_lock;  // guards the three texts for readers
std::atomic<unsigned long> g_version_num{0};

// The pairs tried: the built-in table, or the one a test program chose.
const TSSLLibPair* LibPairs() {
  if (NetSeam != nullptr) {
    if (const TNetSeam* seam = NetSeam()) {
      if (const TSSLLibPair* pairs = seam->SSLLibPairs.load()) return pairs;
    }
  }
  return kPairs;
}

// RTLD_NOW makes a library with unresolved symbols fail here and not at a later call. RTLD_LOCAL
// keeps its symbols out of the global scope, so they are reached through the handle.
void* LoadSSLLibrary(const char* name) {
  void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle != nullptr) {
    TRkLockGuard guard(g_names_lock);
    if (!g_loaded_libs.empty()) g_loaded_libs += ", ";
    g_loaded_libs += name;
  }
  return handle;
}

// Leaves either both handles set or both null, provided they were null on entry: a libssl without
// its libcrypto is closed again. A pair with a null or empty name changes nothing.
void TryLibPair(const TSSLLibPair& pair) {
  CP("TryLibPair");
  if (pair.SSLName != nullptr && pair.CryptoName != nullptr && pair.SSLName[0] != 0 &&
      pair.CryptoName[0] != 0) {
    g_ssl_handle = LoadSSLLibrary(pair.SSLName);
    CP("TryLibPair10");
    if (g_ssl_handle != nullptr) {
      CP("TryLibPair20");
      g_util_handle = LoadSSLLibrary(pair.CryptoName);
      if (g_util_handle == nullptr) {
        CP("TryLibPair22");
        // Second try with one more suffix: "libcrypto.so" becomes "libcrypto.so.1".
        g_util_handle = LoadSSLLibrary((RawByteString(pair.CryptoName) + ".1").c_str());
      }
      if (g_util_handle != nullptr) {
        TRkLockGuard guard(g_names_lock);
        g_ssl_file = pair.SSLName;
        g_util_file = pair.CryptoName;
      } else {
        CP("TryLibPair24");
        ::dlclose(g_ssl_handle);
        g_ssl_handle = nullptr;
      }
    }
  }
  CP("TryLibPairX");
}

// May be called repeatedly, because the handles are set to null after closing and null ones are
// skipped.
void ReleaseHandles() {
  if (g_ssl_handle != nullptr) ::dlclose(g_ssl_handle);
  if (g_util_handle != nullptr) ::dlclose(g_util_handle);
  g_ssl_handle = nullptr;
  g_util_handle = nullptr;
}

// OpenSSL 1.1.1 or 3.x (not LibreSSL, which names itself in the version
// text and numbers itself 2.0).
bool AcceptedVersion() {
  // Asks the library directly with dlsym, since EntryTable is filled only after a pair has been
  // accepted. A libcrypto lacking either symbol is refused.
  auto version_num =
      reinterpret_cast<unsigned long (*)()>(::dlsym(g_util_handle, "OpenSSL_version_num"));
  auto version = reinterpret_cast<const char* (*)(int)>(::dlsym(g_util_handle, "OpenSSL_version"));
  if (version_num == nullptr || version == nullptr) return false;
  const unsigned long number = version_num();
  const char* text = version(0);
  if (text == nullptr || std::strncmp(text, "OpenSSL ", 8) != 0) return false;
  // 1.1.0 numbers such as 0x1010000F fall below the range, 1.1.1 (0x1010100F) and 3.0.0
  // (0x30000000) lie inside it. LibreSSL's 0x20000000 would also pass, which is why the text is
  // tested first.
  if (number < 0x10101000UL || number >= 0x40000000UL) return false;
  g_version_num.store(number);
  return true;
}

// A symbol the library lacks simply leaves a null slot, so functions that exist in one series only
// can share the table; their wrappers test for null.
void ResolveEntries() {
  for (int i = 0; i < kEntryCount; ++i) {
    void* handle = kEntries[i].Lib == TLib::kSsl ? g_ssl_handle : g_util_handle;
    EntryTable[i].store(::dlsym(handle, kEntries[i].Name), std::memory_order_relaxed);
  }
}

// Must run under the OpenSSL lock, as InitSSLIntf does. It tries the pairs until one opens and
// passes AcceptedVersion. A failure is not remembered: g_loaded stays false, so the next
// InitSSLIntf goes through the pairs again.
bool LoadOpenSSL() {
  {
    TRkLockGuard guard(g_names_lock);
    g_loaded_libs.clear();
  }
  g_ssl_handle = nullptr;
  g_util_handle = nullptr;
  const TSSLLibPair* pairs = LibPairs();
  // Stops at the null name, so a replacement table must end with such a pair too.
  for (int i = 0; pairs[i].SSLName != nullptr; ++i) {
    if (i > 0) CP("LoadOpenSSL" + std::to_string(i + 1));
    TryLibPair(pairs[i]);
    if (g_ssl_handle != nullptr && g_util_handle != nullptr) {
      if (AcceptedVersion()) break;
      // Clears both handles, so that the next TryLibPair starts from null and the test after the
      // loop sees a refused pair as a failure.
      ReleaseHandles();
    }
  }
  CP("LoadOpenSSL10");
  if (g_ssl_handle == nullptr || g_util_handle == nullptr) {
    CP("LoadOpenSSLFAIL");
    // The message names the first pair only, whichever others were tried. The null tests cover a
    // table that holds nothing but its end marker.
    const RawByteString line =
        RawByteString("OpenSSL Loading Failed, SSLLib Name=") +
        (pairs[0].SSLName ? pairs[0].SSLName : "") +
        ", Handle=" + std::to_string(reinterpret_cast<uintptr_t>(g_ssl_handle)) +
        ", SSLUtil Name=" + (pairs[0].CryptoName ? pairs[0].CryptoName : "") +
        ", Handle=" + std::to_string(reinterpret_cast<uintptr_t>(g_util_handle));
    if (GetThreadTrace()) WriteThreadTrace(line);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
    ReleaseHandles();
    return false;
  }
  ResolveEntries();
  CP("LoadOpenSSL20");
  if (auto init = Entry<int (*)(uint64_t, const void*)>(e_OPENSSL_init_ssl)) {
    // Error strings of libssl and libcrypto.
    init(0x00200000L | 0x00000002L, nullptr);
  }
  // Comes after the table and OpenSSL's own start-up, because other threads skip the lock as soon
  // as they see true.
  g_loaded.store(true, std::memory_order_release);
  CP("LoadOpenSSL30");
  return true;
}

}  // namespace

// Returns true or throws, never false. It waits 2 seconds, reports the delay on the console, then
// waits up to 60 more, so a stuck holder shows up as an exception after about 62 seconds.
bool EnterOpenSSLLock() {
  TRkCriticalSection* lock = g_lock.load(std::memory_order_acquire);
  if (lock == nullptr) throw ENetOpenSSLError("SSLCS nil");
  if (lock->TryEnterTimeout(2000)) return true;
  WriteConsoleLine("Delay accessing OpenSSL");
  if (lock->TryEnterTimeout(60000)) return true;
  throw EBaseException("Cannot enter OpenSSL CS");
}

void LeaveOpenSSLLock() {
  TRkCriticalSection* lock = g_lock.load(std::memory_order_acquire);
  if (lock == nullptr) throw ENetOpenSSLError("SSLCS nil");
  lock->Release();
}

bool IsSSLloaded() { return g_loaded.load(std::memory_order_acquire); }

// Loads on first use. The tests before the lock keep the usual call cheap; both are repeated
// inside it because another thread may have loaded or destroyed the library while this one waited.
bool InitSSLIntf() {
  CP("InitSSLIntf");
  if (g_loaded.load(std::memory_order_acquire)) {
    CP("InitSSLIntfOK1");
    return true;
  }
  if (g_destroyed.load()) {
    CP("InitSSLIntfX1");
    return false;
  }
  CP("SSLNeedLoad");
  bool result = false;
  {
    TRkLockGuard guard(OpenSSLLock);
    CP("LoadOpenSSL1");
    if (IsSSLloaded()) {
      result = true;
    } else if (!g_destroyed.load()) {
      result = LoadOpenSSL();
    }
  }
  CP("InitSSLIntfX");
  return result;
}

// The flags change before the handles close, so that a new InitSSLIntf neither reports success nor
// loads again. OpenSSL objects have to be freed before this point: with the table emptied, SslFree
// and its like do nothing.
bool DestroySSL() {
  CP("DestroySSL");
  TRkLockGuard guard(OpenSSLLock);
  g_loaded.store(false, std::memory_order_release);
  g_destroyed.store(true);
  ReleaseHandles();
  for (auto& entry : EntryTable) entry.store(nullptr, std::memory_order_relaxed);
  return true;
}

// InitSSLIntf has to come first, as the slots are null until it has loaded the library. All three
// functions are needed to set a host name or an address on a connection.
bool HasSetHostVerification() {
  return InitSSLIntf() && Entry<void*>(e_X509_VERIFY_PARAM_set1_host) != nullptr &&
         Entry<void*>(e_X509_VERIFY_PARAM_set1_ip_asc) != nullptr &&
         Entry<void*>(e_SSL_get0_param) != nullptr;
}

RawByteString SSLLibFileName() {
  TRkLockGuard guard(g_names_lock);
  return g_ssl_file;
}
RawByteString SSLUtilFileName() {
  TRkLockGuard guard(g_names_lock);
  return g_util_file;
}
RawByteString SSLLoadedLibraries() {
  TRkLockGuard guard(g_names_lock);
  return g_loaded_libs;
}
// The stored number outlives an unload, hence the test that gives 0 while nothing is loaded.
unsigned long OpenSSLVersionNumber() { return IsSSLloaded() ? g_version_num.load() : 0; }

// A second call without a finalize between does nothing. The pointer is published last, once the
// lock object is complete.
void InitializeOpenSSLBinding() {
  if (g_lock.load() != nullptr) return;
  // A module started again after its end may load the library again.
  g_destroyed.store(false);
  g_lock_owner = std::make_unique<TRkCriticalSection>("SSLCS");
  g_lock.store(g_lock_owner.get(), std::memory_order_release);
}

void FinalizeOpenSSLBinding() {
  if (g_lock.load() == nullptr) return;
  DestroySSL();
  {
    // Takes the lock by its pointer, because LeaveOpenSSLLock reads g_lock again and would throw
    // once it is null. The object is destroyed only after this scope has released it.
    TRkLockGuard guard(g_lock.load());
    g_lock.store(nullptr, std::memory_order_release);
  }
  g_lock_owner.reset();
}

// ---- Wrappers ----

int SslGetError(void* ssl, int ret) {
  auto f = Use<int (*)(void*, int)>(e_SSL_get_error);
  return f ? f(ssl, ret) : 1;
}
void* SslCtxNew(const void* method) {
  auto f = Use<void* (*)(const void*)>(e_SSL_CTX_new);
  return f ? f(method) : nullptr;
}
void SslCtxFree(void* ctx) {
  if (auto f = Use<void (*)(void*)>(e_SSL_CTX_free)) f(ctx);
}
int SslCtxSetCipherList(void* ctx, const RawByteString& list) {
  auto f = Use<int (*)(void*, const char*)>(e_SSL_CTX_set_cipher_list);
  return f ? f(ctx, list.c_str()) : 0;
}
// The result is narrowed to 32 bits and widened again with its sign, so 0xFFFFFFFF comes back as
// -1.
long SslCtxCtrl(void* ctx, int cmd, long larg, void* parg) {
  auto f = Use<long (*)(void*, int, long, void*)>(e_SSL_CTX_ctrl);
  return f ? static_cast<int32_t>(f(ctx, cmd, larg, parg)) : 0;
}
// OpenSSL defines this call as a macro over SSL_CTX_ctrl, so there is no symbol of that name to
// look up.
int SslCtxSetMinProtoVersion(void* ctx, int version) {
  return static_cast<int>(SslCtxCtrl(ctx, kSslCtrlSetMinProtoVersion, version, nullptr));
}
void SslCtxSetVerify(void* ctx, int mode, TSslVerifyCallback callback) {
  if (auto f = Use<void (*)(void*, int, TSslVerifyCallback)>(e_SSL_CTX_set_verify)) {
    f(ctx, mode, callback);
  }
}
void SslCtxSetDefaultPasswdCb(void* ctx, TSslPasswordCallback callback) {
  if (auto f = Use<void (*)(void*, TSslPasswordCallback)>(e_SSL_CTX_set_default_passwd_cb)) {
    f(ctx, callback);
  }
}
void SslCtxSetDefaultPasswdCbUserdata(void* ctx, void* userdata) {
  if (auto f = Use<void (*)(void*, void*)>(e_SSL_CTX_set_default_passwd_cb_userdata)) {
    f(ctx, userdata);
  }
}
int SslCtxLoadVerifyLocations(void* ctx, const RawByteString& ca_file) {
  auto f = Use<int (*)(void*, const char*, const char*)>(e_SSL_CTX_load_verify_locations);
  return f ? f(ctx, ca_file.c_str(), nullptr) : 0;
}
int SslCtxUseCertificateChainFile(void* ctx, const RawByteString& file) {
  auto f = Use<int (*)(void*, const char*)>(e_SSL_CTX_use_certificate_chain_file);
  return f ? f(ctx, file.c_str()) : 0;
}
int SslCtxUseCertificateFile(void* ctx, const RawByteString& file, int type) {
  auto f = Use<int (*)(void*, const char*, int)>(e_SSL_CTX_use_certificate_file);
  return f ? f(ctx, file.c_str(), type) : 0;
}
int SslCtxUseCertificateASN1(void* ctx, const RawByteString& der) {
  auto f = Use<int (*)(void*, int, const unsigned char*)>(e_SSL_CTX_use_certificate_ASN1);
  return f ? f(ctx, static_cast<int>(der.size()),
               reinterpret_cast<const unsigned char*>(der.data()))
           : 0;
}
int SslCtxUseCertificate(void* ctx, void* x509) {
  auto f = Use<int (*)(void*, void*)>(e_SSL_CTX_use_certificate);
  return f ? f(ctx, x509) : 0;
}
int SslCtxUsePrivateKeyFile(void* ctx, const RawByteString& file, int type) {
  auto f = Use<int (*)(void*, const char*, int)>(e_SSL_CTX_use_PrivateKey_file);
  return f ? f(ctx, file.c_str(), type) : 0;
}
// OpenSSL's argument order differs from the certificate call above: the type comes first and the
// length last.
int SslCtxUsePrivateKeyASN1(int type, void* ctx, const RawByteString& der) {
  auto f = Use<int (*)(int, void*, const unsigned char*, long)>(e_SSL_CTX_use_PrivateKey_ASN1);
  return f ? f(type, ctx, reinterpret_cast<const unsigned char*>(der.data()),
               static_cast<long>(der.size()))
           : 0;
}
int SslCtxUsePrivateKey(void* ctx, void* pkey) {
  auto f = Use<int (*)(void*, void*)>(e_SSL_CTX_use_PrivateKey);
  return f ? f(ctx, pkey) : 0;
}
const void* SslMethodTLSClient() {
  auto f = Use<const void* (*)()>(e_TLS_client_method);
  return f ? f() : nullptr;
}
const void* SslMethodTLSServer() {
  auto f = Use<const void* (*)()>(e_TLS_server_method);
  return f ? f() : nullptr;
}
void* SslNew(void* ctx) {
  auto f = Use<void* (*)(void*)>(e_SSL_new);
  return f ? f(ctx) : nullptr;
}
void SslFree(void* ssl) {
  if (auto f = Use<void (*)(void*)>(e_SSL_free)) f(ssl);
}
int SslSetFd(void* ssl, int fd) {
  auto f = Use<int (*)(void*, int)>(e_SSL_set_fd);
  return f ? f(ssl, fd) : 0;
}
// The -1 of a missing library pairs with the 1 from SslGetError, so the handshake ends as failed.
int SslConnect(void* ssl) {
  auto f = Use<int (*)(void*)>(e_SSL_connect);
  return f ? f(ssl) : -1;
}
int SslAccept(void* ssl) {
  auto f = Use<int (*)(void*)>(e_SSL_accept);
  return f ? f(ssl) : -1;
}
int SslShutdown(void* ssl) {
  auto f = Use<int (*)(void*)>(e_SSL_shutdown);
  return f ? f(ssl) : -1;
}
int SslRead(void* ssl, void* buffer, int len) {
  auto f = Use<int (*)(void*, void*, int)>(e_SSL_read);
  return f ? f(ssl, buffer, len) : -1;
}
int SslWrite(void* ssl, const void* buffer, int len) {
  auto f = Use<int (*)(void*, const void*, int)>(e_SSL_write);
  return f ? f(ssl, buffer, len) : -1;
}
int SslPending(void* ssl) {
  auto f = Use<int (*)(void*)>(e_SSL_pending);
  return f ? f(ssl) : 0;
}
// Adds a reference to the session; the caller gives it back with SslSessionFree.
void* SslGet1Session(void* ssl) {
  auto f = Use<void* (*)(void*)>(e_SSL_get1_session);
  return f ? f(ssl) : nullptr;
}
int SslSetSession(void* ssl, void* session) {
  auto f = Use<int (*)(void*, void*)>(e_SSL_set_session);
  return f ? f(ssl, session) : -1;
}
void SslSessionFree(void* session) {
  if (auto f = Use<void (*)(void*)>(e_SSL_SESSION_free)) f(session);
}
// OpenSSL 3 renamed this function, so the new name is tried first and the 1.1.1 name second.
// Either way the caller owns the certificate and releases it with X509Free.
void* SslGetPeerCertificate(void* ssl) {
  if (!InitSSLIntf()) return nullptr;
  auto f = Entry<void* (*)(void*)>(e_SSL_get1_peer_certificate);
  if (f == nullptr) f = Entry<void* (*)(void*)>(e_SSL_get_peer_certificate);
  return f ? f(ssl) : nullptr;
}
// Joins the protocol and the opened files, such as "TLSv1.3: libssl.so.3, libcrypto.so.3".
RawByteString SslGetVersion(void* ssl) {
  auto f = Use<const char* (*)(void*)>(e_SSL_get_version);
  if (f == nullptr) return RawByteString();
  const char* text = f(ssl);
  return RawByteString(text ? text : "") + ": " + SSLLoadedLibraries();
}
void* SslGetCurrentCipher(void* ssl) {
  auto f = Use<void* (*)(void*)>(e_SSL_get_current_cipher);
  return f ? f(ssl) : nullptr;
}
RawByteString SslCipherGetName(void* cipher) {
  auto f = Use<const char* (*)(void*)>(e_SSL_CIPHER_get_name);
  if (f == nullptr) return RawByteString();
  const char* text = f(cipher);
  return text ? text : "";
}
int SslCipherGetBits(void* cipher, int* alg_bits) {
  auto f = Use<int (*)(void*, int*)>(e_SSL_CIPHER_get_bits);
  return f ? f(cipher, alg_bits) : 0;
}
// Without the library the result is an error code and not 0 (X509_V_OK), so a missing check can't
// pass for a good certificate.
long SslGetVerifyResult(void* ssl) {
  auto f = Use<long (*)(void*)>(e_SSL_get_verify_result);
  return f ? static_cast<int32_t>(f(ssl)) : kX509VErrApplicationVerification;
}
long SslCtrl(void* ssl, int cmd, long larg, void* parg) {
  auto f = Use<long (*)(void*, int, long, void*)>(e_SSL_ctrl);
  return f ? static_cast<int32_t>(f(ssl, cmd, larg, parg)) : 50;
}
// Without SSL_get0_param there is no host-name check at all (the library's
// internal layout is never read): the caller fails the connection.
void* SslGet0Param(void* ssl) {
  auto f = Use<void* (*)(void*)>(e_SSL_get0_param);
  return f ? f(ssl) : nullptr;
}
// OpenSSL's function returns nothing; the 1 or 0 made here tells the caller whether the flags
// could be set at all.
int X509VerifyParamSetHostflags(void* param, unsigned int flags) {
  if (auto f = Use<void (*)(void*, unsigned int)>(e_X509_VERIFY_PARAM_set_hostflags)) {
    f(param, flags);
    return 1;
  }
  return 0;
}
int X509VerifyParamSet1Host(void* param, const RawByteString& name) {
  auto f = Use<int (*)(void*, const char*, size_t)>(e_X509_VERIFY_PARAM_set1_host);
  return f ? f(param, name.data(), name.size()) : -1;
}
int X509VerifyParamSet1IpAsc(void* param, const RawByteString& ip) {
  auto f = Use<int (*)(void*, const char*)>(e_X509_VERIFY_PARAM_set1_ip_asc);
  return f ? f(param, ip.c_str()) : -1;
}
void X509Free(void* x509) {
  if (auto f = Use<void (*)(void*)>(e_X509_free)) f(x509);
}
// Passing a buffer keeps OpenSSL from allocating one that would need freeing; longer names are cut
// to 4095 characters.
RawByteString X509NameOneline(void* name) {
  auto f = Use<char* (*)(void*, char*, int)>(e_X509_NAME_oneline);
  if (f == nullptr || name == nullptr) return RawByteString();
  char buffer[4096] = {};
  f(name, buffer, sizeof buffer);
  return RawByteString(buffer);
}
void* X509GetSubjectName(void* x509) {
  auto f = Use<void* (*)(void*)>(e_X509_get_subject_name);
  return f ? f(x509) : nullptr;
}
void* X509GetIssuerName(void* x509) {
  auto f = Use<void* (*)(void*)>(e_X509_get_issuer_name);
  return f ? f(x509) : nullptr;
}
// 1.1.1 exports X509_NAME_hash, while 3.x offers it as a macro over X509_NAME_hash_ex, so both
// symbols are tried.
uint32_t X509NameHash(void* name) {
  if (!InitSSLIntf() || name == nullptr) return 0;
  if (auto f = Entry<unsigned long (*)(void*)>(e_X509_NAME_hash)) {
    return static_cast<uint32_t>(f(name));
  }
  if (auto f = Entry<unsigned long (*)(void*, void*, const char*, int*)>(e_X509_NAME_hash_ex)) {
    int ok = 0;
    return static_cast<uint32_t>(f(name, nullptr, nullptr, &ok));
  }
  return 0;
}
// Returns raw bytes, not hex: "SHA256" gives 32 of them. The 64-byte buffer fits OpenSSL's largest
// digest size. An unknown digest name or a null certificate gives an empty string.
RawByteString X509Digest(void* x509, const char* digest_name) {
  auto by_name = Use<const void* (*)(const char*)>(e_EVP_get_digestbyname);
  auto digest = Entry<int (*)(void*, const void*, unsigned char*, unsigned int*)>(e_X509_digest);
  if (by_name == nullptr || digest == nullptr || x509 == nullptr) return RawByteString();
  const void* md = by_name(digest_name);
  if (md == nullptr) return RawByteString();
  unsigned char buffer[64] = {};
  unsigned int length = 0;
  if (digest(x509, md, buffer, &length) != 1) return RawByteString();
  return RawByteString(reinterpret_cast<const char*>(buffer), length);
}
// Makes an empty BIO that can be written and read, unlike OpenSSL's BIO_new_mem_buf, which wraps
// existing data read-only.
void* BioNewMemBuf() {
  auto method = Use<const void* (*)()>(e_BIO_s_mem);
  auto make = Entry<void* (*)(const void*)>(e_BIO_new);
  return (method && make) ? make(method()) : nullptr;
}
void BioFreeAll(void* bio) {
  if (auto f = Use<void (*)(void*)>(e_BIO_free_all); f && bio) f(bio);
}
int BioWrite(void* bio, const void* data, int len) {
  auto f = Use<int (*)(void*, const void*, int)>(e_BIO_write);
  return f ? f(bio, data, len) : -2;
}
int BioRead(void* bio, void* data, int len) {
  auto f = Use<int (*)(void*, void*, int)>(e_BIO_read);
  return f ? f(bio, data, len) : -2;
}
long BioCtrlPending(void* bio) {
  auto f = Use<long (*)(void*, int, long, void*)>(e_BIO_ctrl);
  return f ? static_cast<int32_t>(f(bio, kBioCtrlPending, 0, nullptr)) : 0;
}
// Lets OpenSSL print into a memory BIO and reads the text back. The string is sized to the pending
// bytes, then cut to the count really read; a failed read leaves it empty.
RawByteString X509PrintText(void* x509) {
  auto print = Use<int (*)(void*, void*)>(e_X509_print);
  if (print == nullptr || x509 == nullptr) return RawByteString();
  void* bio = BioNewMemBuf();
  if (bio == nullptr) return RawByteString();
  RawByteString text;
  print(bio, x509);
  const long pending = BioCtrlPending(bio);
  if (pending > 0) {
    text.resize(static_cast<size_t>(pending));
    const int got = BioRead(bio, text.data(), static_cast<int>(pending));
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  }
  BioFreeAll(bio);
  return text;
}
void* X509GetSerialNumber(void* x509) {
  auto f = Use<void* (*)(void*)>(e_X509_get_serialNumber);
  return f ? f(x509) : nullptr;
}
long Asn1IntegerGet(void* integer) {
  auto f = Use<long (*)(void*)>(e_ASN1_INTEGER_get);
  return f ? static_cast<int32_t>(f(integer)) : 0;
}
int X509StoreCtxGetError(void* store_ctx) {
  auto f = Use<int (*)(void*)>(e_X509_STORE_CTX_get_error);
  return f ? f(store_ctx) : 0;
}
int X509StoreCtxGetErrorDepth(void* store_ctx) {
  auto f = Use<int (*)(void*)>(e_X509_STORE_CTX_get_error_depth);
  return f ? f(store_ctx) : 0;
}
void EvpPkeyFree(void* pkey) {
  if (auto f = Use<void (*)(void*)>(e_EVP_PKEY_free); f && pkey) f(pkey);
}
RawByteString OpenSSLVersion(int item) {
  auto f = Use<const char* (*)(int)>(e_OpenSSL_version);
  if (f == nullptr) return RawByteString();
  const char* text = f(item);
  return RawByteString(text ? text : "") + ": " + SSLLoadedLibraries();
}
// Returns 1 without the library, since 0 would mean that the error queue is empty.
unsigned long ErrGetError() {
  auto f = Use<unsigned long (*)()>(e_ERR_get_error);
  return f ? f() : 1;
}
// Takes the oldest error off the queue with its details. 3.x has ERR_get_error_all; 1.1.1 has only
// the older call, which names no function, so func stays empty there. With neither, just the code
// is returned.
unsigned long ErrGetErrorAll(RawByteString& file, int& line, RawByteString& func,
                             RawByteString& data, int& flags) {
  file.clear();
  func.clear();
  data.clear();
  line = 0;
  flags = 0;
  if (!InitSSLIntf()) return ErrGetError();
  const char* f_file = nullptr;
  const char* f_func = nullptr;
  const char* f_data = nullptr;
  unsigned long code = 0;
  if (auto all = Entry<unsigned long (*)(const char**, int*, const char**, const char**, int*)>(
          e_ERR_get_error_all)) {
    code = all(&f_file, &line, &f_func, &f_data, &flags);
  } else if (auto old = Entry<unsigned long (*)(const char**, int*, const char**, int*)>(
                 e_ERR_get_error_line_data)) {
    code = old(&f_file, &line, &f_data, &flags);
  } else {
    return ErrGetError();
  }
  // The pointers lead into the library's own error storage, so the texts are copied before another
  // call can overwrite them.
  if (code != 0) {
    if (f_file) file = f_file;
    if (f_func) func = f_func;
    if (f_data) data = f_data;
  }
  return code;
}
// The length counts the closing zero: 256 gives at most 255 characters. Without the library the
// zero-filled text is cut to an empty string.
RawByteString ErrErrorString(unsigned long code, size_t length) {
  RawByteString text(length, '\0');
  if (auto f = Use<void (*)(unsigned long, char*, size_t)>(e_ERR_error_string_n)) {
    f(code, text.data(), text.size());
  }
  const size_t end = text.find('\0');
  if (end != RawByteString::npos) text.resize(end);
  return text;
}
// Clears errno as well, because after SSL_ERROR_SYSCALL it is errno that tells the cause, and an
// old value would mislead.
void ErrClearError() {
  errno = 0;
  if (auto f = Use<void (*)()>(e_ERR_clear_error)) f();
}
void* D2iPkcs12Bio(void* bio) {
  auto f = Use<void* (*)(void*, void**)>(e_d2i_PKCS12_bio);
  return f ? f(bio, nullptr) : nullptr;
}
// On success the caller owns what comes back: the key goes to EvpPkeyFree, the certificate to
// X509Free and the stack to SkX509PopFree.
int Pkcs12Parse(void* p12, const RawByteString& pass, void** pkey, void** cert, void** ca) {
  auto f = Use<int (*)(void*, const char*, void**, void**, void**)>(e_PKCS12_parse);
  return f ? f(p12, pass.c_str(), pkey, cert, ca) : 0;
}
void Pkcs12Free(void* p12) {
  if (auto f = Use<void (*)(void*)>(e_PKCS12_free); f && p12) f(p12);
}
// Frees the certificates and the stack together by handing OpenSSL its own X509_free; if either
// function is missing, nothing is freed.
void SkX509PopFree(void* stack) {
  auto pop_free = Use<void (*)(void*, void (*)(void*))>(e_OPENSSL_sk_pop_free);
  auto x509_free = Entry<void (*)(void*)>(e_X509_free);
  if (pop_free && x509_free && stack) pop_free(stack, x509_free);
}

}  // namespace vantorell
