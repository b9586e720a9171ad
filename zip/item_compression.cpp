// Item compression: one item's data from its source into the archive,
// stored or as raw deflate, optionally encrypted (traditional PKWARE or
// WinZip AES), with its CRC-32, sizes and Zip64 values. The coding itself is
// done by the layers of zip/write_layers.h.
#include <algorithm>
#include <memory>
#include <vector>

#include "foundation/checkpoints.h"
#include "foundation/checksum32.h"
#include "foundation/exception_report.h"
#include "zip/aes_transform.h"
#include "zip/archive_updater.h"
#include "zip/archiver.h"
#include "zip/write_layers.h"

namespace vantorell {
namespace {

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

// One item's data on its way into the archive, through a stack of layers
// built for the item: CRC-32 -> deflate (one stream, or several threads for
// a large item, which compute the CRC-32 themselves) -> encryption (PKWARE
// or AES) -> the archive stream. The item's bytes are read here, a block at
// a time, with the progress reported before each.
class TZFArchiveUpdater::TItemCompression {
 public:
  TItemCompression(TZFArchiveUpdater& updater, TStream& source, TStream& dest, int64_t start,
                   int64_t size, TDirItem& item)
      : u_(updater),
        a_(updater.FArchiver),
        source_(source),
        start_(start),
        size_(size),
        item_(item),
        has_password_(!item.Update().Password.IsEmpty()),
        aes_(has_password_ && a_.FStandardSignatures && a_.EncryptionMethod != caPkzipClassic),
        pkware_(has_password_ && !aes_),
        sink_([&archiver = a_, &dest](const uint8_t* data, int64_t n) {
          return archiver.WriteBufferToStream(dest, data, n);
        }) {
    if (aes_) {
      transform_ = std::make_unique<TAESCryptoTransform>(AesKeyBits(a_.EncryptionMethod), 2,
                                                         item.ActualCompressionMethod);
      item.CryptoAlgorithm = a_.EncryptionMethod;
    }
    deflated_ = item.ActualCompressionMethod != 0;
  }

  bool Aes() const { return aes_; }
  // The data's CRC-32.
  uint32_t Crc() const {
    if (ahead_used_) return u_.FDeflatedAhead->Crc();
    if (pkware_) return pkware_crc_;
    return parallel_ ? parallel_->Crc() : crc_layer_ ? crc_layer_->Crc() : 0;
  }
  int64_t BytesRead() const { return bytes_read_; }
  int64_t BytesWritten() const { return sink_.Written(); }
  bool Refused() const { return refused_; }

  // Every block through the layers into the destination.
  void Run() {
    block_ = BlockSizeForMode(item_.Update().CompressionLevel);
    if (DeflatedAheadFits()) {
      WriteDeflatedAhead();
      a_.ProcessedFilesSize += size_;
      return;
    }
    TZFWriteLayer* below_deflate = &sink_;
    if (has_password_) below_deflate = StartEncryption();
    if (!refused_) BuildDeflate(below_deflate);
    a_.FItemSize = size_;
    const int64_t step = parallel_ ? piece_size_ : block_;
    if (ready_ && !refused_ && !parallel_) {
      input_.resize(static_cast<size_t>(std::min(block_, std::max<int64_t>(size_, 1))));
    }
    while (ready_ && !refused_ && bytes_read_ < size_) {
      a_.FItemBytesDone = bytes_read_;
      if (!ProgressGoesOn()) break;
      const int64_t n = std::min<int64_t>(size_ - bytes_read_, step);
      uint8_t* into = parallel_ ? parallel_->NextInput() : input_.data();
      const int64_t got = source_.Read(into, n);
      if (got < n) {
        TraceShortRead(n, got, bytes_read_);
        break;
      }
      if (!top_->Write(into, n, bytes_read_ + n == size_)) {
        if (sink_.PutFailed() && GetThreadTrace()) {
          WriteThreadTrace("Writing error during zipping");
        }
        break;
      }
      bytes_read_ += n;
    }
    a_.ProcessedFilesSize += size_;
    if (ready_ && !refused_) {
      const bool complete = !a_.FCancel && bytes_read_ == size_;
      if (!top_->Finish(complete)) refused_ = true;
      // Held pieces go out when the item stops short: the count is of the
      // bytes whose output went out.
      if (parallel_) bytes_read_ = parallel_->Delivered();
    }
  }

 private:
  // True when the updater holds a deflate stream made ahead for this item:
  // its size and level are the item's and no password applies.
  bool DeflatedAheadFits() const {
    const TZFDeflateAhead* ahead = u_.FDeflatedAhead;
    return ahead != nullptr && ahead->Ready() && deflated_ && !has_password_ && size_ > 0 &&
           ahead->Size() == size_ && ahead->Level() == item_.Update().CompressionLevel;
  }

  // The deflate stream made ahead, put into the archive as the item's data
  // (the sink only puts the bytes, it does not code them).
  void WriteDeflatedAhead() {
    ahead_used_ = true;
    a_.FItemSize = size_;
    a_.FItemBytesDone = 0;
    if (!ProgressGoesOn()) return;
    for (const std::vector<uint8_t>& piece : u_.FDeflatedAhead->Output()) {
      if (piece.empty()) continue;
      if (!sink_.Write(const_cast<uint8_t*>(piece.data()), static_cast<int64_t>(piece.size()),
                       false)) {
        if (GetThreadTrace()) WriteThreadTrace("Writing error during zipping");
        return;
      }
    }
    bytes_read_ = size_;
    a_.FItemBytesDone = size_;
  }

  // The encryption layer above the archive stream, its header written; the
  // layer the deflating writes into.
  TZFWriteLayer* StartEncryption() {
    if (pkware_) {
      pkware_crc_ = SourceCrc();
      pkware_layer_ = std::make_unique<TZFPkwareEncryptWriter>(item_.Update().Password, &sink_);
      if (!pkware_layer_->Start(pkware_crc_)) refused_ = true;
      return pkware_layer_.get();
    }
    aes_layer_ = std::make_unique<TZFAesEncryptWriter>(*transform_, &sink_);
    if (!aes_layer_->Start(a_.FPassword, &item_)) refused_ = true;
    return aes_layer_.get();
  }

  // The CRC-32 of the whole data, read ahead (the PKWARE header carries the
  // top of it); the source is put back to the item's start.
  uint32_t SourceCrc() {
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min(block_, std::max<int64_t>(size_, 1))));
    uint32_t crc = 0xFFFFFFFF;
    int64_t done = 0;
    while (done < size_) {
      const int64_t n = std::min<int64_t>(block_, size_ - done);
      const int64_t got = source_.Read(buffer.data(), n);
      if (got > 0) crc = CalcChecksum32(buffer.data(), got, crc);
      done += got;
      if (got < n) break;
    }
    source_.SetPosition(start_);
    return ~crc;
  }

  // The deflate layer (a large item's on several threads, a batch of
  // pieces at a time; pieces smaller than the block keep the threads busy
  // on items of a few blocks too, such as the part files of an indexed
  // listing) and the CRC-32 above it.
  void BuildDeflate(TZFWriteLayer* below) {
    top_ = below;
    if (deflated_) {
      piece_size_ = std::min(block_, TZFParallelDeflater::kPieceSize);
      const int32_t threads = TZFParallelDeflater::ThreadsFor(size_, piece_size_);
      if (threads > 1) {
        try {
          parallel_ = std::make_unique<TZFParallelDeflateWriter>(item_.Update().CompressionLevel,
                                                                 threads, piece_size_, below);
          top_ = parallel_.get();
          // The threads compute the CRC-32 of their pieces.
          return;
        } catch (const std::exception& e) {
          TraceDeflateFailure(e);
        }
      }
      try {
        deflate_ = std::make_unique<TZFDeflateWriter>(item_.Update().CompressionLevel, below);
      } catch (const std::exception& e) {
        TraceDeflateFailure(e);
        ready_ = false;
        return;
      }
      top_ = deflate_.get();
    }
    // The PKWARE header already needed the CRC-32.
    if (!pkware_) {
      crc_layer_ = std::make_unique<TZFCrcWriter>(top_);
      top_ = crc_layer_.get();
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

  TZFArchiveUpdater& u_;
  TZFBaseArchiver& a_;
  TStream& source_;
  const int64_t start_, size_;
  TDirItem& item_;
  const bool has_password_, aes_, pkware_;
  bool deflated_ = false;
  std::unique_ptr<TAESCryptoTransform> transform_;
  int64_t block_ = 0;
  int64_t piece_size_ = 0;
  std::vector<uint8_t> input_;
  bool ready_ = true;
  bool refused_ = false;
  bool ahead_used_ = false;
  int64_t bytes_read_ = 0;
  uint32_t pkware_crc_ = 0;
  // The stack, from the archive stream up; top_ takes the item's bytes.
  TZFSinkWriter sink_;
  std::unique_ptr<TZFPkwareEncryptWriter> pkware_layer_;
  std::unique_ptr<TZFAesEncryptWriter> aes_layer_;
  std::unique_ptr<TZFDeflateWriter> deflate_;
  std::unique_ptr<TZFParallelDeflateWriter> parallel_;
  std::unique_ptr<TZFCrcWriter> crc_layer_;
  TZFWriteLayer* top_ = nullptr;
};

bool TZFArchiveUpdater::CompressItem(TStream& source, TStream& dest, int64_t start, int64_t size,
                                     TDirItem& item) {
  TZFZipCentralDir header = item.CentralDir;
  source.SetPosition(start);
  if (size < 0) size = source.GetSize();
  if (size < 0) throw EZFException("Unable to compress (unknown size)");
  TItemCompression compression(*this, source, dest, start, size, item);
  const bool aes = compression.Aes();
  if (aes) header.compressionMethod = 99;
  if (FArchiver.FStandardSignatures) compression.Run();
  const int64_t bytes_read = compression.BytesRead();
  const int64_t bytes_written = compression.BytesWritten();

  if (bytes_read == size && !compression.Refused()) {
    if (bytes_written >= 0xFFFFFFFFLL || FArchiver.Zip64Mode == zmAlways) {
      item.UseExtendedInfo = true;
      item.EditExtras().ExtendedInfo.CompressedSize = static_cast<uint64_t>(bytes_written);
      header.compSize = 0xFFFFFFFF;
    } else {
      header.compSize = static_cast<uint32_t>(bytes_written);
    }
    if (size >= 0xFFFFFFFFLL || FArchiver.Zip64Mode == zmAlways) {
      item.UseExtendedInfo = true;
      item.EditExtras().ExtendedInfo.UncompressedSize = static_cast<uint64_t>(size);
      header.uncompSize = 0xFFFFFFFF;
    } else {
      header.uncompSize = static_cast<uint32_t>(size);
    }
    header.crc32 = compression.Crc();
    if (item.UseExtendedInfo && FArchiver.Zip64Mode == zmDisabled) {
      item.CentralDir = header;
      throw EZFException(41, {item.Update().SrcFileName}, 0, &FArchiver);
    }
    if (size == 0 && FArchiver.FStandardSignatures) {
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
  if (FArchiver.FCancel) return false;
  throw EZFException(34, {size, bytes_read}, 0, &FArchiver);
}

}  // namespace vantorell
