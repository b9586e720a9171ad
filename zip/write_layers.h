#pragma once
// The layers that one item's data passes through on its way into the
// archive. Each layer does one thing and hands its output to the layer
// below it (the next), which it does not own; the item writer builds the
// stack for the item, e.g. CRC-32 -> deflate -> AES -> archive:
//
//   TZFCrcWriter              the CRC-32 of the item's own bytes
//   TZFDeflateWriter          one raw deflate stream on this thread
//   TZFParallelDeflateWriter  raw deflate on several threads, a batch of
//                             pieces at a time (computes the CRC-32 itself)
//   TZFPkwareEncryptWriter    traditional PKWARE encryption
//   TZFAesEncryptWriter       WinZip AES encryption and its HMAC
//   TZFSinkWriter             the bottom: a put function (the archive)
//
// Write passes bytes down; the layer may code them in place, so the caller's
// buffer is changed. `last` says that no data follows, so that a deflate
// stream ends in the same call (its bytes are those of one stream over the
// whole item). Finish ends the layer and then the layers below it, each of
// them even after a failure above; `complete` says that every byte of the
// item went through, so that trailers (the AES authentication code) are
// written and the deflate stream's end is checked. False from either means
// the data did not get through; a coding failure is traced ("Zipping
// exception: ", "Writing Zip File Exception: ") where it happens, a failed
// put is remembered by the sink for its caller to report.
//
// A stack serves one item on one thread.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/password_string.h"
#include "zip/parallel_deflate.h"
#include "zip/pkware_crypt.h"

namespace vantorell {

class TAESCryptoTransform;
class TZFDeflater;
struct TDirItem;

// Traces a deflate failure the way the layers do ("Zipping exception: ").
void TraceDeflateFailure(const std::exception& e);

class TZFWriteLayer {
 public:
  explicit TZFWriteLayer(TZFWriteLayer* next) : next_(next) {}
  virtual ~TZFWriteLayer() = default;
  TZFWriteLayer(const TZFWriteLayer&) = delete;
  TZFWriteLayer& operator=(const TZFWriteLayer&) = delete;

  virtual bool Write(uint8_t* data, int64_t n, bool last) = 0;
  // The default finishes the layers below.
  virtual bool Finish(bool complete) { return next_ == nullptr || next_->Finish(complete); }

 protected:
  TZFWriteLayer* next_;
};

// The bottom of a stack: bytes go to Put, and are counted when it takes them.
class TZFSinkWriter : public TZFWriteLayer {
 public:
  using TPutFunc = std::function<bool(const uint8_t* data, int64_t n)>;
  explicit TZFSinkWriter(TPutFunc put) : TZFWriteLayer(nullptr), put_(std::move(put)) {}
  bool Write(uint8_t* data, int64_t n, bool last) override;
  int64_t Written() const { return written_; }
  // Whether a put was refused.
  bool PutFailed() const { return put_failed_; }

 private:
  TPutFunc put_;
  int64_t written_ = 0;
  bool put_failed_ = false;
};

class TZFCrcWriter : public TZFWriteLayer {
 public:
  using TZFWriteLayer::TZFWriteLayer;
  bool Write(uint8_t* data, int64_t n, bool last) override;
  // The CRC-32 of the bytes written so far.
  uint32_t Crc() const { return ~crc_; }

 private:
  uint32_t crc_ = 0xFFFFFFFF;
};

class TZFDeflateWriter : public TZFWriteLayer {
 public:
  // Raises when zlib cannot set up the stream.
  TZFDeflateWriter(int32_t level, TZFWriteLayer* next);
  ~TZFDeflateWriter() override;
  bool Write(uint8_t* data, int64_t n, bool last) override;
  bool Finish(bool complete) override;

 private:
  std::unique_ptr<TZFDeflater> deflater_;
  std::vector<uint8_t> output_;
};

// Holds up to one piece per thread; a full batch (or the item's last piece)
// is deflated together and the pieces' outputs go down in order. Pieces of
// PieceSize bytes, except the last; bytes read straight into NextInput are
// not copied. Finish sends down what it still holds (not as the stream's
// end) before it finishes the layers below.
class TZFParallelDeflateWriter : public TZFWriteLayer {
 public:
  // Raises when the threads or the batch memory cannot be had.
  TZFParallelDeflateWriter(int32_t level, int32_t threads, int64_t piece_size,
                           TZFWriteLayer* next);
  ~TZFParallelDeflateWriter() override;
  // Room for the next piece, to read it into.
  uint8_t* NextInput();
  bool Write(uint8_t* data, int64_t n, bool last) override;
  bool Finish(bool complete) override;
  // The CRC-32 of the bytes whose output went down.
  uint32_t Crc() const { return ~crc_; }
  // How many of the item's bytes went down (as deflated output).
  int64_t Delivered() const { return delivered_; }

 private:
  bool RunBatch();

  TZFParallelDeflater deflater_;
  const int32_t threads_;
  const int64_t piece_size_;
  std::unique_ptr<uint8_t[]> batch_;
  std::vector<TZFParallelDeflater::TPiece> pieces_;
  uint32_t crc_ = 0xFFFFFFFF;
  int64_t delivered_ = 0;
};

class TZFPkwareEncryptWriter : public TZFWriteLayer {
 public:
  TZFPkwareEncryptWriter(const TPasswordString& password, TZFWriteLayer* next);
  // The 12-byte encryption header; its check bytes are the top of Crc, the
  // CRC-32 of the whole data. False when it cannot be written.
  bool Start(uint32_t crc);
  bool Write(uint8_t* data, int64_t n, bool last) override;

 private:
  TZipKeys keys_;
};

class TZFAesEncryptWriter : public TZFWriteLayer {
 public:
  // The transform is the caller's, made for encrypting.
  TZFAesEncryptWriter(TAESCryptoTransform& transform, TZFWriteLayer* next)
      : TZFWriteLayer(next), transform_(transform) {}
  // Keys from Password and the item, then the salt and verification value.
  // Raises when the keys cannot be made; false when the header cannot be
  // written.
  bool Start(const TPasswordString& password, const TDirItem* item);
  bool Write(uint8_t* data, int64_t n, bool last) override;
  // The authentication code after complete data.
  bool Finish(bool complete) override;

 private:
  TAESCryptoTransform& transform_;
};

}  // namespace vantorell
