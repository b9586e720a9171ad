#pragma once
// AES (FIPS 197: 128-bit blocks, 128-, 192- or 256-bit keys) as a TCipher: the
// sizes, the key schedule and the two block operations. A key shorter than
// 16, 24 or 32 bytes is padded with zero bytes up to the next of those sizes
// (0 bytes: AES-128 with the all-zero key).
//
// The lookup tables are built once per process, on the first Init of any
// instance, and only read afterwards; different cipher objects may run on
// different threads at once, one object on one thread at a time.
#include <cstdint>
#include <memory>

#include "zip/cipher.h"

namespace vantorell {

// The key-schedule area (encryption round keys in the first 240 bytes, the
// decryption round keys made from them in the second) and the round count.
struct TAESContext {
  alignas(16) uint32_t Key[120];
  uint8_t Hash1[16];
  uint8_t Hash2[16];
  uint8_t Reserved0;
  uint8_t Reserved1;  // always 0
  uint8_t Rounds;
  uint8_t Reserved3;
};

class TCipher_Rijndael : public TCipher {
 public:
  // A cipher keyed with *key (see TCipher::InitKey; *key then holds the
  // encrypted key), or an unkeyed one when key is null.
  static std::unique_ptr<TCipher_Rijndael> CreateWithKey(TKeyBuffer* key, uint16_t key_length);
  ~TCipher_Rijndael() override;
  const char* ClassName() const override { return "TCipher_Rijndael"; }

  void GetSizes(int32_t& buf_size, int32_t& key_size, int32_t& user_size) const override;
  const void* KnownAnswerData() const override;
  void EncodeBlock(uint8_t* block) override;
  void DecodeBlock(uint8_t* block) override;
  void Init(const void* key, int32_t size, const void* ivector) override;

  int32_t Rounds() const { return FRounds; }

 private:
  TCipher_Rijndael() = default;
  int32_t FRounds = 0;
  TAESContext FContext{};
};

extern const TCipherClassInfo CipherClass_Rijndael;

}  // namespace vantorell
