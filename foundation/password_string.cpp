#include "foundation/password_string.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>

#include "foundation/exceptions.h"
#include "foundation/process.h"
#include "foundation/text_utils.h"

namespace vantorell {

namespace {

// Keeps the compiler from dropping a store to memory that is released next.
void Barrier(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

// Holds the plain text that a routine makes for its own use; wipes it at the
// end of the scope.
struct PlainTemp {
  RawByteString text;
  ~PlainTemp() { WipeString(text); }
};

}  // namespace

// The whole buffer is overwritten, not only the text: a short text lives
// inside the string object, and moving such a string (a list growing or
// shifting its entries) leaves its bytes behind the shorter text that later
// takes that place.
void WipeString(RawByteString& s) {
  const size_t n = s.size();
  if (s.capacity() == 0) return;
  s.resize(s.capacity());
  std::fill(s.begin(), s.end(), ' ');
  Barrier(s.data());
  s.resize(n);
}

void WipeUnicodeString(UnicodeString& s) {
  const size_t n = s.size();
  if (s.capacity() == 0) return;
  s.resize(s.capacity());
  std::fill(s.begin(), s.end(), char16_t(0x2020));
  Barrier(s.data());
  s.resize(n);
}

void WipeStringListItems(TStringList& list) { list.WipeTexts(); }
void WipeStringListItems(TAnsiStringList& list) { list.WipeTexts(); }

RawByteString AesCfbPasswordCodec(const RawByteString& input, const RawByteString& key,
                                  bool encode) {
  if (input.empty()) return RawByteString();
  unsigned char aes_key[32];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), aes_key);
  // A fixed IV: the codec must be deterministic for a fixed key, and encoded
  // values never leave the process.
  static const unsigned char kIv[16] = {};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  RawByteString output(input.size(), '\0');
  int n = 0, tail = 0;
  const bool ok = ctx &&
                  EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cfb128(), nullptr, aes_key, kIv,
                                    encode ? 1 : 0) == 1 &&
                  EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(output.data()), &n,
                                   reinterpret_cast<const unsigned char*>(input.data()),
                                   static_cast<int>(input.size())) == 1 &&
                  EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(output.data()) + n,
                                     &tail) == 1;
  OPENSSL_cleanse(aes_key, sizeof aes_key);
  if (!ok || static_cast<size_t>(n + tail) != input.size()) {
    WipeString(output);
    throw ESeriousError("Password codec failure");
  }
  return output;
}

// --- TPasswordString --------------------------------------------------------

TPasswordString TPasswordString::FromString(const RawByteString& plain) {
  TPasswordString p;
  p.SetPlain(plain);
  return p;
}

TPasswordString TPasswordString::FromUnicode(const UnicodeString& plain) {
  TPasswordString p;
  p.SetPlainUnicode(plain);
  return p;
}

void TPasswordString::SetPlain(const RawByteString& plain) {
  if (plain.empty()) {
    WipeString(encoded_);
    encoded_.clear();
    return;
  }
  if (key_.empty()) NewKey();
  RawByteString encoded = AesCfbPasswordCodec(plain, key_, true);
  WipeString(encoded_);
  encoded_ = std::move(encoded);
}

void TPasswordString::SetPlainUnicode(const UnicodeString& plain) {
  PlainTemp utf8{Utf8Encode(plain)};
  SetPlain(utf8.text);
}

void TPasswordString::NewKey() {
  Clear();
  // Bytes 32..255 from the system's cryptographic generator; a byte is
  // drawn again when it would not map evenly.
  while (key_.size() < 32) {
    unsigned char buf[64];
    if (RAND_bytes(buf, sizeof buf) != 1) throw ESeriousError("No random bytes for a password key");
    for (const unsigned char b : buf) {
      if (b < 224 && key_.size() < 32) key_.push_back(static_cast<char>(32 + b));
    }
    OPENSSL_cleanse(buf, sizeof buf);
  }
}

RawByteString TPasswordString::Decode() const {
  if (encoded_.empty()) return RawByteString();
  if (key_.empty() && DebugMode) throw SoftException("TPasswordString error");
  return AesCfbPasswordCodec(encoded_, key_, false);
}

UnicodeString TPasswordString::GetPlainUnicode() const {
  if (encoded_.empty()) return UnicodeString();
  PlainTemp plain{Decode()};
  return UTF8OrAnsiToUnicode(plain.text);
}

void TPasswordString::Clear() {
  WipeString(key_);
  WipeString(encoded_);
  key_.clear();
  encoded_.clear();
}

int32_t TPasswordString::PlainLength() const {
  UnicodeString plain = GetPlainUnicode();
  const auto n = static_cast<int32_t>(plain.size());
  WipeUnicodeString(plain);
  return n;
}

bool TPasswordString::Differs(const TPasswordString& a, const TPasswordString& b) {
  if (a.IsEmpty() != b.IsEmpty()) return true;
  if (a.IsEmpty()) return false;
  if (a.key_ == b.key_) return a.encoded_ != b.encoded_;
  PlainTemp pa{a.Decode()}, pb{b.Decode()};
  return pa.text != pb.text;
}

bool TPasswordString::EqualsText(const RawByteString& text) const {
  if (IsEmpty() || text.empty()) return IsEmpty() && text.empty();
  PlainTemp plain{Decode()};
  return plain.text == text;
}

uint32_t TPasswordString::PlainHash() const {
  if (IsEmpty()) return 0;
  PlainTemp plain{Decode()};
  return CalcChecksum32(plain.text.data(), static_cast<int64_t>(plain.text.size()), 0xFFFFFFFFu);
}

RawByteString ConcatPassword(const RawByteString& s, const TPasswordString& p) {
  PlainTemp plain{p.Decode()};
  return ConcatRaw(s, plain.text);
}

}  // namespace vantorell
