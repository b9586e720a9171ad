// The layers of an item's data on its way into the archive.
#include "zip/write_layers.h"

#include <sys/random.h>

#include <cstdlib>
#include <cstring>

#include "foundation/checkpoints.h"
#include "foundation/checksum32.h"
#include "foundation/exception_report.h"
#include "zip/aes_transform.h"
#include "zip/zlib_glue.h"

namespace vantorell {
namespace {

// Nothing is formatted or reported unless this thread has a trace. Without one, a coding failure
// shows only as the false that the layer returns.
void TraceException(const char* prefix, const std::exception& e, const char* where) {
  if (!GetThreadTrace()) return;
  WriteThreadTrace(prefix + ExceptionMessage(e));
  WriteExceptionReport(e, where);
}

void TraceEncryptionFailure(const std::exception& e) {
  TraceException("Writing Zip File Exception: ", e, "Writing to stream");
}

}  // namespace

void TraceDeflateFailure(const std::exception& e) {
  TraceException("Zipping exception: ", e, "CompressZIPBuffer");
}

// A refused block is not added to written_, and put_failed_ stays set from then on. Finish is the
// inherited one and returns true here, since there is no layer below, so a refused put shows only
// in this result and in PutFailed.
bool TZFSinkWriter::Write(uint8_t* data, int64_t n, bool /*last*/) {
  if (!put_(data, n)) {
    put_failed_ = true;
    return false;
  }
  written_ += n;
  return true;
}

bool TZFCrcWriter::Write(uint8_t* data, int64_t n, bool last) {
  // The checksum must be taken before the bytes go down, because an encrypting layer below
  // overwrites the same buffer. crc_ is the register before its final inversion, which lets each
  // call continue from the one before.
  crc_ = CalcChecksum32(data, n, crc_);
  return next_->Write(data, n, last);
}

TZFDeflateWriter::TZFDeflateWriter(int32_t level, TZFWriteLayer* next)
    : TZFWriteLayer(next), deflater_(std::make_unique<TZFDeflater>(level)) {}

TZFDeflateWriter::~TZFDeflateWriter() = default;

bool TZFDeflateWriter::Write(uint8_t* data, int64_t n, bool last) {
  try {
    deflater_->Block(data, n, output_, last);
  } catch (const std::exception& e) {
    TraceDeflateFailure(e);
    return false;
  }
  // The call is made whatever the output's size, so that the last flag reaches the layers below
  // even when a block yields no bytes.
  return next_->Write(output_.data(), static_cast<int64_t>(output_.size()), last);
}

bool TZFDeflateWriter::Finish(bool complete) {
  bool ended = true;
  try {
    deflater_->End(complete);
  } catch (const std::exception& e) {
    TraceDeflateFailure(e);
    ended = false;
  }
  // The layers below are finished in a statement of their own. Inside the && a failed end of the
  // stream would skip them.
  const bool below = next_->Finish(complete);
  return ended && below;
}

TZFParallelDeflateWriter::TZFParallelDeflateWriter(int32_t level, int32_t threads,
                                                   int64_t piece_size, TZFWriteLayer* next)
    : TZFWriteLayer(next),
      deflater_(level, threads),
      threads_(threads),
      piece_size_(piece_size),
      // Read into before it is used: not cleared first (clearing megabytes
      // of fresh memory costs as much as the reading).
      batch_(std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(piece_size * threads))) {
  pieces_.reserve(static_cast<size_t>(threads));
}

TZFParallelDeflateWriter::~TZFParallelDeflateWriter() = default;

uint8_t* TZFParallelDeflateWriter::NextInput() {
  // The number of held pieces is the index of the free slot: with pieces of 1000 bytes and two
  // held, the next goes to offset 2000. A slot is free between calls because Write empties the
  // batch as soon as threads_ pieces are held.
  return batch_.get() + static_cast<size_t>(pieces_.size()) * static_cast<size_t>(piece_size_);
}

bool TZFParallelDeflateWriter::Write(uint8_t* data, int64_t n, bool last) {
  uint8_t* to = NextInput();
  // A caller that read into NextInput passes that same pointer and saves the copy. n must not
  // exceed piece_size_, or the bytes would run into the next slot.
  if (data != to) std::memcpy(to, data, static_cast<size_t>(n));
  TZFParallelDeflater::TPiece piece;
  piece.data = to;
  piece.size = n;
  piece.last = last;
  pieces_.push_back(std::move(piece));
  // True here means only that the piece is held. With four threads the first three calls return at
  // this point, and a failure in their data shows in a later Write or in Finish.
  if (!last && static_cast<int32_t>(pieces_.size()) < threads_) return true;
  return RunBatch();
}

// Deflates the held pieces and sends their outputs down in order.
bool TZFParallelDeflateWriter::RunBatch() {
  std::vector<TZFParallelDeflater::TPiece> pieces;
  // The swap empties pieces_ before anything can fail, so Finish does not run a failed batch
  // again. The pieces still point into batch_, which must stay untouched until this function
  // returns.
  pieces.swap(pieces_);
  pieces_.reserve(static_cast<size_t>(threads_));
  try {
    deflater_.Run(pieces);
  } catch (const std::exception& e) {
    TraceDeflateFailure(e);
    return false;
  }
  for (TZFParallelDeflater::TPiece& piece : pieces) {
    if (!next_->Write(piece.output.data(), static_cast<int64_t>(piece.output.size()), piece.last)) {
      return false;
    }
    // The running value is the CRC register before its final inversion.
    crc_ = ~static_cast<uint32_t>(crc32_combine(~crc_, piece.crc, piece.size));
    // Checksum and count advance together, and only after the layer below took the output. If the
    // third piece is refused, both cover the data up to the second.
    delivered_ += piece.size;
  }
  return true;
}

bool TZFParallelDeflateWriter::Finish(bool complete) {
  // Pieces are left here only when the data stopped before a piece marked last, since that one
  // runs the batch at once.
  const bool sent = pieces_.empty() || RunBatch();
  const bool below = next_->Finish(complete);
  return sent && below;
}

TZFPkwareEncryptWriter::TZFPkwareEncryptWriter(const TPasswordString& password, TZFWriteLayer* next)
    : TZFWriteLayer(next) {
  InitKeys(password, keys_);
}

// Must run once, before the first Write: the header is the start of the encrypted stream, and
// encrypting it moves keys_ on to the state the data needs. The CRC must therefore be known before
// any data is encrypted.
bool TZFPkwareEncryptWriter::Start(uint32_t crc) {
  uint8_t head[12];
  if (getrandom(head, 10, 0) != 10) {
    for (int i = 0; i < 10; ++i) head[i] = static_cast<uint8_t>(std::rand() % 256);
  }
  // For a CRC of 0x12345678 these two bytes are 0x34 and then 0x12.
  head[10] = static_cast<uint8_t>(crc >> 16);
  head[11] = static_cast<uint8_t>(crc >> 24);
  for (uint8_t& b : head) b = EncryptByte(b, keys_);
  return next_->Write(head, 12, false);
}

bool TZFPkwareEncryptWriter::Write(uint8_t* data, int64_t n, bool last) {
  try {
    // Encrypts in place and carries keys_ over to the next call, so blocks must arrive in file
    // order. The length is narrowed to 32 bits, so n must fit in int32_t.
    EncryptBuffer(static_cast<int32_t>(n), 0, data, keys_);
  } catch (const std::exception& e) {
    TraceEncryptionFailure(e);
    return false;
  }
  return next_->Write(data, n, last);
}

bool TZFAesEncryptWriter::Start(const TPasswordString& password, const TDirItem* item) {
  // The transform gets the item first, then the password, and is asked for the header once both
  // are set. Exceptions pass to the caller here, while Write turns them into false.
  transform_.InitTransform(0, item);
  transform_.InitPassword(password);
  std::vector<uint8_t> head = transform_.GetEncryptionHeader();
  return next_->Write(head.data(), static_cast<int64_t>(head.size()), false);
}

bool TZFAesEncryptWriter::Write(uint8_t* data, int64_t n, bool last) {
  try {
    transform_.EncryptBuffer(data, 0, static_cast<int32_t>(n), data, 0, true);
  } catch (const std::exception& e) {
    TraceEncryptionFailure(e);
    return false;
  }
  return next_->Write(data, n, last);
}

bool TZFAesEncryptWriter::Finish(bool complete) {
  bool written = true;
  if (complete) {
    std::vector<uint8_t> code = transform_.GetAuthenticationCode();
    // The code goes down before the layers below are finished. The data's final block already
    // carried the last flag, so the layer below sees it twice; the sink ignores it.
    written = next_->Write(code.data(), static_cast<int64_t>(code.size()), true);
  }
  const bool below = next_->Finish(complete);
  return written && below;
}

}  // namespace vantorell
