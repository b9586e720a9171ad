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

bool TZFBaseArchiver::CompressItem(TStream& source, TStream& dest, int64_t start, int64_t size,
                                   TDirItem& item) {
  TZFZipCentralDir header = item.CentralDir;
  source.SetPosition(start);
  if (size < 0) size = source.GetSize();
  if (size < 0) throw EZFException("Unable to compress (unknown size)");
  int64_t bytes_read = 0;
  int64_t bytes_written = 0;
  uint32_t crc = 0xFFFFFFFF;
  bool refused = false;
  const bool has_password = !item.Password.IsEmpty();
  const bool aes = has_password && FStandardSignatures && EncryptionMethod != caPkzipClassic;
  const bool pkware = has_password && !aes;
  std::unique_ptr<TAESCryptoTransform> transform;
  if (aes) {
    transform = std::make_unique<TAESCryptoTransform>(AesKeyBits(EncryptionMethod), 2,
                                                      item.ActualCompressionMethod);
    header.compressionMethod = 99;
    item.CryptoAlgorithm = EncryptionMethod;
  }
  const bool deflated = item.ActualCompressionMethod != 0;

  if (FStandardSignatures) {
    const int64_t block = BlockSizeForMode(item.CompressionLevel);
    std::vector<uint8_t> input(static_cast<size_t>(std::min(block, std::max<int64_t>(size, 1))));
    std::vector<uint8_t> output;
    std::unique_ptr<TZFDeflater> deflater;
    bool ready = true;
    if (deflated) {
      try {
        deflater = std::make_unique<TZFDeflater>(item.CompressionLevel);
      } catch (const std::exception& e) {
        TraceException("Zipping exception: ", e, "CompressZIPBuffer");
        ready = false;
      }
    }
    TZipKeys keys;
    if (ready && has_password) {
      // The encryption header goes in front of the data.
      if (pkware) {
        // The header's check bytes are the top of the CRC of the whole data.
        int64_t done = 0;
        while (done < size) {
          const int64_t n = std::min<int64_t>(block, size - done);
          const int64_t got = source.Read(input.data(), n);
          if (got > 0) crc = CalcChecksum32(input.data(), got, crc);
          done += got;
          if (got < n) break;
        }
        source.SetPosition(start);
        const uint32_t final_crc = ~crc;
        InitKeys(item.Password, keys);
        uint8_t head[12];
        if (getrandom(head, 10, 0) != 10) {
          for (int i = 0; i < 10; ++i) head[i] = static_cast<uint8_t>(std::rand() % 256);
        }
        head[10] = static_cast<uint8_t>(final_crc >> 16);
        head[11] = static_cast<uint8_t>(final_crc >> 24);
        for (uint8_t& b : head) b = EncryptByte(b, keys);
        if (WriteBufferToStream(dest, head, 12)) {
          bytes_written += 12;
        } else {
          refused = true;
        }
      } else {
        transform->InitTransform(0, &item);
        transform->InitPassword(FPassword);
        const std::vector<uint8_t> head = transform->GetEncryptionHeader();
        if (WriteBufferToStream(dest, head.data(), static_cast<int64_t>(head.size()))) {
          bytes_written += static_cast<int64_t>(head.size());
        } else {
          refused = true;
        }
      }
    }
    // A large deflated item is deflated on several threads, a batch of
    // blocks at a time; the blocks are then encrypted and written in order
    // as one block would be.
    std::unique_ptr<TZFParallelDeflater> parallel;
    const int32_t threads = deflated && ready ? TZFParallelDeflater::ThreadsFor(size, block) : 1;
    std::vector<uint8_t> batch;
    std::vector<TZFParallelDeflater::TPiece> pieces;
    size_t next_piece = 0;
    bool short_read = false;
    if (threads > 1) {
      try {
        parallel = std::make_unique<TZFParallelDeflater>(item.CompressionLevel, threads);
        batch.resize(static_cast<size_t>(block * threads));
      } catch (const std::exception& e) {
        TraceException("Zipping exception: ", e, "CompressZIPBuffer");
        parallel.reset();
      }
    }
    auto trace_short_read = [&](int64_t n, int64_t got, int64_t at) {
      if (!GetThreadTrace()) return;
      WriteThreadTrace("Unexpected end of data, canceling during ZIPCompress");
      WriteThreadTrace("Expected read = " + std::to_string(n) + ", but read " +
                       std::to_string(got));
      WriteThreadTrace(RawByteString("Stream Class is ") + source.ClassName());
      WriteThreadTrace("BytesToCopy: " + std::to_string(size) +
                       ", of which copied (Count)=" + std::to_string(at));
    };
    FItemSize = size;
    while (ready && !refused && bytes_read < size) {
      FItemBytesDone = bytes_read;
      if (FProgressEnabled) {
        DoOnFileProgress(item.SrcFileName, static_cast<double>(FItemBytesDone) / FItemSize * 100,
                         item.Operation, ppProcess, FCancel);
        if (!FCancel) {
          const double overall = ProcessedFilesTotalSize == 0
                                     ? 50.0
                                     : static_cast<double>(ProcessedFilesSize + FItemBytesDone) /
                                           ProcessedFilesTotalSize * 100;
          DoOnOverallProgress(overall, item.Operation, ppProcess, FCancel);
        }
        if (FCancel) {
          if (GetThreadTrace()) WriteThreadTrace("Zipping operation canceled.");
          break;
        }
      }
      const int64_t n = std::min<int64_t>(size - bytes_read, block);
      uint8_t* out = input.data();
      int64_t out_length = n;
      if (parallel) {
        if (next_piece == pieces.size()) {
          // The next batch: up to one block per thread, read in order.
          if (short_read) break;
          pieces.clear();
          next_piece = 0;
          int64_t at = bytes_read;
          for (int32_t k = 0; k < threads && at < size; ++k) {
            const int64_t m = std::min<int64_t>(size - at, block);
            uint8_t* to = batch.data() + static_cast<size_t>(k * block);
            const int64_t got = source.Read(to, m);
            if (got < m) {
              trace_short_read(m, got, at);
              short_read = true;
              break;
            }
            TZFParallelDeflater::TPiece piece;
            piece.data = to;
            piece.size = m;
            piece.last = at + m == size;
            pieces.push_back(std::move(piece));
            at += m;
          }
          if (pieces.empty()) break;
          try {
            parallel->Run(pieces);
          } catch (const std::exception& e) {
            TraceException("Zipping exception: ", e, "CompressZIPBuffer");
            break;
          }
        }
        TZFParallelDeflater::TPiece& piece = pieces[next_piece++];
        // The running value is the CRC register before its final inversion.
        if (!pkware) crc = ~static_cast<uint32_t>(crc32_combine(~crc, piece.crc, piece.size));
        out = piece.output.data();
        out_length = static_cast<int64_t>(piece.output.size());
      } else {
        const int64_t got = source.Read(input.data(), n);
        if (got < n) {
          trace_short_read(n, got, bytes_read);
          break;
        }
        if (!pkware) crc = CalcChecksum32(input.data(), n, crc);
        try {
          if (deflated) {
            deflater->Block(input.data(), n, output, bytes_read + n == size);
            out_length = static_cast<int64_t>(output.size());
            out = output.data();
          }
        } catch (const std::exception& e) {
          TraceException("Zipping exception: ", e, "CompressZIPBuffer");
          break;
        }
      }
      bytes_read += n;
      try {
        if (pkware) {
          EncryptBuffer(static_cast<int32_t>(out_length), 0, out, keys);
        } else if (aes) {
          transform->EncryptBuffer(out, 0, static_cast<int32_t>(out_length), out, 0, true);
        }
        if (!WriteBufferToStream(dest, out, out_length)) {
          bytes_read -= n;
          if (GetThreadTrace()) WriteThreadTrace("Writing error during zipping");
          break;
        }
        bytes_written += out_length;
      } catch (const std::exception& e) {
        TraceException("Writing Zip File Exception: ", e, "Writing to stream");
        bytes_read -= n;
        break;
      }
    }
    ProcessedFilesSize += size;
    if (aes && ready && !refused && bytes_read == size) {
      const std::vector<uint8_t> code = transform->GetAuthenticationCode();
      if (WriteBufferToStream(dest, code.data(), static_cast<int64_t>(code.size()))) {
        bytes_written += static_cast<int64_t>(code.size());
      } else {
        refused = true;
      }
    }
    if (deflater) {
      try {
        deflater->End(!FCancel && bytes_read == size);
      } catch (const std::exception& e) {
        TraceException("Zipping exception: ", e, "CompressZIPBuffer");
        refused = true;
      }
    }
  }

  if (bytes_read == size && !refused) {
    if (bytes_written >= 0xFFFFFFFFLL || Zip64Mode == zmAlways) {
      item.UseExtendedInfo = true;
      item.ExtendedInfo.CompressedSize = static_cast<uint64_t>(bytes_written);
      header.compSize = 0xFFFFFFFF;
    } else {
      header.compSize = static_cast<uint32_t>(bytes_written);
    }
    if (size >= 0xFFFFFFFFLL || Zip64Mode == zmAlways) {
      item.UseExtendedInfo = true;
      item.ExtendedInfo.UncompressedSize = static_cast<uint64_t>(size);
      header.uncompSize = 0xFFFFFFFF;
    } else {
      header.uncompSize = static_cast<uint32_t>(size);
    }
    header.crc32 = ~crc;
    if (item.UseExtendedInfo && Zip64Mode == zmDisabled) {
      item.CentralDir = header;
      throw EZFException(41, {item.SrcFileName}, 0, this);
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
