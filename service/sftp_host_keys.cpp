/*
 * Keeps the SFTP server's host keys as numbered pairs of files, key0a (private) and key0b (public)
 * and so on, in a folder next to the settings file, and makes new keys and the text of their
 * fingerprints. Prepare has to succeed first: it leaves the checked folder open in dir_, and Load
 * and Save reach the files through that handle, not through the path. Load walks the indices
 * upwards from 0 and hands back the pairs that open and match, with a line of text for each one
 * skipped. Save puts a key under the lowest index whose two names are both free, which is where
 * the next Load finds it.
 */
#include "service/sftp_host_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "foundation/descriptor_io.h"
#include "foundation/exceptions.h"
#include "foundation/final_file.h"
#include "system/file_api.h"

namespace vantorell {

namespace {

RawByteString ErrorText(int err) {
  char buffer[256];
  // The GNU strerror_r may return a text of its own and leave the buffer untouched, so its result
  // is used, not the buffer; it is copied before the buffer goes out of scope.
  return ::strerror_r(err, buffer, sizeof buffer);
}

RawByteString PrivateName(int32_t index) { return "key" + std::to_string(index) + "a"; }
RawByteString PublicName(int32_t index) { return "key" + std::to_string(index) + "b"; }

// A text libssh made (freed with its own routine).
RawByteString TakeLibsshText(char* text) {
  // Takes over the text: the caller must not use or free the pointer afterwards. Null gives an
  // empty string.
  if (text == nullptr) return RawByteString();
  RawByteString copy = text;
  ssh_string_free_char(text);
  return copy;
}

// The public key of one line "<type> <base64> [comment]".
TSSHKey ParsePublicKey(const RawByteString& text) {
  // For "ssh-rsa AAAAB3 host" type_end is 7, data_start 8 and data_end 14, so the key data is the
  // six characters "AAAAB3" and the comment is ignored. A line that starts with a blank has an
  // empty type and gives no key.
  const size_t type_end = text.find_first_of(" \t");
  if (type_end == RawByteString::npos) return nullptr;
  const RawByteString type = text.substr(0, type_end);
  const size_t data_start = text.find_first_not_of(" \t", type_end);
  if (data_start == RawByteString::npos) return nullptr;
  const size_t data_end = text.find_first_of(" \t\r\n", data_start);
  const RawByteString data = text.substr(
      data_start, data_end == RawByteString::npos ? RawByteString::npos : data_end - data_start);
  const ssh_keytypes_e kind = ssh_key_type_from_name(type.c_str());
  if (kind == SSH_KEYTYPE_UNKNOWN) return nullptr;
  ssh_key key = nullptr;
  if (ssh_pki_import_pubkey_base64(data.c_str(), kind, &key) != SSH_OK) return nullptr;
  return TSSHKey(key);
}

// Writes Text as the new file Name in Folder, a final file that never
// replaces anything: a file of that name that appeared meanwhile stays as it
// is. False with Err (EEXIST: the name was taken).
bool WriteNewFile(const TConfinedFolder& folder, const RawByteString& name,
                  const RawByteString& text, mode_t mode, int& err) {
  std::unique_ptr<TFinalFile> file;
  try {
    file = folder.CreateFinalFile(FileNameDecode(name), mode);
    file->Write(text);
    file->CommitNoReplace();
  } catch (const EStreamError&) {
    // Without a file object the creation itself failed and errno holds the reason; later failures
    // are kept by the file object.
    err = file ? file->LastError() : errno;
    return false;
  }
  err = 0;
  return true;
}

}  // namespace

RawByteString HostKeyFolder(const RawByteString& settings_file) {
  // "/etc/app/s.xml" gives "/etc/app/sftp-host-keys". A name without a slash gives
  // "./sftp-host-keys", and "/s.xml", whose folder part is empty, gives "/sftp-host-keys" and not
  // a relative path.
  const size_t slash = settings_file.rfind('/');
  const RawByteString folder = slash == RawByteString::npos ? "." : settings_file.substr(0, slash);
  return (folder.empty() ? RawByteString("/") : folder + "/") + "sftp-host-keys";
}

std::vector<TSSHKey> GenerateHostKeys() {
  std::vector<TSSHKey> keys;
  const std::pair<ssh_keytypes_e, int> kinds[] = {
      {SSH_KEYTYPE_ED25519, 0}, {SSH_KEYTYPE_ECDSA_P256, 256}, {SSH_KEYTYPE_RSA, 3072}};
  for (const auto& [kind, bits] : kinds) {
    ssh_key key = nullptr;
    // A kind that libssh cannot generate is left out, so the result may hold fewer than three
    // keys, or none.
    if (ssh_pki_generate(kind, bits, &key) == SSH_OK) keys.emplace_back(key);
  }
  return keys;
}

RawByteString HostKeyAlgorithmName(ssh_key key) {
  const ssh_keytypes_e kind = ssh_key_type(key);
  // The general type name does not tell the curve, so ECDSA keys are asked for their full name.
  // Save writes this name as the type of the public line, and ParsePublicKey has to recognise it
  // there.
  if (kind == SSH_KEYTYPE_ECDSA_P256 || kind == SSH_KEYTYPE_ECDSA_P384 ||
      kind == SSH_KEYTYPE_ECDSA_P521) {
    const char* name = ssh_pki_key_ecdsa_name(key);
    if (name != nullptr) return name;
  }
  const char* name = ssh_key_type_to_char(kind);
  return name != nullptr ? name : "unknown";
}

RawByteString HostKeyMD5Fingerprint(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t length = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_MD5, &hash, &length) != SSH_OK) return "";
  RawByteString text = TakeLibsshText(ssh_get_hexa(hash, length));
  // The hash and its hex text are two separate allocations, each with its own libssh release
  // routine.
  ssh_clean_pubkey_hash(&hash);
  return text;
}

RawByteString HostKeyFingerprintsText(const std::vector<ssh_key>& keys) {
  RawByteString text;
  for (size_t i = 0; i < keys.size(); ++i) {
    // The number is the position in the list plus 1, not the file index: if pair 1 was skipped,
    // pairs 0 and 2 show as #1 and #2.
    text += "Key #" + std::to_string(i + 1) + " (" + HostKeyAlgorithmName(keys[i]) +
            ")\nMD5:  " + HostKeyMD5Fingerprint(keys[i]) + "\n\n";
  }
  return text;
}

THostKeyStore::THostKeyStore(RawByteString folder) : folder_(std::move(folder)) {}

bool THostKeyStore::Prepare(RawByteString& error) {
  // An existing folder is fine. Should the name belong to something else, O_DIRECTORY and
  // O_NOFOLLOW make the open below fail.
  if (!MakeFolderPath(folder_, 0700) && errno != EEXIST) {
    error = "Cannot make the SFTP host key folder " + folder_ + ": " + ErrorText(errno);
    return false;
  }
  const int fd = OpenPath(folder_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) {
    error = "Cannot open the SFTP host key folder " + folder_ + ": " + ErrorText(errno);
    return false;
  }
  TFileDescriptor dir(fd);
  struct stat st {};
  // Owner and mode are checked and changed through the open descriptor, so they concern the very
  // folder that was opened, even if the path is renamed meanwhile.
  if (::fstat(fd, &st) != 0) {
    error = "Cannot read the SFTP host key folder " + folder_ + ": " + ErrorText(errno);
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    error = "The SFTP host key folder " + folder_ + " belongs to another user";
    return false;
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    error = "Cannot protect the SFTP host key folder " + folder_ + ": " + ErrorText(errno);
    return false;
  }
  auto handle = std::make_unique<TConfinedFolder>(fd, FileNameDecode(folder_));
  if (!handle->IsOpen()) {
    error =
        "Cannot open the SFTP host key folder " + folder_ + ": " + ErrorText(handle->OpenError());
    return false;
  }
  // Set last, so a Prepare that fails leaves dir_ as it was.
  dir_ = std::move(handle);
  return true;
}

bool THostKeyStore::Exists(const RawByteString& name) const {
  struct stat st {};
  // Any error but ENOENT counts as present: Save then does not take a name it could not look up,
  // and Load reports the pair instead of ending there.
  return dir_->Stat(FileNameDecode(name), st) || errno != ENOENT;
}

bool THostKeyStore::ReadKeyFile(const RawByteString& name, bool secret, RawByteString& text,
                                RawByteString& error) {
  // O_NONBLOCK keeps the open from hanging on a FIFO of that name, which the regular-file check
  // then refuses; O_NOFOLLOW refuses a symbolic link.
  TFileDescriptor file = dir_->Open(FileNameDecode(name), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) {
    error = name + ": " + ErrorText(errno);
    return false;
  }
  const int fd = file.Get();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = name + ": not a regular file";
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxHostKeyFileSize) {
    error = name + ": too large for a key file";
    return false;
  }
  // A private key file that others may read is closed to them now.
  if (secret && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) {
    ::fchmod(fd, 0600);
  }
  text.clear();
  if (!ReadWholeDescriptor(fd, text, kMaxHostKeyFileSize)) {
    error = name + ": " + ErrorText(errno);
    return false;
  }
  // Checked again because the file may have grown since fstat.
  if (text.size() > kMaxHostKeyFileSize) {
    error = name + ": too large for a key file";
    return false;
  }
  return true;
}

std::vector<TSSHKey> THostKeyStore::Load(const TPasswordString& passphrase,
                                         std::vector<RawByteString>& problems) {
  std::vector<TSSHKey> keys;
  if (!dir_) return keys;
  for (int32_t i = 0; i <= kMaxHostKeyIndex; ++i) {
    const bool has_private = Exists(PrivateName(i));
    const bool has_public = Exists(PublicName(i));
    // The first index with neither file ends the walk: with pairs 0, 1 and 3, pair 3 is not loaded
    // until index 2 is filled. Half a pair is only skipped.
    if (!has_private && !has_public) break;
    const RawByteString prefix = "SFTP host key " + std::to_string(i) + " skipped: ";
    if (!has_private || !has_public) {
      problems.push_back(prefix + (has_private ? PublicName(i) : PrivateName(i)) + " is missing");
      continue;
    }
    RawByteString public_text, private_text, error;
    if (!ReadKeyFile(PublicName(i), false, public_text, error) ||
        !ReadKeyFile(PrivateName(i), true, private_text, error)) {
      problems.push_back(prefix + error);
      continue;
    }
    const TSSHKey public_key = ParsePublicKey(public_text);
    if (!public_key) {
      problems.push_back(prefix + PublicName(i) + " holds no public key");
      WipeString(private_text);
      continue;
    }
    // Decoded anew for each pair and wiped right after the import, so the plain passphrase is not
    // kept across the loop.
    RawByteString plain = passphrase.Decode();
    ssh_key private_key = nullptr;
    const int rc = ssh_pki_import_privkey_base64(private_text.c_str(), plain.c_str(), nullptr,
                                                 nullptr, &private_key);
    WipeString(plain);
    WipeString(private_text);
    TSSHKey key(rc == SSH_OK ? private_key : nullptr);
    if (!key || !ssh_key_is_private(key.get())) {
      problems.push_back(prefix + PrivateName(i) + " does not open with the host key passphrase");
      continue;
    }
    // ssh_key_cmp returns 0 for equal keys; comparing the public parts catches a pair whose halves
    // come from different keys.
    if (ssh_key_cmp(key.get(), public_key.get(), SSH_KEY_CMP_PUBLIC) != 0) {
      problems.push_back(prefix + PublicName(i) + " does not match " + PrivateName(i));
      continue;
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

// Returns the index the pair was saved under, or -1 with the reason in error.
int32_t THostKeyStore::Save(ssh_key key, const TPasswordString& passphrase, RawByteString& error) {
  if (!dir_) {
    error = "The SFTP host key folder is not open";
    return -1;
  }
  RawByteString plain = passphrase.Decode();
  char* exported = nullptr;
  const int rc = ssh_pki_export_privkey_base64(key, plain.c_str(), nullptr, nullptr, &exported);
  WipeString(plain);
  if (rc != SSH_OK || exported == nullptr) {
    error = "Cannot export an SFTP host key";
    return -1;
  }
  RawByteString private_text = exported;
  std::memset(exported, 0, private_text.size());
  ssh_string_free_char(exported);
  private_text += '\n';
  char* encoded = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &encoded) != SSH_OK || encoded == nullptr) {
    WipeString(private_text);
    error = "Cannot export an SFTP host key";
    return -1;
  }
  const RawByteString public_text =
      HostKeyAlgorithmName(key) + " " + TakeLibsshText(encoded) + "\n";
  for (int32_t i = 0; i <= kMaxHostKeyIndex; ++i) {
    // Both names must be free, so a leftover key0b alone sends the new pair to index 1 and is
    // never matched with a foreign private key.
    if (Exists(PrivateName(i)) || Exists(PublicName(i))) continue;
    int err = 0;
    if (!WriteNewFile(*dir_, PrivateName(i), private_text, 0600, err)) {
      // Another writer took the name after the check; its file stays untouched and the next index
      // is tried.
      if (err == EEXIST) continue;  // taken meanwhile
      WipeString(private_text);
      error =
          "Cannot save the SFTP host key " + folder_ + "/" + PrivateName(i) + ": " + ErrorText(err);
      return -1;
    }
    // From here the loop ends with a return either way, so the private text is not needed for
    // another index.
    WipeString(private_text);
    if (!WriteNewFile(*dir_, PublicName(i), public_text, 0644, err)) {
      error =
          "Cannot save the SFTP host key " + folder_ + "/" + PublicName(i) + ": " + ErrorText(err);
      return -1;
    }
    return i;
  }
  WipeString(private_text);
  error = "No free index for a new SFTP host key in " + folder_;
  return -1;
}

}  // namespace vantorell
