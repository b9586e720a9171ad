// Writing one entry (local header, name, extra fields, data, and the header
// patched with the final CRC-32 and sizes) and moving an unchanged entry from
// the old archive tail.
#include <algorithm>
#include <cstring>

#include "foundation/checkpoints.h"
#include "foundation/last_error.h"
#include "foundation/utf8_file_stream.h"
#include "zip/aes_transform.h"
#include "zip/archive_updater.h"
#include "zip/archiver.h"

namespace vantorell {
namespace {

// Writes entries into the archive stream and keeps each one's central directory record in step
// with the bytes written. WriteItem builds a provisional header and extra fields, writes them with
// the name, then has WriteItemData add the data, go back and rewrite the header with the final
// values. When the archive spans volumes, this happens in a temporary file, which
// CopyItemToVolumes then moves out. CopyItem carries over an existing entry, with a new header if
// it is renamed. WriteItem and CopyItem both start at the archive stream's current position, and
// after success leave it at the end of the entry, where the next one begins.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
// Low byte first, as the zip format requires, whatever the processor's own byte order: 0x0102
// gives 02 01 and then six zero bytes.
void Put64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The length field counts only the two 8-byte sizes, so it is 16, while the whole block takes 2 +
// 2 + 16 = 20 bytes. NewLocalExtra and WriteItem reserve and skip exactly these 20 bytes, so the
// three must change together. The uncompressed size comes first.
std::vector<uint8_t> Zip64LocalBlock(uint64_t uncompressed, uint64_t compressed) {
  std::vector<uint8_t> out;
  Put16(out, kZip64ExtraId);
  Put16(out, 16);
  Put64(out, uncompressed);
  Put64(out, compressed);
  return out;
}

void RemoveBlocks(TDirItem& item, uint16_t id) {
  if (!item.HasExtras()) return;
  std::erase_if(item.EditExtras().ExtraFields,
                [id](const TZFExtraFieldDataBlock& block) { return block.HeaderID == id; });
}

// Replaces the item's Unicode name block with one for Name.
void SetUnicodeNameBlock(TDirItem& item, const UnicodeString& name) {
  RemoveBlocks(item, kUnicodeNameExtraId);
  TUnicodeExtendedInfo unicode;
  unicode.UnicodeName = name;
  const std::vector<uint8_t> data = unicode.BlockData();
  // The block goes to the end of the list. NewLocalExtra depends on this when it takes the last
  // block as the name block.
  item.EditExtras().ExtraFields.push_back(
      {kUnicodeNameExtraId, CheckedWord(static_cast<int64_t>(data.size())), data});
}

void AppendBlockBytes(std::vector<uint8_t>& out, const TZFExtraFieldDataBlock& block) {
  Put16(out, block.HeaderID);
  Put16(out, block.DataSize);
  out.insert(out.end(), block.Data.begin(), block.Data.end());
}

// Whatever is neither AES-128 nor AES-192 counts as 256 bits, so callers must first rule out
// methods that are not AES, as WriteItem does for the classic one.
int32_t AesKeyBits(TZFCryptoAlgorithm algorithm) {
  return algorithm == caAES_128 ? 128 : algorithm == caAES_192 ? 192 : 256;
}

// Copies count bytes from source at from to dest at to, in pieces; source
// and dest may be one stream when the two ranges do not overlap.
void CopyRange(TStream& source, int64_t from, TStream& dest, int64_t to, int64_t count) {
  // The buffer holds at most 1 MiB and at least one byte, even for a count of zero. A count of 2.5
  // MiB moves as 1, 1 and 0.5 MiB; a count of zero or less moves nothing and leaves both positions
  // alone.
  std::vector<uint8_t> buffer(static_cast<size_t>(std::clamp<int64_t>(count, 1, 1 << 20)));
  while (count > 0) {
    const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(buffer.size()));
    // Both positions are set again for every piece: when source and dest are one stream, they
    // share a single position, and the write would otherwise spoil the next read.
    source.SetPosition(from);
    source.ReadBuffer(buffer.data(), n);
    dest.SetPosition(to);
    dest.WriteBuffer(buffer.data(), n);
    from += n;
    to += n;
    count -= n;
  }
}

}  // namespace

// An offset that does not fit below 0xFFFFFFFF goes into the Zip64 information, and the 32-bit
// field gets 0xFFFFFFFF to send the reader there. The other branch does not clear UseExtendedInfo,
// so the flag must be reset before an item is written afresh.
void TZFArchiveUpdater::SetLocalHeaderOffset(TDirItem& item, int64_t at) {
  if (at >= 0xFFFFFFFFLL || FArchiver.Zip64Mode == zmAlways) {
    item.CentralDir.relOffsetLH = 0xFFFFFFFF;
    item.EditExtras().ExtendedInfo.RelativeOffsetOfLocalHeader = static_cast<uint64_t>(at);
    item.UseExtendedInfo = true;
  } else {
    item.CentralDir.relOffsetLH = static_cast<uint32_t>(at);
  }
}

// Returns the size if the item's stream came with one, otherwise a negative number that tells
// WriteItem to measure the source. A folder without a stream leaves source.Stream null, which
// WriteItem takes as no data.
int64_t TZFArchiveUpdater::OpenItemSource(TDirItem& item, TZFItemSource& source) {
  int64_t size = -1;
  if (item.Update().Stream) {
    source.Stream = item.Update().Stream.get();
    // Kept before the stream is moved, so that CloseItemSource can put a stream the item does not
    // own back where it was.
    source.PreviousPosition = source.Stream->GetPosition();
    source.Start = item.Update().StreamPosition;
    source.Stream->SetPosition(source.Start);
    size = item.Update().StreamSize;
  } else if (!item.IsFolder()) {
    try {
      const uint16_t mode =
          static_cast<uint16_t>(fmOpenRead | ZipShareModeFlags(FArchiver.Options.ShareMode));
      source.Opened = std::make_unique<TUtf8FileStream>(item.Update().SrcFileName, mode);
    } catch (const std::exception&) {
      throw EZFException(33, {item.Update().SrcFileName}, static_cast<int32_t>(GetLastError()),
                         &FArchiver);
    }
    source.Stream = source.Opened.get();
  }
  return size;
}

// May be called twice for one item, as happens when the final progress call in WriteItem raises
// after the source was closed. The first call clears source.Stream, so the second neither moves a
// stream nor touches one that was destroyed.
void TZFArchiveUpdater::CloseItemSource(TDirItem& item, TZFItemSource& source) {
  if (item.Update().Stream) {
    if (item.Update().OwnsStream) {
      item.EditUpdate().Stream.reset();
    } else if (source.Stream != nullptr) {
      source.Stream->SetPosition(source.PreviousPosition);
    }
  }
  source.Opened.reset();
  source.Stream = nullptr;
}

// Fills the local header and the matching central fields together. It must run after
// SetLocalHeaderOffset, because a large offset alone can set UseExtendedInfo, and the version
// needed to extract follows from that flag.
TZFZipFileHeader TZFArchiveUpdater::NewLocalHeader(TDirItem& item, int64_t size, bool aes,
                                                   size_t name_length) {
  TZFZipFileHeader header{};
  header.signature = kLocalFileHeaderSig;
  if (size >= 0xFFFFFFFFLL || FArchiver.Zip64Mode == zmAlways) {
    header.uncompSize = 0xFFFFFFFF;
    item.CentralDir.uncompSize = 0xFFFFFFFF;
    item.EditExtras().ExtendedInfo.UncompressedSize = static_cast<uint64_t>(size);
    item.UseExtendedInfo = true;
  } else {
    header.uncompSize = static_cast<uint32_t>(size);
    item.CentralDir.uncompSize = header.uncompSize;
  }
  const uint16_t version = item.UseExtendedInfo ? kZip64Version : kDefaultVersion;
  item.CentralDir.versionMadeBy = version;
  item.CentralDir.versionNeededToExtract = version;
  header.extractVersion = version;
  header.genPurposeFlag = item.CentralDir.genPurposeFlag;
  // Method 99 marks an AES entry. The real compression method then travels in the AES extra block
  // that NewLocalExtra builds.
  header.compressionMethod = aes ? 99 : item.ActualCompressionMethod;
  item.CentralDir.compressionMethod = header.compressionMethod;
  header.lastModTime = item.CentralDir.lastModTime;
  header.lastModDate = item.CentralDir.lastModDate;
  header.crc32 = item.CentralDir.crc32;
  // Not known until the data has been compressed; WriteItemData fills it in.
  header.compSize = 0;
  header.nameLength = CheckedWord(static_cast<int64_t>(name_length));
  item.CentralDir.nameLength = header.nameLength;
  return header;
}

std::vector<uint8_t> TZFArchiveUpdater::NewLocalExtra(TDirItem& item, bool zip64_sizes, bool aes) {
  // Extra blocks: the Zip64 sizes (reserved now, written at the end), the
  // Unicode name, the AES block.
  RemoveBlocks(item, kAesExtraId);
  SetUnicodeNameBlock(item, item.Name);
  std::vector<uint8_t> extra;
  // These 20 bytes stand first, directly after the name, and count towards the extra length.
  // WriteItem seeks past them instead of writing them.
  if (zip64_sizes) extra.resize(20);
  AppendBlockBytes(extra, item.Extras().ExtraFields.back());
  if (aes) {
    TAESCryptoTransform transform(AesKeyBits(FArchiver.EncryptionMethod), 2,
                                  item.ActualCompressionMethod);
    item.EditExtras().ExtraFields.push_back(transform.GetExtraField());
    AppendBlockBytes(extra, item.Extras().ExtraFields.back());
  }
  return extra;
}

// Returns false without touching the header when CompressItem does. Otherwise it reads the CRC,
// sizes and method back from the central record, so that both headers agree.
bool TZFArchiveUpdater::WriteItemData(TDirItem& item, TZFItemSource& source, int64_t size,
                                      TStream& out, TZFZipFileHeader& header, int64_t header_at,
                                      size_t name_length, bool zip64_sizes) {
  if (!CompressItem(*source.Stream, out, source.Start, size, item)) return false;
  header.crc32 = item.CentralDir.crc32;
  header.compSize = item.CentralDir.compSize;
  header.uncompSize = item.CentralDir.uncompSize;
  header.compressionMethod = item.CentralDir.compressionMethod;
  const int64_t end = out.GetPosition();
  CP("ZFwr5");
  out.SetPosition(header_at);
  out.WriteBuffer(&header, 30);
  // The Zip64 block follows the name. With the header at 1000 and a 12-byte name, it starts at
  // 1000 + 30 + 12 = 1042.
  out.Seek(static_cast<int64_t>(name_length), TSeekOrigin::soCurrent);
  if (zip64_sizes) {
    const std::vector<uint8_t> block =
        Zip64LocalBlock(item.Extras().ExtendedInfo.UncompressedSize, item.CompressedSize64());
    out.WriteBuffer(block.data(), static_cast<int64_t>(block.size()));
  }
  // Without this return to the end, the next write would land on this entry's own data.
  out.SetPosition(end);
  CP("ZFwr5OK");
  return true;
}

bool TZFArchiveUpdater::CopyItemToVolumes(TDirItem& item, TStream& temp, int64_t header_len) {
  // The header part must lie whole on one volume; the data may run on.
  const int64_t limit = GetVolumeSize(FArchiver.SpanningOptions, FArchiver.FVolumeInfo);
  // A negative limit means no check. With a limit of 1000, 960 bytes used and a header part of 50,
  // only 40 bytes are left, so the entry starts on the next volume.
  if (limit >= 0 && limit - FArchiver.FCompressedStream->GetSize() < header_len) {
    FArchiver.FVolumeInfo.SetNumber(FArchiver.FVolumeInfo.Number + 1);
    FArchiver.SwitchToVolume(FArchiver.FVolumeInfo, false, "WriteToStream");
  }
  // Taken after a possible switch, so that the offset and the disk number both describe the volume
  // that really receives the header. They replace the offset of 0 that WriteItem set for the
  // temporary file.
  const int64_t at = FArchiver.FCompressedStream->GetPosition();
  item.CentralDir.diskNumberStart =
      static_cast<uint16_t>(std::max(FArchiver.FVolumeInfo.Number, 0));
  SetLocalHeaderOffset(item, at);
  temp.SetPosition(0);
  bool cancel = false;
  CopyStreamToVolumes(temp, FArchiver.FVolumeInfo, cancel, header_len, 0, nullptr, false);
  CopyStreamToVolumes(temp, FArchiver.FVolumeInfo, cancel, -1, -1, nullptr, true);
  return !cancel;
}

// Returns true once the entry is written, and false when it was cancelled, not completed or left
// to the failure handler, whose decision comes back in action.
bool TZFArchiveUpdater::WriteItem(int32_t index, TZFAction& action) {
  FArchiver.SelectCompressionMethod();
  TDirItem& item = FArchiver.FDirManager->Items.Items(index);
  const UnicodeString progress_name = (item.Operation == poAdd || item.Operation == poMove)
                                          ? item.Update().SrcFileName
                                          : item.Name.Get();
  FArchiver.DoOnFileProgress(progress_name, 0.0, item.Operation, ppStart, FArchiver.FCancel);
  if (FArchiver.FCancel) return false;

  TZFItemSource source;
  std::unique_ptr<TStream> temp;
  UnicodeString temp_name;
  try {
    RawByteString raw;
    // Flag bit 0x0800 tells readers that the name is stored as UTF-8.
    if (ZipEncodeItemName(item.Name, raw)) item.CentralDir.genPurposeFlag |= 0x0800;
    ZipToArchiveCharset(raw.data(), static_cast<int32_t>(raw.size()));
    // Cleared here because the steps below only ever set it; a value left from an earlier state
    // would force Zip64 on a small entry.
    item.UseExtendedInfo = false;
    int64_t size = OpenItemSource(item, source);
    const bool spanning = FArchiver.FSpanningMode != smNone;
    const int64_t position = spanning ? 0 : FArchiver.FCompressedStream->GetPosition();
    SetLocalHeaderOffset(item, position);
    // A stream of 1000 bytes starting at 200 gives 800. A start beyond the end gives a negative
    // size, which is refused below.
    if (source.Stream != nullptr && size < 0) size = source.Stream->GetSize() - source.Start;
    if (source.Stream == nullptr) size = 0;
    if (size < 0) {
      if (GetThreadTrace()) WriteThreadTrace("Cannot zip " + Utf8Encode(item.Update().SrcFileName));
      throw EZFException(33, {item.Update().SrcFileName}, 0, &FArchiver);
    }
    const bool aes = !item.Update().Password.IsEmpty() && FArchiver.FStandardSignatures &&
                     FArchiver.EncryptionMethod != caPkzipClassic;
    // An empty item is stored.
    if (size == 0) item.ActualCompressionMethod = 0;
    TZFZipFileHeader header = NewLocalHeader(item, size, aes, raw.size());
    // Either a large offset or a large size can have set the flag. The check comes before the
    // first write, so a refused entry leaves no bytes in the archive.
    if (item.UseExtendedInfo && FArchiver.Zip64Mode == zmDisabled) {
      throw EZFException(43, {item.Update().SrcFileName}, 0, &FArchiver);
    }
    const bool zip64_sizes = header.uncompSize == 0xFFFFFFFF;
    const std::vector<uint8_t> extra = NewLocalExtra(item, zip64_sizes, aes);
    header.extraLength = CheckedWord(static_cast<int64_t>(extra.size()));

    TStream* out = FArchiver.FCompressedStream;
    if (spanning) {
      temp_name = GetTempArchiveName(&temp);
      out = temp.get();
    }
    const int64_t header_at = spanning ? 0 : position;
    CP("ZFwr");
    out->WriteBuffer(&header, 30);
    CP("ZFwrOK");
    CP("ZFwr2");
    out->WriteBuffer(raw.data(), static_cast<int64_t>(raw.size()));
    CP("ZFwr2OK");
    CP("ZFwr3");
    if (zip64_sizes) out->Seek(20, TSeekOrigin::soCurrent);
    // With 45 bytes of extra fields, of which 20 are reserved, only the last 25 are written here.
    out->WriteBuffer(extra.data() + (zip64_sizes ? 20 : 0),
                     static_cast<int64_t>(extra.size()) - (zip64_sizes ? 20 : 0));
    CP("ZFwr3OK");
    if (source.Stream != nullptr) {
      if (!WriteItemData(item, source, size, *out, header, header_at, raw.size(), zip64_sizes)) {
        CloseItemSource(item, source);
        return false;
      }
    } else {
      item.CentralDir.crc32 = 0;
      item.CentralDir.compSize = 0;
    }
    if (FArchiver.FCancel) {
      CloseItemSource(item, source);
      return false;
    }
    if (spanning) {
      const int64_t header_len = 30 + static_cast<int64_t>(raw.size() + extra.size());
      const bool copied = CopyItemToVolumes(item, *temp, header_len);
      // The stream is released first, so that the file is no longer open when it is deleted.
      temp.reset();
      ZipDeleteFile(temp_name);
      if (!copied) {
        CloseItemSource(item, source);
        action = fxaAbort;
        return false;
      }
    }
    CloseItemSource(item, source);
    // A separate variable, so that the handler can request a cancel but cannot withdraw one
    // already set. The entry itself is complete and still counts as written.
    bool cancel_end = false;
    FArchiver.DoOnFileProgress(progress_name, 100.0, item.Operation, ppEnd, cancel_end);
    if (cancel_end) FArchiver.FCancel = true;
    return true;
  } catch (const EZFException& e) {
    CloseItemSource(item, source);
    if (temp) {
      temp.reset();
      ZipDeleteFile(temp_name);
    }
    // With no archive stream left there is nothing to go on with, so the update aborts without
    // asking the handler.
    if (FArchiver.FCompressedStream == nullptr) {
      action = fxaAbort;
    } else {
      TDirItem& failed = FArchiver.FDirManager->Items.Items(index);
      // A new entry that cannot be written is the caller's to hear about:
      // without a handler that decides otherwise, the update fails instead
      // of leaving the entry out unnoticed.
      if (!FArchiver.OnProcessFileFailure &&
          (failed.Operation == poAdd || failed.Operation == poMove)) {
        throw;
      }
      FArchiver.DoOnProcessFileFailure(
          failed.Operation == poUpdate ? failed.Name.Get() : failed.Update().SrcFileName,
          failed.Operation, e.NativeError, e.ErrorCode, Utf8Decode(e.what()), action);
    }
    return false;
  } catch (...) {
    CloseItemSource(item, source);
    throw;
  }
}

// Copies an entry from its old place to the archive stream's current position. The entry must be
// in the saved directory under its present name, or error 7 is raised. The parameter backup holds
// the old archive's bytes from backup_start on.
void TZFArchiveUpdater::CopyItem(int32_t index, TStream* backup, int64_t backup_start) {
  TZFDirArray& items = FArchiver.FDirManager->Items;
  TZFDirArray& saved = FArchiver.FDirManager->SavedItems;
  int32_t old_index = -1;
  if (!saved.FindItem(items.Items(index).Name, old_index)) throw EZFException(7, 0, &FArchiver);
  // An update that ends up here keeps its old data, so its saved record replaces the changed one.
  // This is done before the reference to the item is taken.
  if (items.Items(index).Operation == poUpdate) items.SetItem(index, saved.Items(old_index));
  const TDirItem old = saved.Items(old_index);
  TDirItem& item = items.Items(index);
  // The old entry lies in the kept tail, or, for data that comes before the
  // first changed entry, still in the archive.
  const int64_t old_offset = static_cast<int64_t>(old.LocalHeaderOffset64());
  TStream* from = FArchiver.FCompressedStream;
  int64_t at = old_offset;
  if (backup != nullptr && old_offset >= backup_start) {
    from = backup;
    // With backup_start at 5000, an entry formerly at 5600 is read at 600 in the backup, while one
    // at 3000 is read from the archive at 3000.
    at = old_offset - backup_start;
  }
  // Read before any seek, because the source may be this same stream.
  const int64_t write_position = FArchiver.FCompressedStream->GetPosition();
  TZFZipFileHeader local;
  from->SetPosition(at);
  from->ReadBuffer(&local, 30);
  if (local.signature != kLocalFileHeaderSig) throw EZFException(35, 0, &FArchiver);
  const bool old_zip64 = old.CentralDir.uncompSize == 0xFFFFFFFF;
  if (write_position >= 0xFFFFFFFFLL || old_zip64) {
    item.CentralDir.relOffsetLH = 0xFFFFFFFF;
    item.EditExtras().ExtendedInfo.RelativeOffsetOfLocalHeader =
        static_cast<uint64_t>(write_position);
    if (write_position >= 0xFFFFFFFFLL) item.UseExtendedInfo = true;
  } else {
    item.CentralDir.relOffsetLH = static_cast<uint32_t>(write_position);
  }
  // The lengths come from the local header, as its extra fields may differ from the central ones.
  // With at = 600, a 12-byte name and 20 bytes of extras, the data starts at 662.
  const int64_t data_start = at + 30 + local.nameLength + local.extraLength;
  int64_t data_length = static_cast<int64_t>(old.CompressedSize64());
  // An entry whose sizes followed its data keeps that descriptor.
  if ((old.CentralDir.genPurposeFlag & 8) != 0) {
    const bool zip64 = old.UseExtendedInfo;
    uint32_t signature = 0;
    const int64_t after = data_start + data_length;
    if (from->GetSize() - after >= 4) {
      from->SetPosition(after);
      from->ReadBuffer(&signature, 4);
    }
    // A descriptor holds a 4-byte CRC and two sizes of 4 or 8 bytes, so 12 or 20 bytes, plus 4 if
    // the optional signature is present. With fewer than 4 bytes left to read, the signature stays
    // 0 and counts as absent.
    data_length += signature == kDataDescriptorSig ? (zip64 ? 24 : 16) : (zip64 ? 20 : 12);
  }
  const bool renamed =
      item.Modified && item.Operation == poRename && !item.Update().NewName.empty();
  if (!renamed) {
    const int64_t head = data_start - at;
    // Header, name, extras, data and descriptor move unchanged as one range; only the offset in
    // the central record differs.
    CopyRange(*from, at, *FArchiver.FCompressedStream, write_position, head + data_length);
    FArchiver.FCompressedStream->SetPosition(write_position + head + data_length);
    return;
  }
  // A renamed entry: a new header with the new name, then the old data.
  RawByteString raw;
  if (ZipEncodeItemName(item.Update().NewName, raw)) item.CentralDir.genPurposeFlag |= 0x0800;
  SetUnicodeNameBlock(item, item.Update().NewName);
  std::vector<uint8_t> extra;
  // The old local header may carry its sizes in a Zip64 block even when the
  // central one does not: the new header keeps them there.
  if (old_zip64 || local.uncompSize == 0xFFFFFFFF || local.compSize == 0xFFFFFFFF) {
    const std::vector<uint8_t> block =
        Zip64LocalBlock(old.UncompressedSize64(), local.compSize == 0 ? 0 : old.CompressedSize64());
    extra.insert(extra.end(), block.begin(), block.end());
    local.uncompSize = 0xFFFFFFFF;
    // A compressed size of 0 stays 0 in both the field and the block, as in entries whose sizes
    // follow the data.
    if (local.compSize != 0) local.compSize = 0xFFFFFFFF;
  }
  for (const auto& block : item.Extras().ExtraFields) {
    // An old Zip64 block is left out, since a fresh one, where needed, already stands first.
    if (block.HeaderID != kZip64ExtraId) AppendBlockBytes(extra, block);
  }
  local.genPurposeFlag = item.CentralDir.genPurposeFlag;
  local.nameLength = CheckedWord(static_cast<int64_t>(raw.size()));
  local.extraLength = CheckedWord(static_cast<int64_t>(extra.size()));
  // The new header may be longer than the old one: with the data still in the
  // archive itself, the data moves first (backwards safe, as the write lies
  // after it).
  const int64_t new_data_at = write_position + 30 + static_cast<int64_t>(raw.size() + extra.size());
  CopyRange(*from, data_start, *FArchiver.FCompressedStream, new_data_at, data_length);
  FArchiver.FCompressedStream->SetPosition(write_position);
  FArchiver.FCompressedStream->WriteBuffer(&local, 30);
  FArchiver.FCompressedStream->WriteBuffer(raw.data(), static_cast<int64_t>(raw.size()));
  FArchiver.FCompressedStream->WriteBuffer(extra.data(), static_cast<int64_t>(extra.size()));
  FArchiver.FCompressedStream->SetPosition(new_data_at + data_length);
  // Copied before NewName is cleared. Once it is empty, a later copy of this item no longer counts
  // as a rename.
  const UnicodeString new_name = item.Update().NewName;
  item.EditUpdate().NewName.clear();
  items.SetItemName(index, new_name);
  items.Items(index).CentralDir.nameLength = local.nameLength;
}

}  // namespace vantorell
