// Reading the central directory: end-record search, Zip64 records, entries,
// the repair of prepended data and the rebuild from the local headers.
#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/checkpoints.h"
#include "foundation/utf8_file_stream.h"
#include "zip/dir_manager.h"
#include "zip/engine_helpers.h"
#include "zip/zip_errors.h"

namespace vantorell {
namespace {

// A comment length is a 16-bit field, so a 22-byte end record with the longest comment takes 22 +
// 65,535 = 65,557 bytes. The window covers that with a little to spare.
constexpr int64_t kEndRecordWindow = 65600;
constexpr int64_t kSearchBlock = 65535;

// Copies the bytes because a signature may start at any address, where a direct 32-bit read could
// be misaligned.
uint32_t Read32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

TZFDirManager::TZFDirManager(TStream* stream, bool create_new, TZFArchiveHost* host)
    : stream_(stream), create_new_(create_new), host_(host) {
  // A stream other than the host's current one counts as external even when a host is given.
  // Spanned then answers false and RequestVolume does nothing, so a reader on a side stream cannot
  // make the host change volumes.
  ExternalStream = host_ == nullptr || stream_ != host_->HostArchiveStream();
  ClearDir();
  // An existing archive is not read here; the caller has to run LoadDir or HasEndRecord. The stub
  // comes after ClearDir and leaves its size in DataShift, which ClearDir does not touch.
  if (create_new_) {
    if (host_ != nullptr) host_->HostVolumeInfo().SetFirst(true);
    if (host_ != nullptr && !host_->HostSFXStub().empty()) WriteSFXStub();
  }
}

bool TZFDirManager::Spanned() const {
  return host_ != nullptr && !ExternalStream && host_->HostSpanningMode() != smNone;
}

void TZFDirManager::RequestVolume(TZFVolumeNumberInfo& volume, const RawByteString& tag) {
  if (ExternalStream || host_ == nullptr) return;
  host_->HostRequestVolume(volume, tag);
  // The host may have opened another stream for the new volume, so the pointer is fetched again.
  // Positions and sizes taken before this call do not carry over to the new stream.
  stream_ = host_->HostArchiveStream();
}

// Resets the items and the end record and nothing else. DataShift, Zip64Present and ArchiveComment
// keep their values, which is why LoadDir resets the first two itself and FindEndRecord clears the
// comment.
void TZFDirManager::ClearDir() {
  Items.SetCount(0);
  EndRecord = TZFZipCentralDirEnd{};
  EndRecord.signature = kEndOfCentralDirSig;
}

// The four signature bytes can also turn up in packed data or in the archive comment, so a hit
// counts only when its fields agree with each other and with its place in the stream.
bool TZFDirManager::IsValidEndRecord(const uint8_t* window, int64_t window_start, int64_t candidate,
                                     int64_t stream_size) const {
  // Must come first: the window ends where the stream ends, so this also keeps the 22-byte copy
  // below inside the window.
  if (stream_size - candidate < 22) return false;
  TZFZipCentralDirEnd r;
  std::memcpy(&r, window + (candidate - window_start), 22);
  if (r.startDiskNumber > r.diskNumber) return false;
  if (r.entriesOnDisk > r.entriesCentralDir) return false;
  if (r.centralDirSize != 0xFFFFFFFF && r.centralDirSize >= candidate + 22) return false;
  // The offset can be compared with this position only if the directory starts on the same disk as
  // the record; 0xFFFFFFFF defers to the Zip64 record. With the candidate at 1,000 and a directory
  // of 100 bytes, an offset of 921 passes and 922 is refused. Data in front of the archive moves
  // the candidate up and does not fail the test.
  if (r.startDiskNumber == r.diskNumber && r.offsetStartDir != 0xFFFFFFFF &&
      static_cast<int64_t>(r.offsetStartDir) >= candidate + 22 - r.centralDirSize) {
    return false;
  }
  // The comment has to fit in the rest of the stream but need not fill it, so extra bytes behind
  // the archive are tolerated.
  return r.commentLength <= stream_size - (candidate + 22);
}

// Reads the tail of the stream in one piece and walks it backwards, so the valid record nearest
// the end wins. The outputs and ArchiveComment are reset first and stay so on a miss. The stream
// position is put back after the read.
bool TZFDirManager::FindEndRecord(TZFZipCentralDirEnd& record, int64_t& position,
                                  uint32_t signature) {
  position = -1;
  ArchiveComment.clear();
  record = TZFZipCentralDirEnd{};
  const int64_t size = stream_->GetSize();
  if (size < 0) {
    throw EZFException("Compression error, FCompressedStream.Size=" + std::to_string(size));
  }
  const int64_t window_size = std::min(size, kEndRecordWindow);
  const int64_t window_start = size - window_size;
  std::vector<uint8_t> window(static_cast<size_t>(window_size));
  const int64_t saved = stream_->GetPosition();
  stream_->SetPosition(window_start);
  stream_->ReadBuffer(window.data(), window_size);
  stream_->SetPosition(saved);
  uint8_t sig[4];
  std::memcpy(sig, &signature, 4);
  // Here i is the position of the signature's last byte, so the record begins at i - 3. A stream
  // shorter than four bytes never enters the loop.
  for (int64_t i = window_size - 1; i >= 3; --i) {
    if (window[i] != sig[3] || window[i - 1] != sig[2] || window[i - 2] != sig[1] ||
        window[i - 3] != sig[0]) {
      continue;
    }
    const int64_t candidate = window_start + i - 3;
    if (!IsValidEndRecord(window.data(), window_start, candidate, size)) continue;
    std::memcpy(&record, window.data() + (i - 3), 22);
    position = candidate;
    // IsValidEndRecord has checked commentLength against the stream's end, so these bytes lie
    // inside the window. They are kept raw, without decoding.
    if (record.commentLength > 0) {
      const int64_t at = i - 3 + 22;
      ArchiveComment.assign(reinterpret_cast<const char*>(window.data() + at),
                            record.commentLength);
    }
    return true;
  }
  return false;
}

bool TZFDirManager::HasEndRecord() {
  int64_t position;
  EndRecordFound = FindEndRecord(EndRecord, position, kEndOfCentralDirSig);
  return true;
}

// Expects the stream at the first byte of the item's extra area and leaves it just behind that
// area, where the caller reads on. The item's fixed header must already be filled in, since it
// decides which Zip64 fields are present. A limit of -1 turns off the bounds check.
void TZFDirManager::ParseExtraFields(int32_t index, int32_t length, int64_t limit) {
  TDirItem& item = Items.Items(index);
  item.UseExtendedInfo = false;
  int32_t p = 0;
  while (p <= length - 4) {
    uint8_t head[4];
    stream_->ReadBuffer(head, 4);
    p += 4;
    TZFExtraFieldDataBlock block;
    block.HeaderID = static_cast<uint16_t>(head[0] | (head[1] << 8));
    block.DataSize = static_cast<uint16_t>(head[2] | (head[3] << 8));
    // A block that claims more than is left is cut to the remainder. With length 10 and a first
    // block claiming 20 bytes, p is 4 after the block header and DataSize becomes 6.
    if (length - p < block.DataSize) block.DataSize = static_cast<uint16_t>(length - p);
    // Checked before the buffer is sized and read. In LoadDir this exception leads to a rebuild.
    if (limit >= 0 && stream_->GetPosition() + block.DataSize > limit) {
      throw EReadError("Stream read error");
    }
    block.Data.resize(block.DataSize);
    if (block.DataSize > 0) stream_->ReadBuffer(block.Data.data(), block.DataSize);
    p += block.DataSize;
    const std::vector<uint8_t>& d = block.Data;
    if (block.HeaderID == kZip64ExtraId) {
      TZFZip64ExtendedInfo& info = item.EditExtras().ExtendedInfo;
      size_t cursor = 0;
      // The block holds values just for the header fields that carry the marker, packed in this
      // fixed order. If only compSize is 0xFFFFFFFF, the first 8 bytes are the compressed size. A
      // block that is too short leaves the remaining fields as they were.
      auto take64 = [&](uint64_t& out) {
        if (cursor + 8 <= d.size()) {
          std::memcpy(&out, d.data() + cursor, 8);
          cursor += 8;
        }
      };
      if (item.CentralDir.uncompSize == 0xFFFFFFFF) take64(info.UncompressedSize);
      if (item.CentralDir.compSize == 0xFFFFFFFF) take64(info.CompressedSize);
      if (item.CentralDir.relOffsetLH == 0xFFFFFFFF) {
        take64(info.RelativeOffsetOfLocalHeader);
      }
      if (item.CentralDir.diskNumberStart == 0xFFFF && cursor + 4 <= d.size()) {
        std::memcpy(&info.DiskNumberStart, d.data() + cursor, 4);
        cursor += 4;
      }
      // Tells LoadDir that 0xFFFFFFFF was a marker here and not the real figure, and tells
      // ScanLocalHeaders that a data descriptor has 8-byte sizes.
      item.UseExtendedInfo = true;
    } else if (block.HeaderID == kUnicodeNameExtraId) {
      TUnicodeExtendedInfo info;
      // The Unicode name replaces the one decoded from the header, going through SetItemName so
      // that the name index follows. If the block does not load, the header's name stays.
      if (info.LoadFromBuffer(d.data(), static_cast<int64_t>(d.size()))) {
        Items.SetItemName(index, info.UnicodeName);
      }
    } else if (block.HeaderID == kAesExtraId &&
               item.CentralDir.versionNeededToExtract < kVersionNeededLimit && d.size() >= 7) {
      // Byte 4 gives the key strength and replaces the classic algorithm the caller may have set;
      // an unknown value leaves that setting alone. Bytes 5 and 6 give the method used before
      // encryption, low byte first: 8 and 0 make method 8.
      switch (d[4]) {
        case 1:
          item.CryptoAlgorithm = caAES_128;
          break;
        case 2:
          item.CryptoAlgorithm = caAES_192;
          break;
        case 3:
          item.CryptoAlgorithm = caAES_256;
          break;
        default:
          break;
      }
      item.ActualCompressionMethod = static_cast<uint16_t>(d[5] | (d[6] << 8));
    }
    if (KeepExtraFields || block.HeaderID == kAesExtraId) {
      // The block is moved away here, so d must not be used after this line.
      item.EditExtras().ExtraFields.push_back(std::move(block));
    }
  }
  // A tail of one to three bytes is too short for a block header. It is skipped so that the next
  // read starts at the entry's comment.
  if (p < length) stream_->Seek(length - p, TSeekOrigin::soCurrent);
}

// Works from the end of the stream towards the directory: end record, Zip64 locator and record,
// then the entries. An unusable size or count, or any standard exception while entries are read,
// leads to RebuildDir. Exceptions raised outside the try block, such as errors 40, 68 and 69,
// reach the caller.
void TZFDirManager::LoadDir() {
  CP("ZFLD");
  TZFVolumeNumberInfo walk;
  ClearDir();
  DataShift = 0;
  Zip64Present = false;
  int64_t end_position;
  EndRecordFound = FindEndRecord(EndRecord, end_position, kEndOfCentralDirSig);
  if (!EndRecordFound) {
    RebuildDir();
    return;
  }
  const int64_t stream_size = stream_->GetSize();
  int64_t work = end_position;
  // The Zip64 locator, when there is one, is the 20 bytes directly in front of the end record.
  // From here on, work marks the lowest end structure found, and so the place where the directory
  // must end.
  if (end_position > 20) {
    stream_->SetPosition(end_position - 20);
    stream_->ReadBuffer(&Zip64Locator, 20);
    if (Zip64Locator.signature == kZip64EndLocatorSig) {
      Zip64Present = true;
      work = end_position - 20;
    }
  }
  if (Zip64Present) {
    if (work <= 56) throw EZFException(40);
    // The locator's offset counts from the start of the archive data; with
    // data in front of the archive the record is found right before the
    // locator instead.
    bool found = false;
    for (const uint64_t at : {Zip64Locator.offsetStartDirEnd, static_cast<uint64_t>(work - 56)}) {
      // Passes over a place where 56 bytes would not fit. The subtraction cannot wrap, because
      // work is above 56 and lies inside the stream.
      if (at > static_cast<uint64_t>(stream_size) - 56) continue;
      stream_->SetPosition(static_cast<int64_t>(at));
      stream_->ReadBuffer(&Zip64EndRecord, 56);
      if (Zip64EndRecord.signature == kZip64EndOfCentralDirSig) {
        found = true;
        break;
      }
    }
    if (!found) throw EZFException(40);
    work -= 56;
  }
  // 0xFFFF and 0xFFFFFFFF in the end record defer to the Zip64 record only
  // when its locator is there; without one they are the real figures (an
  // archive of exactly 65,535 entries, as Python's zipfile writes it).
  uint32_t start_disk = EndRecord.startDiskNumber;
  if (start_disk == 0xFFFF) start_disk = Zip64Present ? Zip64EndRecord.startDiskNumber : 0;
  int64_t this_disk = EndRecord.diskNumber;
  if (this_disk == 0xFFFF) {
    this_disk = Zip64Present ? static_cast<int64_t>(Zip64Locator.totalNumberOfDisks) - 1 : 0;
  }
  // A locator that declares zero disks gives -1 here, which the clamp lets through; larger figures
  // are cut to what the volume number can hold.
  walk.LastNumber = static_cast<int32_t>(std::clamp<int64_t>(this_disk, -1, INT32_MAX));
  walk.SetNumber(static_cast<int32_t>(std::min<uint32_t>(start_disk, INT32_MAX)));
  const bool spanned = Spanned();
  // The end record was read from the last volume, but the directory may start on an earlier one,
  // so that volume is made current before any offset is used.
  if (spanned) RequestVolume(walk, "LoadDir");

  const uint64_t dir_size = Zip64Present ? Zip64EndRecord.centralDirSize : EndRecord.centralDirSize;
  const uint64_t entries =
      Zip64Present ? Zip64EndRecord.entriesCentralDir : EndRecord.entriesCentralDir;
  int64_t dir_start;
  if (!spanned) {
    // The stored offset is not used, so that data in front of the archive
    // does not disturb reading.
    if (dir_size > static_cast<uint64_t>(work)) {
      RebuildDir();
      return;
    }
    // With the end record at 1,000, the locator starts at 980 and the Zip64 record at 924, which
    // is now work. A directory of 300 bytes then starts at 624.
    dir_start = work - static_cast<int64_t>(dir_size);
  } else {
    const uint64_t offset = Zip64Present ? Zip64EndRecord.offsetStartDir : EndRecord.offsetStartDir;
    if (offset > static_cast<uint64_t>(INT64_MAX)) throw EZFException(44);
    dir_start = static_cast<int64_t>(offset);
  }
  // A count that the directory cannot hold is a damaged (or hostile) record:
  // rebuild instead of sizing anything to it.
  if (entries > INT32_MAX || entries * 46 > dir_size ||
      (!spanned && dir_size > static_cast<uint64_t>(stream_size))) {
    RebuildDir();
    return;
  }
  // Stands outside the try block, so that too many entries is a refusal and does not start a
  // rebuild.
  if (entries > static_cast<uint64_t>(kMaxArchiveEntries)) {
    throw EZFException(68, {TZFFormatArg{int64_t{kMaxArchiveEntries}}});
  }
  try {
    stream_->SetPosition(dir_start);
    // In a single file no entry may read beyond the directory's end. A spanned directory can
    // continue on another volume, where a position in this stream means nothing, so the check is
    // off.
    const int64_t limit = spanned ? -1 : work;
    Items.SetCount(static_cast<int32_t>(entries));
    for (int32_t i = 0; i < static_cast<int32_t>(entries); ++i) {
      // Fewer than 46 bytes left means that no further entry header fits on this volume. Reading
      // goes on at the start of the next one.
      if (spanned && stream_->GetSize() - stream_->GetPosition() < 46) {
        walk.SetNumber(walk.Number + 1);
        RequestVolume(walk, "LoadDir2");
        stream_->SetPosition(0);
      }
      // Taken after a possible volume change, so it is a position in the volume that holds the
      // first entry.
      if (i == 0) CentralDirStart = stream_->GetPosition();
      TDirItem& item = Items.Items(i);
      stream_->ReadBuffer(&item.CentralDir, 46);
      const TZFZipCentralDir& h = item.CentralDir;
      // Covers the three variable parts together, before memory is set aside for any of them.
      if (limit >= 0 &&
          stream_->GetPosition() + h.nameLength + h.extraLength + h.commentLength > limit) {
        throw EReadError("Central directory entry beyond its directory");
      }
      // Bit 0 marks an encrypted item. Classic encryption is the starting assumption, and so is
      // the header's method below; both must be set before ParseExtraFields, whose AES block may
      // replace them.
      if ((h.genPurposeFlag & 1) != 0 && h.versionNeededToExtract < kVersionNeededLimit) {
        item.CryptoAlgorithm = caPkzipClassic;
      }
      item.ActualCompressionMethod = h.compressionMethod;
      UnicodeString name;
      if (h.nameLength > 0) {
        RawByteString raw(h.nameLength, '\0');
        stream_->ReadBuffer(raw.data(), h.nameLength);
        ZipDecodeItemName(raw, name);
      }
      // Done for an empty name too, so that index position i stands for item i. It has to precede
      // ParseExtraFields, or the header's name would overwrite the Unicode one.
      Items.SetItemName(i, name);
      ParseExtraFields(i, h.extraLength, limit);
      TDirItem& again = Items.Items(i);
      if (!again.UseExtendedInfo) {
        // Without a Zip64 block 0xFFFFFFFF is the entry's real figure (a
        // size of 4 GiB less one byte), not a pointer to one.
        const TZFZipCentralDir& c = again.CentralDir;
        if (c.uncompSize == 0xFFFFFFFF || c.compSize == 0xFFFFFFFF || c.relOffsetLH == 0xFFFFFFFF) {
          TZFZip64ExtendedInfo& info = again.EditExtras().ExtendedInfo;
          if (c.uncompSize == 0xFFFFFFFF) info.UncompressedSize = 0xFFFFFFFF;
          if (c.compSize == 0xFFFFFFFF) info.CompressedSize = 0xFFFFFFFF;
          if (c.relOffsetLH == 0xFFFFFFFF) info.RelativeOffsetOfLocalHeader = 0xFFFFFFFF;
        }
      }
      if (again.CentralDir.commentLength > 0) {
        RawByteString& comment = again.EditExtras().Comment;
        comment.resize(again.CentralDir.commentLength);
        stream_->ReadBuffer(comment.data(), again.CentralDir.commentLength);
      } else if (again.HasExtras()) {
        again.EditExtras().Comment.clear();
      }
    }
  } catch (const std::exception&) {
    RebuildDir();
    return;
  }
  // The repair of offsets is for archives in one file. The order matters: the search sets
  // DataShift, the shift applies it, and the overlap check then sees the final offsets.
  if (this_disk == 0) {
    LocateFirstLocalHeader(work);
    ShiftOffsetsWhenNeeded();
  }
  CheckOverlaps();
  CP("ZFLDOK");
}

// Starts over from the local headers, dropping whatever LoadDir had read. The scan sees one stream
// only, so a spanned archive is refused with error 44.
void TZFDirManager::RebuildDir() {
  if (!AllowRebuild) throw EZFException(48);
  Items.Clear();
  if (Spanned()) throw EZFException(44);
  ScanLocalHeaders();
  // With no directory to go by, the whole stream counts as item data.
  CentralDirStart = stream_->GetSize();
  CheckOverlaps();
}

// No real archive stores two items in the same bytes; an archive that does
// (many entries reading one stream, or an entry's header inside another's
// data) multiplies its output beyond what each entry's own limits allow, so
// it is refused whole. An item is taken to span at least its 30-byte header,
// its name (the local header repeats the directory's) and its packed data,
// so that a header that starts anywhere in that data, up to its last byte,
// is refused; items without data (folders, empty files) read nothing and
// are left out.
void TZFDirManager::CheckOverlaps() {
  const int32_t n = Items.Count();
  std::vector<int32_t> order;
  order.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const TDirItem& item = Items.Items(i);
    if (!item.IsFolder() && item.CompressedSize64() > 0) order.push_back(i);
  }
  // Offsets count per volume in an archive of several; in an archive of one
  // file every item is read from that file, whatever disk number it claims.
  int64_t last_disk = EndRecord.diskNumber;
  if (last_disk == 0xFFFF) {
    last_disk = Zip64Present ? static_cast<int64_t>(Zip64Locator.totalNumberOfDisks) - 1 : 0;
  }
  const bool volumes = last_disk > 0;
  auto disk = [this, volumes](const TDirItem& item) -> uint64_t {
    if (!volumes) return 0;
    return item.CentralDir.diskNumberStart == 0xFFFF
               ? (Zip64Present ? item.Extras().ExtendedInfo.DiskNumberStart : 0)
               : item.CentralDir.diskNumberStart;
  };
  // Ordered by volume and then by offset, it is enough to compare neighbours: if an item reaches
  // into any later one, it also reaches into the one right behind it.
  std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    const TDirItem& x = Items.Items(a);
    const TDirItem& y = Items.Items(b);
    const uint64_t dx = disk(x);
    const uint64_t dy = disk(y);
    if (dx != dy) return dx < dy;
    return x.LocalHeaderOffset64() < y.LocalHeaderOffset64();
  });
  for (size_t k = 1; k < order.size(); ++k) {
    const TDirItem& a = Items.Items(order[k - 1]);
    const TDirItem& b = Items.Items(order[k]);
    if (disk(a) != disk(b)) continue;
    const uint64_t start = a.LocalHeaderOffset64();
    const uint64_t span = 30 + uint64_t{a.CentralDir.nameLength};
    const uint64_t packed = a.CompressedSize64();
    // Saturates instead of wrapping, since a wrapped end would look small and hide an overlap.
    // With start 0, a 5-byte name and 100 packed bytes the end is 135, so a next item at 134 is
    // refused and one at 135 is accepted.
    const uint64_t end = start > UINT64_MAX - span || packed > UINT64_MAX - span - start
                             ? UINT64_MAX
                             : start + span + packed;
    if (end > b.LocalHeaderOffset64()) throw EZFException(69, {a.Name, b.Name});
  }
}

int64_t TZFDirManager::FindSignature(int64_t start, int64_t limit, uint32_t signature,
                                     int64_t min_behind) {
  const int64_t size = stream_->GetSize();
  const int64_t end = (limit < 0 || limit > size) ? size : limit;
  if (start < 0) start = 0;
  const int64_t saved = stream_->GetPosition();
  std::vector<uint8_t> block;
  int64_t result = -1;
  for (int64_t pos = start; pos + 4 <= end;) {
    const int64_t n = std::min(kSearchBlock, end - pos);
    block.resize(static_cast<size_t>(n));
    stream_->SetPosition(pos);
    const int64_t got = stream_->Read(block.data(), n);
    for (int64_t i = 0; i + 4 <= got; ++i) {
      // The distance is measured to the end of the stream and not to limit, so a hit close to
      // limit can still qualify.
      if (Read32(block.data() + i) == signature && size - (pos + i) >= min_behind) {
        result = pos + i;
        break;
      }
    }
    if (result >= 0 || got < 4) break;
    // The first block from 0 covers 0 to 65,534 and the next starts at 65,532, so a signature
    // starting there, cut by the border, is seen whole. At least four bytes were read, so pos
    // moves forward each time.
    pos += got - 3;  // a signature across the block border is still found
  }
  stream_->SetPosition(saved);
  return result;
}

// Every item taken covers its own header, name and extra field, and its
// data when the header gives its size; the next header is looked for only
// behind them. So items and names never share bytes: a file that is nothing
// but signatures gives at most one item per 30 bytes, the names together are
// never longer than the file, and a stored archive inside an item is not
// taken for items of its own.
void TZFDirManager::ScanLocalHeaders() {
  CP("ZFRB");
  const int64_t size = stream_->GetSize();
  int64_t p = FindSignature(0, -1, kLocalFileHeaderSig, 30);
  if (p < 0) throw EZFException(35);
  while (p >= 0) {
    TZFZipFileHeader lh;
    stream_->SetPosition(p);
    stream_->ReadBuffer(&lh, 30);
    // An extra area this long is taken as a chance match of the signature, and the search resumes
    // right behind those four bytes.
    if (lh.extraLength > 4096) {
      p = FindSignature(p + 4, -1, kLocalFileHeaderSig, 30);
      continue;
    }
    const int32_t index = Items.Count();
    if (index >= kMaxArchiveEntries)
      throw EZFException(68, {TZFFormatArg{int64_t{kMaxArchiveEntries}}});
    Items.SetCount(index + 1);
    TDirItem item;
    TZFZipCentralDir& c = item.CentralDir;
    c.signature = kCentralFileHeaderSig;
    c.versionMadeBy = lh.extractVersion;
    c.versionNeededToExtract = lh.extractVersion;
    c.genPurposeFlag = lh.genPurposeFlag;
    c.compressionMethod = lh.compressionMethod;
    c.lastModTime = lh.lastModTime;
    c.lastModDate = lh.lastModDate;
    c.crc32 = lh.crc32;
    c.compSize = lh.compSize;
    c.uncompSize = lh.uncompSize;
    c.nameLength = lh.nameLength;
    c.extraLength = lh.extraLength;
    // A local header has no attributes, so they are derived from the size: 0x10 is the folder bit,
    // 0x20 the archive bit. With flag bit 3 set the sizes follow the data, so a zero here says
    // nothing about the item.
    c.externalAttributes = (lh.uncompSize == 0 && (lh.genPurposeFlag & 8) == 0) ? 0x10 : 0x20;
    c.relOffsetLH = CheckedLongWord(p);
    item.ActualCompressionMethod = lh.compressionMethod;
    if ((lh.genPurposeFlag & 1) != 0 && lh.extractVersion < kVersionNeededLimit) {
      item.CryptoAlgorithm = caPkzipClassic;
    }
    const int64_t after_header = p + 30;
    // Relies on the stream still standing right behind the 30 header bytes. A name cut off by the
    // end of the file is left empty.
    if (size - after_header >= lh.nameLength) {
      RawByteString raw(lh.nameLength, '\0');
      stream_->ReadBuffer(raw.data(), lh.nameLength);
      item.Name = Utf8Decode(raw);
    }
    // Keyed at its own index, whatever names came before.
    Items.SetItem(index, item);
    // The whole extra area is checked against the file here, which is why no limit is passed.
    if (size - after_header - lh.nameLength >= lh.extraLength) {
      stream_->SetPosition(after_header + lh.nameLength);
      ParseExtraFields(index, lh.extraLength, -1);
    }
    const int64_t header_end = after_header + lh.nameLength + lh.extraLength;
    int64_t resume = std::min(header_end, size);
    // With bit 3 clear the header's size is used to jump over the data: a header at 0 with a
    // 5-byte name, no extra area and 100 packed bytes resumes at 135. A size that runs past the
    // file is ignored and the search starts behind the header.
    if ((lh.genPurposeFlag & 8) == 0) {
      const uint64_t data = Items.Items(index).CompressedSize64();
      if (data <= static_cast<uint64_t>(size - resume)) resume += static_cast<int64_t>(data);
    }
    const int64_t next = FindSignature(resume, -1, kLocalFileHeaderSig, 30);
    if ((lh.genPurposeFlag & 8) != 0) {
      // The descriptor belongs to this item only up to the next header.
      const int64_t h = FindSignature(resume, next, kDataDescriptorSig, 16);
      if (h >= 0) {
        TZFZipDataDescriptor dd;
        stream_->SetPosition(h);
        stream_->ReadBuffer(&dd, 16);
        TDirItem& it = Items.Items(index);
        it.CentralDir.crc32 = dd.crc32;
        if (it.UseExtendedInfo && size - h >= 24) {
          // A Zip64 item's descriptor carries 8-byte sizes.
          uint64_t sizes[2];
          // The sizes follow the 4-byte signature and the 4-byte checksum, compressed size first,
          // so the long descriptor takes 24 bytes. The 32-bit fields are set to the marker value
          // to point at the 64-bit ones.
          stream_->SetPosition(h + 8);
          stream_->ReadBuffer(sizes, 16);
          it.CentralDir.compSize = 0xFFFFFFFF;
          it.CentralDir.uncompSize = 0xFFFFFFFF;
          it.EditExtras().ExtendedInfo.CompressedSize = sizes[0];
          it.EditExtras().ExtendedInfo.UncompressedSize = sizes[1];
        } else {
          it.CentralDir.compSize = dd.compSize;
          it.CentralDir.uncompSize = dd.uncompSize;
        }
      }
    }
    p = next;
  }
  CP("ZFRBOK");
}

bool TZFDirManager::MatchesFirstLocalHeader(int64_t position, int64_t stream_size) {
  if (stream_size - position < 30) return false;
  const int64_t saved = stream_->GetPosition();
  TZFZipFileHeader lh;
  stream_->SetPosition(position);
  stream_->ReadBuffer(&lh, 30);
  stream_->SetPosition(saved);
  if (stream_size - position - 30 < lh.nameLength) return false;
  if (lh.signature != kLocalFileHeaderSig) return false;
  // At the very start of the stream the signature is enough. Further in, the bytes could belong to
  // other data, so the fields shared with the first directory entry must agree as well.
  if (position == 0) return true;
  const TZFZipCentralDir& c = Items.Items(0).CentralDir;
  return lh.crc32 == c.crc32 && lh.extractVersion == c.versionNeededToExtract &&
         lh.compressionMethod == c.compressionMethod && lh.lastModTime == c.lastModTime &&
         lh.lastModDate == c.lastModDate && lh.compSize == c.compSize &&
         lh.uncompSize == c.uncompSize;
}

void TZFDirManager::LocateFirstLocalHeader(int64_t working_position) {
  if (EndRecord.entriesCentralDir == 0 || Items.Count() == 0) {
    // Without items there is no header to look for, so everything in front of the directory counts
    // as shift.
    DataShift = working_position;
    return;
  }
  const uint64_t first = Items.Items(0).LocalHeaderOffset64();
  const int64_t size = stream_->GetSize();
  // DataShift keeps the zero that LoadDir gave it, as it does when the search below finds no
  // match.
  if (first >= static_cast<uint64_t>(size)) return;
  // One forward pass; every signature hit is checked in turn.
  std::vector<uint8_t> block;
  // Data put in front of an archive can only move the header to a higher position, so the search
  // starts at the recorded offset.
  for (int64_t pos = static_cast<int64_t>(first); pos + 4 <= size;) {
    const int64_t n = std::min<int64_t>(10000, size - pos);
    block.resize(static_cast<size_t>(n));
    stream_->SetPosition(pos);
    const int64_t got = stream_->Read(block.data(), n);
    for (int64_t i = 0; i + 4 <= got; ++i) {
      if (Read32(block.data() + i) == kLocalFileHeaderSig &&
          MatchesFirstLocalHeader(pos + i, size)) {
        // This is the header's position in the stream, not its distance from the recorded offset;
        // ShiftOffsetsWhenNeeded decides whether it has to be added.
        DataShift = pos + i;
        return;
      }
    }
    if (got < 4) return;
    pos += got - 3;
  }
}

// The first item with packed data decides for all. If 1,000 bytes were put in front and its offset
// says 0, then 0 is below DataShift and 1,000 is added. If the offsets already count a stub of
// 1,000 bytes, 1,000 is not below DataShift and nothing changes.
void TZFDirManager::ShiftOffsetsWhenNeeded() {
  for (int32_t i = 0; i < Items.Count(); ++i) {
    const TDirItem& item = Items.Items(i);
    if (item.CentralDir.compSize == 0) continue;
    if (static_cast<uint64_t>(item.CentralDir.relOffsetLH) >= static_cast<uint64_t>(DataShift)) {
      return;
    }
    for (int32_t j = 0; j < Items.Count(); ++j) {
      TDirItem& it = Items.Items(j);
      if ((it.CentralDir.externalAttributes & 0x10) != 0) continue;
      it.CentralDir.relOffsetLH = CheckedLongWord(CheckedAdd(it.CentralDir.relOffsetLH, DataShift));
    }
    return;
  }
}

void TZFDirManager::WriteSFXStub() {
  TUtf8FileStream stub(host_->HostSFXStub(), fmOpenRead | fmShareDenyNone);
  const int64_t stub_size = stub.GetSize();
  // The stub must fit whole on the first volume; a negative limit means there is none. The check
  // precedes SetSize, so a failure leaves the stream's content as it was.
  if (host_->HostSpanningMode() != smNone) {
    TZFVolumeNumberInfo first;
    first.SetFirst(true);
    const int64_t limit = GetVolumeSize(host_->HostSpanningOptions(), first);
    if (limit >= 0 && limit < stub_size) throw EZFException(47);
  }
  stream_->SetSize(0);
  stream_->SetPosition(0);
  if (stub_size > 0) stream_->CopyFrom(stub, stub_size);
  // The archive's own data begins behind the stub.
  DataShift = stub_size;
}

}  // namespace vantorell
