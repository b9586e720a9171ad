#pragma once
// Stored user names and passwords of the SFTP server: the "XAMG" text form.
//
// A stored text is "XAMG", a key letter (Z machine key, U user key, P
// settings-password key, Q built-in key), the encoded cipher data E, and two
// checksums as 8 upper-case hexadecimal digits each: C1 of the padded plain
// text and C2 of E as stored. The plain text is padded with random filler,
// encrypted with AES-256 under the selected key (fresh salt appended) and
// written in the program's 85-character alphabet.
//
// Values not in that form are read as plain text or as legacy scrambled
// text, as the caller chooses. Plain texts and key texts are never logged.
//
// Threads: every function may run on any thread. The key caches are
// process-wide and guarded by a lock; the known user list ("KnownUserSIDs",
// made by InitializeStoredPasswords) by its own; ThreadPasswordKey and
// PasswordDecryptFailed are per thread.
#include <cstdint>

#include "foundation/password_string.h"
#include "foundation/types.h"

namespace vantorell {

// Stored-password modes.
inline constexpr uint8_t kPasswordModeLegacy = 0;
inline constexpr uint8_t kPasswordModeMachine = 1;
inline constexpr uint8_t kPasswordModeUser = 2;
inline constexpr uint8_t kPasswordModeSettingsPassword = 3;
inline constexpr uint8_t kPasswordModeDefault = 4;
inline constexpr uint8_t kPasswordModeBuiltIn = 5;
inline constexpr uint8_t kPasswordModePlain = 7;
inline constexpr uint8_t kPasswordModeEmpty = 8;
inline constexpr uint8_t kPasswordModeThreadKey = 9;

// The stored text for plain. An empty plain gives "" unless encrypt_empty is
// set: then it is stored like any other text (a list of stored passwords
// must not end at an empty one).
void EncryptPassword(RawByteString& result, const RawByteString& plain, uint8_t mode,
                     bool encrypt_empty = false);
void EncryptPasswordString(RawByteString& result, const TPasswordString& password, uint8_t mode,
                           bool encrypt_empty = false);
// Plain text of a stored text. Not recognised as "XAMG": "" with
// clear_if_fail, the text itself with keep_if_plain, else its legacy
// unscrambling. Recognised but not decryptable: "".
void DecryptPassword(RawByteString& result, const RawByteString& stored, bool keep_if_plain,
                     bool clear_if_fail);
// DecryptPassword (clear_if_fail off) into the password record; always true.
bool DecryptPasswordString(const RawByteString& stored, TPasswordString& password,
                           bool keep_if_plain);
// At least 21 characters beginning with "XAMG".
bool IsEncryptedPassword(const RawByteString& text);
// IsEncryptedPassword, a key letter and a matching outer checksum (C2).
bool PassesOuterPasswordCheck(const RawByteString& text);
// The core decryption; recognised is true when the outer check passed.
void DecryptPasswordChecked(RawByteString& result, const RawByteString& stored, bool& recognised);
// The key and the "XAMG" prefix of a mode.
void SelectPasswordKey(TPasswordString& key, RawByteString& prefix, uint8_t mode);
// Fills the known user SIDs from "KnownUserSIDs" (HKEY_CURRENT_USER,
// "SOFTWARE\Vantorell"), once.
void LoadKnownUserSIDs();

// Key texts: Base64 of the fixed-fill scrambling of a fixed text joined with
// the key material.
RawByteString MakeMachineKey(const RawByteString& machine_id);
// "" for an empty SID.
RawByteString MakeUserKey(const RawByteString& sid);
// "" for an empty password.
RawByteString MakePasswordKey(const RawByteString& password);

// The built-in key text (the service's "BuiltInPasswordKey" setting). Must
// be set before a "Q" text is made or read.
void SetBuiltInPasswordKeyText(const RawByteString& text);

// The settings password and the one before it (empty in this program).
void SetSettingsPassword(const TPasswordString& password);
void SetPreviousSettingsPassword(const TPasswordString& password);

// The calling thread's key (mode 9, and the machine-key fall-back).
TPasswordString& ThreadPasswordKey();
// Set when a stored text passed the outer check but no key decrypted it.
bool& PasswordDecryptFailed();

void InitializeStoredPasswords();
void FinalizeStoredPasswords();

}  // namespace vantorell
