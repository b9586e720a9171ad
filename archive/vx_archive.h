#pragma once
// TVxArchive: a multi-file Vx stream (multi_vx.h) opened from a file or any
// stream. It reads and checks the directory, lists the files and hands out
// each one as a TDeVxReadStream of its restored bytes. Every format error is
// raised while the archive is made, so a caller gets a complete, checked
// directory or an exception: entries must lie between the header and the
// directory, and no name, text or size read from the archive drives an
// allocation beyond the directory's own bounded size.
//
// Opened read-only (as the service opens uploaded packages) it never
// writes. Opened for writing it creates a missing file as an empty archive,
// deletes and adds entries, and writes a changed directory when it closes.
// Adding writes the new file's data over the old directory and cuts the
// file behind that data: between an add and Close the file has no
// directory, so only Close makes it a complete archive again (an archive
// left without one is read back only as far as AllowMissingDirectory goes).
//
// The archive stream is shared through a TThreadsafeStream, so the read
// streams of several entries may be used from different threads; the
// archive object itself (its list and flags) belongs to one thread. Read
// streams must be freed before the archive.
#include <cstdint>
#include <memory>

#include "archive/multi_vx.h"
#include "archive/vx_format.h"
#include "archive/vx_reader.h"
#include "foundation/shared_streams.h"

namespace vantorell {

// True when the stream (longer than 151 bytes) starts with the single or the
// multi-file magic; is_multi tells which (left alone for a short stream).
// The stream is positioned at 0 again afterwards.
bool IsVxStream(TStream* stream, bool& is_multi);

// A file to add: its stored name (not empty) and extra text, and the values
// carried into its directory record and its stream's header.
struct TVxAddedFile {
  UnicodeString StoredName;
  UnicodeString ExtraText;
  int64_t CreationTime = 0;
  int64_t AccessTime = 0;
  int64_t ModificationTime = 0;
  int32_t FileAttributes = 0;
  uint16_t Extra1 = 0, Extra2 = 0, Extra3 = 0;
};

class TVxArchive {
 public:
  // The largest directory an archive may have; a bigger one is refused.
  static constexpr int64_t kMaxDirectorySize = 256 << 20;

  // Opens the file (see Open). An exception leaves the constructor after
  // the half-made archive is freed.
  TVxArchive(const UnicodeString& file_name, bool read_only, const TVxOptions& options,
             bool placeholder_names = false, bool sorted_list = false,
             bool allow_missing_directory = false);
  // Over a caller's stream, which the archive never frees.
  static std::unique_ptr<TVxArchive> CreateFromStream(TStream* stream, bool read_only,
                                                      const TVxOptions& options,
                                                      bool placeholder_names = false,
                                                      bool sorted_list = false,
                                                      bool allow_missing_directory = false);
  ~TVxArchive();
  TVxArchive(const TVxArchive&) = delete;
  TVxArchive& operator=(const TVxArchive&) = delete;

  int32_t FileCount() const;
  TMultiVxDirectoryRecord& FileRecord(int32_t i);
  // The stored name (UTF-8) and the extra text of entry i.
  RawByteString FileName(int32_t i) const;
  UnicodeString FileExtraText(int32_t i) const;
  // "/" when the header's delimiter is 47, else "\".
  RawByteString PathDelimiter() const;
  // A read stream of the restored bytes of entry i; the caller frees it
  // (before the archive).
  std::unique_ptr<TDeVxReadStream> GetFileReadStream(int32_t i, const TPasswordString& password,
                                                     TVxCancelQuery cancel = nullptr,
                                                     TVxPasswordQuery password_query = nullptr);
  void WriteDirectory();
  void CompleteRecord(int32_t i);
  // Deletes entry i. The last part is cut off the end of the data, its entry
  // removed, and so is every freed part that then ends the data; any other
  // part becomes freed space ("FREESAC", its entry marked Deleted and its
  // name emptied). TRkMultiVxStreamException "File has already been
  // deleted" for a freed entry, TRkInvalidMultiVxStreamException "Invalid
  // MultiVx stream header for this file" for a part of neither kind. The
  // directory is written by Close.
  void DeleteFile(int32_t i);
  // Appends source (read from its start) as a new entry, its Vx stream made
  // with the archive's options, the stored name and the extra text. False
  // with the message in error_message when that fails (the source, the
  // options, the file): the archive is then exactly as it was, on disk too.
  // The directory is written by Close; until then the file has none.
  bool AddFile(TStream* source, const TVxAddedFile& file, RawByteString& error_message);
  void Close();
  bool IsOpen() const { return open_; }
  const TVxHeader& Header() const { return header_; }
  int64_t DirectoryOffset() const { return directory_offset_; }
  // Directory records that were dropped while reading because their data
  // could not be found (a damaged directory): a reader that must account
  // for every listed file fails on them.
  int32_t DroppedRecordCount() const { return dropped_records_; }

 private:
  TVxArchive(const TVxOptions& options, bool read_only, bool placeholder_names, bool sorted_list,
             bool allow_missing_directory);
  void Open();
  void ReadDirectory();
  void ReadWithoutDirectory(int64_t length);
  RawByteString ReadStoredName(int64_t offset);
  void ReadAt(int64_t offset, void* buffer, int64_t count);
  // The end of entry r's stream when its part lies between the header and
  // the end of the data, else -1.
  int64_t PartEnd(const TMultiVxDirectoryRecord& r) const;
  // Its part header; all zero when the part lies outside the data.
  TVxPartHeader ReadPartHeader(const TMultiVxDirectoryRecord& r);
  void WritePartHeader(int64_t at, const char* tag, int64_t size);
  void RequireWritable() const;
  void AppendStream(TStream* source, const TVxAddedFile& file, TMultiVxFileDetails& entry);
  TMultiVxFileDetails* Entry(int32_t i) const;

  UnicodeString file_name_;
  std::unique_ptr<TStream> file_stream_;
  std::unique_ptr<TThreadsafeStream> owned_wrapper_;
  TStream* archive_stream_ = nullptr;
  bool owns_streams_ = false;
  TVxOptions options_;
  bool read_only_;
  TVxHeader header_;
  std::unique_ptr<TThreadsafeStringList> file_list_;
  int64_t directory_offset_ = 0;
  int64_t directory_size_ = 0;
  int64_t directory_size_with_headers_ = 0;
  bool open_ = false;
  bool modified_ = false;
  int32_t dropped_records_ = 0;
  bool placeholder_names_;
  bool sorted_list_;
  bool allow_missing_directory_;
};

}  // namespace vantorell
