// Command-line face of the ZIP engine's ciphers for the model checks in
// tests/zip/cipher_model_test.py. Every byte argument and result is hex ("-"
// for no bytes).
//   aes-encrypt BITS PASSWORD PLAIN [SALT]       -> HEADER DATA CODE
//   aes-decrypt BITS PASSWORD HEADER DATA CODE   -> PLAIN ok|corrupt|badpassword
//   string-encrypt PASSWORD TRAILER(0|1) DATA    -> BYTES
//   string-decrypt PASSWORD TRAILER(0|1) DATA    -> BYTES
//   pkware-encrypt PASSWORD CHECKBYTE PLAIN      -> 12-byte header and data
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/checksum32.h"
#include "foundation/password_string.h"
#include "service/program_hooks.h"
#include "zip/aes_strings.h"
#include "zip/aes_transform.h"
#include "zip/pkware_crypt.h"
#include "zip/protection.h"

namespace vantorell {
namespace {

// Each pair of digits goes through std::stoi in base 16, so "0aff" becomes the bytes 10 and 255. A
// single digit left over at the end is ignored, and a pair that does not start as a number throws,
// which main reports with exit code 1.
std::string FromHex(const std::string& hex) {
  std::string out;
  if (hex == "-") return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Reads the bytes as unsigned, because a negative char would index before the start of kHex. The
// byte 0x4f gives kHex[4] and kHex[15], so "4f". Empty input becomes "-", which keeps the result a
// visible word that FromHex accepts again.
std::string ToHex(const void* data, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  const auto* p = static_cast<const uint8_t*>(data);
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s.empty() ? "-" : s;
}
std::string ToHex(const std::string& s) { return ToHex(s.data(), s.size()); }
std::string ToHex(const std::vector<uint8_t>& v) { return ToHex(v.data(), v.size()); }

// The return value becomes the exit code: 2 for a command line that fits no command, 0 for a
// command that ran. A wrong password or corrupt data also ends with 0, so a caller has to read the
// printed word.
int Run(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string cmd = argv[1];
  if (cmd == "aes-encrypt" && (argc == 5 || argc == 6)) {
    TAESCryptoTransform t(std::stoi(argv[2]), 2, 0);
    t.InitTransform(0, nullptr);
    if (argc == 6) {
      const std::string salt = FromHex(argv[5]);
      // The salt has to be set before InitPassword, because ZIP's AES scheme derives its keys from
      // the password and the salt together.
      t.FSalt.assign(salt.begin(), salt.end());
      t.FSaltProvided = true;
    }
    t.InitPassword(TPasswordString::FromString(FromHex(argv[3])));
    std::string data = FromHex(argv[4]);
    // Source and destination are the same buffer, so data holds the ciphertext when it is printed.
    // The authentication code covers that ciphertext and can be fetched only after this call.
    t.EncryptBuffer(data.data(), 0, static_cast<int32_t>(data.size()), data.data(), 0, true);
    std::printf("%s %s %s\n", ToHex(t.GetEncryptionHeader()).c_str(), ToHex(data).c_str(),
                ToHex(t.GetAuthenticationCode()).c_str());
    return 0;
  }
  if (cmd == "aes-decrypt" && argc == 7) {
    const TPasswordString password = TPasswordString::FromString(FromHex(argv[3]));
    // The parts are joined in the order an archive stores them, and the stream is rewound so that
    // reading starts at the header.
    const std::string stored = FromHex(argv[4]) + FromHex(argv[5]) + FromHex(argv[6]);
    TMemoryStream stream;
    stream.WriteBuffer(stored.data(), static_cast<int64_t>(stored.size()));
    stream.SetPosition(0);
    TAESCryptoTransform t(std::stoi(argv[2]), 2, 0);
    t.InitTransform(1, nullptr);
    t.InitPassword(password);
    t.ReadEncryptionHeader(stream, 0);
    if (!t.CheckPassword(password)) {
      std::printf("- badpassword\n");
      return 0;
    }
    std::string data = FromHex(argv[5]);
    // The data is decrypted from its own copy, not from the stream, so the stream must be moved
    // past it by hand. With an 18-byte header and 5 bytes of data, the position goes from 18 to
    // 23, where the code begins.
    stream.Seek(static_cast<int64_t>(data.size()), TSeekOrigin::soCurrent);
    t.DecryptBuffer(data.data(), 0, static_cast<int32_t>(data.size()), data.data(), 0, true);
    t.ReadAuthenticationCode(stream, 0);
    // The verdict needs both the decrypted data and the stored code, so it comes last. The plain
    // text is printed even when the verdict is "corrupt".
    std::printf("%s %s\n", ToHex(data).c_str(),
                t.IsDirItemCorrupted(nullptr, 0) ? "corrupt" : "ok");
    return 0;
  }
  if ((cmd == "string-encrypt" || cmd == "string-decrypt") && argc == 5) {
    const TPasswordString password = TPasswordString::FromString(FromHex(argv[2]));
    const bool trailer = std::strcmp(argv[3], "1") == 0;
    const std::string data = FromHex(argv[4]);
    const std::string out = cmd == "string-encrypt" ? EncryptStringAES(data, password, trailer)
                                                    : DecryptStringAES(data, password, trailer);
    std::printf("%s\n", ToHex(out).c_str());
    return 0;
  }
  if (cmd == "pkware-encrypt" && argc == 5) {
    TZipKeys keys;
    InitKeys(TPasswordString::FromString(FromHex(argv[2])), keys);
    std::vector<uint8_t> out(12);
    // The first eleven header bytes are fixed at 0x30 to 0x3a, so the output depends on the
    // arguments alone. The twelfth is the caller's check byte, given in hex.
    for (int i = 0; i < 11; ++i) out[i] = static_cast<uint8_t>(0x30 + i);
    out[11] = static_cast<uint8_t>(std::stoi(argv[3], nullptr, 16));
    EncryptBuffer(12, 0, out.data(), keys);
    const std::string plain = FromHex(argv[4]);
    out.insert(out.end(), plain.begin(), plain.end());
    // Continues with the keys as the header left them, since this cipher's state moves on with
    // each byte. Fresh keys, or data before header, would give bytes that no reader could decrypt.
    EncryptBuffer(static_cast<int32_t>(plain.size()), 12, out.data(), keys);
    std::printf("%s\n", ToHex(out).c_str());
    return 0;
  }
  std::fprintf(stderr, "unknown command or arguments\n");
  return 2;
}

}  // namespace
}  // namespace vantorell

int main(int argc, char** argv) {
  vantorell::FillArchiveHooks();
  vantorell::InitializeProtection();
  try {
    return vantorell::Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
