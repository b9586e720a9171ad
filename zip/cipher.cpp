/*
 * Codes byte ranges in several chaining modes on top of a 16-byte block cipher that a descendant
 * supplies through EncodeBlock and DecodeBlock. CreateWithKey prepares the buffers and InitKey the
 * key; coding raises until InitEnd has marked the cipher initialised. The block and feedback modes
 * carry their state from call to call in FFeedback, which ResetFeedback returns to FVector, while
 * counter mode keeps its own counter and position. BeginAction, ApplyToBuffer and EndAction fit
 * the cipher into the TProtection chain, and a small registry lists the cipher classes.
 */
#include "zip/cipher.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vantorell {

bool StrictKeySize = false;

namespace {

void Fill(void* p, size_t n, uint8_t value) {
  // Writes through a volatile pointer must be carried out, so the compiler cannot drop them as
  // stores to memory that is about to die.
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) v[i] = value;
}

std::vector<TCipherListEntry>& Ciphers() {
  // Built on first use, so a registration made during static initialisation finds a finished list.
  static std::vector<TCipherListEntry> list;
  return list;
}

RawByteString Trim(const RawByteString& s) {
  // Strips blanks and control characters at both ends. Bytes are compared unsigned, so those from
  // 0x80 up, as in UTF-8 text, are kept.
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

}  // namespace

TCipher::~TCipher() {
  // A descendant whose key schedule lives in its own fields has cleared and
  // detached FUser by now.
  TCipher::Wipe();
  // Wipe covers the counter but not the key stream or the saved counter state, so these are
  // cleared here.
  WipeBytes(FCtrStream.data(), FCtrStream.size());
  WipeBytes(FSavedCtrStream.data(), FSavedCtrStream.size());
  WipeBytes(FSavedCtrCounter.data(), FSavedCtrCounter.size());
}

void TCipher::CreateWithKey(TKeyBuffer* key, uint16_t key_length) {
  // The virtual call must reach a descendant's sizes: the base version reports 0, which the next
  // check refuses. The coding loops rely on blocks of 16 bytes.
  GetSizes(FBufSize, FKeySize, FUserSize);
  if (FBufSize != 16) throw EBaseException("FBufSize must be 16");
  // A descendant that already pointed FUser at its own storage keeps it.
  if (FUser == nullptr) {
    user_storage_.assign(static_cast<size_t>(FUserSize), 0);
    FUser = user_storage_.data();
    FUserOwned = true;
  }
  Wipe();
  // Position 16 means the current key-stream block is used up, so the first byte coded makes a new
  // one.
  FCtrPos = FBufSize;
  if (key != nullptr) InitKey(key, key_length, nullptr);
}

void TCipher::SetStateFlag(int32_t index, bool value) {
  const uint32_t bit = 1u << (static_cast<uint32_t>(index) & 31);
  FFlags = value ? (FFlags | bit) : (FFlags & ~bit);
}

void TCipher::GetSizes(int32_t& buf_size, int32_t& key_size, int32_t& user_size) const {
  buf_size = 0;
  key_size = 0;
  user_size = 0;
}

const void* TCipher::KnownAnswerData() const { throw EBaseException("Not implemented 14"); }
void TCipher::EncodeBlock(uint8_t*) {}
void TCipher::DecodeBlock(uint8_t*) {}
void TCipher::Init(const void*, int32_t, const void*) {}

void TCipher::CheckKeySize(int32_t& size) {
  // The flag goes first, so a key refused below leaves the cipher uninitialised.
  SetStateFlag(1, false);
  Wipe();
  if (size < 0) size = 0;
  if (size > FKeySize) {
    if (StrictKeySize) {
      char text[200];
      std::snprintf(
          text, sizeof text,
          "Length from Encryptionkey is invalid.\r\nKeysize for %s must be to %d-%d bytes",
          ClassName(), 0, FKeySize);
      throw ECipherException(text, 2);
    }
    size = FKeySize;
  }
}

// A descendant has to build its key schedule before this step, because a null vector makes the
// start value the encryption of FVector. After Wipe that block is all 0xFF, so the start value
// depends on the key alone.
void TCipher::InitEnd(const void* ivector) {
  if (ivector != nullptr) {
    std::memcpy(FVector.data(), ivector, FVector.size());
  } else {
    EncodeBlock(FVector.data());
  }
  FFeedback = FVector;
  SetStateFlag(1, true);
}

void TCipher::InitKey(TKeyBuffer* key, uint16_t key_length, const void* ivector) {
  if (key == nullptr) throw EBaseException("Key=nil in TCipher.InitKey");
  // Never read past the caller's buffer, whatever length it states.
  key_length = static_cast<uint16_t>(std::min<size_t>(key_length, key->size()));
  const int32_t len = std::min<int32_t>(key_length, FKeySize);
  Init(key->data(), len, ivector);
  TKeyBuffer encoded(key_length);
  // Since the key is encoded in the current mode, FMode must be cmCTS or cmCTR here; EncodeData
  // raises for the others.
  EncodeData(key->data(), encoded.data(), key_length);
  // The old bytes are cleared before the move, which would otherwise release their memory with the
  // plain key still in it.
  WipeBytes(key->data(), key->size());
  *key = std::move(encoded);
  // Undoes the chaining that encoding the key caused, so data starts from FVector. The counter is
  // not rewound.
  ResetFeedback();
  SetStateFlag(0, true);
}

// Returns the chain to its start value and leaves the last feedback in FBuffer. If the chain has
// not moved, FBuffer stays untouched.
void TCipher::ResetFeedback() {
  if (CompareBytes(FFeedback.data(), FVector.data(), FBufSize) != 0) {
    FBuffer = FFeedback;
    FFeedback = FVector;
  }
}

void TCipher::Wipe() {
  SetStateFlag(0, false);
  SetStateFlag(1, false);
  for (uint8_t value : {uint8_t(0xAA), uint8_t(0x55)}) {
    Fill(FVector.data(), FVector.size(), value);
    Fill(FFeedback.data(), FFeedback.size(), value);
    Fill(FBuffer.data(), FBuffer.size(), value);
    if (FUser != nullptr) Fill(FUser, static_cast<size_t>(FUserSize), value);
  }
  // The final 0xFF in FVector matters: InitEnd encrypts it when no vector is given.
  Fill(FVector.data(), FVector.size(), 0xFF);
  Fill(FFeedback.data(), FFeedback.size(), 0xFF);
  Fill(FBuffer.data(), FBuffer.size(), 0x00);
  if (FUser != nullptr) Fill(FUser, static_cast<size_t>(FUserSize), 0x00);
  FCtrCounter.fill(0);
}

void TCipher::CheckInitialized() const {
  if (!Initialized()) {
    throw ECipherException(
        RawByteString(ClassName()) + " is not initialized call Init() or InitKey() before.", 3);
  }
}

void TCipher::NextKeyStreamBlock() {
  // A 64-bit little-endian counter in bytes 0..7; bytes 8..15 never change.
  for (int i = 0; i < 8; ++i) {
    // Stops at the first byte that does not wrap to zero: FF 00 becomes 00 01, and 01 00 becomes
    // 02 00.
    if (++FCtrCounter[i] != 0) break;
  }
  FCtrStream = FCtrCounter;
  EncodeBlock(FCtrStream.data());
}

// The same XOR encodes and decodes. FCtrPos remembers how much of the key-stream block is used, so
// the split into calls does not matter: 20 bytes leave position 4, and 12 more use up that block,
// just as 32 at once would.
void TCipher::CodeCtr(const uint8_t* source, uint8_t* dest, int32_t count) {
  if (count <= 0) return;
  if (source != dest) std::memmove(dest, source, static_cast<size_t>(count));
  int32_t pos = FCtrPos;
  while (count > 0) {
    if (pos >= 16) {
      NextKeyStreamBlock();
      pos = 0;
    }
    // Whole blocks are XORed as two words; copying through d and k avoids any alignment demand on
    // dest.
    if (pos == 0 && count >= 16) {
      uint64_t d[2], k[2];
      std::memcpy(d, dest, 16);
      std::memcpy(k, FCtrStream.data(), 16);
      d[0] ^= k[0];
      d[1] ^= k[1];
      std::memcpy(dest, d, 16);
      dest += 16;
      count -= 16;
      pos = 16;
      continue;
    }
    const int32_t n = std::min(16 - pos, count);
    for (int32_t i = 0; i < n; ++i) dest[i] ^= FCtrStream[static_cast<size_t>(pos + i)];
    dest += n;
    count -= n;
    pos += n;
  }
  FCtrPos = pos;
}

void TCipher::EncodeData(const void* source, void* dest, int32_t count) {
  CheckInitialized();
  const auto* s = static_cast<const uint8_t*>(source);
  auto* d = static_cast<uint8_t*>(dest);
  switch (FMode) {
    case TCipherMode::cmCTS: {
      while (count >= FBufSize) {
        for (int i = 0; i < 16; ++i) d[i] = s[i] ^ FFeedback[i];
        EncodeBlock(d);
        // The next chaining value is the old one XORed with the cipher block, not the cipher block
        // alone as in CBC.
        for (int i = 0; i < 16; ++i) FFeedback[i] ^= d[i];
        s += 16;
        d += 16;
        count -= 16;
      }
      // A short tail is XORed with the encrypted feedback, so 5 bytes stay 5 without padding. It
      // also moves the chain on, so data passed in pieces must be cut at multiples of 16 except at
      // the end.
      if (count > 0) {
        FBuffer = FFeedback;
        EncodeBlock(FBuffer.data());
        for (int32_t i = 0; i < count; ++i) d[i] = s[i] ^ FBuffer[i];
        for (int i = 0; i < 16; ++i) FFeedback[i] ^= FBuffer[i];
      }
      break;
    }
    case TCipherMode::cmCTR:
      CodeCtr(s, d, count);
      break;
    default:
      throw EBaseException("FMode<>cmCTR");
  }
}

void TCipher::DecodeData(const void* source, void* dest, int32_t count) {
  CheckInitialized();
  const auto* s = static_cast<const uint8_t*>(source);
  auto* d = static_cast<uint8_t*>(dest);
  // The block modes work on dest after one copy.
  const auto copy_first = [&] {
    if (count > 0 && s != d) std::memmove(d, s, static_cast<size_t>(count));
  };
  // A short last block: XOR with the encryption of the feedback.
  const auto partial_block = [&](uint8_t* p, int32_t n) {
    FBuffer = FFeedback;
    EncodeBlock(FBuffer.data());
    for (int32_t i = 0; i < n; ++i) p[i] ^= FBuffer[i];
    for (int i = 0; i < 16; ++i) FFeedback[i] ^= FBuffer[i];
  };
  switch (FMode) {
    case TCipherMode::cmCTS: {
      copy_first();
      for (; count >= 16; d += 16, count -= 16) {
        TCipherBlock next;
        // Taken before DecodeBlock overwrites the cipher block, which the next chaining value
        // needs.
        for (int i = 0; i < 16; ++i) next[i] = d[i] ^ FFeedback[i];
        DecodeBlock(d);
        for (int i = 0; i < 16; ++i) d[i] ^= FFeedback[i];
        FFeedback = next;
      }
      if (count > 0) partial_block(d, count);
      break;
    }
    case TCipherMode::cmCBC: {
      copy_first();
      for (; count >= 16; d += 16, count -= 16) {
        TCipherBlock cipher_text;
        // The cipher text is kept, because decoding happens in place and the next block is XORed
        // with it.
        std::memcpy(cipher_text.data(), d, 16);
        DecodeBlock(d);
        for (int i = 0; i < 16; ++i) d[i] ^= FFeedback[i];
        FFeedback = cipher_text;
      }
      if (count > 0) partial_block(d, count);
      break;
    }
    case TCipherMode::cmCFB:
      for (int32_t i = 0; i < count; ++i) {
        FBuffer = FFeedback;
        EncodeBlock(FBuffer.data());
        // Read before d[i] is written, so source and dest may be the same buffer. The cipher byte
        // then enters the feedback from the right.
        const uint8_t c = s[i];
        std::memmove(FFeedback.data(), FFeedback.data() + 1, 15);
        FFeedback[15] = c;
        d[i] = FBuffer[0] ^ c;
      }
      break;
    case TCipherMode::cmOFB:
      for (int32_t i = 0; i < count; ++i) {
        FBuffer = FFeedback;
        EncodeBlock(FBuffer.data());
        const uint8_t out = FBuffer[0] ^ s[i];
        std::memmove(FFeedback.data(), FFeedback.data() + 1, 15);
        // The key-stream byte is fed back here, not the cipher byte as in cmCFB, so the stream
        // does not depend on the data.
        FFeedback[15] = FBuffer[0];
        d[i] = out;
      }
      break;
    case TCipherMode::cmCTR:
      CodeCtr(s, d, count);
      break;
    case TCipherMode::cmECB: {
      copy_first();
      for (; count >= 16; d += 16, count -= 16) DecodeBlock(d);
      if (count > 0) {
        std::memcpy(FBuffer.data(), d, static_cast<size_t>(count));
        EncodeBlock(FBuffer.data());
        std::memcpy(d, FBuffer.data(), static_cast<size_t>(count));
      }
      break;
    }
    case TCipherMode::cmCTSMAC:
    case TCipherMode::cmCBCMAC:
    case TCipherMode::cmCFBMAC:
      EncodeData(source, dest, count);
      break;
    default:
      break;
  }
}

void TCipher::SaveCounterState() {
  FSavedCtrPos = FCtrPos;
  FSavedCtrStream = FCtrStream;
  FSavedCtrCounter = FCtrCounter;
  FHaveSavedCtr = true;
}

// Does nothing before the first save. The saved state is kept, so the same key stream can be
// repeated more than once.
void TCipher::RestoreCounterState() {
  if (!FHaveSavedCtr) return;
  FCtrPos = FSavedCtrPos;
  FCtrStream = FSavedCtrStream;
  FCtrCounter = FSavedCtrCounter;
}

void TCipher::BeginAction(TPAction action) {
  CheckInitialized();
  if (action == TPAction::paWipe) throw EBaseException("Not implemented 12");
  // Every action but paCalc starts from the initial vector; paCalc carries the current chain on.
  if (action != TPAction::paCalc) ResetFeedback();
  TProtection::BeginAction(action);
}

void TCipher::EndAction(TPAction action) {
  TProtection::EndAction(action);
  if (action == TPAction::paWipe) throw EBaseException("Not implemented 12");
  if (action != TPAction::paCalc) ResetFeedback();
}

// Encoding runs the inherited protection first and the cipher last, so decoding has to undo the
// cipher first.
void TCipher::ApplyToBuffer(void* buffer, int32_t size, TPAction action) {
  if (action == TPAction::paDecode) {
    if (FActions.Contains(TPAction::paDecode)) DecodeData(buffer, buffer, size);
    TProtection::ApplyToBuffer(buffer, size, action);
  } else {
    TProtection::ApplyToBuffer(buffer, size, action);
    if (FActions.Contains(action)) EncodeData(buffer, buffer, size);
  }
}

bool RegisterCipher(const TCipherClassInfo* cls, const RawByteString& name,
                    const RawByteString& description) {
  if (cls == nullptr) return false;
  RawByteString short_name = Trim(name);
  // Without a name, one is cut from the class name: TCipher_Rijndael loses its T and then
  // everything up to the underscore, leaving Rijndael.
  if (short_name.empty()) {
    short_name = cls->ClassName;
    if (!short_name.empty() && short_name[0] == 'T') short_name.erase(0, 1);
    const size_t bar = short_name.find('_');
    if (bar != RawByteString::npos) short_name.erase(0, bar + 1);
  }
  const RawByteString text = short_name + "=" + description;
  for (auto& entry : Ciphers()) {
    // Registering a class again replaces its text, so the list holds one entry for a class.
    if (entry.Class == cls) {
      entry.Text = text;
      return true;
    }
  }
  Ciphers().push_back({text, cls});
  return true;
}

const std::vector<TCipherListEntry>& CipherList() { return Ciphers(); }

void FinalizeCipher() { Ciphers().clear(); }

}  // namespace vantorell
