// Writing the central directory, the Zip64 records when needed and the end
// record.
#include <algorithm>
#include <cstring>

#include "foundation/checkpoints.h"
#include "zip/dir_manager.h"
#include "zip/engine_helpers.h"
#include "zip/zip_errors.h"

namespace vantorell {
namespace {

// Collects the directory pieces of an archive that is not spanned and hands
// them to the stream in large writes.
class TDirectoryOutput {
 public:
  // In SaveDir, spanned is true only when host is not null, so Write can use host_ there without a
  // check.
  TDirectoryOutput(TStream& stream, TZFArchiveHost* host, bool spanned)
      : stream_(stream), host_(host), spanned_(spanned) {}
  // keep_together reaches the host of a spanned archive; the buffered path has no use for it.
  // SaveDir passes the length of the name and extra field that follow the fixed header.
  void Write(const void* data, int64_t count, int64_t keep_together = 0) {
    if (count <= 0) return;
    if (spanned_) {
      host_->HostWriteToVolumes(data, count, keep_together);
      return;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    buffer_.insert(buffer_.end(), p, p + count);
    // Flushing at 1 MiB bounds the memory a huge directory takes; what is left below that stays
    // here until the caller calls Flush.
    if (buffer_.size() >= (1u << 20)) Flush();
  }
  // Must run before the stream's position is read, or the directory would measure too short. For a
  // spanned archive the buffer is empty and this does nothing.
  void Flush() {
    if (buffer_.empty()) return;
    const int64_t n = static_cast<int64_t>(buffer_.size());
    if (stream_.Write(buffer_.data(), n) != n) throw EZFException(46);
    buffer_.clear();
  }

 private:
  TStream& stream_;
  TZFArchiveHost* host_;
  bool spanned_;
  std::vector<uint8_t> buffer_;
};

// The byte order is set by shifting, lowest byte first as ZIP requires: 0x0102 is stored as 02 01.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// A header field holding its all-ones value means that the real value is in the Zip64 block, so
// each such field adds its width. With uncompSize and relOffsetLH both at 0xFFFFFFFF the sum is 8
// + 8, plus 4 for the block's ID and size: 20. With none, there is no block at all.
int32_t TZFDirManager::Zip64ExtraSize(const TDirItem& item) {
  const TZFZipCentralDir& c = item.CentralDir;
  int32_t n = 0;
  if (c.uncompSize == 0xFFFFFFFF) n += 8;
  if (c.compSize == 0xFFFFFFFF) n += 8;
  if (c.relOffsetLH == 0xFFFFFFFF) n += 8;
  if (c.diskNumberStart == 0xFFFF) n += 4;
  return n > 0 ? n + 4 : 0;
}

// Must count exactly what WriteExtraFields emits, because the result goes into the header before
// those bytes are produced.
int32_t TZFDirManager::ExtraFieldsLength(const TDirItem& item) {
  int32_t n = Zip64ExtraSize(item);
  for (const auto& block : item.Extras().ExtraFields) {
    if (block.HeaderID != kZip64ExtraId) n += block.DataSize + 4;
  }
  return n;
}

void TZFDirManager::WriteExtraFields(const TDirItem& item, TStream& out) const {
  std::vector<uint8_t> bytes;
  const int32_t zip64 = Zip64ExtraSize(item);
  const TZFZipCentralDir& c = item.CentralDir;
  if (zip64 > 0) {
    Put16(bytes, kZip64ExtraId);
    // The size stored in a block leaves out its own 4-byte heading, so a total of 20 is written as
    // 16.
    Put16(bytes, static_cast<uint16_t>(zip64 - 4));
    // ZIP fixes this order: uncompressed size, compressed size, offset, disk. A reader tells which
    // values are there from the header fields alone, so these tests must match those in
    // Zip64ExtraSize.
    if (c.uncompSize == 0xFFFFFFFF) Put64(bytes, item.Extras().ExtendedInfo.UncompressedSize);
    if (c.compSize == 0xFFFFFFFF) Put64(bytes, item.Extras().ExtendedInfo.CompressedSize);
    if (c.relOffsetLH == 0xFFFFFFFF)
      Put64(bytes, item.Extras().ExtendedInfo.RelativeOffsetOfLocalHeader);
    if (c.diskNumberStart == 0xFFFF) Put32(bytes, item.Extras().ExtendedInfo.DiskNumberStart);
  }
  for (const auto& block : item.Extras().ExtraFields) {
    // A Zip64 block kept from reading is dropped, since a fresh one was built above; writing both
    // would also break the length already computed.
    if (block.HeaderID == kZip64ExtraId) continue;
    // The length in the header was summed from DataSize, so a block with more or fewer bytes would
    // shift everything after it.
    if (block.Data.size() != block.DataSize) {
      throw EZFException("Strange: no pData for extra field");
    }
    Put16(bytes, block.HeaderID);
    Put16(bytes, block.DataSize);
    bytes.insert(bytes.end(), block.Data.begin(), block.Data.end());
  }
  out.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

void TZFDirManager::SaveDir(bool append, TStream* stream) {
  // The stream given here stays the manager's stream after the call.
  if (stream != nullptr) stream_ = stream;
  const bool spanned = host_ != nullptr && !ExternalStream && host_->HostSpanningMode() != smNone;
  // -1 stands for "no old directory to replace" and leads to writing at the end of the stream.
  int64_t start = -1;
  if (!append) {
    const RawByteString comment = ArchiveComment;
    TZFZipCentralDirEnd scratch;
    int64_t end_position;
    if (FindEndRecord(scratch, end_position, kEndOfCentralDirSig)) {
      // Over the old directory (and its Zip64 records, which lie before the
      // end record).
      start = Zip64Present ? end_position - 76 - static_cast<int64_t>(Zip64EndRecord.centralDirSize)
                           : end_position - static_cast<int64_t>(EndRecord.centralDirSize);
    }
    // Puts back the comment to be saved, whatever the search for the old end record did to it.
    ArchiveComment = comment;
  }
  if (start == -1) start = std::max<int64_t>(stream_->GetSize(), 0);
  if (start >= 0) {
    // Cutting the stream first keeps remains of a longer old directory from following the new one.
    stream_->SetSize(start);
    stream_->SetPosition(start);
  }
  const int64_t s = start >= 0 ? stream_->GetPosition() : start;
  if (s < 0) throw EZFException("Invalid compression stream position: " + std::to_string(s));
  const int32_t v = host_ != nullptr ? host_->HostVolumeInfo().Number : 0;
  if (v < 0xFFFF) {
    EndRecord.startDiskNumber = static_cast<uint16_t>(std::max(v, 0));
  } else {
    EndRecord.startDiskNumber = 0xFFFF;
    Zip64EndRecord.startDiskNumber = static_cast<uint32_t>(v);
  }
  CentralDirStart = s;

  // Every entry in one in-memory piece, so that the directory goes out in
  // large writes.
  TDirectoryOutput out(*stream_, host_, spanned);
  TMemoryStream piece;
  for (int32_t i = 0; i < Items.Count(); ++i) {
    TDirItem& item = Items.Items(i);
    // The header is written straight from memory, so its flag and its three lengths must be final
    // before the 46 bytes go out.
    item.CentralDir.extraLength = CheckedWord(ExtraFieldsLength(item));
    RawByteString raw;
    // Bit 11 of the flags tells readers that the name is UTF-8.
    if (ZipEncodeItemName(item.Name, raw)) item.CentralDir.genPurposeFlag |= 0x0800;
    ZipToArchiveCharset(raw.data(), static_cast<int32_t>(raw.size()));
    item.CentralDir.nameLength = CheckedWord(static_cast<int64_t>(raw.size()));
    item.CentralDir.commentLength = CheckedWord(static_cast<int64_t>(item.Extras().Comment.size()));
    out.Write(&item.CentralDir, 46, item.CentralDir.nameLength + item.CentralDir.extraLength);
    out.Write(raw.data(), static_cast<int64_t>(raw.size()));
    // piece is reused for each item; without clearing it, earlier items' extra fields would be
    // written again.
    piece.Clear();
    WriteExtraFields(item, piece);
    out.Write(piece.Memory(), piece.GetSize());
    out.Write(item.Extras().Comment.data(), static_cast<int64_t>(item.Extras().Comment.size()));
  }
  CP("ZFCSfr");
  out.Flush();
  CP("ZFCSfrOK");

  const int64_t position = stream_->GetPosition();
  const int64_t d = position - s;
  const int32_t count = Items.Count();
  const int32_t vol = host_ != nullptr ? host_->HostVolumeInfo().Number : 0;
  EndRecord.signature = kEndOfCentralDirSig;
  // From 65535 entries on, the field holds 0xFFFF and the true count goes into the Zip64 record
  // below.
  EndRecord.entriesOnDisk = static_cast<uint16_t>(count < 0xFFFF ? count : 0xFFFF);
  EndRecord.entriesCentralDir = EndRecord.entriesOnDisk;
  // The value 0xFFFFFFFF itself is reserved as the Zip64 marker, hence the strict comparison.
  EndRecord.centralDirSize = (d >= 0 && d < 0xFFFFFFFFLL) ? static_cast<uint32_t>(d) : 0xFFFFFFFFu;
  EndRecord.offsetStartDir = (s >= 0 && s < 0xFFFFFFFFLL) ? static_cast<uint32_t>(s) : 0xFFFFFFFFu;
  EndRecord.commentLength = CheckedWord(static_cast<int64_t>(ArchiveComment.size()));
  if (vol < 0xFFFF) {
    EndRecord.diskNumber = static_cast<uint16_t>(std::max(vol, 0));
  } else {
    EndRecord.diskNumber = 0xFFFF;
    Zip64EndRecord.diskNumber = static_cast<uint32_t>(vol);
  }
  // Cleared first, so that a flag left from an earlier directory does not outlive a save that
  // needs no Zip64 records.
  Zip64Present = false;
  // The start and size of the directory add up to position, so testing position covers both.
  if (position >= 0xFFFFFFFFLL || count >= 0xFFFF) {
    // position was taken before anything more was written, so it is where the Zip64 end record
    // begins.
    Zip64Locator.offsetStartDirEnd = static_cast<uint64_t>(position);
    Zip64EndRecord.signature = kZip64EndOfCentralDirSig;
    // The record's size leaves out its 4-byte signature and this 8-byte field: 56 - 12 = 44.
    Zip64EndRecord.centralDirEndSize = 44;
    Zip64EndRecord.versionMadeBy = kZip64Version;
    Zip64EndRecord.versionNeededToExtract = kZip64Version;
    Zip64EndRecord.diskNumber = static_cast<uint32_t>(std::max(vol, 0));
    Zip64EndRecord.startDiskNumber = static_cast<uint32_t>(std::max(vol, 0));
    Zip64EndRecord.entriesOnDisk = static_cast<uint64_t>(count);
    Zip64EndRecord.entriesCentralDir = static_cast<uint64_t>(count);
    Zip64EndRecord.centralDirSize = static_cast<uint64_t>(position - s);
    Zip64EndRecord.offsetStartDir = static_cast<uint64_t>(s);
    stream_->WriteBuffer(&Zip64EndRecord, 56);
    Zip64Locator.signature = kZip64EndLocatorSig;
    Zip64Locator.startDiskNumber = static_cast<uint32_t>(std::max(vol, 0));
    // Volume numbers count from 0, so the last number 2 means 3 disks.
    Zip64Locator.totalNumberOfDisks = vol <= 0 ? 1u : static_cast<uint32_t>(vol) + 1;
    stream_->WriteBuffer(&Zip64Locator, 20);
    Zip64Present = true;
  }
  CP("ZFSDwr");
  // Has to follow the Zip64 record and locator, because readers look for the locator right before
  // this record.
  stream_->WriteBuffer(&EndRecord, 22);
  if (!ArchiveComment.empty()) {
    stream_->WriteBuffer(ArchiveComment.data(), static_cast<int64_t>(ArchiveComment.size()));
  }
  CP("ZFSDwrOK");
  if (spanned) {
    host_->HostFinishSpannedSave();
    // The host's archive stream is fetched again after it finishes the volumes, so later work uses
    // the stream it now holds.
    stream_ = host_->HostArchiveStream();
  }
}

}  // namespace vantorell
