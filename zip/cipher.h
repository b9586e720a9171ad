#pragma once
// The base of the engine's block ciphers: owns the one-block buffers of the
// chaining modes, turns a key buffer into an initialised cipher and codes byte
// ranges of any length in the selected mode. Counter mode is the one of the
// WinZip AES format: a 16-byte counter block that starts at zero and is
// incremented, before each key-stream block, as a 64-bit little-endian number
// in its first eight bytes; the first key-stream block is the encryption of
// the counter value 1. The counter state can be saved and put back so that a
// key stream repeats byte for byte.
//
// Concrete ciphers (TCipher_Rijndael) are made by their CreateWithKey. A
// cipher object is used by one thread at a time and takes no lock.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "zip/protection.h"

namespace vantorell {

enum class TCipherMode : uint8_t {
  cmCTS = 0,
  cmCBC = 1,
  cmCFB = 2,
  cmOFB = 3,
  cmCTR = 4,
  cmECB = 5,
  cmCTSMAC = 6,
  cmCBCMAC = 7,
  cmCFBMAC = 8,
};

class ECipherException : public EBaseException {
 public:
  ECipherException(RawByteString msg, int32_t error_code)
      : EBaseException(std::move(msg), "ECipherException"), ErrorCode(error_code) {}
  int32_t ErrorCode;
};

// When set, a key longer than the cipher's key size is refused instead of cut.
extern bool StrictKeySize;

// A key buffer: the cipher encrypts it during key set-up and hands back the
// encrypted form in place of the plain key (the plain bytes are wiped).
using TKeyBuffer = std::vector<uint8_t>;
using TCipherBlock = std::array<uint8_t, 16>;

class TCipher : public TProtection {
 public:
  ~TCipher() override;
  const char* ClassName() const override { return "TCipher"; }

  TCipherMode FMode = TCipherMode::cmCTS;

  virtual void SetStateFlag(int32_t index, bool value);
  virtual void InitEnd(const void* ivector);
  // Block size, largest key length and key-schedule size of the class.
  virtual void GetSizes(int32_t& buf_size, int32_t& key_size, int32_t& user_size) const;
  virtual const void* KnownAnswerData() const;
  virtual void EncodeBlock(uint8_t* block);
  virtual void DecodeBlock(uint8_t* block);
  virtual void Init(const void* key, int32_t size, const void* ivector);
  virtual void ResetFeedback();
  virtual void Wipe();

  // Sets up the schedule from the first FKeySize bytes of *key (a null key
  // raises), then replaces *key by its encryption in the current mode.
  void InitKey(TKeyBuffer* key, uint16_t key_length, const void* ivector);
  // Codes count bytes from source into dest (they may be the same buffer).
  void EncodeData(const void* source, void* dest, int32_t count);
  void DecodeData(const void* source, void* dest, int32_t count);
  void SaveCounterState();
  void RestoreCounterState();

  void BeginAction(TPAction action) override;
  void EndAction(TPAction action) override;
  void ApplyToBuffer(void* buffer, int32_t size, TPAction action) override;

  int32_t KeySize() const { return FKeySize; }
  int32_t CtrPos() const { return FCtrPos; }
  const TCipherBlock& CtrCounter() const { return FCtrCounter; }
  uint32_t Flags() const { return FFlags; }
  bool Initialized() const { return (FFlags & 2) != 0; }
  // Puts a value into the counter block (for tests of the counter's carry).
  void SetCtrCounter(const TCipherBlock& counter) { FCtrCounter = counter; }

 protected:
  TCipher() = default;
  // The construction steps: sizes, buffers, wipe, and the key when one is given.
  void CreateWithKey(TKeyBuffer* key, uint16_t key_length);
  // The first step of every Init: clears the initialised state, wipes, and
  // limits size to 0..FKeySize (or refuses it, see StrictKeySize).
  void CheckKeySize(int32_t& size);

  int32_t FKeySize = 0;
  int32_t FBufSize = 0;
  int32_t FUserSize = 0;
  TCipherBlock FBuffer{};
  TCipherBlock FVector{};
  TCipherBlock FFeedback{};
  uint8_t* FUser = nullptr;  // key-schedule area; a descendant may point it at its own
  uint32_t FFlags = 0;
  bool FUserOwned = false;
  int32_t FCtrPos = 16;
  TCipherBlock FCtrStream{};
  TCipherBlock FCtrCounter{};
  int32_t FSavedCtrPos = 0;
  bool FHaveSavedCtr = false;
  TCipherBlock FSavedCtrStream{};
  TCipherBlock FSavedCtrCounter{};

 private:
  void CheckInitialized() const;
  void NextKeyStreamBlock();
  void CodeCtr(const uint8_t* source, uint8_t* dest, int32_t count);
  std::vector<uint8_t> user_storage_;
};

// The registry of cipher classes: entries "Name=Description" with the class.
struct TCipherClassInfo {
  const char* ClassName;
};
struct TCipherListEntry {
  RawByteString Text;
  const TCipherClassInfo* Class;
};
bool RegisterCipher(const TCipherClassInfo* cls, const RawByteString& name,
                    const RawByteString& description);
const std::vector<TCipherListEntry>& CipherList();

// Start-up and shut-down of the cipher unit (registers the AES cipher).
void InitializeCipher();
void FinalizeCipher();

}  // namespace vantorell
