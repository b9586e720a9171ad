/*
 * Turns one macro list of OpenSSL function names into the indexes of a shared pointer table and
 * gives the wrappers typed access to it. A wrapper calls Use with an index and a function-pointer
 * type; Use has the library loaded if need be, then Entry reads the slot and casts it. Null comes
 * back both for an unusable library and for a missing function, so a wrapper needs a single test
 * before it calls. The table keeps no signatures: the type written at each Use is the only
 * statement of a function's parameters, and it must match the C prototype.
 */
#pragma once
// The entry-point table of the OpenSSL binding, shared by its source files
// (net/openssl_binding.cpp loads and fills it; the wrappers of
// net/openssl_binding.cpp and net/openssl_cert_binding.cpp read it). Not for
// use outside the binding: callers use the wrappers of
// net/openssl_binding.h.
//
// The table is filled under the OpenSSL lock before SSLloaded is published
// with release order, so a wrapper that has seen InitSSLIntf succeed reads
// complete entries with relaxed loads.
#include <atomic>

#include "net/openssl_binding.h"

namespace vantorell::openssl_entries {

// Every entry point the system looks up: its name and its library.
#define VANTORELL_OPENSSL_ENTRIES(X)              \
  X(SSL_get_error, kSsl)                          \
  X(OPENSSL_init_ssl, kSsl)                       \
  X(SSL_CTX_set_cipher_list, kSsl)                \
  X(SSL_CTX_new, kSsl)                            \
  X(SSL_CTX_free, kSsl)                           \
  X(SSL_CTX_ctrl, kSsl)                           \
  X(SSL_set_fd, kSsl)                             \
  X(TLS_client_method, kSsl)                      \
  X(TLS_server_method, kSsl)                      \
  X(SSL_CTX_use_PrivateKey, kSsl)                 \
  X(SSL_CTX_use_PrivateKey_ASN1, kSsl)            \
  X(SSL_CTX_use_PrivateKey_file, kSsl)            \
  X(SSL_CTX_use_certificate, kSsl)                \
  X(SSL_CTX_use_certificate_ASN1, kSsl)           \
  X(SSL_CTX_use_certificate_file, kSsl)           \
  X(SSL_CTX_use_certificate_chain_file, kSsl)     \
  X(SSL_CTX_set_default_passwd_cb, kSsl)          \
  X(SSL_CTX_set_default_passwd_cb_userdata, kSsl) \
  X(SSL_CTX_load_verify_locations, kSsl)          \
  X(SSL_new, kSsl)                                \
  X(SSL_free, kSsl)                               \
  X(SSL_accept, kSsl)                             \
  X(SSL_connect, kSsl)                            \
  X(SSL_get1_session, kSsl)                       \
  X(SSL_set_session, kSsl)                        \
  X(SSL_SESSION_free, kSsl)                       \
  X(SSL_shutdown, kSsl)                           \
  X(SSL_read, kSsl)                               \
  X(SSL_write, kSsl)                              \
  X(SSL_pending, kSsl)                            \
  X(SSL_get1_peer_certificate, kSsl)              \
  X(SSL_get_peer_certificate, kSsl)               \
  X(SSL_get_version, kSsl)                        \
  X(SSL_CTX_set_verify, kSsl)                     \
  X(SSL_get_current_cipher, kSsl)                 \
  X(SSL_get0_param, kSsl)                         \
  X(SSL_CIPHER_get_name, kSsl)                    \
  X(SSL_CIPHER_get_bits, kSsl)                    \
  X(SSL_get_verify_result, kSsl)                  \
  X(SSL_ctrl, kSsl)                               \
  X(X509_VERIFY_PARAM_set_hostflags, kCrypto)     \
  X(X509_VERIFY_PARAM_set1_host, kCrypto)         \
  X(X509_VERIFY_PARAM_set1_ip_asc, kCrypto)       \
  X(X509_free, kCrypto)                           \
  X(X509_NAME_oneline, kCrypto)                   \
  X(X509_get_subject_name, kCrypto)               \
  X(X509_get_issuer_name, kCrypto)                \
  X(X509_NAME_hash, kCrypto)                      \
  X(X509_NAME_hash_ex, kCrypto)                   \
  X(X509_digest, kCrypto)                         \
  X(X509_print, kCrypto)                          \
  X(X509_get_serialNumber, kCrypto)               \
  X(X509_STORE_CTX_get_error, kCrypto)            \
  X(X509_STORE_CTX_get_error_depth, kCrypto)      \
  X(EVP_PKEY_free, kCrypto)                       \
  X(EVP_get_digestbyname, kCrypto)                \
  X(OpenSSL_version, kCrypto)                     \
  X(OpenSSL_version_num, kCrypto)                 \
  X(ERR_error_string_n, kCrypto)                  \
  X(ERR_get_error, kCrypto)                       \
  X(ERR_get_error_all, kCrypto)                   \
  X(ERR_get_error_line_data, kCrypto)             \
  X(ERR_clear_error, kCrypto)                     \
  X(BIO_new, kCrypto)                             \
  X(BIO_free_all, kCrypto)                        \
  X(BIO_s_mem, kCrypto)                           \
  X(BIO_ctrl, kCrypto)                            \
  X(BIO_read, kCrypto)                            \
  X(BIO_write, kCrypto)                           \
  X(d2i_PKCS12_bio, kCrypto)                      \
  X(PKCS12_parse, kCrypto)                        \
  X(PKCS12_free, kCrypto)                         \
  X(ASN1_INTEGER_get, kCrypto)                    \
  X(OPENSSL_sk_pop_free, kCrypto)                 \
  X(EVP_PKEY_CTX_new_id, kCrypto)                 \
  X(EVP_PKEY_CTX_free, kCrypto)                   \
  X(EVP_PKEY_CTX_ctrl, kCrypto)                   \
  X(EVP_PKEY_keygen_init, kCrypto)                \
  X(EVP_PKEY_keygen, kCrypto)                     \
  X(X509_new, kCrypto)                            \
  X(X509_set_version, kCrypto)                    \
  X(X509_set_pubkey, kCrypto)                     \
  X(X509_set_issuer_name, kCrypto)                \
  X(X509_NAME_add_entry_by_txt, kCrypto)          \
  X(X509_getm_notBefore, kCrypto)                 \
  X(X509_getm_notAfter, kCrypto)                  \
  X(X509_gmtime_adj, kCrypto)                     \
  X(X509V3_EXT_conf_nid, kCrypto)                 \
  X(X509_add_ext, kCrypto)                        \
  X(X509_EXTENSION_free, kCrypto)                 \
  X(X509_sign, kCrypto)                           \
  X(RAND_bytes, kCrypto)                          \
  X(BN_bin2bn, kCrypto)                           \
  X(BN_to_ASN1_INTEGER, kCrypto)                  \
  X(BN_free, kCrypto)                             \
  X(i2d_X509_bio, kCrypto)                        \
  X(i2d_PrivateKey_bio, kCrypto)

// Values run from 0 in list order: e_SSL_get_error is 0, e_OPENSSL_init_ssl is 1, and kEntryCount,
// coming last, equals the number of rows and sizes EntryTable. Adding or moving a row renumbers
// those after it, so every source file that uses the table must be rebuilt with the same list.
enum TEntry : int {
// Each row passes two arguments, so lib has to be accepted though it is dropped here; kSsl and
// kCrypto therefore need no declaration for the enum. The e_ prefix keeps the enumerators apart
// from the OpenSSL functions' own names.
#define VANTORELL_ENUM(name, lib) e_##name,
  VANTORELL_OPENSSL_ENTRIES(VANTORELL_ENUM)
#undef VANTORELL_ENUM
      kEntryCount
};

// One pointer per entry point; null when not found or not loaded.
extern std::atomic<void*> EntryTable[kEntryCount];

// Neither loads the library nor checks that it is loaded; that is left to Use. The index must be
// below kEntryCount, which is itself one past the last slot. A wrong F still compiles, and the
// mistake shows only when the pointer is called.
template <typename F>
F Entry(TEntry e) {
  // Relaxed order makes only the read of this one pointer atomic. That the slot is already filled
  // must come from an earlier successful InitSSLIntf in the same thread. A null slot gives a null
  // function pointer.
  return reinterpret_cast<F>(EntryTable[e].load(std::memory_order_relaxed));
}

// The entry when OpenSSL is usable, else null.
template <typename F>
F Use(TEntry e) {
  // Has to run before the slot is read: on the very first call the table is still empty, and a
  // pointer fetched earlier would be null even if the load then succeeded.
  if (!InitSSLIntf()) return nullptr;
  // Can be null although OpenSSL is usable, because the list holds names that not every accepted
  // version exports. X509_NAME_hash_ex, for one, exists in the 3 series but not in 1.1.1, so the
  // result must be tested before each call.
  return Entry<F>(e);
}

}  // namespace vantorell::openssl_entries
