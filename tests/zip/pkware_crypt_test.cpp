/*
 * Checks the traditional zip cipher and the CRC helpers beside it against fixed values and round
 * trips. A key set holds the cipher's state and moves on with the bytes coded, so writer and
 * reader each start their own from one password and must handle the same bytes in the same order.
 */
#include "zip/pkware_crypt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto_test_init.h"

namespace vantorell {
namespace {

class PkwareTest : public ::testing::Test {
 protected:
  void SetUp() override { test::InitializeCryptoModules(); }
};

TEST_F(PkwareTest, StartKeysAndKeyStream) {
  TZipKeys keys;
  InitKeys(TPasswordString(), keys);
  EXPECT_EQ(keys.Key0, 0x12345678u);
  EXPECT_EQ(keys.Key1, 0x23456789u);
  EXPECT_EQ(keys.Key2, 0x34567890u);
  // The low 16 bits of Key2 with bit 1 set give 0x7890 | 2 = 0x7892; times 0x7893 that is
  // 0x38C9ABD6, and bits 8 to 15 are the key stream byte.
  EXPECT_EQ(KeyStreamByte(keys), 0xAB);
  EXPECT_EQ(CrcStep(1, 0), 0x77073096u);  // table entry 1 of the reflected polynomial
  // Register and data byte pick table entry 0, which is 0, so only the shift is left: 0x100 >> 8 =
  // 1.
  EXPECT_EQ(CrcStep(0, 0x100), 1u);
}

TEST_F(PkwareTest, EncryptThenDecryptOnASecondKeySet) {
  const TPasswordString password = TPasswordString::FromString("zip password");
  TZipKeys enc, dec;
  InitKeys(password, enc);
  InitKeys(password, dec);
  EXPECT_LT(enc.Key0 | enc.Key1 | enc.Key2, 1ull << 32) << "upper halves stay 0";
  const std::string text = "The quick brown fox jumps over the lazy dog";
  std::vector<uint8_t> buffer(text.begin(), text.end());
  buffer.insert(buffer.begin(), 3, 0);  // encrypt from index 3 on
  EncryptBuffer(static_cast<int32_t>(text.size()), 3, buffer.data(), enc);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_NE(std::string(buffer.begin() + 3, buffer.end()), text);
  DecryptBuffer(buffer.data() + 3, static_cast<int32_t>(text.size()), dec);
  EXPECT_EQ(std::string(buffer.begin() + 3, buffer.end()), text);
  // Both directions update the keys with the plain byte, so equal text leaves equal keys.
  EXPECT_EQ(enc.Key0, dec.Key0);
  EXPECT_EQ(enc.Key1, dec.Key1);
  EXPECT_EQ(enc.Key2, dec.Key2);

  // The 12-byte header the reader decrypts together with the key set-up.
  TZipKeys writer;
  InitKeys(password, writer);
  uint8_t header[12];
  for (int i = 0; i < 12; ++i) header[i] = EncryptByte(static_cast<uint8_t>(i * 7), writer);
  TZipKeys reader;
  InitKeysAndDecryptHeader(password, reader, header);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(header[i], i * 7);
  EXPECT_EQ(reader.Key2, writer.Key2);
}

TEST_F(PkwareTest, RunningCrcAndZlibHeaders) {
  uint32_t crc = 0xFFFFFFFFu;
  // The register travels between calls uninverted; the start value and the final XOR are the
  // caller's part.
  UpdateCRC("12345", 5, crc);
  UpdateCRC("6789", 4, crc);
  EXPECT_EQ(crc ^ 0xFFFFFFFFu, 0xCBF43926u) << "the standard CRC-32 check value";
  uint32_t step = 0xFFFFFFFFu;
  for (char c : std::string("123456789")) step = CrcStep(static_cast<uint8_t>(c), step);
  EXPECT_EQ(step, crc);

  struct Case {
    int32_t level;
    uint8_t a, b;
  };
  const Case cases[] = {{0, 0x78, 0xDA}, {1, 0x78, 0x01}, {2, 0x78, 0x01}, {3, 0x78, 0x5E},
                        {4, 0x78, 0x5E}, {5, 0x78, 0x9C}, {6, 0x78, 0x9C}, {7, 0x78, 0xDA},
                        {9, 0x78, 0xDA}, {10, 0, 0},      {-1, 0, 0}};
  for (const auto& c : cases) {
    const auto h = ZlibHeaderForLevel(c.level);
    EXPECT_EQ(h[0], c.a) << c.level;
    EXPECT_EQ(h[1], c.b) << c.level;
    if (h[0] != 0) {
      // For level 6: 0x78 * 256 + 0x9C = 30876 = 31 * 996.
      EXPECT_EQ((h[0] * 256 + h[1]) % 31, 0) << "a valid zlib header";
    }
  }
}

}  // namespace
}  // namespace vantorell
