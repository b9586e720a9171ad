#pragma once
// The protected password record and the wipe routines.
//
// Passwords and passphrases travel between modules as TPasswordString, which
// never holds the plain text: it holds the text encoded with a random key of
// its own. The plain text is produced on demand; the routines here that make
// a plain temporary for their own use overwrite it before returning, and
// callers that take the plain text (AsString, GetPlainTo) wipe their copy
// after use with WipeString.
//
// A record is a value: copies are independent. Its texts are encoded with
// AesCfbPasswordCodec and hashed with the system's CRC-32 (checksum32.h).
#include <cstdint>

#include "foundation/checksum32.h"
#include "foundation/string_list.h"
#include "foundation/types.h"

namespace vantorell {

// Encodes (encode true) or decodes with a key: AES-256 in CFB mode
// (libcrypto), keyed by the SHA-256 of the key. Deterministic for a fixed
// key; decoding an encoded value with the same key gives the plain bytes
// back.
RawByteString AesCfbPasswordCodec(const RawByteString& input, const RawByteString& key,
                                  bool encode);

class TPasswordString {
 public:
  TPasswordString() = default;

  static TPasswordString FromString(const RawByteString& plain);
  static TPasswordString FromUnicode(const UnicodeString& plain);

  // Stores plain (an empty text empties the record and keeps the key; a
  // record without a key gets one first).
  void SetPlain(const RawByteString& plain);
  void SetPlainUnicode(const UnicodeString& plain);
  // Empties the record and makes a fresh 32-character key (bytes 32..255).
  void NewKey();
  // The plain text; empty for an empty record.
  RawByteString Decode() const;
  RawByteString GetPlain() const { return Decode(); }
  RawByteString AsString() const { return Decode(); }
  RawByteString ToAnsiString() const { return Decode(); }
  void GetPlainTo(RawByteString& text) const { text = Decode(); }
  UnicodeString GetPlainUnicode() const;
  // Overwrites key and encoded value, then empties both.
  void Clear();
  bool IsEmpty() const { return encoded_.empty(); }
  // Length of the plain text in UTF-16 units.
  int32_t PlainLength() const;

  // Whether two records hold different passwords.
  static bool Differs(const TPasswordString& a, const TPasswordString& b);
  bool EqualsText(const RawByteString& text) const;
  bool DiffersFromText(const RawByteString& text) const { return !EqualsText(text); }
  // 0 for an empty record, else CalcChecksum32 of the plain bytes from
  // 0xFFFFFFFF (the value the Vx format stores).
  uint32_t PlainHash() const;

  const RawByteString& EncodedValue() const { return encoded_; }
  const RawByteString& Key() const { return key_; }

 private:
  RawByteString encoded_;
  RawByteString key_;
};

// S followed by the plain text of P, byte for byte.
RawByteString ConcatPassword(const RawByteString& s, const TPasswordString& p);

// Overwrite a text that held a secret with blanks (byte 32; UTF-16 units
// become 0x2020) before it is released. The length stays.
void WipeString(RawByteString& s);
inline void WipeAnsiString(RawByteString& s) { WipeString(s); }
void WipeUnicodeString(UnicodeString& s);
inline void WipeStringInPlace(RawByteString& s) { WipeString(s); }
// Overwrites the text of every entry of a list in place.
void WipeStringListItems(TStringList& list);
void WipeStringListItems(TAnsiStringList& list);

}  // namespace vantorell
