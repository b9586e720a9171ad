/*
 * Opens multi-file Vx archives, reads and repairs their directory, hands out a decoding stream per
 * entry, and adds or deletes entries. The list of entries in memory is the working copy of the
 * directory, and directory_offset_ marks where the data ends and the directory begins. Adding and
 * deleting change these two and set modified_; WriteDirectory later puts the list at that offset
 * and cuts the stream behind it. The stream's position is shared by these methods, so they set it
 * before they read or write.
 */
#include "archive/vx_archive.h"

#include <algorithm>
#include <cstring>

#include "archive/vx_writer.h"
#include "foundation/checkpoints.h"
#include "foundation/process.h"
#include "foundation/utf8_file_stream.h"
#include "system/file_api.h"

namespace vantorell {

namespace {

RawByteString Num(int64_t v) { return std::to_string(v); }

// Being noreturn, this can end GetFileReadStream without a return value after it.
[[noreturn]] void Invalid(const RawByteString& text) {
  throw TRkInvalidMultiVxStreamException(text);
}

}  // namespace

bool IsVxStream(TStream* stream, bool& is_multi) {
  // On this path is_multi is left as the caller had it. An empty multi-file archive, at 160 bytes,
  // is long enough to pass.
  if (!stream || stream->GetSize() <= 151) return false;
  char magic[8] = {};
  bool result = false;
  try {
    stream->SetPosition(0);
    int64_t got = 0;
    // Read may deliver fewer bytes than asked, so the loop goes on until all eight are there or
    // the stream ends.
    while (got < 8) {
      const int64_t n = stream->Read(magic + got, 8 - got);
      if (n <= 0) break;
      got += n;
    }
    if (got == 8 && std::memcmp(magic, kVxSingleMagic, 8) == 0) {
      is_multi = false;
      result = true;
    } else if (got == 8 && std::memcmp(magic, kVxMultiMagic, 8) == 0) {
      is_multi = true;
      result = true;
    } else {
      is_multi = false;
    }
  } catch (...) {
    stream->SetPosition(0);
    throw;
  }
  // The stream is left at its start, not where the caller had it; the exception path above does
  // the same.
  stream->SetPosition(0);
  return result;
}

TVxArchive::TVxArchive(const TVxOptions& options, bool read_only, bool placeholder_names,
                       bool sorted_list, bool allow_missing_directory)
    : options_(options),
      read_only_(read_only),
      placeholder_names_(placeholder_names),
      sorted_list_(sorted_list),
      allow_missing_directory_(allow_missing_directory) {}

// Once the delegated constructor has finished, the object counts as constructed, so an exception
// from Open runs the destructor and with it Close.
TVxArchive::TVxArchive(const UnicodeString& file_name, bool read_only, const TVxOptions& options,
                       bool placeholder_names, bool sorted_list, bool allow_missing_directory)
    : TVxArchive(options, read_only, placeholder_names, sorted_list, allow_missing_directory) {
  file_name_ = file_name;
  Open();
}

// The archive works on the caller's stream, which must outlive it. owns_streams_ is set by Open
// and not here, and Close refuses pending changes without it, so they have to be written with
// WriteDirectory first.
std::unique_ptr<TVxArchive> TVxArchive::CreateFromStream(TStream* stream, bool read_only,
                                                         const TVxOptions& options,
                                                         bool placeholder_names, bool sorted_list,
                                                         bool allow_missing_directory) {
  std::unique_ptr<TVxArchive> a(
      new TVxArchive(options, read_only, placeholder_names, sorted_list, allow_missing_directory));
  if (dynamic_cast<TThreadsafeStream*>(stream) != nullptr) {
    a->archive_stream_ = stream;
  } else {
    a->owned_wrapper_ = std::make_unique<TThreadsafeStream>(stream);
    a->archive_stream_ = a->owned_wrapper_.get();
  }
  a->ReadDirectory();
  a->open_ = true;
  return a;
}

// An error while closing goes no further than the thread trace. A caller that must know whether
// the directory was written has to call Close itself. The list is released afterwards because
// Close may still write it out.
TVxArchive::~TVxArchive() {
  try {
    Close();
  } catch (const std::exception& e) {
    if (GetThreadTrace()) WriteThreadTrace("Closing VxArchive: " + ExceptionMessage(e));
  }
  file_list_.reset();
}

// Does nothing while a stream is attached; Close detaches it, so the same object can be opened
// again. A missing file is created for writing but not for reading.
void TVxArchive::Open() {
  if (archive_stream_) return;
  if (file_name_.empty()) throw SoftException("VxArchive filename missing");
  if (read_only_) {
    file_stream_ = std::make_unique<TUtf8FileStream>(file_name_, fmOpenRead | fmShareDenyWrite);
  } else {
    if (!FileExistsW(file_name_)) CreateEmptyMultiVxFile(file_name_, options_);
    file_stream_ =
        std::make_unique<TUtf8FileStream>(file_name_, fmOpenReadWrite | fmShareExclusive);
  }
  owned_wrapper_ = std::make_unique<TThreadsafeStream>(file_stream_.get());
  archive_stream_ = owned_wrapper_.get();
  // Set before ReadDirectory, which can throw with modified_ already set; Close then looks at this
  // flag.
  owns_streams_ = true;
  ReadDirectory();
  open_ = true;
}

void TVxArchive::ReadAt(int64_t offset, void* buffer, int64_t count) {
  archive_stream_->SetPosition(offset);
  archive_stream_->ReadBuffer(buffer, count);
}

// The range check for the methods that take an entry number. The list owns the returned object, so
// the pointer ends with the entry's deletion.
TMultiVxFileDetails* TVxArchive::Entry(int32_t i) const {
  if (!file_list_ || i < 0 || i >= file_list_->GetCount()) {
    throw TRkMultiVxStreamException("VxArchive: no file number " + Num(i));
  }
  return static_cast<TMultiVxFileDetails*>(file_list_->GetObject(i));
}

// Works from both ends: it checks the header, finds the directory through the 16-byte trailer at
// the end of the stream, and then walks the records. Records without a usable name are repaired
// from the stored streams or dropped, and a changed list is written back at once if the archive is
// writable.
void TVxArchive::ReadDirectory() {
  CP("VxArcRD");
  const int64_t length = archive_stream_->GetSize();
  if (length < kVxHeaderSize) Invalid("Not a MultiVxStream");
  uint8_t head[kVxHeaderSize];
  ReadAt(0, head, kVxHeaderSize);
  header_ = TVxHeader::Decode(head);
  if (header_.HasMagic(kVxSingleMagic)) throw TRkIsASingleVxStreamException("Is a single VxStream");
  if (!header_.HasMagic(kVxMultiMagic)) Invalid("Not a MultiVxStream");
  if (header_.HeaderSize != kVxHeaderSize) Invalid("Invalid MultiVx Header Size");
  if (header_.Version == 0 || header_.Version > 1) Invalid("Unsupported MultiVx Version");

  file_list_ = std::make_unique<TThreadsafeStringList>("VxArchive.FFileList");
  file_list_->SetOwnsObjects(true);
  // DeleteFile gives entries an empty name, so several of them can share one.
  file_list_->SetDuplicates(TDuplicates::dupAccept);
  file_list_->SetCaseSensitive(ThreadCaseSensitiveFileNames);
  file_list_->SetSorted(sorted_list_);

  // 144 is the 128-byte header plus the 16-byte trailer; in anything shorter the trailer would
  // overlap the header.
  if (length < 144) {
    if (!allow_missing_directory_) Invalid("Directory not found at end of MultiVx Stream");
    ReadWithoutDirectory(length);
    return;
  }
  uint8_t tail[16];
  ReadAt(length - 16, tail, 16);
  const TVxPartHeader end = TVxPartHeader::Decode(tail);
  if (!end.HasTag("VXDIREND")) {
    if (!allow_missing_directory_) Invalid("Directory not found at end of MultiVx Stream");
    ReadWithoutDirectory(length);
    return;
  }
  // At least 160 bytes lie outside the records: the header and two part headers. A 160-byte
  // archive can therefore hold only a Size of 0. The check comes before the size is used for an
  // allocation.
  if (end.Size < 0 || end.Size > length - 160 || end.Size > kMaxDirectorySize) {
    Invalid("Invalid VXDIREND part size");
  }
  directory_size_ = end.Size;
  directory_size_with_headers_ = end.Size + 32;
  // With a length of 1000 and a Size of 200 the directory starts at 768, its records run from 784
  // to 984, and the trailer fills the last 16 bytes.
  directory_offset_ = length - directory_size_with_headers_;
  uint8_t start_bytes[16];
  ReadAt(directory_offset_, start_bytes, 16);
  const TVxPartHeader start = TVxPartHeader::Decode(start_bytes);
  if (!start.HasTag("VXDIRECT")) Invalid("VXDIRECT part not found in MultiVx Stream");
  if (start.Size != end.Size) Invalid("VXDIRECT and VXDIREND part sizes do not match");

  std::vector<uint8_t> dir(static_cast<size_t>(directory_size_));
  if (directory_size_ > 0) ReadAt(directory_offset_ + 16, dir.data(), directory_size_);
  int64_t record_size = header_.DirectoryRecordSize;
  int64_t at = 0;
  bool first = true;
  bool rewrite = false;
  int64_t cut = -1;
  bool broken = false;
  while (at < directory_size_) {
    const int64_t left = directory_size_ - at;
    // Also keeps the four-byte look at offset 96 of the first record inside the directory.
    if (left < TMultiVxDirectoryRecord::kSize) Invalid("Invalid MultiVx directory (A)");
    uint8_t raw[TMultiVxDirectoryRecord::kSize] = {};
    // For the first record the size is still whatever the header states, so the copy is held
    // between 0 and 100 bytes.
    const int64_t take = std::min<int64_t>(TMultiVxDirectoryRecord::kSize, record_size);
    std::memcpy(raw, dir.data() + at, static_cast<size_t>(std::max<int64_t>(take, 0)));
    if (first) {
      // In the older 96-byte layout these four bytes already start the name.
      const uint32_t at96 = VxLE32(dir.data() + at + 96);
      // The first record decides the layout for the whole directory, even against the header. A
      // header that states 100 with "docs" at offset 96 is read as 96; one that states 96 with
      // four zero bytes there is read as 100.
      if (record_size == 100 && at96 != 0) {
        record_size = 96;
      } else if (record_size == 96 && at96 == 0) {
        record_size = 100;
      }
      if (record_size != 96 && record_size != 100) record_size = 100;
      // If the header stated 100, the copy above took in the first four bytes of the name; they
      // must not be decoded as part of the record.
      if (record_size == 96) std::memset(raw + 96, 0, 4);
      first = false;
    }
    // Has to happen before Decode. A 96-byte record with zeros at 79 gets the four bytes from 75
    // moved there; one with a value at 79 stays as it is.
    if (record_size == 96 && VxLE32(raw + 79) == 0) {
      std::memcpy(raw + 79, raw + 75, 4);
      std::memset(raw + 75, 0, 4);
    }
    auto entry = std::make_unique<TMultiVxFileDetails>();
    entry->Record = TMultiVxDirectoryRecord::Decode(raw);
    TMultiVxDirectoryRecord& r = entry->Record;
    at += record_size;
    if (r.FileNameLength > TMultiVxStream::kMaxStoredNameLength) {
      Invalid("Invalid filename length in MultiVx directory: " + Num(r.FileNameLength));
    }
    // The length is compared with what is left instead of being added to the position, so no
    // stated value can overflow. With 40 bytes left, a name length of 50 ends here.
    if (r.FileNameLength < 0 || directory_size_ - at < r.FileNameLength) {
      Invalid("Invalid MultiVx directory (B)");
    }
    RawByteString name(reinterpret_cast<const char*>(dir.data() + at),
                       static_cast<size_t>(r.FileNameLength));
    at += r.FileNameLength;
    if (r.ExtraTextLength < 0 || directory_size_ - at < r.ExtraTextLength) {
      Invalid("Invalid MultiVx directory (C)");
    }
    RawByteString extra(reinterpret_cast<const char*>(dir.data() + at),
                        static_cast<size_t>(r.ExtraTextLength));
    at += r.ExtraTextLength;
    // A name counts as a placeholder when it is empty, when its entry points at or past the
    // directory, or, with placeholder names or debug mode on, when it begins with "next:".
    const bool placeholder =
        name.empty() || r.Offset >= directory_offset_ ||
        ((placeholder_names_ || DebugMode.load()) && name.rfind("next:", 0) == 0);
    if (placeholder) {
      // Keeps the placeholder as the extra text, since the name itself is about to be replaced.
      if (placeholder_names_ && extra.empty()) extra = name;
      name.clear();
      // The offsets are checked against the bounds before any arithmetic:
      // a hostile record may hold any 64-bit value.
      if (r.Offset >= 144 && r.Offset <= directory_offset_ - kVxHeaderSize) {
        name = ReadStoredName(r.Offset);
        // Just the last part of the stored path is kept: "docs/a.txt" comes back as "a.txt".
        const size_t slash = name.rfind('/');
        if (slash != RawByteString::npos) name = name.substr(slash + 1);
      }
      rewrite = true;
      if (name.empty()) {
        broken = true;
        // A part begins 16 bytes before its stream, so a nameless entry at offset 5000 puts the
        // cut at 4984. Offsets below 16 count as 0, which also keeps the subtraction from
        // overflowing on a negative value. The lowest such start wins.
        const int64_t part = r.Offset < 16 ? 0 : r.Offset - 16;
        if (part < directory_offset_ && (cut < 0 || part < cut)) cut = part;
      }
    } else if (r.CompressedSize != 0 || r.OriginalSize != 0) {
      // An entry lies between the header and the directory. An empty file
      // stored without a part has nothing to read and needs no place.
      int64_t end_of_entry = 0;
      // 144 is the lowest offset a stream can have: the archive header plus its own part header.
      // The addition is checked because both numbers come straight from the record.
      if (r.Offset < 144 || r.CompressedSize < 0 ||
          __builtin_add_overflow(r.Offset, r.CompressedSize, &end_of_entry) ||
          end_of_entry > directory_offset_) {
        Invalid("Invalid MultiVx directory (E)");
      }
    }
    entry->ExtraText = Utf8Decode(extra);
    file_list_->AddObject(name, entry.release());
  }
  if (broken) {
    if (cut < 0) cut = 0;
    // Runs backwards so that a deletion does not shift the entries still to be looked at.
    for (int32_t i = file_list_->GetCount() - 1; i >= 0; --i) {
      if (Entry(i)->Record.Offset >= cut) {
        file_list_->Delete(i);
        ++dropped_records_;
      }
    }
    // The data now ends at the cut, and the next directory is written there. With a cut of 0 the
    // old offset stays, as a directory cannot begin inside the header.
    if (cut > 0) directory_offset_ = cut;
    rewrite = true;
  }
  if (rewrite) {
    // In a read-only archive the flag stays set without effect, as Close writes nothing there;
    // otherwise WriteDirectory clears it again.
    modified_ = true;
    if (!read_only_) WriteDirectory();
  }
}

// Rebuilds a list of one entry from the stream that starts at 144, taking everything up to the end
// of the archive as its data. The smallest length accepted is 144 + 128 = 272 bytes.
void TVxArchive::ReadWithoutDirectory(int64_t length) {
  if (length < 144 + kVxHeaderSize) Invalid("VXSTREAM not found in truncated MultiVx Stream");
  uint8_t head[kVxHeaderSize];
  ReadAt(144, head, kVxHeaderSize);
  const TVxHeader h = TVxHeader::Decode(head);
  if (!h.HasMagic(kVxSingleMagic)) Invalid("VXSTREAM not found in truncated MultiVx Stream");
  auto entry = std::make_unique<TMultiVxFileDetails>();
  TMultiVxDirectoryRecord& r = entry->Record;
  r.Offset = 144;
  r.CompressedSize = length - 144;
  r.OriginalSize = h.OriginalSize;
  r.CreationTime = h.CreationTime;
  r.AccessTime = h.AccessTime;
  r.ModificationTime = h.ModificationTime;
  r.FileNameLength = h.FileNameLength;
  RawByteString name;
  // The entry keeps an empty name if the stated length is out of range or the name would run past
  // the end. In a 300-byte archive at most 28 bytes fit.
  if (h.FileNameLength > 0 && h.FileNameLength <= TMultiVxStream::kMaxStoredNameLength &&
      144 + kVxHeaderSize + h.FileNameLength <= length) {
    name.resize(static_cast<size_t>(h.FileNameLength));
    ReadAt(144 + kVxHeaderSize, name.data(), h.FileNameLength);
  }
  // No directory exists, so the data is taken to reach the end, and a directory written later
  // follows it.
  directory_offset_ = length;
  file_list_->AddObject(name, entry.release());
}

// Returns an empty name when the stream header is older than version 3 or states no usable length.
// The caller makes sure that the header lies before the directory, which also keeps the sum below
// from overflowing. The position is restored on success and on an exception.
RawByteString TVxArchive::ReadStoredName(int64_t offset) {
  const int64_t saved = archive_stream_->GetPosition();
  RawByteString name;
  try {
    uint8_t head[kVxHeaderSize];
    ReadAt(offset, head, kVxHeaderSize);
    const TVxHeader h = TVxHeader::Decode(head);
    if (h.Version >= 3 && h.FileNameLength > 0 &&
        h.FileNameLength <= TMultiVxStream::kMaxStoredNameLength &&
        offset + kVxHeaderSize + h.FileNameLength <= directory_offset_) {
      name.resize(static_cast<size_t>(h.FileNameLength));
      ReadAt(offset + kVxHeaderSize, name.data(), h.FileNameLength);
    }
  } catch (...) {
    archive_stream_->SetPosition(saved);
    throw;
  }
  archive_stream_->SetPosition(saved);
  return name;
}

int32_t TVxArchive::FileCount() const { return file_list_ ? file_list_->GetCount() : 0; }

TMultiVxDirectoryRecord& TVxArchive::FileRecord(int32_t i) { return Entry(i)->Record; }

RawByteString TVxArchive::FileName(int32_t i) const {
  // Called for its range check alone, which throws on a bad number.
  Entry(i);
  return file_list_->Get(i);
}

UnicodeString TVxArchive::FileExtraText(int32_t i) const { return Entry(i)->ExtraText; }

// 47 is the character code of "/"; any other value means a backslash.
RawByteString TVxArchive::PathDelimiter() const { return header_.DelimiterChar == 47 ? "/" : "\\"; }

// The 16 bytes before the entry's stream decide the outcome: a freed part is refused, and a stream
// part is opened through a window that ends with the entry's data. The returned reader works on
// the archive's own stream, so the archive must stay open as long as the reader is used.
std::unique_ptr<TDeVxReadStream> TVxArchive::GetFileReadStream(int32_t i,
                                                               const TPasswordString& password,
                                                               TVxCancelQuery cancel,
                                                               TVxPasswordQuery password_query) {
  const TMultiVxDirectoryRecord& r = Entry(i)->Record;
  uint8_t bytes[16] = {};
  // With an offset out of range the bytes stay zero, so neither tag matches.
  if (r.Offset >= 16 && r.Offset <= archive_stream_->GetSize()) ReadAt(r.Offset - 16, bytes, 16);
  const TVxPartHeader part = TVxPartHeader::Decode(bytes);
  if (part.HasTag("FREESAC")) throw TRkMultiVxStreamException("File has been deleted");
  if (part.HasTag("VXSTREAM")) {
    auto window = std::make_unique<TSubStream>(archive_stream_, r.Offset, r.CompressedSize);
    window->SetPosition(0);
    return std::make_unique<TDeVxReadStream>(std::move(window), password, std::move(cancel),
                                             std::move(password_query), false);
  }
  // An empty file may be stored without a part, so a missing tag is no error here and the reader
  // gets no source.
  if (r.OriginalSize == 0) {
    return std::make_unique<TDeVxReadStream>(nullptr, TPasswordString());
  }
  Invalid("Invalid MultiVx stream header for this file");
}

// Builds the whole directory in memory before the first byte is written, so an entry it refuses
// leaves the stream untouched.
void TVxArchive::WriteDirectory() {
  if (read_only_) {
    throw TRkMultiVxStreamException("Trying to write directory for read-only Vx Archive.");
  }
  if (directory_offset_ < kVxHeaderSize || archive_stream_->GetSize() < directory_offset_) {
    throw TRkMultiVxStreamException("Invalid DirectoryPartHeaderPosition");
  }
  int64_t size = 0, with_headers = 0;
  const std::vector<uint8_t> dir =
      BuildMultiVxDirectory(*file_list_, size, with_headers, options_.StoreFullPaths);
  archive_stream_->SetPosition(directory_offset_);
  archive_stream_->WriteBuffer(dir.data(), static_cast<int64_t>(dir.size()));
  // Cuts off what is left of an older, longer directory; the trailer must be the last 16 bytes to
  // be found again.
  archive_stream_->SetSize(directory_offset_ + with_headers);
  directory_size_ = size;
  directory_size_with_headers_ = with_headers;
  // An archive read in the older layout now holds 100-byte records, so its header has to say so
  // too. The header is encoded twice: first to give the checksum its bytes, then with the result
  // in place.
  if (header_.DirectoryRecordSize != TMultiVxDirectoryRecord::kSize) {
    header_.DirectoryRecordSize = TMultiVxDirectoryRecord::kSize;
    uint8_t head[kVxHeaderSize];
    header_.Encode(head);
    header_.HeaderCRC = VxHeaderCRC(head);
    header_.Encode(head);
    archive_stream_->SetPosition(0);
    archive_stream_->WriteBuffer(head, kVxHeaderSize);
    archive_stream_->Seek(0, TSeekOrigin::soEnd);
  }
  // Cleared after the last write, so an exception on the way leaves the changes pending.
  modified_ = false;
}

// Fills in the algorithm and the net size from the entry's own stream header, with bit 1 of
// RecordFlags marking them as present. Every early return leaves the record unchanged. modified_
// is not set, so this alone does not cause a directory write.
void TVxArchive::CompleteRecord(int32_t i) {
  TMultiVxDirectoryRecord& r = Entry(i)->Record;
  if (r.RecordFlags & 1) return;
  // Only a part inside the data has a header to read.
  if (PartEnd(r) < 0 || r.Offset > directory_offset_ - kVxHeaderSize) return;
  if (ReadPartHeader(r).HasTag("FREESAC")) return;
  uint8_t head[kVxHeaderSize];
  ReadAt(r.Offset, head, kVxHeaderSize);
  const TVxHeader h = TVxHeader::Decode(head);
  if (!h.HasMagic(kVxSingleMagic)) return;
  int64_t net = 0;
  // A stream of 1000 bytes with headers of 128 and 64 and a hash of 32 has 776 bytes of net data.
  // The sizes come from the file, hence the overflow checks.
  if (__builtin_sub_overflow(r.CompressedSize, h.HeaderSize, &net) ||
      __builtin_sub_overflow(net, h.CryptoHeaderSize, &net) ||
      __builtin_sub_overflow(net, h.HashSize, &net)) {
    return;
  }
  r.RecordFlags |= 1;
  r.CryptoAlgorithm = h.CryptoAlgorithm;
  r.NetDataSize = net;
}

// Gives the offset just past the entry's stream, or -1 when it does not lie wholly between the
// archive header and the directory. Offset 144 with 500 bytes ends at 644, which is valid while
// directory_offset_ is at least 644.
int64_t TVxArchive::PartEnd(const TMultiVxDirectoryRecord& r) const {
  int64_t end = 0;
  if (r.Offset < 144 || r.CompressedSize < 0 ||
      __builtin_add_overflow(r.Offset, r.CompressedSize, &end) || end > directory_offset_) {
    return -1;
  }
  return end;
}

// An entry outside the data gives a header decoded from zero bytes, so callers see an unknown tag
// instead of a read error.
TVxPartHeader TVxArchive::ReadPartHeader(const TMultiVxDirectoryRecord& r) {
  uint8_t bytes[16] = {};
  if (PartEnd(r) >= 0) ReadAt(r.Offset - 16, bytes, 16);
  return TVxPartHeader::Decode(bytes);
}

void TVxArchive::WritePartHeader(int64_t at, const char* tag, int64_t size) {
  TVxPartHeader part;
  std::memcpy(part.Tag, tag, std::min<size_t>(std::strlen(tag), 8));
  part.Size = size;
  uint8_t bytes[16];
  part.Encode(bytes);
  archive_stream_->SetPosition(at);
  archive_stream_->WriteBuffer(bytes, 16);
}

// After Close there is no stream, so a closed archive is refused here as well.
void TVxArchive::RequireWritable() const {
  if (read_only_ || !archive_stream_) {
    throw TRkMultiVxStreamException("Cannot change a read-only Vx Archive.");
  }
}

// A part at the end of the data is removed by moving directory_offset_ back; one in the middle
// keeps its place and size, and its part header is marked as free. Neither way writes the
// directory, which stays pending in modified_.
void TVxArchive::DeleteFile(int32_t i) {
  CP("VxArcDel");
  RequireWritable();
  TMultiVxDirectoryRecord& r = Entry(i)->Record;
  const TVxPartHeader part = ReadPartHeader(r);
  const bool freed = part.HasTag("FREESAC");
  if (freed && r.Deleted != 0) throw TRkMultiVxStreamException("File has already been deleted");
  if (!freed && !part.HasTag("VXSTREAM")) Invalid("Invalid MultiVx stream header for this file");
  if (PartEnd(r) == directory_offset_) {
    // The last part goes, and with it every freed part that then ends the
    // data: the next directory is written where the remaining data ends.
    directory_offset_ = r.Offset - 16;
    // The record r goes with the entry, so its offset had to be used before this.
    file_list_->Delete(i);
    for (int32_t j = 0; j < file_list_->GetCount();) {
      const TMultiVxDirectoryRecord& e = Entry(j)->Record;
      if (e.Deleted != 0 && PartEnd(e) == directory_offset_ &&
          ReadPartHeader(e).HasTag("FREESAC")) {
        directory_offset_ = e.Offset - 16;
        file_list_->Delete(j);
        // The list need not follow the order of the data, so each removal starts the search again.
        // Say a freed stream lies at 144 with 484 bytes and the last one at 644: deleting the last
        // moves the end to 628, where the freed one ends, and removing that brings it to 128.
        j = 0;
      } else {
        ++j;
      }
    }
  } else {
    WritePartHeader(r.Offset - 16, "FREESAC", r.CompressedSize);
    r.Deleted = 1;
    // Put is refused on a sorted list; the entry sorts in again afterwards.
    const bool sorted = file_list_->GetSorted();
    file_list_->SetSorted(false);
    file_list_->Put(i, RawByteString());
    file_list_->SetSorted(sorted);
  }
  modified_ = true;
}

// Writes the new part over the old directory and fills in the record, but leaves directory_offset_
// and the list to AddFile. An exception can leave a half-written part, which AddFile undoes.
void TVxArchive::AppendStream(TStream* source, const TVxAddedFile& file,
                              TMultiVxFileDetails& entry) {
  if (!source) throw TRkMultiVxStreamException("No source for the file to add");
  if (file.StoredName.empty()) {
    // ReadDirectory would take an empty name for a placeholder.
    throw TRkMultiVxStreamException("Cannot add a file without a stored name");
  }
  TVxOptions o = options_;
  o.FileName = file.StoredName;
  o.ExtraText = file.ExtraText;
  o.CreationTime = file.CreationTime;
  o.AccessTime = file.AccessTime;
  o.ModificationTime = file.ModificationTime;
  o.FileAttributes = file.FileAttributes;
  o.PartFlag = 1;
  o.Extra1 = file.Extra1;
  o.Extra2 = file.Extra2;
  o.Extra3 = file.Extra3;
  // options_ serves all added files, so a metadata stream or preset salts in it must not carry
  // over to this one.
  o.MetaStream = nullptr;
  o.SaltPreset.clear();
  o.MetaSaltPreset.clear();
  TVxStream vx(source, o);
  const int64_t start = directory_offset_ + 16;
  // Leaves the position at start, where the loop below goes on writing without another seek.
  WritePartHeader(directory_offset_, "VXSTREAM", -1);
  std::vector<uint8_t> buffer(1 << 20);
  int64_t written = 0;
  for (int64_t n; (n = vx.Read(buffer.data(), static_cast<int64_t>(buffer.size()))) > 0;) {
    archive_stream_->WriteBuffer(buffer.data(), n);
    written += n;
  }
  // The old directory is gone: cut whatever of it is left behind the data.
  archive_stream_->SetSize(start + written);
  const TVxHeader& h = vx.Header();
  TMultiVxDirectoryRecord& r = entry.Record;
  r.Offset = start;
  r.CompressedSize = written;
  r.OriginalSize = h.OriginalSize;
  r.CreationTime = file.CreationTime;
  r.AccessTime = file.AccessTime;
  r.ModificationTime = file.ModificationTime;
  r.CompressionAlgorithm = header_.CompressionAlgorithm;
  r.CompressionLevel = options_.CompressionLevel;
  r.FileAttributes = file.FileAttributes;
  r.Extra1 = file.Extra1;
  r.Extra2 = file.Extra2;
  r.Extra3 = file.Extra3;
  // The bit CompleteRecord tests; with the two fields filled in here it need not read the header
  // again.
  r.RecordFlags = 1;
  // Whether this file's stream is encrypted (an empty file never is).
  r.CryptoAlgorithm = h.CryptoAlgorithm;
  r.NetDataSize = written - h.HeaderSize - h.CryptoHeaderSize - h.HashSize;
  entry.ExtraText = file.ExtraText;
}

// A read-only archive or a failed append is reported by false and the message, not by an
// exception. The list and directory_offset_ change only after the append has succeeded, so a
// failed add leaves the entries as they were.
bool TVxArchive::AddFile(TStream* source, const TVxAddedFile& file, RawByteString& error_message) {
  CP("VxArcAdd");
  error_message.clear();
  try {
    RequireWritable();
  } catch (const std::exception& e) {
    error_message = ExceptionMessage(e);
    return false;
  }
  const int64_t old_end = directory_offset_;
  // What the new data overwrites: the directory on disk (bounded when it
  // was read), put back when the add fails. A directory not written yet is
  // written by Close in any case.
  std::vector<uint8_t> old_tail;
  if (!modified_) {
    const int64_t length = archive_stream_->GetSize();
    if (length > old_end) {
      old_tail.resize(static_cast<size_t>(length - old_end));
      ReadAt(old_end, old_tail.data(), length - old_end);
    }
  }
  auto entry = std::make_unique<TMultiVxFileDetails>();
  try {
    AppendStream(source, file, *entry);
  } catch (const std::exception& e) {
    error_message = ExceptionMessage(e);
    if (GetThreadTrace()) WriteThreadTrace("Adding to VxArchive failed: " + error_message);
    // Cuts the partial part before the old directory goes back. When there was none to save, the
    // data simply ends here and the pending directory is written later.
    archive_stream_->SetSize(old_end);
    if (!old_tail.empty()) {
      archive_stream_->SetPosition(old_end);
      archive_stream_->WriteBuffer(old_tail.data(), static_cast<int64_t>(old_tail.size()));
    }
    return false;
  }
  // Read from the entry before release gives it to the list and leaves the pointer empty.
  directory_offset_ = entry->Record.Offset + entry->Record.CompressedSize;
  file_list_->AddObject(Utf8Encode(file.StoredName), entry.release());
  modified_ = true;
  return true;
}

// Writes a pending directory first. If that throws, or the stream belongs to a caller, nothing is
// released and the archive stays open with its changes pending.
void TVxArchive::Close() {
  if (modified_ && !read_only_) {
    if (owns_streams_) {
      WriteDirectory();
    } else {
      throw SoftException("Cannot close this VxArchive.");
    }
  }
  // The wrapper refers to the file stream and so goes before it.
  owned_wrapper_.reset();
  file_stream_.reset();
  archive_stream_ = nullptr;
  open_ = false;
}

}  // namespace vantorell
