#pragma once
// The multi-file Vx format and its writer. A multi-file stream is a 128-byte
// header ("RKVXMULT"), one part per file (a 16-byte part header "VXSTREAM"
// with Size -1, then the file's single Vx stream; "FREESAC" for the space of
// a deleted file) and a directory between "VXDIRECT" and "VXDIREND" with one
// 100-byte record per file, each followed by its UTF-8 name and extra text.
//
// TMultiVxStream is a read-only stream that produces the whole multi-file
// stream on the fly from its source files, compressing each through a
// TVxStream when its part is reached. GetSize runs a size pre-scan that
// compresses every file once; every later pass must produce exactly that
// many bytes, and a file that changed between passes ends the pass with an
// error. A stream is read by one thread at a time; its file list takes its
// own lock for each operation.
#include <cstdint>
#include <memory>
#include <vector>

#include "archive/vx_format.h"
#include "foundation/basic_stream.h"
#include "foundation/object.h"
#include "foundation/threadsafe_string_lists.h"

namespace vantorell {

class TVxStream;
class TLZMACompressor;
class tRkFile;

// One file of a multi-file stream; the list that holds it owns it.
class TMultiVxFileDetails : public TObject {
 public:
  ~TMultiVxFileDetails() override;

  TMultiVxDirectoryRecord Record;
  UnicodeString ExtraText;
  UnicodeString StoredNameOverride;
  std::unique_ptr<TStream> SourceStream;
  std::unique_ptr<TStream> MetaStream;
  tRkFile* SourceFile = nullptr;  // not owned
  std::vector<uint8_t> SaltPreset;
  std::vector<uint8_t> MetaSaltPreset;
  uint32_t OpenErrorCode = 0;
  RawByteString OpenErrorMessage;
};

// The stored name of an entry: its override; else the list name with
// StoreFullPaths, or the part after its last "/".
RawByteString StoredNameOf(const TMultiVxFileDetails& entry, const RawByteString& list_name,
                           bool store_full_paths);

// The whole directory part (both part headers and every record of the
// entries without an open error). Sizes below 1 are computed first.
// TRkMultiVxStreamException "Invalid filename length in new MultiVx
// directory: <n>" for a name above 32,768 bytes; "Invalid size error
// constructing MultiVx directory" and "Directory Construction Size
// Mismatch: ..." when the sizes do not add up.
std::vector<uint8_t> BuildMultiVxDirectory(TThreadsafeStringList& list, int64_t& directory_size,
                                           int64_t& directory_size_with_headers,
                                           bool store_full_paths);

// Creates the file (replacing nothing: written under a fresh private
// temporary name and renamed into place) with what a new TMultiVxStream with
// these options and no sources produces: 160 bytes.
void CreateEmptyMultiVxFile(const UnicodeString& file_name, const TVxOptions& options);

class TMultiVxStream : public TRkBasicStream {
 public:
  static constexpr int64_t kMaxStoredNameLength = 32768;

  explicit TMultiVxStream(const TVxOptions& options);
  ~TMultiVxStream() override;

  // Adds a source file; a negative size is taken from the stream, the file
  // object or the named file; false when it has none. The stream and the
  // metadata stream become the entry's.
  bool AddSourceFile(const UnicodeString& name, int64_t size, int32_t compression_level,
                     int64_t creation_time, int64_t access_time, int64_t modification_time,
                     const UnicodeString& stored_name_override = UnicodeString(),
                     const UnicodeString& extra_text = UnicodeString(), int32_t attributes = 0,
                     uint16_t extra1 = 0, uint16_t extra2 = 0, uint16_t extra3 = 0,
                     std::unique_ptr<TStream> source_stream = nullptr,
                     tRkFile* source_file = nullptr,
                     std::unique_ptr<TStream> meta_stream = nullptr);

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override;
  void SetSize(int64_t new_size) override;
  bool SizeIsKnown() override { return our_size_ >= 0; }
  bool CanSeek() override { return false; }
  bool AvoidRewind() override { return true; }
  int64_t GetSizeForProgress() override;
  const char* ClassName() const override { return "TMultiVxStream"; }

  TThreadsafeStringList& SourceFiles() { return *source_files_; }
  TMultiVxFileDetails* Entry(int32_t i);
  const TVxHeader& Header() const { return header_; }
  int32_t FailedOpens() const { return failed_opens_; }
  int32_t Passes() const { return passes_; }

 private:
  void Reset(bool keep_size);
  bool SwitchToNextSourceFile();
  std::unique_ptr<TStream> OpenSourceFile(int32_t i);
  void SeekByReading(int64_t target);
  std::unique_ptr<TVxStream> MakeVxStream(TMultiVxFileDetails& entry, const RawByteString& name,
                                          std::unique_ptr<TStream>& opened, bool keep_salts);

  TVxOptions options_;
  std::unique_ptr<TThreadsafeStringList> source_files_;
  std::unique_ptr<TStream> current_source_;
  std::unique_ptr<TVxStream> current_vx_;
  TMultiVxFileDetails* current_entry_ = nullptr;
  uint8_t part_header_[16] = {};
  int64_t part_header_start_ = 0;
  bool part_header_pending_ = false;
  int32_t current_number_ = 0;  // one-based
  int64_t total_uncompressed_size_ = 0;
  int64_t total_uncompressed_position_ = 0;
  int64_t our_position_ = 0;
  int64_t our_size_ = -1;
  int64_t file_data_offset_ = kVxHeaderSize;
  int64_t directory_offset_ = 0;
  int64_t pending_seek_ = -1;
  TVxHeader header_;
  uint8_t header_bytes_[kVxHeaderSize] = {};
  int32_t failed_opens_ = 0;
  int32_t passes_ = 0;
  bool end_of_sources_ = false;
  bool settled_ = false;
  int64_t total_compressed_size_ = 0;
  int64_t prescan_compressed_size_ = 0;
  int64_t directory_size_ = 0;
  int64_t directory_size_with_headers_ = 0;
  std::unique_ptr<TLZMACompressor> own_compressor_;
  std::vector<uint8_t> directory_;
  bool directory_built_ = false;
};

}  // namespace vantorell
