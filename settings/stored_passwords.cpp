/*
 * Turns passwords into the text form kept in settings and back, and makes the AES keys for it.
 * Encryption pads the password, encrypts it with the key the mode selects, and joins a prefix
 * naming the key, the encoded cipher and two checksums. Decryption tests the outer checksum, picks
 * the key by the prefix letter and accepts a result whose inner checksum matches. Machine, user
 * and settings-password keys sit in a process-wide cache under one lock; a fallback key and a
 * failure flag are kept per thread. InitializeStoredPasswords has to run before known user SIDs
 * can be loaded.
 */
#include "settings/stored_passwords.h"

#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "foundation/base64.h"
#include "foundation/checkpoints.h"
#include "foundation/checksum32.h"
#include "foundation/console.h"
#include "foundation/critical_section.h"
#include "foundation/exceptions.h"
#include "foundation/hex.h"
#include "foundation/threadsafe_string_lists.h"
#include "settings/program_settings.h"
#include "settings/registry.h"
#include "settings/scramble.h"
#include "system/machine_id.h"
#include "system/registry_keys.h"
#include "system/xy_encoding.h"
#include "zip/aes_strings.h"

namespace vantorell {

namespace {

// Process-wide key material, made on first use.
struct KeyCache {
  // Guards the fields below. A std::mutex is not recursive, so code holding it must not call
  // anything that takes it again, such as CurrentMachineKey or MakeUserKey.
  std::mutex lock;
  RawByteString machine_id;  // what machine_key was made from
  TPasswordString machine_key;
  RawByteString user_sid;  // what user_key was made from
  TPasswordString user_key;
  // Made from settings_password when first needed; SetSettingsPassword clears it so that the next
  // use derives it again.
  TPasswordString password_aes_key;
  TPasswordString settings_password;
  TPasswordString previous_settings_password;
  RawByteString built_in_key_text;
  // Created by the unit's start-up; guarded by its own lock once taken out.
  std::shared_ptr<TThreadsafeStringList> known_user_sids;
  bool known_user_sids_loaded = false;
};

KeyCache& Cache() {
  static KeyCache cache;
  return cache;
}

// Returns a shared copy of the pointer, so the list outlives a FinalizeStoredPasswords that runs
// while the caller still works on it. Null before start-up and after the end.
std::shared_ptr<TThreadsafeStringList> KnownUserSIDs() {
  KeyCache& c = Cache();
  TRkLockGuard guard(c.lock);
  return c.known_user_sids;
}

// Second key tried for 'Z' texts, and the key of kPasswordModeThreadKey. Being thread-local, it
// needs no lock.
thread_local TPasswordString t_thread_password_key;
thread_local bool t_password_decrypt_failed = false;

uint32_t Checksum(const RawByteString& data) {
  return CalcChecksum32(data.data(), static_cast<int64_t>(data.size()), 0xFFFFFFFFu);
}

// Exactly 8 hexadecimal digits, else false.
bool ParseHex8(const RawByteString& text, uint32_t& value) {
  // A wrong length leaves value untouched, while a bad digit leaves it half-built, so callers must
  // test the return value. Eight digits fill exactly 32 bits and cannot overflow.
  if (text.size() != 8) return false;
  value = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return false;
    }
    value = value * 16 + static_cast<uint32_t>(d);
  }
  return true;
}

// Removes bytes up to 32 from both ends.
RawByteString TrimBlanks(const RawByteString& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return s.substr(b, e - b);
}

// n must not be 0, as it is the divisor. Each thread has its own generator, so no lock is needed.
uint32_t RandomBelow(uint32_t n) {
  thread_local std::mt19937 generator{std::random_device{}()};
  return generator() % n;
}

// Fixed text + material, scrambled with fixed filler, as Base64.
RawByteString KeyText(const RawByteString& material) {
  RawByteString scrambled;
  // Random filler here would give a different key on every call, and texts stored earlier could no
  // longer be decrypted.
  ScrambleEncode(scrambled, material, false);
  RawByteString text = Base64Encode(scrambled);
  WipeString(scrambled);
  return text;
}

// Takes the text by value so that it can wipe its own copy once the key holds it.
TPasswordString KeyFromText(RawByteString text) {
  TPasswordString key;
  key.SetPlain(text);
  WipeString(text);
  return key;
}

TPasswordString MachinePasswordKey(const RawByteString& machine_id) {
  KeyCache& c = Cache();
  TRkLockGuard guard(c.lock);
  // Made again when the identifier differs from the cached one. MakeMachineKey takes no lock, so
  // it can run while the cache is locked.
  if (c.machine_key.IsEmpty() || c.machine_id != machine_id) {
    c.machine_key = KeyFromText(MakeMachineKey(machine_id));
    c.machine_id = machine_id;
  }
  return c.machine_key;
}

TPasswordString CurrentMachineKey() { return MachinePasswordKey(GetMachineID(2)); }

TPasswordString CurrentUserPasswordKey() {
  const RawByteString sid = GetBuiltInKeyGUID();
  KeyCache& c = Cache();
  {
    TRkLockGuard guard(c.lock);
    if (!c.user_key.IsEmpty() && c.user_sid == sid) return c.user_key;
  }
  // Made outside the lock: the user key is made from the machine key.
  TPasswordString key = KeyFromText(MakeUserKey(sid));
  // Another thread may have stored a key meanwhile; for the same SID and machine key both are
  // equal, so overwriting does no harm.
  TRkLockGuard guard(c.lock);
  c.user_key = key;
  c.user_sid = sid;
  return key;
}

// Asks for a settings password when none is kept; this program has no way
// to ask, so nothing happens.
void RequestSettingsPassword() {}

TPasswordString GetPasswordAESKey() {
  KeyCache& c = Cache();
  TRkLockGuard guard(c.lock);
  if (c.password_aes_key.IsEmpty()) {
    // Runs with the cache lock held, so a version that really asks must not call
    // SetSettingsPassword from here.
    if (c.settings_password.IsEmpty()) RequestSettingsPassword();
    if (!c.settings_password.IsEmpty()) {
      RawByteString plain = c.settings_password.Decode();
      c.password_aes_key = KeyFromText(MakePasswordKey(plain));
      WipeString(plain);
    }
  }
  // Empty when no settings password is kept. Callers test for this: SelectPasswordKey changes to
  // the machine key and decryption goes on to the previous password.
  return c.password_aes_key;
}

TPasswordString BuiltInPasswordKey() {
  RawByteString text;
  {
    KeyCache& c = Cache();
    TRkLockGuard guard(c.lock);
    // Copied out so that the key is derived after the lock is released. SetBuiltInPasswordKeyText
    // must have supplied a text before this key is used.
    text = c.built_in_key_text;
  }
  if (text.empty()) BrokenPromise();
  return KeyFromText(MakePasswordKey(text));
}

uint8_t ProgramDefaultMode() {
  tProgramSettings* settings = ProgramSettings();
  const uint8_t mode = settings ? settings->DefaultPasswordMode.load() : kPasswordModeMachine;
  // Never returns kPasswordModeDefault, so callers resolve the mode once and need no loop. Without
  // a settings object the machine mode applies.
  return mode == kPasswordModeDefault ? kPasswordModeMachine : mode;
}

// How a stored text appears in console and trace lines: the text may be a
// password kept in the clear, so only the first 8 characters of an
// encrypted-looking text are shown, and of anything else only its length.
RawByteString StoredTextForLog(const RawByteString& stored) {
  const RawByteString s = TrimBlanks(stored);
  if (s.compare(0, 4, "XAMG") == 0) return s.substr(0, 8) + "...";
  return "(" + std::to_string(s.size()) + " characters)";
}

// The parts of a stored text that passes the outer check.
struct StoredParts {
  char letter = 0;
  RawByteString e;
  RawByteString c1;
};

bool SplitStored(const RawByteString& stored, StoredParts& parts) {
  const RawByteString s = TrimBlanks(stored);
  // Shortest possible text: 5 characters of prefix and letter, 1 of cipher and two checksums of 8,
  // together 22.
  if (s.size() < 22 || s.compare(0, 4, "XAMG") != 0) return false;
  const char letter = s[4];
  if (letter != 'Z' && letter != 'U' && letter != 'P' && letter != 'Q') return false;
  const RawByteString c2_text = s.substr(s.size() - 8);
  parts.letter = letter;
  parts.c1 = s.substr(s.size() - 16, 8);
  // The 21 characters left out are the 5 in front and the 16 at the end. In a text of 60, the
  // cipher takes positions 5 to 43, c1 44 to 51 and c2 52 to 59.
  parts.e = s.substr(5, s.size() - 21);
  uint32_t c2 = 0;
  // The outer checksum covers the encoded cipher, so damage shows without any key. The parts are
  // already filled in when this returns false.
  return ParseHex8(c2_text, c2) && Checksum(parts.e) == c2;
}

// The decryption passes the inner check.
bool TryKey(RawByteString& result, const RawByteString& cipher, const TPasswordString& key,
            uint32_t c1, bool c1_valid) {
  // A wrong key shows as an empty text or a checksum that differs from c1. The result is assigned
  // on success alone, so several keys can be tried in turn with the same variable.
  RawByteString plain = DecryptStringAES(cipher, key, true);
  if (!plain.empty() && c1_valid && Checksum(plain) == c1) {
    result = std::move(plain);
    return true;
  }
  WipeString(plain);
  return false;
}

}  // namespace

// The fixed text in front of the material is part of the key, here and in the two functions below.
// Changing it makes every text stored under such a key undecryptable.
RawByteString MakeMachineKey(const RawByteString& machine_id) {
  RawByteString material = "QMJB" + machine_id;
  RawByteString key = KeyText(material);
  WipeString(material);
  return key;
}

RawByteString MakeUserKey(const RawByteString& sid) {
  if (sid.empty()) return "";
  // The user key also depends on the machine key, so the same SID gives another key on another
  // machine. This call takes the cache lock, which the caller must not hold.
  const TPasswordString machine_key = CurrentMachineKey();
  RawByteString material = "QMJB" + sid + "|" + machine_key.Decode();
  RawByteString key = KeyText(material);
  WipeString(material);
  return key;
}

RawByteString MakePasswordKey(const RawByteString& password) {
  if (password.empty()) return "";
  RawByteString material = "DWOZR" + password + "~#%=[+*\xB6'";
  RawByteString key = KeyText(material);
  WipeString(material);
  return key;
}

void SetBuiltInPasswordKeyText(const RawByteString& text) {
  KeyCache& c = Cache();
  TRkLockGuard guard(c.lock);
  c.built_in_key_text = text;
}

void SetSettingsPassword(const TPasswordString& password) {
  KeyCache& c = Cache();
  TRkLockGuard guard(c.lock);
  c.settings_password = password;
  // The derived key belongs to the old password; if it stayed, GetPasswordAESKey would go on
  // returning it.
  c.password_aes_key.Clear();
}

void SetPreviousSettingsPassword(const TPasswordString& password) {
  KeyCache& c = Cache();
  TRkLockGuard guard(c.lock);
  c.previous_settings_password = password;
}

TPasswordString& ThreadPasswordKey() { return t_thread_password_key; }

bool& PasswordDecryptFailed() { return t_password_decrypt_failed; }

// A quick look at length and prefix that does not trim blanks. The letter and the checksum are
// left to PassesOuterPasswordCheck.
bool IsEncryptedPassword(const RawByteString& text) {
  return text.size() >= 21 && text.compare(0, 4, "XAMG") == 0;
}

bool PassesOuterPasswordCheck(const RawByteString& text) {
  StoredParts parts;
  return IsEncryptedPassword(TrimBlanks(text)) && SplitStored(text, parts);
}

void SelectPasswordKey(TPasswordString& key, RawByteString& prefix, uint8_t mode) {
  if (mode == kPasswordModeDefault) mode = ProgramDefaultMode();
  switch (mode) {
    case kPasswordModeUser:
      key = CurrentUserPasswordKey();
      prefix = "XAMGU";
      if (key.IsEmpty()) {
        // The prefix has to change together with the key, because decryption chooses the key by
        // the letter alone.
        key = CurrentMachineKey();
        prefix = "XAMGZ";
        tProgramSettings* settings = ProgramSettings();
        if (settings && settings->DefaultPasswordMode == kPasswordModeUser) {
          // Later calls with the default mode then go straight to the machine key instead of
          // trying the user key again.
          settings->DefaultPasswordMode = kPasswordModeMachine;
        }
      }
      return;
    case kPasswordModeSettingsPassword:
      key = GetPasswordAESKey();
      prefix = "XAMGP";
      if (key.IsEmpty()) {
        key = CurrentMachineKey();
        prefix = "XAMGZ";
      }
      return;
    case kPasswordModeBuiltIn:
      key = BuiltInPasswordKey();
      prefix = "XAMGQ";
      return;
    case kPasswordModeThreadKey:
      // Shares the letter Z with the machine key: decryption tries the machine key first and then
      // this thread's key.
      key = t_thread_password_key;
      prefix = "XAMGZ";
      return;
    default:
      key = CurrentMachineKey();
      prefix = "XAMGZ";
      return;
  }
}

void EncryptPassword(RawByteString& result, const RawByteString& plain, uint8_t mode,
                     bool encrypt_empty) {
  if (plain.empty() && !encrypt_empty) {
    result.clear();
    return;
  }
  // Only a real stored text is kept as it is: a password that merely looks
  // like one is encrypted like any other.
  if (IsEncryptedPassword(plain) && PassesOuterPasswordCheck(plain)) {
    // Decided before the mode is looked at, so a stored text comes back unchanged even in the
    // legacy, plain and empty modes.
    result = plain;
    return;
  }
  if (mode == kPasswordModeDefault) mode = ProgramDefaultMode();
  if (mode == kPasswordModeLegacy) {
    ScrambleEncode(result, plain, true);
    return;
  }
  if (mode == kPasswordModePlain) {
    result = plain;
    return;
  }
  if (mode == kPasswordModeEmpty) {
    result.clear();
    return;
  }
  // Padding brings short passwords to at least 50 characters plus the count. With 8 characters and
  // a random 3, n is 3 + 42 = 45, and the padded text has 8 + 45 + 1 = 54.
  uint32_t n = RandomBelow(10);
  if (plain.size() < 50) n += static_cast<uint32_t>(50 - plain.size());
  RawByteString padded = plain;
  for (uint32_t i = 0; i < n; ++i) padded += static_cast<char>(32 + RandomBelow(95));
  // The last character records n for removal. n is at most 9 + 50 = 59, so the character lies
  // between 48 and 107, the range that decryption accepts.
  padded += static_cast<char>(48 + n);

  TPasswordString key;
  RawByteString prefix;
  SelectPasswordKey(key, prefix, mode);
  RawByteString cipher = EncryptStringAES(padded, key, true);
  RawByteString e;
  bool ok = false;
  RkEncodeXY(e, cipher, XYEncoding85(), ok);
  // Decryption mirrors this order: the 85-character encoding first, then Base64.
  if (!ok) e = Base64Encode(cipher);
  WipeString(cipher);
  // Taken over the padded text, as decryption compares it before removing the padding, and before
  // the wipe below.
  const uint32_t c1 = Checksum(padded);
  WipeString(padded);
  const uint32_t c2 = Checksum(e);
  result = prefix + e + LongWordToHex(c1) + LongWordToHex(c2);
}

void EncryptPasswordString(RawByteString& result, const TPasswordString& password, uint8_t mode,
                           bool encrypt_empty) {
  RawByteString plain = password.Decode();
  EncryptPassword(result, plain, mode, encrypt_empty);
  WipeString(plain);
}

// recognised tells that the outer check passed, not that a key fitted. An unrecognised text leaves
// result untouched; a recognised one that no key fits gives an empty result and sets the thread's
// failure flag.
void DecryptPasswordChecked(RawByteString& result, const RawByteString& stored, bool& recognised) {
  recognised = false;
  try {
    StoredParts parts;
    if (!SplitStored(stored, parts)) {
      if (GetThreadTrace()) {
        WriteThreadTrace("Unable to decrypt " + StoredTextForLog(stored) +
                         ": outer checksum mismatch");
      }
      return;
    }
    recognised = true;
    RawByteString cipher;
    bool ok = false;
    RkDecodeXY(cipher, parts.e, XYEncoding85(), ok);
    if (!ok || cipher.empty()) {
      try {
        cipher = Base64Decode(parts.e);
      } catch (const EBase64Error&) {
        cipher.clear();
      }
    }
    if (cipher.empty()) {
      result.clear();
      return;
    }
    uint32_t c1 = 0;
    const bool c1_valid = ParseHex8(parts.c1, c1);
    RawByteString plain;
    bool passed = false;
    switch (parts.letter) {
      case 'Z': {
        passed = TryKey(plain, cipher, CurrentMachineKey(), c1, c1_valid);
        if (!passed) {
          // The identifier without the NAS serial number may still match.
          if (t_thread_password_key.IsEmpty()) {
            const RawByteString id1 = GetMachineID(1);
            if (id1 != GetMachineID(2)) t_thread_password_key = KeyFromText(MakeMachineKey(id1));
          }
          // A key already present, set by a caller or left by an earlier attempt on this thread,
          // is used as it is.
          if (!t_thread_password_key.IsEmpty()) {
            passed = TryKey(plain, cipher, t_thread_password_key, c1, c1_valid);
          }
        }
        break;
      }
      case 'U': {
        passed = TryKey(plain, cipher, CurrentUserPasswordKey(), c1, c1_valid);
        if (!passed) {
          LoadKnownUserSIDs();
          std::vector<RawByteString> sids;
          if (const auto list = KnownUserSIDs()) {
            // The SIDs are copied so that the list is not locked during the slow part, where each
            // one costs a key derivation and a decryption.
            TRkLockGuard guard(*list);
            for (int32_t i = 0; i < list->GetCount(); ++i) sids.push_back(list->Get(i));
          }
          for (const RawByteString& sid : sids) {
            if (sid.empty()) continue;
            if (TryKey(plain, cipher, KeyFromText(MakeUserKey(sid)), c1, c1_valid)) {
              passed = true;
              break;
            }
          }
        }
        break;
      }
      case 'P': {
        const TPasswordString key = GetPasswordAESKey();
        if (!key.IsEmpty()) passed = TryKey(plain, cipher, key, c1, c1_valid);
        if (!passed) {
          TPasswordString previous;
          {
            KeyCache& c = Cache();
            TRkLockGuard guard(c.lock);
            // Copied under the lock; the key made from it is not cached and is derived again on
            // each such attempt.
            previous = c.previous_settings_password;
          }
          if (!previous.IsEmpty()) {
            RawByteString text = previous.Decode();
            passed = TryKey(plain, cipher, KeyFromText(MakePasswordKey(text)), c1, c1_valid);
            WipeString(text);
          }
        }
        break;
      }
      default:
        passed = TryKey(plain, cipher, BuiltInPasswordKey(), c1, c1_valid);
        break;
    }
    WipeString(cipher);
    if (!passed) {
      if (GetThreadTrace()) {
        WriteThreadTrace("Unable to decrypt " + StoredTextForLog(stored) +
                         ": checksum mismatch, possibly incorrect encryption key");
        WriteThreadTrace("");
      }
      result.clear();
      // Nothing in this unit sets the flag back to false; it is reachable through
      // PasswordDecryptFailed.
      t_password_decrypt_failed = true;
      return;
    }
    // TryKey never accepts an empty text, so there is a last character.
    const unsigned char last = static_cast<unsigned char>(plain.back());
    if (last >= 48 && last <= 107) {
      // Removes the padding and the count itself. A last character of 93 gives 93 - 48 + 1 = 46,
      // which leaves 8 of 54 characters.
      const size_t cut = static_cast<size_t>(last - 48) + 1;
      plain.resize(plain.size() > cut ? plain.size() - cut : 0);
    }
    result = std::move(plain);
  } catch (const std::exception& e) {
    // The exception ends here. If it came after the outer check, recognised stays true and the
    // caller sees a recognised text without a new result.
    WriteConsoleLine("Unable to decypher " + StoredTextForLog(stored) + ": " + ExceptionMessage(e));
  }
}

void DecryptPassword(RawByteString& result, const RawByteString& stored, bool keep_if_plain,
                     bool clear_if_fail) {
  if (stored.empty()) {
    result.clear();
    return;
  }
  bool recognised = false;
  RawByteString plain;
  DecryptPasswordChecked(plain, stored, recognised);
  if (recognised) {
    // A text that was stored twice over decrypts twice; a password that only
    // looks like a stored text is the password.
    if (IsEncryptedPassword(plain)) {
      bool inner_recognised = false;
      RawByteString inner;
      DecryptPasswordChecked(inner, plain, inner_recognised);
      if (inner_recognised) {
        WipeString(plain);
        plain = std::move(inner);
      }
    }
    // Empty when no key fitted: the two flags below affect unrecognised texts alone.
    result = std::move(plain);
    return;
  }
  // clear_if_fail wins over keep_if_plain. With neither set, the text is taken for the legacy
  // scrambled form.
  if (clear_if_fail) {
    result.clear();
  } else if (keep_if_plain) {
    result = stored;
  } else {
    ScrambleDecode(result, stored);
  }
}

bool DecryptPasswordString(const RawByteString& stored, TPasswordString& password,
                           bool keep_if_plain) {
  RawByteString plain;
  DecryptPassword(plain, stored, keep_if_plain, false);
  password.SetPlain(plain);
  WipeString(plain);
  // The result says nothing about success; a key that did not fit shows in PasswordDecryptFailed.
  return true;
}

void LoadKnownUserSIDs() {
  KeyCache& c = Cache();
  std::shared_ptr<TThreadsafeStringList> list;
  {
    TRkLockGuard guard(c.lock);
    if (c.known_user_sids_loaded || !c.known_user_sids) return;
    list = c.known_user_sids;
  }
  // The settings file is read with no lock held, so other threads can use the key cache meanwhile.
  const RawByteString text =
      ReadXmlRegistryString(HKEY_CURRENT_USER, "SOFTWARE\\Vantorell", "KnownUserSIDs");
  TRkLockGuard list_guard(*list);
  TRkLockGuard guard(c.lock);
  // Checked again because another thread may have loaded the list during the read, or the unit may
  // have been ended or restarted with a new list. The locks are taken list first, then cache; keep
  // that order everywhere to avoid a deadlock.
  if (!c.known_user_sids_loaded && c.known_user_sids == list) {
    if (!text.empty()) list->SetCommaText(text);
    // Also set when the value was missing or empty, so the file is not read again for each failed
    // 'U' text.
    c.known_user_sids_loaded = true;
  }
}

void InitializeStoredPasswords() {
  KeyCache& c = Cache();
  TRkLockGuard guard(c.lock);
  c.known_user_sids = std::make_shared<TThreadsafeStringList>("KnownUserSIDs");
  c.known_user_sids_loaded = false;
  c.settings_password.NewKey();
  c.previous_settings_password.NewKey();
}

void FinalizeStoredPasswords() {
  KeyCache& c = Cache();
  TRkLockGuard guard(c.lock);
  // Drops the cache's share; a thread still working on the list keeps it alive through its own
  // pointer.
  c.known_user_sids.reset();
  c.known_user_sids_loaded = false;
  c.settings_password.Clear();
  c.previous_settings_password.Clear();
  c.machine_key.Clear();
  c.machine_id.clear();
  c.user_key.Clear();
  c.user_sid.clear();
  c.password_aes_key.Clear();
  WipeString(c.built_in_key_text);
  c.built_in_key_text.clear();
  // Reaches the calling thread's key, since each thread has its own.
  t_thread_password_key.Clear();
}

}  // namespace vantorell
