/*
 * Packs a list of source files into one stream that can only be read: a header, then for each
 * source a 16-byte part header and its Vx stream, and last a directory framed by two more part
 * headers. Read makes these bytes on demand; SwitchToNextSourceFile takes it from source to source
 * and settles the offsets and sizes that BuildMultiVxDirectory later writes out. Sources are added
 * first, and GetSize, if wanted, comes before the first Read: it runs a sizing pass whose totals
 * the delivery must then match. Seek only notes a target, which the next Read reaches by reading.
 * All of this shares one position and one set of totals without a lock, so a stream serves one
 * caller at a time.
 */
#include "archive/multi_vx.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "archive/lzma_compressor.h"
#include "archive/vx_writer.h"
#include "foundation/checkpoints.h"
#include "foundation/checksum32.h"
#include "foundation/final_file.h"
#include "foundation/last_error.h"
#include "foundation/process.h"
#include "foundation/utf8_file_stream.h"
#include "system/file_object.h"
#include "system/host_utils.h"

namespace vantorell {

namespace {

RawByteString Num(int64_t v) { return std::to_string(v); }

// Writes exactly 16 bytes at the given place; the caller must have checked that they fit. The tag
// is copied without a terminating zero and cut at 8 characters, which is just the length of the
// three tags used here.
void PutPartHeader(uint8_t* at, const char* tag, int64_t size) {
  TVxPartHeader h;
  std::memcpy(h.Tag, tag, std::min<size_t>(std::strlen(tag), 8));
  h.Size = size;
  uint8_t bytes[16];
  h.Encode(bytes);
  std::memcpy(at, bytes, 16);
}

}  // namespace

TMultiVxFileDetails::~TMultiVxFileDetails() {
  std::fill(SaltPreset.begin(), SaltPreset.end(), 0);
  std::fill(MetaSaltPreset.begin(), MetaSaltPreset.end(), 0);
}

// Picks the name that goes into the directory. An override wins and is stored whole, even when
// paths are otherwise cut. Without one, the list name loses all up to its last '/':
// "docs/2020/a.txt" becomes "a.txt", while "a.txt" stays as it is. Sizing and writing the
// directory both depend on this function, so a change here reaches both alike.
RawByteString StoredNameOf(const TMultiVxFileDetails& entry, const RawByteString& list_name,
                           bool store_full_paths) {
  if (!entry.StoredNameOverride.empty()) return Utf8Encode(entry.StoredNameOverride);
  if (store_full_paths) return list_name;
  const size_t slash = list_name.rfind('/');
  return slash == RawByteString::npos ? list_name : list_name.substr(slash + 1);
}

// Lays out the start header, then per entry the encoded record, the name and the extra text with
// no separators, then the end header. Both sizes are in and out: if either is below 1 they are
// computed here, otherwise the caller's values are taken and must come out exact. Entries that
// could not be opened are left out. An empty list gives 32 bytes, the two headers with size 0.
std::vector<uint8_t> BuildMultiVxDirectory(TThreadsafeStringList& list, int64_t& directory_size,
                                           int64_t& directory_size_with_headers,
                                           bool store_full_paths) {
  const int32_t count = list.GetCount();
  auto entry_at = [&](int32_t i) { return static_cast<TMultiVxFileDetails*>(list.GetObject(i)); };
  if (directory_size < 1 || directory_size_with_headers < 1) {
    directory_size = 0;
    for (int32_t i = 0; i < count; ++i) {
      TMultiVxFileDetails* e = entry_at(i);
      if (e->OpenErrorCode != 0) continue;
      directory_size +=
          TMultiVxDirectoryRecord::kSize +
          static_cast<int64_t>(StoredNameOf(*e, list.Get(i), store_full_paths).size()) +
          static_cast<int64_t>(Utf8Encode(e->ExtraText).size());
    }
    // The 32 are the start and end headers of 16 bytes each; directory_size itself, which both
    // headers carry, leaves them out.
    directory_size_with_headers = directory_size + 32;
  }
  std::vector<uint8_t> buffer(static_cast<size_t>(directory_size_with_headers));
  int64_t at = 0;
  // Tells whether n more bytes fit behind the write position. It is asked before each copy, since
  // a size passed in by the caller may be smaller than what the entries need.
  auto room = [&](int64_t n) { return at + n <= static_cast<int64_t>(buffer.size()); };
  if (!room(16))
    throw TRkMultiVxStreamException("Invalid size error constructing MultiVx directory");
  PutPartHeader(buffer.data(), "VXDIRECT", directory_size);
  at = 16;
  for (int32_t i = 0; i < count; ++i) {
    TMultiVxFileDetails* e = entry_at(i);
    if (e->OpenErrorCode != 0) continue;
    const RawByteString name = StoredNameOf(*e, list.Get(i), store_full_paths);
    const RawByteString extra = Utf8Encode(e->ExtraText);
    // The lengths must be in the record before it is encoded, because name and extra text follow
    // without terminators and a reader can find their ends only from these two fields.
    e->Record.FileNameLength = static_cast<int32_t>(std::min<size_t>(name.size(), INT32_MAX));
    e->Record.ExtraTextLength = static_cast<int32_t>(std::min<size_t>(extra.size(), INT32_MAX));
    if (static_cast<int64_t>(name.size()) > TMultiVxStream::kMaxStoredNameLength) {
      throw TRkMultiVxStreamException("Invalid filename length in new MultiVx directory: " +
                                      Num(static_cast<int64_t>(name.size())));
    }
    const int64_t need = TMultiVxDirectoryRecord::kSize + static_cast<int64_t>(name.size()) +
                         static_cast<int64_t>(extra.size());
    if (!room(need)) {
      throw TRkMultiVxStreamException("Invalid size error constructing MultiVx directory");
    }
    e->Record.Encode(buffer.data() + at);
    at += TMultiVxDirectoryRecord::kSize;
    std::memcpy(buffer.data() + at, name.data(), name.size());
    at += static_cast<int64_t>(name.size());
    std::memcpy(buffer.data() + at, extra.data(), extra.size());
    at += static_cast<int64_t>(extra.size());
  }
  if (!room(16))
    throw TRkMultiVxStreamException("Invalid size error constructing MultiVx directory");
  PutPartHeader(buffer.data() + at, "VXDIREND", directory_size);
  at += 16;
  // The room checks catch a size that is too small; this one catches a size that is too large,
  // which would leave unused zero bytes behind the end header. Two entries with names of 5 and 7
  // bytes and no extra text must end at 2 * kSize + 12 + 32.
  if (at != directory_size_with_headers) {
    throw TRkMultiVxStreamException(
        "Directory Construction Size Mismatch: ADirectorySizeWithStartAndEndHeader=" +
        Num(directory_size_with_headers) + ", actual size=" + Num(at));
  }
  return buffer;
}

// Takes the bytes from a stream without sources, so the empty package has the same header and
// directory code as a full one. The length comes from reading until Read returns 0, as GetSize
// throws when there is nothing to pre-scan.
void CreateEmptyMultiVxFile(const UnicodeString& file_name, const TVxOptions& options) {
  TMultiVxStream empty(options);
  std::string bytes(256, '\0');
  int64_t total = 0;
  for (int64_t n; (n = empty.Read(bytes.data() + total, 256 - total)) > 0;) total += n;
  bytes.resize(static_cast<size_t>(total));
  TFinalFile file(Utf8Encode(file_name), 0600);
  file.Write(bytes);
  file.Commit();
}

// ----------------------------------------------------------- TMultiVxStream

TMultiVxStream::TMultiVxStream(const TVxOptions& options)
    : options_(options),
      source_files_(std::make_unique<TThreadsafeStringList>("MultiVx.FSourceFiles")) {
  // The list frees the entries, which AddSourceFile hands over with release(). Duplicates are
  // accepted, so one name may be added twice and gives two separate entries.
  source_files_->SetOwnsObjects(true);
  source_files_->SetDuplicates(TDuplicates::dupAccept);
  Reset(false);
}

TMultiVxStream::~TMultiVxStream() {
  if (GetThreadTrace() && DebugMode.load()) {
    if (our_size_ >= 0 && our_position_ != our_size_) {
      WriteThreadTrace("Strange: stream destroyed but not read completely. Position: " +
                       Num(our_position_) + ", size: " + Num(our_size_));
    }
    if (passes_ > 1) WriteThreadTrace("The Vx compression needed " + Num(passes_) + " passes.");
  }
  // The Vx stream goes first because it reads through a plain pointer to current_source_, or to a
  // stream owned by an entry in the list; neither may be gone while it still exists.
  current_vx_.reset();
  current_source_.reset();
  own_compressor_.reset();
}

TMultiVxFileDetails* TMultiVxStream::Entry(int32_t i) {
  return static_cast<TMultiVxFileDetails*>(source_files_->GetObject(i));
}

// Brings the positions back to the start and builds the header anew. The list and
// total_uncompressed_size_ stay, as they describe the sources and not a pass. With keep_size the
// known total size survives too, so that a repeated pass is checked against it.
void TMultiVxStream::Reset(bool keep_size) {
  current_number_ = 0;
  total_uncompressed_position_ = 0;
  our_position_ = 0;
  directory_size_ = 0;
  end_of_sources_ = false;
  file_data_offset_ = kVxHeaderSize;
  // Throwing here also stops the constructor, so no stream with encryption but without a password
  // ever comes into being.
  if (options_.Encryption > 0 && options_.Password.IsEmpty()) {
    throw TRkMultiVxStreamException("Password missing for TMultiVxStream");
  }
  header_ = TVxHeader();
  std::memcpy(header_.Magic, kVxMultiMagic, 8);
  header_.Version = 1;
  header_.DelimiterChar = 47;
  header_.HeaderSize = kVxHeaderSize;
  header_.CryptoAlgorithm = options_.Encryption > 0 ? kVxCryptoAES256 : kVxCryptoNone;
  uint32_t algorithm = kVxCompressionStored;
  if (options_.CompressionLevel == 1) {
    algorithm = kVxCompressionSnappy;
  } else if (options_.CompressionLevel >= 2) {
    algorithm = kVxCompressionLZMA;
    // The compressor is made once and kept over later resets. Its level is one below the option,
    // since option level 1 already means Snappy: option 6 gives LZMA level 5. If it cannot be
    // made, the header names Snappy instead and the stream goes on.
    if (!options_.LZMACompressor && !own_compressor_) {
      try {
        own_compressor_ =
            std::make_unique<TLZMACompressor>(nullptr, nullptr, options_.CompressionLevel - 1);
      } catch (const std::exception& e) {
        algorithm = kVxCompressionSnappy;
        if (GetThreadTrace()) {
          WriteThreadTrace("Could not initialize LZMA, using ultrafast instead: " +
                           ExceptionMessage(e));
        }
      }
    }
  }
  header_.CompressionAlgorithm = algorithm;
  header_.HashAlgorithm = kVxHashMD5;
  // No check value of a password lies in the clear unless it guards data.
  header_.PasswordCheck = options_.Encryption > 0 ? options_.Password.PlainHash() : 0;
  header_.DirectoryRecordSize = TMultiVxDirectoryRecord::kSize;
  // Encoded twice on purpose: the checksum is taken over the encoded bytes, so they must exist
  // first, and the second call puts the checksum into them.
  header_.Encode(header_bytes_);
  header_.HeaderCRC = VxHeaderCRC(header_bytes_);
  header_.Encode(header_bytes_);
  if (!keep_size) {
    our_size_ = -1;
    total_compressed_size_ = 0;
  }
}

// Appends one source and takes over both streams, while source_file stays the caller's and must
// outlive the stream. A negative size means unknown and is asked from the stream, the file object
// or the named file, in that order. If it is still negative, nothing is added and the result is
// false.
bool TMultiVxStream::AddSourceFile(const UnicodeString& name, int64_t size,
                                   int32_t compression_level, int64_t creation_time,
                                   int64_t access_time, int64_t modification_time,
                                   const UnicodeString& stored_name_override,
                                   const UnicodeString& extra_text, int32_t attributes,
                                   uint16_t extra1, uint16_t extra2, uint16_t extra3,
                                   std::unique_ptr<TStream> source_stream, tRkFile* source_file,
                                   std::unique_ptr<TStream> meta_stream) {
  // This check runs in debug mode only. In other modes the caller must see to it that all sources
  // are added before the first GetSize or Read.
  if (DebugMode.load() && (our_size_ >= 0 || our_position_ > 0)) {
    throw SoftException("Modifying a MultiVxStream that's already sized or streaming");
  }
  if (size < 0) {
    if (source_stream) {
      size = source_stream->GetSize();
    } else if (source_file) {
      size = source_file->GetSize();
    } else {
      size = GetFileSizeByOpen(name);
    }
  }
  if (size < 0) return false;
  auto entry = std::make_unique<TMultiVxFileDetails>();
  TMultiVxDirectoryRecord& r = entry->Record;
  r.OriginalSize = size;
  r.CreationTime = creation_time;
  r.AccessTime = access_time;
  r.ModificationTime = modification_time;
  r.CompressionLevel = compression_level;
  r.FileAttributes = attributes;
  r.Extra1 = extra1;
  r.Extra2 = extra2;
  r.Extra3 = extra3;
  r.CompressionAlgorithm = header_.CompressionAlgorithm;
  r.CryptoAlgorithm = header_.CryptoAlgorithm;
  r.RecordFlags = 1;
  entry->ExtraText = extra_text;
  entry->StoredNameOverride = stored_name_override;
  entry->SourceStream = std::move(source_stream);
  entry->SourceFile = source_file;
  entry->MetaStream = std::move(meta_stream);
  // Read compares this total with the bytes consumed to find the end of the sources, so each later
  // correction of an entry's size must change it as well. An earlier pre-scan no longer fits the
  // longer list and is dropped.
  total_uncompressed_size_ += size;
  prescan_compressed_size_ = 0;
  source_files_->AddObject(Utf8Encode(name), entry.release());
  return true;
}

// Opens a source by its list name, or returns null and marks the entry as failed. The mark makes
// later passes and the directory skip the entry, and its size leaves the total: with 300 bytes
// announced and a failing file of 100, 200 remain. Without that, the end of the sources would
// never be reached.
std::unique_ptr<TStream> TMultiVxStream::OpenSourceFile(int32_t i) {
  const RawByteString name = source_files_->Get(i);
  TMultiVxFileDetails* e = Entry(i);
  try {
    const uint16_t mode = options_.LockSources ? (fmOpenRead | fmShareExclusive) : fmOpenRead;
    return std::make_unique<TUtf8FileStream>(Utf8Decode(name), mode);
  } catch (const std::exception& ex) {
    ++failed_opens_;
    e->OpenErrorCode = GetLastError();
    // A nonzero code is what marks the entry as failed, so a failure that left no system error
    // still needs one.
    if (e->OpenErrorCode == 0) e->OpenErrorCode = 5;
    e->OpenErrorMessage = ExceptionMessage(ex);
    total_uncompressed_size_ -= e->Record.OriginalSize;
    if (GetThreadTrace()) {
      WriteThreadTrace("Error opening input file for Vx Package: " + name);
      WriteThreadTrace("Error message: " + e->OpenErrorMessage);
      WriteThreadTrace("Skipping this file, size=" + Num(e->Record.OriginalSize));
      WriteThreadTrace("FTotalUncompressedSize now: " + Num(total_uncompressed_size_));
    }
    return nullptr;
  }
}

// Sets up the Vx stream of one entry. The sizing pass calls it with keep_salts false, delivery
// with true, which adds times, attributes, the part flag and any salts kept from an earlier pass.
// The result only points to its source, so the caller must keep opened, and the entry, alive for
// longer than the returned stream.
std::unique_ptr<TVxStream> TMultiVxStream::MakeVxStream(TMultiVxFileDetails& entry,
                                                        const RawByteString& name,
                                                        std::unique_ptr<TStream>& opened,
                                                        bool keep_salts) {
  TVxOptions o = options_;
  o.FileName = Utf8Decode(name);
  o.ExtraText = entry.ExtraText;
  o.MetaStream = entry.MetaStream.get();
  // The options are shared by all entries; a preset in them must not reach every stream, so only
  // the entry's own salts are put in below.
  o.SaltPreset.clear();
  o.MetaSaltPreset.clear();
  if (keep_salts) {
    o.CreationTime = entry.Record.CreationTime;
    o.AccessTime = entry.Record.AccessTime;
    o.ModificationTime = entry.Record.ModificationTime;
    o.FileAttributes = entry.Record.FileAttributes;
    o.PartFlag = 1;
    const bool encrypting = !options_.Password.IsEmpty() && options_.Encryption > 0;
    // Empty on the first delivery, when the new stream brings its own salts and
    // SwitchToNextSourceFile stores them. A repeated pass gets them back here, so that the
    // encrypted bytes can come out the same.
    if (encrypting && !entry.SaltPreset.empty()) {
      o.SaltPreset = entry.SaltPreset;
      o.MetaSaltPreset = entry.MetaSaltPreset;
    }
  }
  o.CompressionLevel = entry.Record.CompressionLevel;
  TStream* source;
  std::unique_ptr<TRkFileStream> file_stream;
  // A file object goes before a stream, and a stream before the file opened by name. The wrapper
  // around a file object is handed out through opened, which keeps it alive after this function
  // returns.
  if (entry.SourceFile) {
    file_stream = std::make_unique<TRkFileStream>(entry.SourceFile);
    source = file_stream.get();
    opened = std::move(file_stream);
  } else if (entry.SourceStream) {
    source = entry.SourceStream.get();
  } else {
    source = opened.get();
  }
  if (!source) return nullptr;
  return std::make_unique<TVxStream>(source, o);
}

// Returns the known size at once; otherwise it sizes each source through a temporary Vx stream,
// which can cost as much as a whole compression. It refuses to start once Read has moved to a
// source, because it reuses the same totals. It counts as a pass, so the next delivery is pass 2
// and checks the sources for changed sizes.
int64_t TMultiVxStream::GetSize() {
  if (our_size_ >= 0) return our_size_;
  const auto start = std::chrono::steady_clock::now();
  if (current_number_ != 0) {
    throw TRkMultiVxStreamException("GetSize called but FCurrentVxStreamNumberOneBased=" +
                                    Num(current_number_));
  }
  ++passes_;
  total_compressed_size_ = 0;
  directory_size_ = 0;
  const int32_t count = source_files_->GetCount();
  for (int32_t i = 0; i < count; ++i) {
    TMultiVxFileDetails* e = Entry(i);
    if (e->OpenErrorCode != 0) continue;
    const RawByteString name = source_files_->Get(i);
    std::unique_ptr<TStream> opened;
    if (!e->SourceFile && !e->SourceStream) {
      opened = OpenSourceFile(i);
      if (!opened) continue;
    }
    std::unique_ptr<TVxStream> vx = MakeVxStream(*e, name, opened, false);
    e->Record.CompressedSize = vx->GetSize();
    const TVxHeader& h = vx->Header();
    e->Record.NetDataSize =
        e->Record.CompressedSize - h.HeaderSize - h.CryptoHeaderSize - h.HashSize;
    vx.reset();
    opened.reset();
    // The 16 are the part header in front of each stream. Streams of 100 and 200 bytes thus count
    // as 116 + 216 = 332, the same way Read counts them.
    total_compressed_size_ += e->Record.CompressedSize + 16;
    directory_size_ +=
        TMultiVxDirectoryRecord::kSize +
        static_cast<int64_t>(StoredNameOf(*e, name, options_.StoreFullPaths).size()) +
        static_cast<int64_t>(Utf8Encode(e->ExtraText).size());
  }
  prescan_compressed_size_ = total_compressed_size_;
  directory_size_with_headers_ = directory_size_ + 32;
  // Both counters start again from zero because delivery adds them up anew; only the pre-scan
  // total and the directory size with headers are kept for comparison.
  total_compressed_size_ = 0;
  directory_size_ = 0;
  // Zero means that no source could be opened or that none was added.
  if (prescan_compressed_size_ == 0) throw TRkMultiVxStreamException("PreScanCompressedSize is 0");
  our_size_ = prescan_compressed_size_ + directory_size_with_headers_ + kVxHeaderSize;
  if (GetThreadTrace()) {
    WriteThreadTrace("MultiVxStream determining size took " +
                     Num(std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - start)
                             .count()) +
                     " seconds");
  }
  return our_size_;
}

// Closes the current entry, then opens the next one that can be opened; false means there is none
// left. Calling it again after the end is harmless: current_number_ then stands at count + 1, and
// the first test returns before anything is counted twice.
bool TMultiVxStream::SwitchToNextSourceFile() {
  const int32_t count = source_files_->GetCount();
  if (count < current_number_) {
    end_of_sources_ = true;
    return false;
  }
  if (current_entry_) {
    TMultiVxDirectoryRecord& r = current_entry_->Record;
    const int64_t real = current_vx_ ? current_vx_->SourceSize() : r.OriginalSize;
    // A source may have grown or shrunk since it was added. Entry and total are corrected
    // together: announced 100 in a total of 300, really 120, gives a total of 320, so position and
    // total still meet at the end.
    if (real != r.OriginalSize) {
      total_uncompressed_size_ += real - r.OriginalSize;
      r.OriginalSize = real;
    }
    total_uncompressed_position_ += r.OriginalSize;
    const RawByteString name = source_files_->Get(current_number_ - 1);
    directory_size_ +=
        TMultiVxDirectoryRecord::kSize +
        static_cast<int64_t>(StoredNameOf(*current_entry_, name, options_.StoreFullPaths).size()) +
        static_cast<int64_t>(Utf8Encode(current_entry_->ExtraText).size());
    // Works only while our_position_ stands right behind the last byte of this stream, so the
    // switch must come before anything else is delivered.
    r.CompressedSize = our_position_ - r.Offset;
  }
  current_vx_.reset();
  current_source_.reset();
  current_entry_ = nullptr;
  for (;;) {
    ++current_number_;
    if (current_number_ > count) {
      end_of_sources_ = true;
      return false;
    }
    const int32_t i = current_number_ - 1;
    TMultiVxFileDetails* e = Entry(i);
    if (e->OpenErrorCode != 0) continue;
    const RawByteString name = source_files_->Get(i);
    // The offset points to the Vx stream itself, behind its part header. At position 1000 it is
    // 1016, and a stream that ends at 1516 gets a compressed size of 500.
    e->Record.Offset = our_position_ + 16;
    std::unique_ptr<TStream> opened;
    if (!e->SourceFile && !e->SourceStream) {
      opened = OpenSourceFile(i);
      if (!opened) continue;
    }
    const bool kept_salt = !e->SaltPreset.empty();
    std::unique_ptr<TVxStream> vx = MakeVxStream(*e, name, opened, true);
    const bool encrypting = !options_.Password.IsEmpty() && options_.Encryption > 0;
    if (encrypting && !kept_salt) {
      e->SaltPreset = vx->CryptoHeader();
      e->MetaSaltPreset = vx->MetaCryptoHeader();
    }
    // From the second pass on, sizes have already been worked out from the earlier one. A source
    // with another length would make them wrong, so the pass stops here instead of at the end.
    if (passes_ >= 2) {
      const int64_t real = opened ? opened->GetSize() : vx->SourceSize();
      if (real != e->Record.OriginalSize) {
        throw TRkMultiVxStreamException("File has been modified before pass #" + Num(passes_) +
                                        ": " + name);
      }
    }
    current_source_ = std::move(opened);
    current_vx_ = std::move(vx);
    current_entry_ = e;
    // The size field holds -1, as the stream is compressed while it is being read; the directory
    // record carries the final size.
    PutPartHeader(part_header_, "VXSTREAM", -1);
    part_header_start_ = our_position_;
    part_header_pending_ = true;
    return true;
  }
}

// Delivers header, sources and directory in that order, as many of them in one call as count
// allows, and returns the bytes delivered. Each part works out from our_position_ where to go on,
// so a caller may read in pieces of any length.
int64_t TMultiVxStream::Read(void* buffer, int64_t count) {
  if (pending_seek_ >= 0) {
    const int64_t target = pending_seek_;
    // Cleared before the seek starts, because SeekByReading calls Read itself and would otherwise
    // come back here without end.
    pending_seek_ = -1;
    if (target != our_position_) {
      SeekByReading(target);
      if (our_position_ != target) {
        throw TRkMultiVxStreamException("Could not seek to position " + Num(target) +
                                        " in MultiVxStream");
      }
    }
  }
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t delivered = 0;
  auto advance = [&](int64_t n) {
    out += n;
    count -= n;
    delivered += n;
    our_position_ += n;
  };
  if (our_position_ < kVxHeaderSize && count > 0) {
    // Reading from position 0 starts a new pass, whether it is the first or follows a seek back.
    // Everything counted per pass is cleared, while directory_offset_, our_size_ and the pre-scan
    // total stay as the values this pass has to match.
    if (our_position_ == 0) {
      ++passes_;
      current_number_ = 0;
      total_uncompressed_position_ = 0;
      directory_size_ = 0;
      // Every pass counts its own bytes (a second pass after a seek back to
      // 0 must match the pre-scan as well).
      total_compressed_size_ = 0;
      end_of_sources_ = false;
      current_vx_.reset();
      current_source_.reset();
      current_entry_ = nullptr;
      settled_ = false;
      header_.HeaderCRC = VxHeaderCRC(header_bytes_);
      header_.Encode(header_bytes_);
    }
    const int64_t n = std::min(count, kVxHeaderSize - our_position_);
    std::memcpy(out, header_bytes_ + our_position_, static_cast<size_t>(n));
    advance(n);
  }
  const bool sources_done =
      end_of_sources_ && total_uncompressed_position_ >= total_uncompressed_size_;
  if (count > 0 && our_position_ >= kVxHeaderSize && !sources_done) {
    for (;;) {
      const bool at_end = !current_vx_ || (current_vx_->SizeIsKnown() &&
                                           current_vx_->GetPosition() >= current_vx_->GetSize());
      if (at_end) {
        if (!SwitchToNextSourceFile()) break;
        // The whole part header is counted at once, even if the caller's buffer takes only some of
        // it now.
        total_compressed_size_ += 16;
      }
      if (part_header_pending_ && count > 0) {
        // A buffer may end inside the part header. With room for 10 bytes the first call copies
        // bytes 0 to 9, and the next starts at 10 and copies the remaining 6 before any stream
        // data.
        const int64_t from = our_position_ - part_header_start_;
        const int64_t n = std::min(count, 16 - from);
        std::memcpy(out, part_header_ + from, static_cast<size_t>(n));
        advance(n);
        if (our_position_ - part_header_start_ >= 16) part_header_pending_ = false;
      }
      if (count == 0) break;
      const int64_t n = current_vx_->Read(out, std::min<int64_t>(count, kVxPieceSize));
      if (n <= 0) {
        if (current_vx_->SizeIsKnown()) continue;  // at its end: the next file
        break;
      }
      total_compressed_size_ += n;
      advance(n);
      if (count == 0) break;
    }
  } else if (our_position_ >= kVxHeaderSize && directory_offset_ == 0 &&
             total_uncompressed_size_ == 0 && total_uncompressed_position_ == 0 &&
             source_files_->GetCount() == 0) {
    directory_offset_ = our_position_;
    directory_size_with_headers_ = directory_size_ + 32;
  }
  // The end of the sources settles the sizes, once per pass (a file whose
  // stream is not delivered whole yet is never cut short).
  const bool current_done = !current_vx_ || (current_vx_->SizeIsKnown() &&
                                             current_vx_->GetPosition() >= current_vx_->GetSize());
  // When this calls SwitchToNextSourceFile, the last source has been reached, so it opens nothing
  // more; it closes an entry that is still open, such as a last file of 0 bytes, whose end does
  // not show in the totals.
  if (!settled_ && current_done && current_number_ >= source_files_->GetCount() &&
      total_uncompressed_position_ == total_uncompressed_size_ && our_position_ >= kVxHeaderSize &&
      !SwitchToNextSourceFile()) {
    settled_ = true;
    // Zero means that GetSize was not called, so there is nothing to compare with.
    if (prescan_compressed_size_ > 0 && prescan_compressed_size_ != total_compressed_size_) {
      const RawByteString text =
          "MultiVx Compression Error: Size Deviation, FTotalCompressedSize=" +
          Num(total_compressed_size_) + ", FPreScanCompressedSize=" + Num(prescan_compressed_size_);
      if (GetThreadTrace()) WriteThreadTrace(text);
      throw TRkMultiVxStreamException(text);
    }
    // Set only if an earlier pass got this far; the sources must then end at the same place again,
    // or offsets already given out would be wrong.
    if (directory_offset_ > 0 && directory_offset_ != our_position_) {
      throw TRkMultiVxStreamException(
          "MultiVx Compression Error: Size Deviation, FDirectoryOffset=" + Num(directory_offset_) +
          ", Position=" + Num(our_position_));
    }
    directory_offset_ = our_position_;
    directory_size_with_headers_ = directory_size_ + 32;
    const int64_t total = directory_offset_ + directory_size_with_headers_;
    if (our_size_ > 0 && our_size_ != total) {
      throw TRkMultiVxStreamException(
          "MultiVx Compression Error: Size Deviation, "
          "FDirectoryOffset+FDirectorySizeWithStartAndEndHeader=" +
          Num(total) + ", Size=" + Num(our_size_));
    }
    our_size_ = total;
  }
  if (count > 0 && directory_offset_ > 0 && our_position_ >= directory_offset_ &&
      our_position_ < directory_offset_ + directory_size_with_headers_) {
    // Built at its first byte, when all records have their final offsets and sizes, and kept so
    // that later calls can copy the rest from it.
    if (our_position_ == directory_offset_ && !directory_built_) {
      directory_ = BuildMultiVxDirectory(*source_files_, directory_size_,
                                         directory_size_with_headers_, options_.StoreFullPaths);
      directory_built_ = true;
    }
    const int64_t n =
        std::min(count, directory_offset_ + directory_size_with_headers_ - our_position_);
    std::memcpy(out, directory_.data() + (our_position_ - directory_offset_),
                static_cast<size_t>(n));
    advance(n);
  }
  // Nothing delivered is taken as the end of the stream, so the position reached must be the total
  // size.
  if (delivered == 0) {
    if (our_size_ == -1) {
      our_size_ = our_position_;
    } else if (our_size_ > 0 && our_size_ != our_position_) {
      throw TRkMultiVxStreamException("Inconsistent MultiVxStream: end pos=" + Num(our_position_) +
                                      ", but size=" + Num(our_size_));
    }
  }
  return delivered;
}

int64_t TMultiVxStream::Write(const void*, int64_t) {
  throw TRkMultiVxStreamException("Cannot write to TMultiVxStream");
}

void TMultiVxStream::SetSize(int64_t) {
  throw TRkMultiVxStreamException("Cannot set size of TMultiVxStream");
}

// Avoids the sizing pass that GetSize would start: until the real size is known, the uncompressed
// total serves as an estimate.
int64_t TMultiVxStream::GetSizeForProgress() {
  return our_size_ >= 0 ? GetSize() : total_uncompressed_size_;
}

// Moves nothing; it notes the target and returns it, so several seeks in a row cost no reading. A
// relative seek counts from a noted target if there is one: at 100, steps of 50 and then 10 give
// 150 and 160. Offset 0 from the current position just asks where the stream stands.
int64_t TMultiVxStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t from = pending_seek_ >= 0 ? pending_seek_ : our_position_;
  switch (origin) {
    case TSeekOrigin::soBeginning:
      if (offset == our_position_ && pending_seek_ < 0) return offset;
      pending_seek_ = offset;
      break;
    case TSeekOrigin::soCurrent:
      if (offset == 0) return from;
      pending_seek_ = from + offset;
      break;
    case TSeekOrigin::soEnd:
      throw TRkMultiVxStreamException("Cannot seek from end in TMultiVxStream");
  }
  return pending_seek_;
}

// Goes forward by reading and dropping bytes. The stream cannot run backwards, so an earlier
// target restarts it: from 5000 to 3000 means a reset and 3000 bytes produced again, with all
// their compression.
void TMultiVxStream::SeekByReading(int64_t target) {
  if (target == our_position_) return;
  if (GetThreadTrace()) WriteThreadTrace("MultiVxStream seeking up to position " + Num(target));
  const auto start = std::chrono::steady_clock::now();
  if (target < our_position_) {
    current_vx_.reset();
    current_source_.reset();
    current_entry_ = nullptr;
    // The coming pass fills the entry records again, so a directory that lies behind the target is
    // built anew from them.
    if (target < directory_offset_) {
      directory_.clear();
      directory_built_ = false;
    }
    Reset(true);
    if (target == 0) return;
  }
  std::vector<uint8_t> sink(static_cast<size_t>(kVxPieceSize));
  while (our_position_ < target) {
    // Stops at the end of the stream if the target lies beyond it; Read then sees that the
    // position falls short and throws.
    if (Read(sink.data(), std::min(kVxPieceSize, target - our_position_)) <= 0) break;
  }
  if (GetThreadTrace()) {
    WriteThreadTrace("MultiVxStream seeking took " +
                     Num(std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - start)
                             .count()) +
                     " seconds");
  }
}

}  // namespace vantorell
