/*
 * Exercises the Rijndael cipher and its block modes, mostly by comparing results with published
 * vectors or with libcrypto. Single-block coding and key padding come first, since the mode tests
 * build on them. A cipher carries chaining or counter state from one call to the next, so most
 * tests make a fresh one from the same key for each direction or split. Two pieces of state are
 * global, the StrictKeySize switch and the cipher list; the tests that change them put them back
 * at the end.
 */
#include "zip/cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zip/rijndael.h"

namespace vantorell {
namespace {

// Reads two digits per byte; a lone digit at the end is ignored, and std::stoi throws on a pair
// that starts with no hex digit.
std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The generator's output is fixed by the standard for a given seed, so a failing seed can be
// repeated. Each byte is the low eight bits of one draw.
std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

// AES-ECB of one block by libcrypto, an independent implementation.
std::vector<uint8_t> ReferenceEncrypt(const std::vector<uint8_t>& key,
                                      const std::vector<uint8_t>& block) {
  // Lengths other than 16 and 24 select AES-256, so the caller must pass a key already padded to a
  // full AES size; libcrypto would otherwise read past a shorter one.
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ecb()
                             : key.size() == 24 ? EVP_aes_192_ecb()
                                                : EVP_aes_256_ecb();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr);
  // Padding is off and no final call follows, so the input must consist of whole blocks; the
  // update then writes exactly as many bytes as it was given.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<uint8_t> out(block.size());
  int n = 0;
  EVP_EncryptUpdate(ctx, out.data(), &n, block.data(), static_cast<int>(block.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Key set-up overwrites the buffer it is handed with the encrypted key. Working on a copy keeps
// the caller's key intact for further ciphers and for the reference.
std::unique_ptr<TCipher_Rijndael> Keyed(std::vector<uint8_t> key) {
  TKeyBuffer buffer(key.begin(), key.end());
  return TCipher_Rijndael::CreateWithKey(&buffer, static_cast<uint16_t>(key.size()));
}

TEST(Rijndael, Fips197AppendixCForAllKeySizes) {
  struct Case {
    std::string key, cipher_text;
    int rounds;
  };
  const Case cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a", 10},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191", 12},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "8ea2b7ca516745bfeafc49904b496089", 14},
  };
  const auto plain = Hex("00112233445566778899aabbccddeeff");
  for (const auto& c : cases) {
    auto aes = Keyed(Hex(c.key));
    // The rounds follow from the key length in 32-bit words plus six: 16 bytes are 4 words and
    // give 10 rounds, 32 bytes are 8 words and give 14.
    EXPECT_EQ(aes->Rounds(), c.rounds);
    std::vector<uint8_t> block = plain;
    aes->EncodeBlock(block.data());
    EXPECT_EQ(block, Hex(c.cipher_text)) << c.key;
    aes->DecodeBlock(block.data());
    EXPECT_EQ(block, plain) << c.key;
  }
}

TEST(Rijndael, MatchesAnIndependentAesAndPadsShortKeys) {
  for (unsigned seed = 0; seed < 30; ++seed) {
    const size_t sizes[] = {16, 24, 32};
    // The thirty seeds cycle through the three key sizes, ten runs for each; the offset of 100
    // keeps the block's seed apart from the key's.
    const auto key = RandomBytes(sizes[seed % 3], seed);
    const auto block = RandomBytes(16, seed + 100);
    auto aes = Keyed(key);
    std::vector<uint8_t> ours = block;
    aes->EncodeBlock(ours.data());
    ASSERT_EQ(ours, ReferenceEncrypt(key, block)) << seed;
    aes->DecodeBlock(ours.data());
    ASSERT_EQ(ours, block) << seed;
  }
  struct Case {
    size_t key_length, padded_to;
    int rounds;
  };
  // A short key is filled with zeros up to the next AES size: 20 bytes become 24 with 12 rounds.
  // Length 0 with a buffer present still keys the cipher, as sixteen zero bytes, unlike the null
  // buffer tested further down.
  const Case cases[] = {{20, 24, 12}, {10, 16, 10}, {0, 16, 10}, {25, 32, 14}};
  for (const auto& c : cases) {
    const auto key = RandomBytes(c.key_length, 7);
    std::vector<uint8_t> padded = key;
    padded.resize(c.padded_to, 0);
    auto aes = Keyed(key);
    EXPECT_EQ(aes->Rounds(), c.rounds);
    std::vector<uint8_t> block(16, 0x42);
    aes->EncodeBlock(block.data());
    EXPECT_EQ(block, ReferenceEncrypt(padded, std::vector<uint8_t>(16, 0x42))) << c.key_length;
  }
}

TEST(Rijndael, FirstUseFromTwoThreadsGivesTheSameResults) {
  std::vector<uint8_t> a(16), b(16);
  const auto key = Hex("000102030405060708090a0b0c0d0e0f");
  // Each thread builds its own cipher and writes to its own vector, so the threads can only meet
  // in state that the cipher class itself shares.
  auto run = [&](std::vector<uint8_t>* out) {
    auto aes = Keyed(key);
    *out = Hex("00112233445566778899aabbccddeeff");
    aes->EncodeBlock(out->data());
  };
  std::thread t1(run, &a), t2(run, &b);
  t1.join();
  t2.join();
  EXPECT_EQ(a, Hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
  // Both results are read only after the joins; reading them earlier would be a data race.
  EXPECT_EQ(b, a);
}

TEST(Cipher, KeySetUpHandsBackTheEncryptedKeyAndHonoursTheLengthRules) {
  const auto key = RandomBytes(40, 3);  // longer than the 32-byte key size
  TKeyBuffer buffer(key.begin(), key.end());
  auto aes = TCipher_Rijndael::CreateWithKey(&buffer, 40);
  EXPECT_EQ(buffer.size(), 40u) << "all 40 bytes come back encrypted";
  EXPECT_NE(buffer, key);
  // The schedule uses the first 32 bytes.
  auto aes32 = Keyed(std::vector<uint8_t>(key.begin(), key.begin() + 32));
  std::vector<uint8_t> x(16, 1), y(16, 1);
  aes->EncodeBlock(x.data());
  aes32->EncodeBlock(y.data());
  // Equal output from the 40-byte key and its 32-byte prefix shows that the last eight bytes do
  // not influence the coding.
  EXPECT_EQ(x, y);
  EXPECT_EQ(aes->Flags() & 3u, 3u);

  // Key set-up cuts the key to the key size first; a direct Init with the
  // strict switch refuses it.
  StrictKeySize = true;
  try {
    aes->Init(key.data(), 40, nullptr);
    ADD_FAILURE() << "an over-long key must be refused";
  } catch (const ECipherException& e) {
    EXPECT_EQ(e.ErrorCode, 2);
    EXPECT_STREQ(e.what(),
                 "Length from Encryptionkey is invalid.\r\nKeysize for TCipher_Rijndael must be to "
                 "0-32 bytes");
  }
  StrictKeySize = false;

  auto unkeyed = TCipher_Rijndael::CreateWithKey(nullptr, 0);
  EXPECT_FALSE(unkeyed->Initialized());
  uint8_t data[4] = {};
  try {
    // The count is 0, yet the call must throw: the check for a key comes before the shortcut for
    // empty data.
    unkeyed->EncodeData(data, data, 0);
    ADD_FAILURE();
  } catch (const ECipherException& e) {
    EXPECT_EQ(e.ErrorCode, 3);
    EXPECT_STREQ(e.what(), "TCipher_Rijndael is not initialized call Init() or InitKey() before.");
  }
  EXPECT_THROW(unkeyed->InitKey(nullptr, 16, nullptr), EBaseException);
}

TEST(Cipher, CounterModeKeyStreamStartsAtOneAndSplitsFreely) {
  const auto key = RandomBytes(32, 5);
  auto aes = Keyed(key);
  aes->FMode = TCipherMode::cmCTR;
  // Position 16 means that the current key-stream block is used up, so the first byte coded will
  // step the counter and produce a new block.
  EXPECT_EQ(aes->CtrPos(), 16);
  std::vector<uint8_t> zeros(16, 0);
  // Coding zeros exposes the key stream itself, since XOR with zero changes nothing.
  aes->EncodeData(zeros.data(), zeros.data(), 16);
  std::vector<uint8_t> one(16, 0);
  // The counter is little-endian and is stepped before it is encrypted, so the first block comes
  // from the value 1 in byte 0, not from zero.
  one[0] = 1;
  EXPECT_EQ(zeros, ReferenceEncrypt(key, one));

  // The same stream whatever the split; FCtrPos stays within 0..16.
  const auto plain = RandomBytes(100, 6);
  std::vector<uint8_t> whole(100);
  auto a = Keyed(key);
  a->FMode = TCipherMode::cmCTR;
  a->EncodeData(plain.data(), whole.data(), 100);
  // Each split adds up to 100 but meets the 16-byte blocks differently: 5 + 11 ends exactly on a
  // boundary, 8 + 24 crosses one, 1 + 1 + 1 stays inside a block, and 64 is four whole blocks.
  const std::vector<std::vector<int>> splits = {{5, 11, 84}, {8, 24, 68}, {1, 1, 1, 97}, {64, 36}};
  for (const auto& split : splits) {
    auto b = Keyed(key);
    b->FMode = TCipherMode::cmCTR;
    std::vector<uint8_t> pieces(100);
    int off = 0;
    for (int n : split) {
      b->EncodeData(plain.data() + off, pieces.data() + off, n);
      EXPECT_GE(b->CtrPos(), 0);
      EXPECT_LE(b->CtrPos(), 16);
      off += n;
    }
    EXPECT_EQ(pieces, whole);
  }
  // Decoding is the same operation, in place.
  auto c = Keyed(key);
  c->FMode = TCipherMode::cmCTR;
  // Counter mode only XORs the key stream, so a fresh cipher with the same key restores the text
  // even when input and output are the same buffer.
  c->DecodeData(whole.data(), whole.data(), 100);
  EXPECT_EQ(whole, plain);
}

TEST(Cipher, CounterCarryStopsAtTheLowHalf) {
  auto aes = Keyed(RandomBytes(16, 8));
  aes->FMode = TCipherMode::cmCTR;
  TCipherBlock counter{};
  for (int i = 0; i < 8; ++i) counter[i] = 0xFF;
  // The upper half gets 0x18 to 0x1F, so a carry out of the lower eight 0xFF bytes would show up
  // as 0x19 in byte 8. The expected counter has the lower half wrapped to zero and the upper half
  // untouched.
  for (int i = 8; i < 16; ++i) counter[i] = static_cast<uint8_t>(0x10 + i);
  aes->SetCtrCounter(counter);
  uint8_t byte = 0;
  aes->EncodeData(&byte, &byte, 1);
  TCipherBlock want{};
  for (int i = 8; i < 16; ++i) want[i] = static_cast<uint8_t>(0x10 + i);
  EXPECT_EQ(aes->CtrCounter(), want);
  // And a plain carry from byte 0 into byte 1.
  counter.fill(0);
  counter[0] = 0xFF;
  aes->SetCtrCounter(counter);
  uint8_t block[16] = {};
  aes->EncodeData(block, block, 16);  // uses the rest of the current block first
  // One byte was used above, so the 16-byte call takes the 15 left over and one byte of a new
  // block, stepping the counter from FF 00 to 00 01. This call continues inside that block and
  // must not step it again.
  aes->EncodeData(block, block, 1);
  EXPECT_EQ(aes->CtrCounter()[0], 0);
  EXPECT_EQ(aes->CtrCounter()[1], 1);
}

TEST(Cipher, SavedCounterStateRepeatsTheKeyStream) {
  auto aes = Keyed(RandomBytes(32, 9));
  aes->FMode = TCipherMode::cmCTR;
  const auto plain = RandomBytes(77, 10);
  std::vector<uint8_t> head(13);
  aes->RestoreCounterState();  // before any save: no change
  aes->EncodeData(plain.data(), head.data(), 13);
  // Thirteen bytes leave three unused in the current block. The saved state must therefore cover
  // the position and the rest of the key stream, not just the counter, or the first bytes after
  // the restore would differ.
  aes->SaveCounterState();
  std::vector<uint8_t> first(64), second(64);
  aes->EncodeData(plain.data() + 13, first.data(), 64);
  aes->RestoreCounterState();
  aes->EncodeData(plain.data() + 13, second.data(), 64);
  EXPECT_EQ(first, second);
}

TEST(Cipher, ModesAndTheirRefusals) {
  const auto key = RandomBytes(16, 11);
  const auto plain = RandomBytes(53, 12);  // three blocks and a short one
  // CTS round trip, in place and between buffers.
  {
    // CTS is the mode a fresh cipher starts in. Two ciphers are used because encoding moves the
    // chaining state on, and decoding has to begin from the initial one. The length 53 is 3 * 16 +
    // 5, so the short tail is covered.
    auto enc = Keyed(key);
    auto dec = Keyed(key);
    std::vector<uint8_t> c(53), p(53);
    enc->EncodeData(plain.data(), c.data(), 53);
    EXPECT_NE(c, plain);
    dec->DecodeData(c.data(), p.data(), 53);
    EXPECT_EQ(p, plain);
    // Count 0 changes nothing.
    enc->EncodeData(plain.data(), c.data(), 0);
  }
  // CBC, CFB, OFB and ECB decode against libcrypto's encryption with the
  // cipher's own initial vector (the encryption of sixteen 0xFF bytes).
  const std::vector<uint8_t> iv = ReferenceEncrypt(key, std::vector<uint8_t>(16, 0xFF));
  struct ModeCase {
    TCipherMode mode;
    const EVP_CIPHER* evp;
    size_t length;
  };
  // CBC and ECB get 48 bytes because the reference codes whole blocks without padding. The
  // byte-wise CFB and OFB can also take the five odd bytes of 53.
  const ModeCase modes[] = {{TCipherMode::cmCBC, EVP_aes_128_cbc(), 48},
                            {TCipherMode::cmCFB, EVP_aes_128_cfb8(), 53},
                            {TCipherMode::cmOFB, nullptr, 53},
                            {TCipherMode::cmECB, EVP_aes_128_ecb(), 48}};
  for (const auto& m : modes) {
    std::vector<uint8_t> cipher_text(m.length);
    if (m.evp != nullptr) {
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      EVP_EncryptInit_ex(ctx, m.evp, nullptr, key.data(), iv.data());
      EVP_CIPHER_CTX_set_padding(ctx, 0);
      int n = 0;
      EVP_EncryptUpdate(ctx, cipher_text.data(), &n, plain.data(), static_cast<int>(m.length));
      EVP_CIPHER_CTX_free(ctx);
    } else {
      // OFB with one byte per step is its own inverse.
      auto enc = Keyed(key);
      enc->FMode = m.mode;
      // Decoding the plain text yields the OFB cipher text, so this mode is only checked against
      // itself and not against libcrypto.
      enc->DecodeData(plain.data(), cipher_text.data(), static_cast<int32_t>(m.length));
    }
    auto dec = Keyed(key);
    dec->FMode = m.mode;
    std::vector<uint8_t> out(m.length);
    dec->DecodeData(cipher_text.data(), out.data(), static_cast<int32_t>(m.length));
    EXPECT_EQ(out, std::vector<uint8_t>(plain.begin(), plain.begin() + m.length))
        << static_cast<int>(m.mode);
    // Encoding exists only in CTS and CTR, whatever the count.
    try {
      dec->EncodeData(plain.data(), out.data(), 0);
      ADD_FAILURE();
    } catch (const EBaseException& e) {
      EXPECT_STREQ(e.what(), "FMode<>cmCTR");
    }
  }
  auto mac = Keyed(key);
  mac->FMode = TCipherMode::cmCBCMAC;
  uint8_t b[16] = {};
  // The MAC mode has no inverse, so asking it to decode is refused.
  EXPECT_THROW(mac->DecodeData(b, b, 16), EBaseException);
}

TEST(Cipher, ActionsAndChainsCodeThroughTheChain) {
  const auto key = RandomBytes(16, 13);
  auto aes = Keyed(key);
  EXPECT_THROW(aes->BeginAction(TPAction::paWipe), EBaseException);
  // A key-made cipher codes nothing itself; Apply passes the data on.
  std::vector<uint8_t> data = RandomBytes(20, 14), before = data;
  // Apply reports the count it was given even though it leaves the bytes alone, so the return
  // value does not show that anything was coded.
  EXPECT_EQ(aes->Apply(data.data(), 20, TPAction::paEncode), 20);
  EXPECT_EQ(data, before);
  EXPECT_EQ(aes->Apply(data.data(), 0, TPAction::paEncode), 0);

  // The list is shared by the whole process and must still be empty here; an earlier
  // InitializeCipher without FinalizeCipher would break this check.
  EXPECT_EQ(CipherList().size(), 0u);
  InitializeCipher();
  ASSERT_EQ(CipherList().size(), 1u);
  EXPECT_EQ(CipherList()[0].Text, "Rijndael=");
  // Registering a class again replaces its entry instead of adding a second one. The name is
  // trimmed and joined to the description by an equals sign, so the earlier entry without a
  // description ended in that sign.
  RegisterCipher(&CipherClass_Rijndael, "  AES ", "the standard");
  ASSERT_EQ(CipherList().size(), 1u);
  EXPECT_EQ(CipherList()[0].Text, "AES=the standard");
  EXPECT_FALSE(RegisterCipher(nullptr, "x", "y"));
  FinalizeCipher();
  EXPECT_EQ(CipherList().size(), 0u);
}

}  // namespace
}  // namespace vantorell
