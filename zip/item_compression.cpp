// Item compression: one item's data from its source into the archive,
// stored or as raw deflate, optionally encrypted (traditional PKWARE or
// WinZip AES), with its CRC-32, sizes and Zip64 values.
#include <sys/random.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "foundation/checkpoints.h"
#include "foundation/checksum32.h"
#include "foundation/exception_report.h"
#include "zip/aes_transform.h"
#include "zip/archiver.h"
#include "zip/parallel_deflate.h"
#include "zip/pkware_crypt.h"
#include "zip/zlib_glue.h"

namespace vantorell {
namespace {

void TraceException(const char* prefix, const std::exception& e, const char* where) {
  if (!GetThreadTrace()) return;
  WriteThreadTrace(prefix + ExceptionMessage(e));
  if (ExceptionReportFunc report = ExceptionReportHook.load()) report(e, where, nullptr, 0);
}

int32_t AesKeyBits(TZFCryptoAlgorithm algorithm) {
  switch (algorithm) {
    case caAES_128:
      return 128;
    case caAES_192:
      return 192;
    default:
      return 256;
  }
}

}  // namespace

// One item's data on its way into the archive: deflated (on one thread, or
// a batch of blocks at a time on several), then encrypted (PKWARE or AES),
// then written; the CRC-32 of the data and the counts on the way.
class TZFBaseArchiver::TItemCompression {
 public:
  TItemCompression(TZFBaseArchiver& archiver, TStream& source, TStream& dest, int64_t start,
                   int64_t size, TDirItem& item)
      : a_(archiver),
        source_(source),
        dest_(dest),
        start_(start),
        size_(size),
        item_(item),
        has_password_(!item.Update().Password.IsEmpty()),
        aes_(has_password_ && archiver.FStandardSignatures &&
             archiver.EncryptionMethod != caPkzipClassic),
        pkware_(has_password_ && !aes_) {
    if (aes_) {
      transform_ = std::make_unique<TAESCryptoTransform>(AesKeyBits(archiver.EncryptionMethod), 2,
                                                         item.ActualCompressionMethod);
      item.CryptoAlgorithm = archiver.EncryptionMethod;
    }
    deflated_ = item.ActualCompressionMethod != 0;
  }

  bool Aes() const { return aes_; }
  // The data's CRC-32 (the register inverted).
  uint32_t Crc() const { return ~crc_; }
  int64_t BytesRead() const { return bytes_read_; }
  int64_t BytesWritten() const { return bytes_written_; }
  bool Refused() const { return refused_; }

  // Every block through the layers into the destination.
  void Run() {
    block_ = BlockSizeForMode(item_.Update().CompressionLevel);
    input_.resize(static_cast<size_t>(std::min(block_, std::max<int64_t>(size_, 1))));
    StartDeflater();
    if (ready_ && has_password_) WriteEncryptionHeader();
    StartParallel();
    a_.FItemSize = size_;
    while (ready_ && !refused_ && bytes_read_ < size_) {
      a_.FItemBytesDone = bytes_read_;
      if (!ProgressGoesOn()) break;
      const int64_t n = std::min<int64_t>(size_ - bytes_read_, parallel_ ? piece_size_ : block_);
      uint8_t* out = input_.data();
      int64_t out_length = n;
      if (!(parallel_ ? NextParallelBlock(out, out_length) : NextBlock(n, out, out_length))) break;
      bytes_read_ += n;
      if (!EncryptAndWrite(out, out_length)) {
        bytes_read_ -= n;
        break;
      }
    }
    a_.ProcessedFilesSize += size_;
    Finish();
  }

 private:
  void StartDeflater() {
    if (!deflated_) return;
    try {
      deflater_ = std::make_unique<TZFDeflater>(item_.Update().CompressionLevel);
    } catch (const std::exception& e) {
      TraceException("Zipping exception: ", e, "CompressZIPBuffer");
      ready_ = false;
    }
  }

  // The encryption header goes in front of the data.
  void WriteEncryptionHeader() {
    if (pkware_) {
      // The header's check bytes are the top of the CRC of the whole data.
      int64_t done = 0;
      while (done < size_) {
        const int64_t n = std::min<int64_t>(block_, size_ - done);
        const int64_t got = source_.Read(input_.data(), n);
        if (got > 0) crc_ = CalcChecksum32(input_.data(), got, crc_);
        done += got;
        if (got < n) break;
      }
      source_.SetPosition(start_);
      const uint32_t final_crc = ~crc_;
      InitKeys(item_.Update().Password, keys_);
      uint8_t head[12];
      if (getrandom(head, 10, 0) != 10) {
        for (int i = 0; i < 10; ++i) head[i] = static_cast<uint8_t>(std::rand() % 256);
      }
      head[10] = static_cast<uint8_t>(final_crc >> 16);
      head[11] = static_cast<uint8_t>(final_crc >> 24);
      for (uint8_t& b : head) b = EncryptByte(b, keys_);
      Put(head, 12);
    } else {
      transform_->InitTransform(0, &item_);
      transform_->InitPassword(a_.FPassword);
      const std::vector<uint8_t> head = transform_->GetEncryptionHeader();
      Put(head.data(), static_cast<int64_t>(head.size()));
    }
  }

  // Bytes of the encryption's own (header, authentication code); refused
  // when they cannot be written.
  void Put(const uint8_t* data, int64_t count) {
    if (a_.WriteBufferToStream(dest_, data, count)) {
      bytes_written_ += count;
    } else {
      refused_ = true;
    }
  }

  // A large deflated item is deflated on several threads, a batch of
  // pieces at a time; the pieces are then encrypted and written in order
  // as one block would be. Pieces smaller than the block keep the threads
  // busy on items of a few blocks too (such as the part files of an
  // indexed listing).
  void StartParallel() {
    piece_size_ = std::min(block_, TZFParallelDeflater::kPieceSize);
    threads_ = deflated_ && ready_ ? TZFParallelDeflater::ThreadsFor(size_, piece_size_) : 1;
    if (threads_ <= 1) return;
    try {
      parallel_ = std::make_unique<TZFParallelDeflater>(item_.Update().CompressionLevel, threads_);
      // Read into before it is used: not cleared first (clearing megabytes
      // of fresh memory costs as much as the reading).
      batch_ =
          std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(piece_size_ * threads_));
    } catch (const std::exception& e) {
      TraceException("Zipping exception: ", e, "CompressZIPBuffer");
      parallel_.reset();
    }
  }

  // Reports the progress; false when the operation is cancelled.
  bool ProgressGoesOn() {
    if (!a_.FProgressEnabled) return true;
    a_.DoOnFileProgress(item_.Update().SrcFileName,
                        static_cast<double>(a_.FItemBytesDone) / a_.FItemSize * 100,
                        item_.Operation, ppProcess, a_.FCancel);
    if (!a_.FCancel) {
      const double overall = a_.ProcessedFilesTotalSize == 0
                                 ? 50.0
                                 : static_cast<double>(a_.ProcessedFilesSize + a_.FItemBytesDone) /
                                       a_.ProcessedFilesTotalSize * 100;
      a_.DoOnOverallProgress(overall, item_.Operation, ppProcess, a_.FCancel);
    }
    if (a_.FCancel) {
      if (GetThreadTrace()) WriteThreadTrace("Zipping operation canceled.");
      return false;
    }
    return true;
  }

  void TraceShortRead(int64_t n, int64_t got, int64_t at) {
    if (!GetThreadTrace()) return;
    WriteThreadTrace("Unexpected end of data, canceling during ZIPCompress");
    WriteThreadTrace("Expected read = " + std::to_string(n) + ", but read " + std::to_string(got));
    WriteThreadTrace(RawByteString("Stream Class is ") + source_.ClassName());
    WriteThreadTrace("BytesToCopy: " + std::to_string(size_) +
                     ", of which copied (Count)=" + std::to_string(at));
  }

  // The next block of N bytes read and deflated on this thread; false when
  // the item ends short.
  bool NextBlock(int64_t n, uint8_t*& out, int64_t& out_length) {
    const int64_t got = source_.Read(input_.data(), n);
    if (got < n) {
      TraceShortRead(n, got, bytes_read_);
      return false;
    }
    if (!pkware_) crc_ = CalcChecksum32(input_.data(), n, crc_);
    try {
      if (deflated_) {
        deflater_->Block(input_.data(), n, output_, bytes_read_ + n == size_);
        out_length = static_cast<int64_t>(output_.size());
        out = output_.data();
      }
    } catch (const std::exception& e) {
      TraceException("Zipping exception: ", e, "CompressZIPBuffer");
      return false;
    }
    return true;
  }

  // The next piece of the batch deflated on several threads (the next
  // batch read and deflated when this one is used up); false when the item
  // ends short or the deflating fails.
  bool NextParallelBlock(uint8_t*& out, int64_t& out_length) {
    if (next_piece_ == pieces_.size() && !DeflateNextBatch()) return false;
    TZFParallelDeflater::TPiece& piece = pieces_[next_piece_++];
    // The running value is the CRC register before its final inversion.
    if (!pkware_) crc_ = ~static_cast<uint32_t>(crc32_combine(~crc_, piece.crc, piece.size));
    out = piece.output.data();
    out_length = static_cast<int64_t>(piece.output.size());
    return true;
  }

  // Up to one piece per thread, read in order, then deflated together.
  bool DeflateNextBatch() {
    if (short_read_) return false;
    pieces_.clear();
    next_piece_ = 0;
    int64_t at = bytes_read_;
    for (int32_t k = 0; k < threads_ && at < size_; ++k) {
      const int64_t m = std::min<int64_t>(size_ - at, piece_size_);
      uint8_t* to = batch_.get() + static_cast<size_t>(k * piece_size_);
      const int64_t got = source_.Read(to, m);
      if (got < m) {
        TraceShortRead(m, got, at);
        short_read_ = true;
        break;
      }
      TZFParallelDeflater::TPiece piece;
      piece.data = to;
      piece.size = m;
      piece.last = at + m == size_;
      pieces_.push_back(std::move(piece));
      at += m;
    }
    if (pieces_.empty()) return false;
    try {
      parallel_->Run(pieces_);
    } catch (const std::exception& e) {
      TraceException("Zipping exception: ", e, "CompressZIPBuffer");
      return false;
    }
    return true;
  }

  // False when the block could not be encrypted or written.
  bool EncryptAndWrite(uint8_t* out, int64_t out_length) {
    try {
      if (pkware_) {
        EncryptBuffer(static_cast<int32_t>(out_length), 0, out, keys_);
      } else if (aes_) {
        transform_->EncryptBuffer(out, 0, static_cast<int32_t>(out_length), out, 0, true);
      }
      if (!a_.WriteBufferToStream(dest_, out, out_length)) {
        if (GetThreadTrace()) WriteThreadTrace("Writing error during zipping");
        return false;
      }
      bytes_written_ += out_length;
    } catch (const std::exception& e) {
      TraceException("Writing Zip File Exception: ", e, "Writing to stream");
      return false;
    }
    return true;
  }

  // The AES authentication code after the whole data; the deflater ended.
  void Finish() {
    if (aes_ && ready_ && !refused_ && bytes_read_ == size_) {
      const std::vector<uint8_t> code = transform_->GetAuthenticationCode();
      Put(code.data(), static_cast<int64_t>(code.size()));
    }
    if (deflater_) {
      try {
        deflater_->End(!a_.FCancel && bytes_read_ == size_);
      } catch (const std::exception& e) {
        TraceException("Zipping exception: ", e, "CompressZIPBuffer");
        refused_ = true;
      }
    }
  }

  TZFBaseArchiver& a_;
  TStream& source_;
  TStream& dest_;
  const int64_t start_, size_;
  TDirItem& item_;
  const bool has_password_, aes_, pkware_;
  bool deflated_ = false;
  std::unique_ptr<TAESCryptoTransform> transform_;
  TZipKeys keys_;
  int64_t block_ = 0;
  std::vector<uint8_t> input_, output_;
  std::unique_ptr<TZFDeflater> deflater_;
  bool ready_ = true;
  int64_t bytes_read_ = 0;
  int64_t bytes_written_ = 0;
  uint32_t crc_ = 0xFFFFFFFF;
  bool refused_ = false;
  std::unique_ptr<TZFParallelDeflater> parallel_;
  int32_t threads_ = 1;
  int64_t piece_size_ = 0;
  std::unique_ptr<uint8_t[]> batch_;
  std::vector<TZFParallelDeflater::TPiece> pieces_;
  size_t next_piece_ = 0;
  bool short_read_ = false;
};

bool TZFBaseArchiver::CompressItem(TStream& source, TStream& dest, int64_t start, int64_t size,
                                   TDirItem& item) {
  TZFZipCentralDir header = item.CentralDir;
  source.SetPosition(start);
  if (size < 0) size = source.GetSize();
  if (size < 0) throw EZFException("Unable to compress (unknown size)");
  TItemCompression compression(*this, source, dest, start, size, item);
  const bool aes = compression.Aes();
  if (aes) header.compressionMethod = 99;
  if (FStandardSignatures) compression.Run();
  const int64_t bytes_read = compression.BytesRead();
  const int64_t bytes_written = compression.BytesWritten();

  if (bytes_read == size && !compression.Refused()) {
    if (bytes_written >= 0xFFFFFFFFLL || Zip64Mode == zmAlways) {
      item.UseExtendedInfo = true;
      item.EditExtras().ExtendedInfo.CompressedSize = static_cast<uint64_t>(bytes_written);
      header.compSize = 0xFFFFFFFF;
    } else {
      header.compSize = static_cast<uint32_t>(bytes_written);
    }
    if (size >= 0xFFFFFFFFLL || Zip64Mode == zmAlways) {
      item.UseExtendedInfo = true;
      item.EditExtras().ExtendedInfo.UncompressedSize = static_cast<uint64_t>(size);
      header.uncompSize = 0xFFFFFFFF;
    } else {
      header.uncompSize = static_cast<uint32_t>(size);
    }
    header.crc32 = compression.Crc();
    if (item.UseExtendedInfo && Zip64Mode == zmDisabled) {
      item.CentralDir = header;
      throw EZFException(41, {item.Update().SrcFileName}, 0, this);
    }
    if (size == 0 && FStandardSignatures) {
      // An empty item is stored; an AES item keeps its marker 99 (its actual
      // method, in the AES block, becomes 0), so that no reader takes it for
      // traditional encryption.
      item.ActualCompressionMethod = 0;
      if (!aes) header.compressionMethod = 0;
    }
    item.CentralDir = header;
    return true;
  }
  item.CentralDir = header;
  if (FCancel) return false;
  throw EZFException(34, {size, bytes_read}, 0, this);
}

}  // namespace vantorell
