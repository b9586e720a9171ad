/*
 * Computes AES with lookup tables that merge byte substitution and column mixing, so a full round
 * is four table lookups and a key word per column. Init expands the key into the encryption
 * schedule and derives the decryption schedule from it, both inside FContext. EncodeBlock walks
 * the first schedule forwards and DecodeBlock the second backwards, each rewriting its 16 bytes in
 * place. Init must therefore have run before either of them, since they take the round count and
 * keys it left.
 */
#include "zip/rijndael.h"

#include <cstring>

#include "foundation/checkpoints.h"

namespace vantorell {

const TCipherClassInfo CipherClass_Rijndael{"TCipher_Rijndael"};

namespace {

// Multiplies in GF(2^8) by shift and add, where adding is xor. A bit shifted out of a is folded
// back with 0x1B: Mul(0x80, 2) doubles 0x80 to 0x1B and returns that.
uint8_t Mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b != 0) {
    if (b & 1) r ^= a;
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
    b >>= 1;
  }
  return r;
}

inline uint32_t Ror8(uint32_t v) { return (v >> 8) | (v << 24); }

// S-box, its inverse and the round tables: each encryption entry combines a
// substituted byte with one column of MixColumns, each decryption entry an
// inverse-substituted byte with one column of InvMixColumns.
struct TAesTables {
  uint8_t S[256];
  uint8_t InvS[256];
  uint32_t Te[4][256];
  uint32_t Td[4][256];
  uint32_t Rcon[30];

  TAesTables() {
    CP("Rijndael.Init10");
    // The multiplicative inverse in GF(2^8), then the affine transform with 0x63.
    for (int x = 0; x < 256; ++x) {
      // Zero has no inverse and keeps 0 here, which makes S[0] equal to 0x63.
      uint8_t inv = 0;
      for (int y = 1; y < 256 && x != 0; ++y) {
        if (Mul(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) {
          inv = static_cast<uint8_t>(y);
          break;
        }
      }
      uint8_t s = inv;
      // Xors the inverse with itself rotated left by 1 to 4 bits. For x = 1 the inverse is 1, the
      // xor gives 0x1F, and 0x63 turns that into S[1] = 0x7C.
      for (int i = 1; i <= 4; ++i) s ^= static_cast<uint8_t>((inv << i) | (inv >> (8 - i)));
      s ^= 0x63;
      S[x] = s;
      InvS[s] = static_cast<uint8_t>(x);
    }
    // A second pass is needed because InvS is complete only after every S entry has been made. For
    // x = 0, s is 0x63 and the encryption entry is 0xC66363A5.
    for (int x = 0; x < 256; ++x) {
      const uint8_t s = S[x];
      const uint32_t e =
          (uint32_t(Mul(s, 2)) << 24) | (uint32_t(s) << 16) | (uint32_t(s) << 8) | Mul(s, 3);
      const uint8_t t = InvS[x];
      const uint32_t d = (uint32_t(Mul(t, 14)) << 24) | (uint32_t(Mul(t, 9)) << 16) |
                         (uint32_t(Mul(t, 13)) << 8) | Mul(t, 11);
      Te[0][x] = e;
      Td[0][x] = d;
      for (int k = 1; k < 4; ++k) {
        // Tables 1 to 3 are table 0 rotated by one more byte each, which places the same products
        // for a byte coming from the next row.
        Te[k][x] = Ror8(Te[k - 1][x]);
        Td[k][x] = Ror8(Td[k - 1][x]);
      }
    }
    uint8_t r = 1;
    // Successive doublings in the top byte: 01, 02, 04 up to 80, then 1B and 36.
    for (auto& c : Rcon) {
      c = uint32_t(r) << 24;
      r = Mul(r, 2);
    }
  }
};

const TAesTables& Tables() {
  // Built by the first caller; the others wait for it (thread-safe static).
  static const TAesTables tables;
  return tables;
}

// The first byte goes to the top of the word, so row 0 of a column is always w >> 24; the tables
// and the key schedule depend on this order.
inline uint32_t LoadBE(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void StoreBE(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t SubWord(const TAesTables& t, uint32_t w) {
  return (uint32_t(t.S[w >> 24]) << 24) | (uint32_t(t.S[(w >> 16) & 0xFF]) << 16) |
         (uint32_t(t.S[(w >> 8) & 0xFF]) << 8) | t.S[w & 0xFF];
}

// The S lookup cancels the inverse substitution built into Td, so only the column multiplication
// remains.
uint32_t InvMixColumn(const TAesTables& t, uint32_t w) {
  // Td[k][S[b]] is InvMixColumns of the byte b in row k.
  return t.Td[0][t.S[w >> 24]] ^ t.Td[1][t.S[(w >> 16) & 0xFF]] ^ t.Td[2][t.S[(w >> 8) & 0xFF]] ^
         t.Td[3][t.S[w & 0xFF]];
}

// A known-answer block: an AES-128 plain text and its cipher text under the
// key 00 01 02 ... 0F.
const uint8_t kKnownAnswer[32] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                                  0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b,
                                  0x04, 0x30, 0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};

}  // namespace

std::unique_ptr<TCipher_Rijndael> TCipher_Rijndael::CreateWithKey(TKeyBuffer* key,
                                                                  uint16_t key_length) {
  std::unique_ptr<TCipher_Rijndael> cipher(new TCipher_Rijndael());
  // FUser points into the object's own context and is set before the base class does the keying.
  cipher->FUser = reinterpret_cast<uint8_t*>(cipher->FContext.Key);
  cipher->TCipher::CreateWithKey(key, key_length);
  return cipher;
}

TCipher_Rijndael::~TCipher_Rijndael() {
  // The context holds both key schedules, so it is wiped before its memory is given up. The base
  // destructor runs after this one, hence FUser is cleared too.
  WipeBytes(&FContext, sizeof(FContext));
  FUser = nullptr;
}

void TCipher_Rijndael::GetSizes(int32_t& buf_size, int32_t& key_size, int32_t& user_size) const {
  buf_size = 16;
  key_size = 32;
  // Two schedules of 60 words of 4 bytes; 60 is what the longest key needs, 4 * (14 + 1).
  user_size = 480;
}

const void* TCipher_Rijndael::KnownAnswerData() const { return kKnownAnswer; }

void TCipher_Rijndael::Init(const void* key, int32_t size, const void* ivector) {
  CP("TCipher_Rijndael.Init");
  const TAesTables& t = Tables();
  CP("Rijndael.Init20");
  CheckKeySize(size);
  FRounds = size <= 16 ? 10 : size <= 24 ? 12 : 14;
  FContext.Reserved1 = 0;
  FContext.Rounds = static_cast<uint8_t>(FRounds);

  // Zero-filled so that a short key is padded by the copy. A 20-byte key gets 12 rounds and is
  // used as 24 bytes; size must not exceed the 32 bytes here.
  uint8_t padded[32] = {};
  if (size > 0) std::memcpy(padded, key, static_cast<size_t>(size));
  // Key length in words: 10, 12 or 14 rounds give 4, 6 or 8 words, and 44, 52 or 60 schedule
  // words.
  const int nk = FRounds - 6;
  const int words = 4 * (FRounds + 1);
  uint32_t* w = FContext.Key;
  for (int i = 0; i < nk; ++i) w[i] = LoadBE(padded + 4 * i);
  for (int i = nk; i < words; ++i) {
    uint32_t temp = w[i - 1];
    // The first word of each key-length group is rotated by one byte, substituted and given a
    // round constant. Keys of 8 words also substitute the middle word of the group.
    if (i % nk == 0) {
      temp = SubWord(t, (temp << 8) | (temp >> 24)) ^ t.Rcon[i / nk - 1];
    } else if (nk > 6 && i % nk == 4) {
      temp = SubWord(t, temp);
    }
    w[i] = w[i - nk] ^ temp;
  }
  uint32_t* dw = FContext.Key + 60;
  std::memcpy(dw, w, 240);
  // The Td rounds mix columns before the round key is added, so the inner round keys must be mixed
  // as well. The first and last four words stay plain, because no mixing happens there: for
  // AES-128, words 4 to 39 change.
  for (int i = 4; i < 4 * FRounds; ++i) dw[i] = InvMixColumn(t, dw[i]);
  WipeBytes(padded, sizeof padded);
  InitEnd(ivector);
}

void TCipher_Rijndael::EncodeBlock(uint8_t* block) {
  const TAesTables& t = Tables();
  const uint32_t* rk = FContext.Key;
  uint32_t s0 = LoadBE(block) ^ rk[0], s1 = LoadBE(block + 4) ^ rk[1],
           s2 = LoadBE(block + 8) ^ rk[2], s3 = LoadBE(block + 12) ^ rk[3];
  for (int r = 1; r < FRounds; ++r) {
    rk += 4;
    // Taking each row from a later column performs ShiftRows. The results go to t0 to t3 because
    // every new column needs all four old ones.
    const uint32_t t0 = t.Te[0][s0 >> 24] ^ t.Te[1][(s1 >> 16) & 0xFF] ^ t.Te[2][(s2 >> 8) & 0xFF] ^
                        t.Te[3][s3 & 0xFF] ^ rk[0];
    const uint32_t t1 = t.Te[0][s1 >> 24] ^ t.Te[1][(s2 >> 16) & 0xFF] ^ t.Te[2][(s3 >> 8) & 0xFF] ^
                        t.Te[3][s0 & 0xFF] ^ rk[1];
    const uint32_t t2 = t.Te[0][s2 >> 24] ^ t.Te[1][(s3 >> 16) & 0xFF] ^ t.Te[2][(s0 >> 8) & 0xFF] ^
                        t.Te[3][s1 & 0xFF] ^ rk[2];
    const uint32_t t3 = t.Te[0][s3 >> 24] ^ t.Te[1][(s0 >> 16) & 0xFF] ^ t.Te[2][(s1 >> 8) & 0xFF] ^
                        t.Te[3][s2 & 0xFF] ^ rk[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 4;
  // The last round has no MixColumns, so it uses the plain S-box in place of the Te tables.
  const auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return ((uint32_t(t.S[a >> 24]) << 24) | (uint32_t(t.S[(b >> 16) & 0xFF]) << 16) |
            (uint32_t(t.S[(c >> 8) & 0xFF]) << 8) | t.S[d & 0xFF]) ^
           k;
  };
  StoreBE(block, last(s0, s1, s2, s3, rk[0]));
  StoreBE(block + 4, last(s1, s2, s3, s0, rk[1]));
  StoreBE(block + 8, last(s2, s3, s0, s1, rk[2]));
  StoreBE(block + 12, last(s3, s0, s1, s2, rk[3]));
}

void TCipher_Rijndael::DecodeBlock(uint8_t* block) {
  const TAesTables& t = Tables();
  const uint32_t* dk = FContext.Key + 60;
  // Decryption starts with the last round key, which for AES-128 is at words 40 to 43 of the
  // second schedule.
  const uint32_t* rk = dk + 4 * FRounds;
  uint32_t s0 = LoadBE(block) ^ rk[0], s1 = LoadBE(block + 4) ^ rk[1],
           s2 = LoadBE(block + 8) ^ rk[2], s3 = LoadBE(block + 12) ^ rk[3];
  for (int r = FRounds - 1; r >= 1; --r) {
    rk -= 4;
    // The rows are taken from earlier columns here (s0, s3, s2, s1), undoing the shift of
    // EncodeBlock.
    const uint32_t t0 = t.Td[0][s0 >> 24] ^ t.Td[1][(s3 >> 16) & 0xFF] ^ t.Td[2][(s2 >> 8) & 0xFF] ^
                        t.Td[3][s1 & 0xFF] ^ rk[0];
    const uint32_t t1 = t.Td[0][s1 >> 24] ^ t.Td[1][(s0 >> 16) & 0xFF] ^ t.Td[2][(s3 >> 8) & 0xFF] ^
                        t.Td[3][s2 & 0xFF] ^ rk[1];
    const uint32_t t2 = t.Td[0][s2 >> 24] ^ t.Td[1][(s1 >> 16) & 0xFF] ^ t.Td[2][(s0 >> 8) & 0xFF] ^
                        t.Td[3][s3 & 0xFF] ^ rk[2];
    const uint32_t t3 = t.Td[0][s3 >> 24] ^ t.Td[1][(s2 >> 16) & 0xFF] ^ t.Td[2][(s1 >> 8) & 0xFF] ^
                        t.Td[3][s0 & 0xFF] ^ rk[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk = dk;
  const auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return ((uint32_t(t.InvS[a >> 24]) << 24) | (uint32_t(t.InvS[(b >> 16) & 0xFF]) << 16) |
            (uint32_t(t.InvS[(c >> 8) & 0xFF]) << 8) | t.InvS[d & 0xFF]) ^
           k;
  };
  StoreBE(block, last(s0, s3, s2, s1, rk[0]));
  StoreBE(block + 4, last(s1, s0, s3, s2, rk[1]));
  StoreBE(block + 8, last(s2, s1, s0, s3, rk[2]));
  StoreBE(block + 12, last(s3, s2, s1, s0, rk[3]));
}

void InitializeCipher() { RegisterCipher(&CipherClass_Rijndael, "", ""); }

}  // namespace vantorell
