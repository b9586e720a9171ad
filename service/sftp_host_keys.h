#pragma once
// Host keys of the SFTP server, kept in a key folder of their own beside the
// settings file (mode 0700, owned by the service's user): for index i the
// private key in "key<i>a" (mode 0600, protected with the host-key
// passphrase) and the public key in "key<i>b" (OpenSSH's one-line form).
//
// Loading reads the pairs 0, 1, ... up to the first index where both files
// are missing; a pair that is incomplete, unreadable, does not match or does
// not open with the passphrase is skipped (and reported), never replaced:
// new keys are saved under indices where neither file exists, so an old key
// is never overwritten. Files are made afresh under a temporary name and
// renamed into place without replacing anything; links are never followed.
//
// Fingerprints are MD5, as libssh computes them ("aa:bb:...").
//
// Threads: a THostKeyStore is used by one thread at a time; the free
// functions may run on any thread.
#include <libssh/libssh.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/password_string.h"
#include "foundation/types.h"
#include "system/confined_folder.h"

namespace vantorell {

struct TSSHKeyDeleter {
  void operator()(ssh_key key) const noexcept { ssh_key_free(key); }
};
using TSSHKey = std::unique_ptr<std::remove_pointer_t<ssh_key>, TSSHKeyDeleter>;

// Key indices looked at: 0 to kMaxHostKeyIndex.
inline constexpr int32_t kMaxHostKeyIndex = 100;
// Key files larger than this are not read.
inline constexpr size_t kMaxHostKeyFileSize = 64 * 1024;

// The key folder of a settings file: "sftp-host-keys" in its folder.
RawByteString HostKeyFolder(const RawByteString& settings_file);

// New host keys: Ed25519, ECDSA (P-256) and RSA (3072 bits).
std::vector<TSSHKey> GenerateHostKeys();

// "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
RawByteString HostKeyAlgorithmName(ssh_key key);
// The MD5 fingerprint of the public key, as colon-separated hexadecimal.
RawByteString HostKeyMD5Fingerprint(ssh_key key);
// "Key #" + number + " (" + algorithm + ")" LF "MD5:  " + fingerprint LF LF
// for each key, numbered from 1.
RawByteString HostKeyFingerprintsText(const std::vector<ssh_key>& keys);

class THostKeyStore {
 public:
  explicit THostKeyStore(RawByteString folder);

  // Makes the folder when it is missing and opens it; refuses a link or a
  // folder of another user, and takes group and other rights away. False
  // with Error set.
  bool Prepare(RawByteString& error);
  // The private keys that load, in index order. Problems gets one text per
  // skipped index. After Prepare.
  std::vector<TSSHKey> Load(const TPasswordString& passphrase,
                            std::vector<RawByteString>& problems);
  // Saves Key under the first index where neither file exists; that index,
  // or -1 with Error set. After Prepare.
  int32_t Save(ssh_key key, const TPasswordString& passphrase, RawByteString& error);

  const RawByteString& Folder() const { return folder_; }

 private:
  // The file's bytes, or false with Error set. A Secret file that others
  // may read is closed to them.
  bool ReadKeyFile(const RawByteString& name, bool secret, RawByteString& text,
                   RawByteString& error);
  bool Exists(const RawByteString& name) const;

  RawByteString folder_;
  std::unique_ptr<TConfinedFolder> dir_;  // after Prepare
};

}  // namespace vantorell
