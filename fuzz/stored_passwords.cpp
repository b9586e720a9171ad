// Stored-password texts as they come out of a settings file: the "XAMG"
// form (read with every choice of the plain-text and failure switches) and
// the older scrambled forms, and a round trip of a password through every
// storing mode.
//
// Input: a mode byte, then the text. Mode bit 0 makes the text "XAMG", a
// key letter, the rest of the input as cipher data, and the two checksums
// the outer check wants (the first one taken from the input when it is 8
// hexadecimal digits), so that the decoders behind the outer check are
// reached; without it the text is read as it is.
#include "settings/stored_passwords.h"

#include "foundation/checksum32.h"
#include "foundation/hex.h"
#include "foundation/password_string.h"
#include "foundation/types.h"
#include "settings/scramble.h"
#include "support/fuzz_support.h"

using namespace vantorell;
using vantorell::fuzz::TFuzzInput;

namespace {

uint32_t Crc(const RawByteString& text) {
  return CalcChecksum32(text.data(), static_cast<int64_t>(text.size()), 0xFFFFFFFFu);
}

// Every way the settings reader and the password users read a stored text.
// A text that passes the outer check is decrypted once (every switch then
// takes the same path, and each attempt derives an AES key, which is slow on
// purpose).
void ReadStored(const RawByteString& stored) {
  RawByteString plain;
  bool recognised = false;
  DecryptPasswordChecked(plain, stored, recognised);
  fuzz::Check(recognised == PassesOuterPasswordCheck(stored),
              "the outer check and the decryption disagree");
  if (recognised) return;
  DecryptPassword(plain, stored, false, false);
  DecryptPassword(plain, stored, true, false);
  fuzz::Check(plain == stored, "a plain text is not kept as it is");
  DecryptPassword(plain, stored, false, true);
  fuzz::Check(plain.empty(), "an unrecognised text is not cleared");
  TPasswordString password;
  DecryptPasswordString(stored, password, true);
  ScrambleDecode(plain, stored);
  PasswordDecryptFailed() = false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartModules();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TFuzzInput in(data, size);
  const uint8_t mode = in.Byte();
  if (mode & 1) {
    static const char kLetters[] = {'Z', 'U', 'P', 'Q'};
    const char letter = kLetters[(mode >> 1) & 3];
    const RawByteString c1_text = in.Take(8);
    const RawByteString e = in.Rest();
    const RawByteString c1 = c1_text.size() == 8 ? c1_text : LongWordToHex(Crc(c1_text));
    ReadStored(RawByteString("XAMG") + letter + e + c1 + LongWordToHex(Crc(e)));
    return 0;
  }
  const RawByteString text = in.Rest();
  ReadStored(text);

  // What is stored is read back as it was given, in every mode that keeps
  // the password (for one input in two: storing and reading derive keys).
  static const uint8_t kModes[] = {kPasswordModeLegacy,  kPasswordModeMachine,
                                   kPasswordModeUser,    kPasswordModeSettingsPassword,
                                   kPasswordModeDefault, kPasswordModeBuiltIn};
  const uint8_t store_mode = kModes[(mode >> 1) % sizeof(kModes)];
  // Texts that already pass as stored ones are kept as they are.
  if ((mode & 0x10) == 0 || text.empty() || PassesOuterPasswordCheck(text)) return 0;
  RawByteString stored;
  EncryptPassword(stored, text, store_mode);
  RawByteString back;
  DecryptPassword(back, stored, false, false);
  fuzz::Check(back == text, "a stored password does not read back");
  return 0;
}
