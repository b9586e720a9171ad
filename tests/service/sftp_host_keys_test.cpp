// The SFTP host key folder: keys saved and loaded again, never overwritten,
// skipped when they do not load, and kept from other users.
#include "service/sftp_host_keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace vantorell {
namespace {

using test::FileExists;
using test::ModeOf;
using test::ReadFile;
using test::TempDir;
namespace fs = std::filesystem;

// Generates real Ed25519 keys and runs them through THostKeyStore on a folder in a temporary
// directory, checking the store's answers and the files on disk. The fixture's Save and Load each
// build and prepare a new store, so no store object is shared between calls. The store picks the
// index of a saved key, and the tests derive the file names from it: key0a is the private half of
// key 0 and key0b its public half. Between calls the tests change passphrases, files and modes,
// then check which keys load, which problems are reported and which index comes next.
TSSHKey NewKey() {
  ssh_key key = nullptr;
  EXPECT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key), SSH_OK);
  return TSSHKey(key);
}

class SftpHostKeysTest : public testing::Test {
 protected:
  // Nothing in the fixture creates this folder, so the first Prepare has to; the first test relies
  // on that when it checks for mode 0700.
  std::string Folder() const { return dir_ / "keys"; }
  // A store prepared on the folder.
  std::unique_ptr<THostKeyStore> Store() {
    auto store = std::make_unique<THostKeyStore>(Folder());
    RawByteString error;
    EXPECT_TRUE(store->Prepare(error)) << error;
    return store;
  }
  std::vector<TSSHKey> Load(const TPasswordString& passphrase,
                            std::vector<RawByteString>* problems = nullptr) {
    std::vector<RawByteString> found;
    std::vector<TSSHKey> keys = Store()->Load(passphrase, found);
    if (problems != nullptr) *problems = found;
    return keys;
  }
  int32_t Save(ssh_key key, const TPasswordString& passphrase) {
    RawByteString error;
    const int32_t index = Store()->Save(key, passphrase, error);
    // An EXPECT, because gtest's fatal assertions cannot be used in a function that returns a
    // value.
    EXPECT_GE(index, 0) << error;
    return index;
  }

  TempDir dir_;
  const TPasswordString passphrase_ = TPasswordString::FromString("the passphrase");
};

TEST_F(SftpHostKeysTest, KeysAreSavedAndLoadedAgain) {
  const TSSHKey first = NewKey();
  const TSSHKey second = NewKey();
  EXPECT_EQ(Save(first.get(), passphrase_), 0);
  EXPECT_EQ(Save(second.get(), passphrase_), 1);
  EXPECT_EQ(ModeOf(Folder()), 0700u);
  EXPECT_EQ(ModeOf(Folder() + "/key0a"), 0600u);
  EXPECT_EQ(ReadFile(Folder() + "/key0b").rfind("ssh-ed25519 AAAA", 0), 0u);
  // The match starts at 11 because five dashes and "BEGIN " come before it on the header line.
  EXPECT_EQ(ReadFile(Folder() + "/key0a").find("OPENSSH PRIVATE KEY"), 11u);
  for (const fs::directory_entry& entry : fs::directory_iterator(Folder())) {
    const std::string name = entry.path().filename();
    EXPECT_EQ(name.rfind("key", 0), 0u) << "no temporary file is left: " << name;
  }

  std::vector<RawByteString> problems;
  const std::vector<TSSHKey> keys = Load(passphrase_, &problems);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_TRUE(problems.empty());
  EXPECT_TRUE(ssh_key_is_private(keys[0].get()));
  // SSH_KEY_CMP_PRIVATE compares the private parts too, so a key loaded with its public half alone
  // would fail here.
  EXPECT_EQ(ssh_key_cmp(keys[0].get(), first.get(), SSH_KEY_CMP_PRIVATE), 0);
  EXPECT_EQ(ssh_key_cmp(keys[1].get(), second.get(), SSH_KEY_CMP_PRIVATE), 0);
  EXPECT_EQ(HostKeyFingerprintsText({keys[0].get()}),
            "Key #1 (ssh-ed25519)\nMD5:  " + HostKeyMD5Fingerprint(first.get()) + "\n\n");
  // Sixteen bytes as two hex digits each, with 15 colons between them: 32 + 15 = 47.
  EXPECT_EQ(HostKeyMD5Fingerprint(first.get()).size(), 47u);
}

TEST_F(SftpHostKeysTest, KeysThatDoNotLoadAreSkippedAndNeverOverwritten) {
  const TSSHKey old_key = NewKey();
  ASSERT_EQ(Save(old_key.get(), passphrase_), 0);
  const std::string old_text = ReadFile(Folder() + "/key0a");

  // Another passphrase: key 0 is skipped, a new key goes to index 1.
  const TPasswordString other = TPasswordString::FromString("another passphrase");
  std::vector<RawByteString> problems;
  EXPECT_TRUE(Load(other, &problems).empty());
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0],
            "SFTP host key 0 skipped: key0a does not open with the host key passphrase");
  const TSSHKey new_key = NewKey();
  EXPECT_EQ(Save(new_key.get(), other), 1);
  EXPECT_EQ(ReadFile(Folder() + "/key0a"), old_text);
  ASSERT_EQ(Load(other).size(), 1u);
  ASSERT_EQ(Load(passphrase_).size(), 1u) << "the old key still opens with its passphrase";

  // Index 2 missing ends the loading: a key at 3 is never read.
  fs::copy_file(Folder() + "/key0a", Folder() + "/key3a");
  fs::copy_file(Folder() + "/key0b", Folder() + "/key3b");
  // Key 0 loads and key 1 needs the other passphrase. Reading past the gap would add key 3, a copy
  // of key 0, and give 2.
  EXPECT_EQ(Load(passphrase_).size(), 1u);

  // A half pair, a public key that does not match, a link and an oversized
  // file are skipped; new keys take the indices after them.
  dir_.Write("keys/key2a", ReadFile(Folder() + "/key0a"));
  dir_.Write("keys/key4a", ReadFile(Folder() + "/key0a"));
  // key1b is the public half of new_key, while key4a is a copy of old_key's private file.
  dir_.Write("keys/key4b", ReadFile(Folder() + "/key1b"));
  fs::create_symlink(Folder() + "/key0a", Folder() + "/key5a");
  dir_.Write("keys/key5b", ReadFile(Folder() + "/key0b"));
  dir_.Write("keys/key6a", std::string(kMaxHostKeyFileSize + 1, 'k'));
  dir_.Write("keys/key6b", ReadFile(Folder() + "/key0b"));
  problems.clear();
  const std::vector<TSSHKey> keys = Load(passphrase_, &problems);
  EXPECT_EQ(keys.size(), 2u) << "keys 0 and 3";
  // With key2a in place there is no gap from 0 to 6. Keys 1, 2, 4, 5 and 6 are reported in index
  // order, so problems[1] is about key 2.
  EXPECT_EQ(problems.size(), 5u);
  EXPECT_EQ(problems[1], "SFTP host key 2 skipped: key2b is missing");
  EXPECT_EQ(problems[2], "SFTP host key 4 skipped: key4b does not match key4a");
  // A skipped index still counts as taken: 0 to 6 all have files, so the next one is 7.
  EXPECT_EQ(Save(new_key.get(), passphrase_), 7);
  EXPECT_TRUE(fs::is_symlink(Folder() + "/key5a"));
}

TEST_F(SftpHostKeysTest, TheFolderIsTheServiceUsersAlone) {
  fs::create_directories(Folder());
  // The folder exists already with a wider mode, so Prepare has to narrow it rather than rely on
  // the mode of a folder it creates.
  ASSERT_EQ(::chmod(Folder().c_str(), 0755), 0);
  const TSSHKey key = NewKey();
  ASSERT_EQ(Save(key.get(), passphrase_), 0);
  EXPECT_EQ(ModeOf(Folder()), 0700u);
  // A private key file others may read is closed to them when it is loaded.
  ASSERT_EQ(::chmod((Folder() + "/key0a").c_str(), 0644), 0);
  EXPECT_EQ(Load(passphrase_).size(), 1u);
  EXPECT_EQ(ModeOf(Folder() + "/key0a"), 0600u);

  // A link in the folder's place is refused.
  fs::create_directory_symlink(Folder(), dir_ / "link");
  // Prepare is called directly here, since Store() expects it to succeed.
  THostKeyStore linked(dir_ / "link");
  RawByteString error;
  EXPECT_FALSE(linked.Prepare(error));
  EXPECT_NE(error.find("Cannot open the SFTP host key folder"), std::string::npos) << error;
  EXPECT_EQ(HostKeyFolder("/etc/vantorell/settings.xml"), "/etc/vantorell/sftp-host-keys");
  EXPECT_EQ(HostKeyFolder("settings.xml"), "./sftp-host-keys");
}

}  // namespace
}  // namespace vantorell
