/*
 * Checks AES encryption of archive items and of plain strings. An item goes through InitTransform
 * (0 to encrypt, 1 to decrypt), InitPassword, the header with salt and password verification
 * value, the data, and last the authentication code, which depends on the data processed before
 * it. Decrypting follows the same order, but takes header and code from a stream. The string
 * functions need no such sequence: they return the cipher text, with the salt and its checksum
 * appended on request. The trace settings belong to the thread and are put back by the test that
 * changes them.
 */
#include "zip/aes_transform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto_test_init.h"
#include "foundation/checkpoints.h"
#include "support/temp_dir.h"
#include "zip/aes_strings.h"

namespace vantorell {
namespace {

// The same seed gives the same bytes in each run, so a failure can be repeated.
std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

class AesTransformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::InitializeCryptoModules();
    password_ = TPasswordString::FromString("secret password");
  }
  TPasswordString password_;
};

// One encrypted item as the engine writes it: header, data, code.
struct TEncryptedItem {
  std::vector<uint8_t> header, data, code;
};

// Encrypts in place. The header is taken after InitPassword and the code after the last chunk,
// because the code covers the data encrypted so far.
TEncryptedItem EncryptItem(int32_t bits, const TPasswordString& password,
                           const std::vector<uint8_t>& plain) {
  TAESCryptoTransform t(bits, 2, 8);
  t.InitTransform(0, nullptr);
  t.InitPassword(password);
  TEncryptedItem item;
  item.header = t.GetEncryptionHeader();
  item.data = plain;
  // In chunks, as the engine feeds it.
  const int32_t n = static_cast<int32_t>(plain.size());
  // 1000 is not a multiple of the 16-byte AES block (62 * 16 + 8), so the key stream has to
  // continue in mid-block from one call to the next. The tests decrypt in a single call, which
  // works only if chunking leaves no mark on the result.
  for (int32_t off = 0; off < n; off += 1000) {
    t.EncryptBuffer(item.data.data(), off, std::min(1000, n - off), item.data.data(), 0, true);
  }
  item.code = t.GetAuthenticationCode();
  return item;
}

TEST_F(AesTransformTest, SizesAndExtraFieldPerKeyLength) {
  struct Case {
    int32_t bits;
    size_t salt;
    int32_t header;
    uint8_t strength;
  };
  // The header is the salt plus two verification bytes: 8 + 2 = 10, 12 + 2 = 14, 16 + 2 = 18. The
  // salt is half as long as the key.
  const Case cases[] = {{128, 8, 10, 1}, {192, 12, 14, 2}, {256, 16, 18, 3}};
  for (const auto& c : cases) {
    TAESCryptoTransform t(c.bits, 2, 8);
    t.InitTransform(0, nullptr);
    t.InitPassword(password_);
    EXPECT_EQ(t.FSalt.size(), c.salt);
    EXPECT_EQ(t.KeyDerivation()->SaltSize(), static_cast<int32_t>(c.salt));
    EXPECT_EQ(t.GetEncryptionHeaderSize(), c.header);
    EXPECT_EQ(t.GetEncryptionHeader().size(), static_cast<size_t>(c.header));
    EXPECT_EQ(t.GetAuthenticationCodeSize(), 10);
    const TZFExtraFieldDataBlock field = t.GetExtraField();
    EXPECT_EQ(field.HeaderID, 0x9901);
    EXPECT_EQ(field.DataSize, 7);
    // The second and third constructor arguments come back as little-endian 16-bit values, 2, 0
    // and 8, 0, around the letters and the strength byte: 2 + 2 + 1 + 2 = 7 bytes.
    EXPECT_EQ(field.Data, (std::vector<uint8_t>{2, 0, 'A', 'E', c.strength, 8, 0}));
  }
}

TEST_F(AesTransformTest, ItemRoundTripPasswordCheckAndCorruption) {
  const auto plain = RandomBytes(5000, 1);
  for (int32_t bits : {128, 192, 256}) {
    const TEncryptedItem item = EncryptItem(bits, password_, plain);
    ASSERT_NE(item.data, plain);
    ASSERT_EQ(item.code.size(), 10u);

    TMemoryStream stream;
    stream.WriteBuffer(item.header.data(), static_cast<int64_t>(item.header.size()));
    stream.WriteBuffer(item.data.data(), static_cast<int64_t>(item.data.size()));
    stream.WriteBuffer(item.code.data(), 10);

    struct Run {
      std::string password;
      bool flip;
      bool fits, corrupted;
    };
    // A flipped bit leaves the password check alone and shows up only in the code. A wrong
    // password fails both, since the code is keyed from the password too.
    const Run runs[] = {{"secret password", false, true, false},
                        {"secret password", true, true, true},
                        {"wrong password", false, false, true}};
    for (const auto& run : runs) {
      TAESCryptoTransform t(bits, 2, 0);
      t.InitTransform(1, nullptr);
      t.InitPassword(TPasswordString::FromString(run.password));
      // The runs share one stream. Header, data and code are then read in the order they were
      // written, each read starting where the last one stopped.
      stream.SetPosition(0);
      t.ReadEncryptionHeader(stream, 0);
      EXPECT_EQ(t.CheckPassword(TPasswordString::FromString(run.password)), run.fits);
      // Holds even in the run set up with the wrong password, because the check compares against
      // the value read from the header and not against the password given to InitPassword.
      EXPECT_TRUE(t.CheckPassword(password_)) << "the stored verification value counts";
      std::vector<uint8_t> data(item.data.size());
      stream.ReadBuffer(data.data(), static_cast<int64_t>(data.size()));
      if (run.flip) data[1234] ^= 0x01;
      t.DecryptBuffer(data.data(), 0, static_cast<int32_t>(data.size()), data.data(), 0, true);
      if (run.fits && !run.flip) {
        EXPECT_EQ(data, plain);
      }
      t.ReadAuthenticationCode(stream, 0);
      // Compares the stored code with the one computed during DecryptBuffer, so it has to come
      // after both the decryption and ReadAuthenticationCode.
      EXPECT_EQ(t.IsDirItemCorrupted(nullptr, 0), run.corrupted) << bits << run.password;
    }
  }
}

TEST_F(AesTransformTest, VerificationIsTracedWhileTheThreadTraces) {
  const auto plain = RandomBytes(100, 3);
  const TEncryptedItem item = EncryptItem(128, password_, plain);
  test::TempDir dir;
  const std::string trace = dir / "trace.txt";
  SetThreadTraceText(trace);  // the trace text is a file that exists
  struct Run {
    bool trace_on, flip;
    const char* last_line;
  };
  // A null last_line marks the run without tracing, where the file must stay empty.
  const Run runs[] = {{false, false, nullptr},
                      {true, false, "Verified AES Authentication Codes successfully for "},
                      {true, true, "Checksum mismatch for "}};
  for (const auto& run : runs) {
    // Emptying the file keeps the lines of an earlier run from satisfying this one.
    dir.Write("trace.txt", "");
    SetThreadTrace(run.trace_on);
    TMemoryStream stream;
    stream.WriteBuffer(item.header.data(), static_cast<int64_t>(item.header.size()));
    stream.SetPosition(0);
    TAESCryptoTransform t(128, 2, 0);
    t.InitTransform(1, nullptr);
    t.InitPassword(password_);
    t.ReadEncryptionHeader(stream, 0);
    std::vector<uint8_t> data = item.data;
    if (run.flip) data[0] ^= 1;
    t.DecryptBuffer(data.data(), 0, static_cast<int32_t>(data.size()), data.data(), 0, true);
    TMemoryStream code;
    code.WriteBuffer(item.code.data(), 10);
    code.SetPosition(0);
    t.ReadAuthenticationCode(code, 0);
    EXPECT_EQ(t.IsDirItemCorrupted(nullptr, 0), run.flip);
    if (run.last_line == nullptr) {
      EXPECT_EQ(test::ReadFile(trace), "");
      continue;
    }
    const std::string text = test::ReadFile(trace);
    EXPECT_NE(text.find("Restored checksum MAC: "), std::string::npos) << text;
    EXPECT_NE(text.find("Checksum from zip: " + digests::DigestToHex(item.code.data(), 10)),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(run.last_line), std::string::npos) << text;
  }
  // These settings outlive the test body, so later tests on this thread would go on tracing into a
  // deleted directory.
  SetThreadTrace(false);
  SetThreadTraceText("");
}

TEST_F(AesTransformTest, SeparateBuffersLeaveTheSourceAndStateRepeats) {
  TAESCryptoTransform t(256, 2, 0);
  t.InitTransform(0, nullptr);
  t.InitPassword(password_);
  t.SaveState();
  const auto plain = RandomBytes(300, 2);
  std::vector<uint8_t> source = plain, first(300), second(300);
  t.EncryptBuffer(source.data(), 0, 300, first.data(), 0, true);
  EXPECT_EQ(source, plain);
  // Rewinds the key stream and the running code together. Without it the second call would use the
  // key stream after byte 300, and the code would cover 600 bytes instead of 300.
  t.RestoreState();
  t.EncryptBuffer(source.data(), 0, 300, second.data(), 0, true);
  EXPECT_EQ(first, second);
  const std::vector<uint8_t> code_after_restore = t.GetAuthenticationCode();

  // The same bytes once, without the detour, give the same code.
  TAESCryptoTransform u(256, 2, 0);
  u.InitTransform(0, nullptr);
  u.FSalt = t.FSalt;
  // Set before InitPassword, which would otherwise generate a new salt and so derive other keys.
  u.FSaltProvided = true;
  u.InitPassword(password_);
  std::vector<uint8_t> third(300);
  u.EncryptBuffer(source.data(), 0, 300, third.data(), 0, true);
  EXPECT_EQ(third, first) << "a provided salt is kept";
  EXPECT_EQ(u.GetAuthenticationCode(), code_after_restore);

  // Offsets apply to both buffers.
  std::vector<uint8_t> dest(310, 0);
  TAESCryptoTransform v(256, 2, 0);
  v.InitTransform(0, nullptr);
  v.FSalt = t.FSalt;
  v.FSaltProvided = true;
  v.InitPassword(password_);
  std::vector<uint8_t> shifted(310, 0);
  std::memcpy(shifted.data() + 10, plain.data(), 300);
  // The offset of 10 applies to dest as well, so the cipher text starts at dest[10]. The return
  // value is the number of bytes handled, 300, not the end position 310.
  EXPECT_EQ(v.EncryptBuffer(shifted.data(), 10, 300, dest.data(), 0, false), 300);
  EXPECT_EQ(std::vector<uint8_t>(dest.begin() + 10, dest.end()), first);
  EXPECT_EQ(dest[0], 0);
}

TEST_F(AesTransformTest, ShortHeaderAndUnkeyedUseFailCleanly) {
  TMemoryStream stream;
  stream.WriteBuffer("short", 5);
  stream.SetPosition(0);
  TAESCryptoTransform t(256, 2, 0);
  t.InitTransform(1, nullptr);
  // A 256-bit header takes 16 + 2 = 18 bytes and the stream holds 5.
  EXPECT_THROW(t.ReadEncryptionHeader(stream, 0), EReadError);
  TAESCryptoTransform fresh(256, 2, 0);
  uint8_t b[4] = {};
  EXPECT_THROW(fresh.EncryptBuffer(b, 0, 4, b, 0, true), EBaseException);
}

TEST_F(AesTransformTest, StringsWithAndWithoutTheSaltTrailer) {
  const std::string plain = "hello";
  const std::string with1 = EncryptStringAES(plain, password_, true);
  const std::string with2 = EncryptStringAES(plain, password_, true);
  const std::string without1 = EncryptStringAES(plain, password_, false);
  const std::string without2 = EncryptStringAES(plain, password_, false);
  // 5 bytes of cipher text + 16 of salt + 4 of checksum = 25.
  EXPECT_EQ(with1.size(), 25u);
  EXPECT_EQ(without1.size(), 5u);
  EXPECT_NE(with1, with2) << "a fresh salt each time";
  EXPECT_EQ(without1, without2) << "the zero salt makes it deterministic";
  EXPECT_NE(with1.substr(0, 5), with2.substr(0, 5));

  // The trailer: salt, then its checksum little-endian.
  const auto* salt = reinterpret_cast<const uint8_t*>(with1.data()) + 5;
  const uint32_t sum = SaltChecksum(salt, 16);
  EXPECT_EQ(std::memcmp(with1.data() + 21, &sum, 4), 0);  // x86 is little-endian
  for (size_t i = 0; i < 16; ++i) EXPECT_NE(salt[i], 255);

  ActivateThreadCheckpoints();
  EXPECT_EQ(DecryptStringAES(with1, password_, true), plain);
  EXPECT_EQ(CurrentCheckpointText().substr(0, 5), "AESDX");
  EXPECT_EQ(DecryptStringAES(without1, password_, false), plain);
  // Five bytes cannot hold a 20-byte trailer, so the text is decrypted as if the switch were off.
  EXPECT_EQ(DecryptStringAES(without1, password_, true), plain) << "no fitting trailer";
  // Counter mode: encrypting again decrypts.
  EXPECT_EQ(EncryptStringAES(without1, password_, false), plain);

  // Exactly 20 bytes with the trailer switch: too short for a trailer.
  const std::string twenty(20, 'z');
  const std::string enc20 = EncryptStringAES(twenty, password_, false);
  EXPECT_EQ(DecryptStringAES(enc20, password_, true), twenty);

  // A wrong password gives other bytes of the same length, and no error.
  const std::string wrong = DecryptStringAES(with1, TPasswordString::FromString("x"), true);
  // The trailer's checksum covers the salt alone, so it fits whatever the password is and cannot
  // reveal a wrong one.
  EXPECT_EQ(wrong.size(), plain.size());
  EXPECT_NE(wrong, plain);

  // Empty inputs and an empty password.
  EXPECT_EQ(EncryptStringAES("", password_, true), "");
  EXPECT_EQ(DecryptStringAES("", password_, true), "");
  const TPasswordString empty;
  const std::string e = EncryptStringAES("data", empty, true);
  EXPECT_EQ(e.size(), 24u);
  EXPECT_EQ(DecryptStringAES(e, empty, true), "data");
}

TEST_F(AesTransformTest, SaltChecksum) {
  // The common CRC-32 of "abc" is 0x352441C2. This is its complement, the same sum without the
  // final inversion.
  EXPECT_EQ(SaltChecksum("abc", 3), 0xCADBBE3Du);
  EXPECT_EQ(EncryptStringAES("x", password_, true).size(), 21u);
}

}  // namespace
}  // namespace vantorell
