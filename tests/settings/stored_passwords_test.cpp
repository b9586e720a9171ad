/*
 * Encrypts passwords under each mode and decrypts them again while the tests change the things the
 * keys come from: machine identifier, user identifier, settings password and built-in key text.
 * The five-character prefix of a stored text tells which key was used, and two checksums of eight
 * hex digits end it. The outer one decides whether a text is recognised as stored at all, the
 * inner one whether the key was right. Much of the state is global or kept per thread, so the
 * fixture sets it before each test and some tests clear the thread's key after changing an
 * identifier.
 */
#include "settings/stored_passwords.h"

#include <gtest/gtest.h>

#include <set>

#include "foundation/checkpoints.h"
#include "foundation/checksum32.h"
#include "seams/system_seams.h"
#include "service/program_hooks.h"
#include "settings/program_settings.h"
#include "settings/registry.h"
#include "settings/scramble.h"
#include "support/temp_dir.h"
#include "system/machine_id.h"

namespace vantorell {
namespace {

using test::TempDir;

// Checks the place of the two checksums, 2 x 8 digits; lower-case digits are refused. The length
// test comes first because size() - 16 is unsigned and would wrap for shorter texts.
bool EndsWithUpperHex16(const std::string& s) {
  if (s.size() < 16) return false;
  for (size_t i = s.size() - 16; i < s.size(); ++i) {
    const char c = s[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

class StoredPasswordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FillArchiveHooks();
    InitializeProgramSettings();
    // Makes kPasswordModeDefault mean the machine key, which the XAMGZ prefixes expected for
    // default mode rely on.
    ProgramSettings()->DefaultPasswordMode = kPasswordModeMachine;
    SetBuiltInPasswordKeyText("built-in key text for the tests 0123456789");
    SetMachineID("machine-one");
    SetXmlRegistryFileName(dir_ / "settings.xml");
  }
  void TearDown() override {
    FinalizeProgramSettings();
    SetMachineIDSources("", {});
    SetBuiltInKeyGUID("");
    SetXmlRegistryFileName("");
  }
  // The machine-id file holds id; without nas_serial there is no NAS file.
  void SetMachineID(const std::string& id, const std::string& nas_serial = "") {
    dir_.Write("machine-id", id + "\n");
    // A NAS file left by an earlier call in the same test would still count, so it goes before the
    // sources are set again.
    std::remove((dir_ / "nas.conf").c_str());
    if (!nas_serial.empty()) dir_.Write("nas.conf", "SerialNumber = " + nas_serial + "\nx=1\n");
    SetMachineIDSources(dir_ / "nas.conf", {dir_ / "machine-id"});
  }
  std::string Encrypt(const std::string& plain, uint8_t mode) {
    std::string out;
    EncryptPassword(out, plain, mode);
    return out;
  }
  // The flags matter for texts that fail the outer check: keep hands them back unchanged, clear
  // gives an empty text, and with neither they are decoded as legacy texts. The start value
  // "unset" shows up in a comparison if the call leaves its output alone.
  std::string Decrypt(const std::string& stored, bool keep = false, bool clear = false) {
    std::string out = "unset";
    DecryptPassword(out, stored, keep, clear);
    return out;
  }

  TempDir dir_;
};

TEST_F(StoredPasswordsTest, ModesRoundTripWithTheirPrefixes) {
  // The explicit length 6 keeps the bytes after the embedded zero, which a plain C string would
  // lose.
  const std::string all_texts[] = {"abc",
                                   "x",
                                   std::string(49, 'p'),
                                   std::string(50, 'q'),
                                   std::string(51, 'r'),
                                   std::string(300, 's'),
                                   "ends in digits 0123456789",
                                   std::string("bin\0\xFF\x01", 6),
                                   "gr\xC3\xBC\xC3\x9F"
                                   "e"};
  // Mode 6 stands for a number outside the named modes and is expected to end up with the machine
  // key.
  const std::pair<uint8_t, const char*> modes[] = {
      {kPasswordModeMachine, "XAMGZ"},
      {kPasswordModeUser, "XAMGU"},
      {kPasswordModeSettingsPassword, "XAMGZ"},  // no settings password: machine key
      {kPasswordModeDefault, "XAMGZ"},
      {kPasswordModeBuiltIn, "XAMGQ"},
      {6, "XAMGZ"},
  };
  for (const auto& [mode, prefix] : modes) {
    // Every text with the machine key; two with each other mode.
    const std::vector<std::string> texts =
        mode == kPasswordModeMachine
            ? std::vector<std::string>(std::begin(all_texts), std::end(all_texts))
            : std::vector<std::string>{all_texts[0], all_texts[4]};
    for (const std::string& text : texts) {
      const std::string stored = Encrypt(text, mode);
      SCOPED_TRACE(std::to_string(mode) + " " + text);
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(stored.rfind(prefix, 0), 0u) << stored;
      EXPECT_TRUE(EndsWithUpperHex16(stored));
      EXPECT_TRUE(IsEncryptedPassword(stored));
      EXPECT_TRUE(PassesOuterPasswordCheck(stored));
      EXPECT_EQ(Decrypt(stored), text);
      EXPECT_NE(Encrypt(text, mode), stored) << "fresh filler and salt each time";
    }
  }
}

TEST_F(StoredPasswordsTest, PlainLegacyAndEmptyModes) {
  EXPECT_EQ(Encrypt("", kPasswordModeMachine), "");
  EXPECT_EQ(Encrypt("secret", kPasswordModePlain), "secret");
  EXPECT_EQ(Encrypt("secret", kPasswordModeEmpty), "");
  const std::string legacy = Encrypt("secret", kPasswordModeLegacy);
  EXPECT_NE(legacy, "secret");
  // The same legacy text is read three ways: decoded without flags, unchanged with keep, and empty
  // with clear.
  EXPECT_EQ(Decrypt(legacy), "secret");
  EXPECT_EQ(Decrypt(legacy, true), legacy);
  EXPECT_EQ(Decrypt(legacy, false, true), "");
  EXPECT_EQ(Decrypt(""), "");
  // The default mode is looked up at each call, so the change takes effect at once.
  ProgramSettings()->DefaultPasswordMode = kPasswordModePlain;
  EXPECT_EQ(Encrypt("secret", kPasswordModeDefault), "secret");
}

TEST_F(StoredPasswordsTest, ChangedChecksumDigits) {
  const std::string stored = Encrypt("abc", kPasswordModeMachine);
  // Takes a copy and counts from the end, 1 being the last character. A '0' becomes '1' and
  // anything else becomes '0', so the digit always changes and stays a valid hex digit.
  auto change = [](std::string s, size_t from_end) {
    char& c = s[s.size() - from_end];
    c = c == '0' ? '1' : '0';
    return s;
  };
  // The outer checksum (last 8 digits): the text is not recognised.
  const std::string outer = change(stored, 1);
  EXPECT_FALSE(PassesOuterPasswordCheck(outer));
  EXPECT_EQ(Decrypt(outer, true), outer);
  EXPECT_EQ(Decrypt(outer, false, true), "");
  // The inner checksum (the 8 digits before): recognised, decrypts to "".
  const std::string inner = change(stored, 9);
  // The flag may still be set from an earlier failure, so it is cleared to prove that this call
  // sets it.
  PasswordDecryptFailed() = false;
  EXPECT_EQ(Decrypt(inner, true), "");
  EXPECT_TRUE(PasswordDecryptFailed());
  // Starting from "old" shows that a failed inner check empties the record. The result is still
  // true, because the text was recognised as stored.
  TPasswordString p = TPasswordString::FromString("old");
  EXPECT_TRUE(DecryptPasswordString(inner, p, true));
  EXPECT_TRUE(p.IsEmpty());
}

TEST_F(StoredPasswordsTest, TraceLinesNameTheFailureButShowNoSecret) {
  const std::string trace = dir_.Write("trace.txt", "");
  SetThreadTraceText(trace);
  SetThreadTrace(true);
  const std::string stored = Encrypt("abc", kPasswordModeMachine);
  std::string inner = stored;
  char& digit = inner[inner.size() - 9];
  digit = digit == '0' ? '1' : '0';
  // keep does not return the text here: it passes the outer check, so it counts as stored but
  // undecryptable.
  EXPECT_EQ(Decrypt(inner, true), "");
  EXPECT_EQ(Decrypt("a plain secret", true), "a plain secret");
  EXPECT_EQ(Decrypt(stored), "abc");
  SetThreadTrace(false);
  SetThreadTraceText("");
  // Only the two failures leave lines. A recognised text is named by its first 8 characters; an
  // unrecognised one may be a plain password, so just its length is given, 14 for "a plain
  // secret".
  EXPECT_EQ(test::ReadFile(trace),
            "Unable to decrypt " + stored.substr(0, 8) +
                "...: checksum mismatch, possibly incorrect encryption key\n\n"
                "Unable to decrypt (14 characters): outer checksum mismatch\n");
}

TEST_F(StoredPasswordsTest, SurroundingBlanksAreIgnored) {
  const std::string stored = Encrypt("abc", kPasswordModeMachine);
  EXPECT_EQ(Decrypt("  " + stored + "\n"), "abc");
  EXPECT_EQ(Decrypt("\t" + stored + "\r\n"), "abc");
}

TEST_F(StoredPasswordsTest, PasswordsThatLookStoredAreStillEncrypted) {
  const std::string lookalike = "XAMGZ" + std::string(16, 'A') + "password";
  // Prefix and length are enough for IsEncryptedPassword, but "password" at the end is no valid
  // outer checksum. Encryption must therefore go by the outer check, or this password would be
  // stored in the clear.
  ASSERT_TRUE(IsEncryptedPassword(lookalike));
  const std::string stored = Encrypt(lookalike, kPasswordModeMachine);
  EXPECT_NE(stored, lookalike);
  EXPECT_EQ(Decrypt(stored), lookalike);
  // A real stored text is kept as it is; decrypting it once gives the plain.
  const std::string real = Encrypt("abc", kPasswordModeMachine);
  EXPECT_EQ(Encrypt(real, kPasswordModeMachine), real);
  EXPECT_EQ(Decrypt(real), "abc");
}

TEST_F(StoredPasswordsTest, MachineKeyFollowsTheMachineIdentifier) {
  const std::string stored = Encrypt("abc", kPasswordModeMachine);
  // A NAS serial number appears: variant 2 changes, variant 1 still matches.
  ThreadPasswordKey().Clear();
  SetMachineID("machine-one", "NAS-SERIAL-1");
  EXPECT_EQ(Decrypt(stored), "abc");
  // Another machine altogether.
  ThreadPasswordKey().Clear();
  SetMachineID("machine-two");
  PasswordDecryptFailed() = false;
  EXPECT_EQ(Decrypt(stored, true), "");
  EXPECT_TRUE(PasswordDecryptFailed());
  // The fall-back identifier decides when there is no identifier file.
  SetMachineIDSources(dir_ / "none", {dir_ / "none"});
  SetFallbackMachineID("11111111-2222-3333-4444-555555555555");
  const std::string fallback = Encrypt("xyz", kPasswordModeMachine);
  EXPECT_EQ(Decrypt(fallback), "xyz");
  SetFallbackMachineID("");
  // Without this, a key kept by the thread from the calls above could still open the text.
  ThreadPasswordKey().Clear();
  EXPECT_EQ(Decrypt(fallback), "");
}

TEST_F(StoredPasswordsTest, UserKeyFallsBackToTheKnownUsers) {
  SetBuiltInKeyGUID("AAAAAAAA-0000-0000-0000-000000000000");
  const std::string stored = Encrypt("abc", kPasswordModeUser);
  ASSERT_EQ(stored.rfind("XAMGU", 0), 0u);
  SetBuiltInKeyGUID("BBBBBBBB-0000-0000-0000-000000000000");
  // Fails because the text was made under the A identifier. This attempt also loads the list of
  // known users, which is why a restart follows before the list is written.
  EXPECT_EQ(Decrypt(stored), "");
  // The known users are loaded once; a fresh start reads them again.
  FinalizeProgramSettings();
  InitializeProgramSettings();
  SetBuiltInPasswordKeyText("built-in key text for the tests 0123456789");
  // The old identifier is the second entry and unquoted, while the first is quoted, so both the
  // separator and the quotes have to be handled to find it.
  ASSERT_TRUE(WriteXmlRegistryString(HKEY_CURRENT_USER, "Software\\Vantorell", "KnownUserSIDs",
                                     "\"CCCC\",AAAAAAAA-0000-0000-0000-000000000000"));
  EXPECT_EQ(Decrypt(stored), "abc");
}

TEST_F(StoredPasswordsTest, SettingsPasswordKey) {
  // Without a settings password a "P" text cannot be made or read.
  SetSettingsPassword(TPasswordString::FromString("first"));
  const std::string stored = Encrypt("abc", kPasswordModeSettingsPassword);
  ASSERT_EQ(stored.rfind("XAMGP", 0), 0u);
  EXPECT_EQ(Decrypt(stored), "abc");
  SetSettingsPassword(TPasswordString::FromString("second"));
  EXPECT_EQ(Decrypt(stored), "");
  // The previous password is tried as well, which keeps texts readable after the settings password
  // has changed.
  SetPreviousSettingsPassword(TPasswordString::FromString("first"));
  EXPECT_EQ(Decrypt(stored), "abc");
  SetSettingsPassword(TPasswordString());
  SetPreviousSettingsPassword(TPasswordString());
  EXPECT_EQ(Decrypt(stored, true), "");
}

TEST_F(StoredPasswordsTest, BuiltInKeyIsTheSetting) {
  const std::string stored = Encrypt("abc", kPasswordModeBuiltIn);
  SetBuiltInPasswordKeyText("another built-in key text");
  EXPECT_EQ(Decrypt(stored), "");
  // Without a key text the failure is reported without the stored text.
  SetBuiltInPasswordKeyText("");
  // The failure message goes to standard output, so capturing has to begin before the call.
  testing::internal::CaptureStdout();
  const std::string plain = Decrypt(stored);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(plain, "");
  EXPECT_NE(out.find("Unable to decypher " + stored.substr(0, 8)), std::string::npos) << out;
  // Looks for the 20 characters after the 8 that may be shown.
  EXPECT_EQ(out.find(stored.substr(8, 20)), std::string::npos) << out;
}

TEST_F(StoredPasswordsTest, PasswordRecords) {
  const TPasswordString p = TPasswordString::FromString("s3cret");
  std::string stored;
  EncryptPasswordString(stored, p, kPasswordModeDefault);
  EXPECT_EQ(stored.rfind("XAMGZ", 0), 0u);
  TPasswordString back;
  EXPECT_TRUE(DecryptPasswordString(stored, back, false));
  EXPECT_TRUE(back.EqualsText("s3cret"));
  // With keep set, an unrecognised text becomes the password itself and the call still succeeds.
  EXPECT_TRUE(DecryptPasswordString("plain", back, true));
  EXPECT_TRUE(back.EqualsText("plain"));
}

TEST_F(StoredPasswordsTest, KeyTexts) {
  EXPECT_EQ(MakeMachineKey("m"), MakeMachineKey("m"));
  EXPECT_NE(MakeMachineKey("m"), MakeMachineKey("n"));
  EXPECT_EQ(MakeUserKey(""), "");
  EXPECT_EQ(MakePasswordKey(""), "");
  std::string scrambled;
  ScrambleEncode(scrambled, "QMJBm", false);
  // A key text has four characters for each started group of three scrambled bytes. "QMJBm"
  // scrambles to 16 bytes, so the key text has (16 + 2) / 3 * 4 = 24 characters.
  EXPECT_EQ(MakeMachineKey("m").size(), (scrambled.size() + 2) / 3 * 4);
}

}  // namespace
}  // namespace vantorell
