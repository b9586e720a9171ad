#pragma once
// The layers that one item's data passes through on its way out of the
// archive. Each layer asks the layer below it (the next, which it does not
// own) for bytes and hands its own output up; the item reader builds the
// stack for the item, e.g. archive -> AES -> inflate -> check:
//
//   TZFPkwareDecryptReader  traditional PKWARE decryption (keys from the
//                           item's checked encryption header)
//   TZFAesDecryptReader     WinZip AES decryption, the HMAC over every
//                           encrypted byte, and the check of the code
//   TZFInflateReader        raw inflate, one step a call
//   TZFCheckReader          the CRC-32 and the count of the output, which
//                           never goes beyond the item's declared size
//
// The bottom (the item's packed bytes in the archive, across volumes) is the
// item reader's own.
//
// Read gives up to n bytes into data and says how many (0 is possible
// before the end: an inflate step may give nothing), or -1 when the data
// cannot be had (the layer keeps why). Ended says that no more bytes come.
// Decryption works in place on the buffer it is given.
//
// A stack serves one item on one thread.
#include <cstdint>
#include <vector>

#include "zip/pkware_crypt.h"

namespace vantorell {

class TAESCryptoTransform;
class TZFInflater;
struct TDirItem;

class TZFReadLayer {
 public:
  explicit TZFReadLayer(TZFReadLayer* next) : next_(next) {}
  virtual ~TZFReadLayer() = default;
  TZFReadLayer(const TZFReadLayer&) = delete;
  TZFReadLayer& operator=(const TZFReadLayer&) = delete;

  virtual int64_t Read(uint8_t* data, int64_t n) = 0;
  virtual bool Ended() const { return next_->Ended(); }

 protected:
  TZFReadLayer* next_;
};

class TZFPkwareDecryptReader : public TZFReadLayer {
 public:
  TZFPkwareDecryptReader(const TZipKeys& keys, TZFReadLayer* next)
      : TZFReadLayer(next), keys_(keys) {}
  int64_t Read(uint8_t* data, int64_t n) override;

 private:
  TZipKeys keys_;
};

class TZFAesDecryptReader : public TZFReadLayer {
 public:
  // The transform is the caller's, its password checked.
  TZFAesDecryptReader(TAESCryptoTransform& transform, TZFReadLayer* next)
      : TZFReadLayer(next), transform_(transform) {}
  int64_t Read(uint8_t* data, int64_t n) override;
  // After every encrypted byte was read: whether the item is damaged, from
  // the authentication code stored after the data (code_size bytes) and the
  // CRC-32 of the output.
  bool Corrupted(const uint8_t* code, int32_t code_size, const TDirItem* item, uint32_t crc);

 private:
  TAESCryptoTransform& transform_;
};

// Inflates the bytes of the layer below, taken a chunk at a time into
// Input; every Read is one inflate step into the caller's buffer. Bytes
// after the end of the deflate data are not inflated.
class TZFInflateReader : public TZFReadLayer {
 public:
  // The inflater is reset for this item; Input is at least Chunk bytes.
  TZFInflateReader(TZFInflater& inflater, uint8_t* input, int64_t chunk, TZFReadLayer* next);
  int64_t Read(uint8_t* data, int64_t n) override;
  // The deflate data ended, or the bytes below ran out.
  bool Ended() const override { return stream_end_ || (need_input_ && next_->Ended()); }
  // Whether the deflate data ended where it should.
  bool StreamEnded() const { return stream_end_; }
  // Whether the next step takes a new chunk (the last one was used up).
  bool NeedsInput() const { return need_input_; }
  // zlib's result of a failed step (0 when none failed).
  int32_t Error() const { return error_; }

 private:
  TZFInflater& inflater_;
  uint8_t* input_;
  const int64_t chunk_;
  bool need_input_ = true;
  bool stream_end_ = false;
  int32_t error_ = 0;
};

class TZFCheckReader : public TZFReadLayer {
 public:
  TZFCheckReader(int64_t declared_size, TZFReadLayer* next)
      : TZFReadLayer(next), declared_(declared_size) {}
  // -1 also when the output would go beyond the declared size (nothing of
  // it is counted then).
  int64_t Read(uint8_t* data, int64_t n) override;
  uint32_t Crc() const { return ~crc_; }
  int64_t Produced() const { return produced_; }
  bool Overflow() const { return overflow_; }

 private:
  const int64_t declared_;
  int64_t produced_ = 0;
  uint32_t crc_ = 0xFFFFFFFF;
  bool overflow_ = false;
};

}  // namespace vantorell
