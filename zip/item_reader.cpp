// Reading one item back: its local header, the decryption (traditional
// PKWARE or WinZip AES), inflating or copying into the destination, the data
// followed onto the next volumes of a split archive, and the check of the
// result against the item's declared size and its CRC-32 or authentication
// code. Nothing read from the archive is trusted: the output stops at the
// declared size, a deflate stream must end where its data ends, and every
// item is verified, whatever version its header claims.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "foundation/checkpoints.h"
#include "zip/aes_transform.h"
#include "zip/archive_reader.h"
#include "zip/archiver.h"
#include "zip/read_layers.h"
#include "zip/zlib_glue.h"

namespace vantorell {
namespace {

constexpr int64_t kChunkSize = 1048576;

RawByteString Num(int64_t value) { return std::to_string(value); }

void Trace(const RawByteString& line) {
  if (GetThreadTrace()) WriteThreadTrace(line);
}

int32_t AesKeyBits(TZFCryptoAlgorithm algorithm) {
  return algorithm == caAES_128 ? 128 : algorithm == caAES_192 ? 192 : 256;
}

// The vendor version of the item's WinZip AES block (1: AE-1, which keeps
// the real CRC-32 beside the authentication code); 0 without one.
uint16_t AesVendorVersion(const TDirItem& item) {
  for (const TZFExtraFieldDataBlock& block : item.Extras().ExtraFields) {
    if (block.HeaderID == kAesExtraId && block.Data.size() >= 2) {
      return static_cast<uint16_t>(block.Data[0] | (block.Data[1] << 8));
    }
  }
  return 0;
}

}  // namespace

bool IsPkzipHeaderValid(TZFBaseArchiver& /*archiver*/, TStream& stream,
                        const TPasswordString& password, uint16_t flags, uint16_t time,
                        uint32_t crc, TZipKeys& keys) {
  uint8_t header[12];
  stream.ReadBuffer(header, 12);
  InitKeysAndDecryptHeader(password, keys, header);
  const uint8_t check =
      (flags & 8) != 0 ? static_cast<uint8_t>(time >> 8) : static_cast<uint8_t>(crc >> 24);
  return header[11] == check;
}

// The working state of one DecompressItem call.
struct TZFArchiveReader::TItemRead {
  TZFArchiveReader& reader;
  TZFBaseArchiver& a;
  TStream& dest;
  TDirItem& item;
  int32_t count;
  int64_t start;

  TZFVolumeNumberInfo volume;
  std::unique_ptr<TAESCryptoTransform> aes;
  TZipKeys keys;
  bool deflated = false;
  int64_t packed = 0;        // bytes of item data to read
  int64_t uncompressed = 0;  // the declared size: output never goes beyond it

  // The bottom of the item's stack: its packed bytes, read across volumes.
  class TPackedReader : public TZFReadLayer {
   public:
    TPackedReader(TItemRead& r, int64_t size) : TZFReadLayer(nullptr), r_(r), left_(size) {}
    int64_t Read(uint8_t* data, int64_t n) override {
      n = std::min(n, left_);
      if (n <= 0) return 0;
      if (!r_.ReadFromStream(data, n)) return -1;
      left_ -= n;
      return n;
    }
    bool Ended() const override { return left_ <= 0; }

   private:
    TItemRead& r_;
    int64_t left_;
  };
  // The stack, from the archive up; check is its top.
  std::unique_ptr<TPackedReader> packed_reader;
  std::unique_ptr<TZFReadLayer> decrypt;
  TZFAesDecryptReader* aes_reader = nullptr;
  std::unique_ptr<TZFInflateReader> inflate;
  std::unique_ptr<TZFCheckReader> check;

  int64_t Produced() const { return check ? check->Produced() : 0; }
  bool Overflow() const { return check && check->Overflow(); }
  bool StreamEnded() const { return inflate && inflate->StreamEnded(); }
  uint32_t Crc() const { return check ? check->Crc() : 0; }
  // A partial read ends once its bytes are out.
  bool PartDone() const { return count > 0 && Produced() >= start + count; }

  TItemRead(TZFArchiveReader& r, TStream& d, TDirItem& i, int32_t c, int64_t s)
      : reader(r), a(r.FArchiver), dest(d), item(i), count(c), start(s) {}

  // Packed bytes from the archive stream, continuing on the next volume
  // when the current one ends. False when a new volume gives no byte.
  bool ReadFromStream(uint8_t* buffer, int64_t n) {
    TStream* in = &reader.ItemInput();
    int64_t got = std::max<int64_t>(in->Read(buffer, n), 0);
    while (got < n) {
      volume.SetNumber(volume.Number + 1);
      const RawByteString why = "size<Count:" + Num(got) + "<" + Num(n);
      Trace("Looking for zip volume " + Num(volume.Number) + " because " + why);
      TStream* before = a.FCompressedStream;
      try {
        a.SwitchToVolume(volume, true, "ReadFromStream:" + why);
        if (a.FCompressedStream == before && in->GetPosition() >= in->GetSize()) {
          throw EZFException("End of stream - no subsequent zip part available.");
        }
      } catch (const std::exception& e) {
        if (GetThreadTrace()) {
          WriteThreadTrace("Unexpected end of data, canceling during zip decompression");
          WriteThreadTrace("Exception: " + ExceptionMessage(e));
          WriteThreadTrace("Expected read = " + Num(n) + ", but read " + Num(got));
          if (TStream* s = a.FCompressedStream) {
            WriteThreadTrace("Stream Position now " + Num(s->GetPosition()) +
                             ", size: " + Num(s->GetSize()));
            WriteThreadTrace(RawByteString("Stream Class is ") + s->ClassName());
            if (!a.FVolumeFileName.empty()) {
              WriteThreadTrace("FileName is " + Utf8Encode(a.FVolumeFileName));
            }
          }
        }
        throw;
      }
      if (a.FCompressedStream != before) {
        in = &reader.ItemInput();
        in->SetPosition(0);
      }
      const int64_t more = in->Read(buffer + got, n - got);
      if (more <= 0) return false;
      got += more;
    }
    return true;
  }

  // Passes bytes over: a seek within one file, reads across volumes.
  bool Skip(int64_t n) {
    if (n <= 0) return true;
    if (a.FSpanningMode == smNone) {
      reader.ItemInput().Seek(n, TSeekOrigin::soCurrent);
      return true;
    }
    uint8_t scratch[4096];
    while (n > 0) {
      const int64_t step = std::min<int64_t>(n, sizeof scratch);
      if (!ReadFromStream(scratch, step)) return false;
      n -= step;
    }
    return true;
  }

  void Progress() {
    if (!a.FProgressEnabled) return;
    a.FItemBytesDone = Produced();
    const double part = static_cast<double>(a.FItemBytesDone) / static_cast<double>(a.FItemSize);
    a.DoOnFileProgress(item.Name, part * 100, item.Operation, ppProcess, a.FCancel);
    if (a.FCancel) return;
    const double files = a.ProcessedFileCount > 0 ? a.ProcessedFileCount : 1;
    a.DoOnOverallProgress((a.ProcessedFileNo + part) / files * 100, item.Operation, ppProcess,
                          a.FCancel);
  }

  // The part of a run of output (at offset At of the item) that the caller
  // asked for, written to the destination.
  void WriteOut(const uint8_t* p, int64_t at, int64_t n) {
    int64_t from = 0;
    int64_t to = n;
    if (count > 0) {
      from = std::clamp<int64_t>(start - at, 0, n);
      to = std::clamp<int64_t>(start + count - at, 0, n);
    }
    if (to > from && !a.WriteBufferToStream(dest, p + from, to - from)) {
      throw EZFException("Cannot write to output stream");
    }
  }

  // The decryption, inflating and check layers over the packed bytes.
  bool BuildStack() {
    packed_reader = std::make_unique<TPackedReader>(*this, packed);
    TZFReadLayer* below = packed_reader.get();
    if (item.IsEncrypted()) {
      if (aes) {
        auto reader = std::make_unique<TZFAesDecryptReader>(*aes, below);
        aes_reader = reader.get();
        decrypt = std::move(reader);
      } else {
        decrypt = std::make_unique<TZFPkwareDecryptReader>(keys, below);
      }
      below = decrypt.get();
    }
    reader.ReserveBuffers(static_cast<size_t>(kChunkSize));
    if (deflated) {
      TZFInflater* inflater = reader.ResetInflater();
      if (inflater == nullptr) return false;
      inflate = std::make_unique<TZFInflateReader>(*inflater, reader.FReadBuffer.data(), kChunkSize,
                                                   below);
      below = inflate.get();
    }
    check = std::make_unique<TZFCheckReader>(uncompressed, below);
    return true;
  }

  // The output, a step (an inflate step or a chunk of stored data) at a
  // time, with the progress before each step.
  bool CopyOut() {
    uint8_t* out = deflated ? reader.FOutputBuffer.data() : reader.FReadBuffer.data();
    while (!check->Ended()) {
      // A partial read stops where a chunk of packed bytes is used up.
      if (PartDone() && (!inflate || inflate->NeedsInput())) return true;
      Progress();
      if (a.FCancel) return false;
      const int64_t at = check->Produced();
      const int64_t n = check->Read(out, kChunkSize);
      if (n < 0) {
        if (inflate && inflate->Error() != 0) {
          Trace("Inflate error " + Num(inflate->Error()) + " for " + Utf8Encode(item.Name.Get()));
        }
        return false;
      }
      WriteOut(out, at, n);
    }
    // Bytes after the end of the deflate data are read (they count for the
    // authentication code) but not inflated.
    if (inflate && !PartDone()) {
      TZFReadLayer* packed_data = decrypt ? decrypt.get() : packed_reader.get();
      while (!packed_data->Ended()) {
        if (packed_data->Read(reader.FReadBuffer.data(), kChunkSize) < 0) return false;
      }
    }
    return true;
  }

  // The password check and the chunk loop.
  bool ZIPDecompress(const TZFZipFileHeader& local) {
    if (item.IsEncrypted()) {
      packed -= aes ? aes->GetEncryptionHeaderSize() + aes->GetAuthenticationCodeSize() : 12;
      if (packed < 0) return false;
      TStream& in = reader.ItemInput();
      const int64_t p = in.GetPosition();
      for (;;) {
        in.SetPosition(p);
        bool accepted;
        if (aes) {
          aes->ReadEncryptionHeader(in, 0);
          accepted = aes->CheckPassword(a.FPassword);
        } else {
          accepted =
              !a.FPassword.IsEmpty() && IsPkzipHeaderValid(a, in, a.FPassword, local.genPurposeFlag,
                                                           local.lastModTime, local.crc32, keys);
        }
        if (accepted) break;
        const TPasswordString refused = a.FPassword;
        a.DoOnPassword(item.Name, a.FPassword, a.FSkipFile);
        if (a.FSkipFile) return false;
        // The same password again would be refused for ever.
        if (!TPasswordString::Differs(refused, a.FPassword)) throw EZFException(67, 0, &a);
        if (aes) aes->InitPassword(a.FPassword);
      }
    }
    if (!BuildStack()) return false;
    return CopyOut();
  }
};

bool TZFArchiveReader::DecompressItem(TStream& dest, TDirItem& item, int32_t count, int64_t start,
                                      bool& local_extra_shorter, bool use_central_extra_length) {
  TZFBaseArchiver& a = FArchiver;
  local_extra_shorter = false;
  TItemRead r(*this, dest, item, count, start);
  const TZFZipCentralDir& central = item.CentralDir;

  // WinZip AES items carry their strength in their AES block.
  if (item.IsEncrypted() && item.CryptoAlgorithm != caPkzipClassic) {
    if (a.FPassword.IsEmpty() && !a.FDefaultPassword.IsEmpty()) a.FPassword = a.FDefaultPassword;
    r.aes = std::make_unique<TAESCryptoTransform>(AesKeyBits(item.CryptoAlgorithm), 2,
                                                  a.FCompressionMethod);
    r.aes->InitTransform(1, &item);
    r.aes->InitPassword(a.FPassword);
  }

  // The volumes the data may run across.
  const TZFDirManager& dir = *a.FDirManager;
  int64_t first = central.diskNumberStart;
  if (first == 0xFFFF) first = dir.Zip64Present ? item.Extras().ExtendedInfo.DiskNumberStart : 0;
  int64_t last = dir.EndRecord.diskNumber;
  if (last == 0xFFFF) {
    last = dir.Zip64Present ? static_cast<int64_t>(dir.Zip64Locator.totalNumberOfDisks) - 1 : 0;
  }
  r.volume.LastNumber = static_cast<int32_t>(std::clamp<int64_t>(last, -1, INT32_MAX));
  r.volume.SetNumber(static_cast<int32_t>(std::clamp<int64_t>(first, 0, INT32_MAX)));

  // The local header: a damaged or forged one fails the item.
  TZFZipFileHeader local{};
  if (!r.ReadFromStream(reinterpret_cast<uint8_t*>(&local), sizeof local) ||
      local.signature != kLocalFileHeaderSig) {
    Trace("Invalid local header for " + Utf8Encode(item.Name.Get()));
    throw EZFException(8, 0, &a);
  }
  int64_t extra = local.extraLength;
  if (local.extraLength < central.extraLength) {
    if (use_central_extra_length) {
      extra = central.extraLength;
    } else {
      local_extra_shorter = true;
    }
  }
  if (!r.Skip(local.nameLength + extra)) throw EZFException(8, 0, &a);

  // Sizes, each from its Zip64 value where its field says so.
  const uint64_t packed = item.CompressedSize64();
  const uint64_t size = item.UncompressedSize64();
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (packed > kMax || size > kMax) throw EZFException(8, 0, &a);
  r.packed = static_cast<int64_t>(packed);
  r.uncompressed = static_cast<int64_t>(size);
  if (a.FSpanningMode == smNone) {
    // Item data never runs into the central directory.
    const int64_t data_start = ItemInput().GetPosition();
    if (r.packed > dir.CentralDirStart - data_start) {
      r.packed = std::max<int64_t>(dir.CentralDirStart - data_start, 0);
    }
  }

  a.FItemSize = count + start != 0 ? count + start : r.uncompressed;
  if (a.FItemSize == 0) a.FItemSize = 2;
  a.FItemBytesDone = 0;
  a.FSkipFile = false;

  bool result = false;
  switch (item.ActualCompressionMethod) {
    case 0:
    case 8:
      r.deflated = item.ActualCompressionMethod == 8;
      result = r.ZIPDecompress(local);
      break;
    case 9:
      throw EZFException(55, 0, &a);
    default:
      Trace("Unsupported compression method " + Num(item.ActualCompressionMethod) + " for " +
            Utf8Encode(item.Name.Get()));
      result = false;
  }
  if (r.Overflow()) {
    // More output than the item declares: never kept, whatever else is set.
    Trace("Compression error - output of " + Utf8Encode(item.Name.Get()) + " exceeds its size " +
          Num(r.uncompressed));
    throw EZFException(8, 0, &a);
  }
  if (result && count == 0) {
    if (r.Produced() != r.uncompressed) {
      if (!a.FSkipFile) {
        Trace("Compression error - decompSize is " + Num(r.Produced()) + " but should be " +
              Num(r.uncompressed));
      }
      result = false;
    }
    // Deflate data must end where the item's data ends: a cut stream (a
    // truncated upload) is not a whole item, even when its sizes agree.
    if (r.deflated && !r.StreamEnded() && (r.packed > 0 || (central.genPurposeFlag & 8) != 0)) {
      Trace("Deflate data of " + Utf8Encode(item.Name.Get()) + " does not end");
      result = false;
    }
  }
  if (result && !a.FSkipFile && count == 0) {
    const uint32_t computed = r.Crc();
    if (r.aes) {
      uint8_t code[32];
      const int32_t code_size = r.aes->GetAuthenticationCodeSize();
      if (code_size > 0 && !r.ReadFromStream(code, code_size)) throw EZFException(8, 0, &a);
      bool corrupted = r.aes_reader->Corrupted(code, code_size, &item, computed);
      // AE-1 items keep the real CRC-32 as well.
      if (AesVendorVersion(item) == 1 && central.crc32 != computed) corrupted = true;
      if (corrupted && central.uncompSize != 0) result = false;
    } else if (computed == central.crc32) {
      Trace("Verified CRC32 successfully for " + Utf8Encode(item.Name.Get()));
    } else {
      Trace("CRC32 check FAILED for " + Utf8Encode(item.Name.Get()));
      result = false;
    }
  }
  return result;
}

}  // namespace vantorell
