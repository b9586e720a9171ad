#pragma once
// TdmRemoteZIP: one ZIP archiver with the event handlers the service needs,
// for zipping listing parts (ZipSingleFile, ZipFileList) and for unpacking
// the packages clients upload. The archiver is made with the maximum
// compression level and stores bare file names (no paths).
//
// A listing ZIP is always made afresh: an old entry of its name goes and the
// file is created with O_CREAT|O_EXCL|O_NOFOLLOW, so nothing a client
// planted in the request folder is written through. A part is stored under
// its bare file name. A ZIP whose writing hit a full disk (or any cancelled
// write) raises, so it is never handed over as complete.
//
// One object per operation, used by one thread; several listings zip at
// once, each with its own object. ZippingRunning counts the ZipFileList
// calls in progress (the task summary shows it).
#include <cstdint>
#include <memory>

#include "foundation/threadsafe_string_lists.h"
#include "foundation/types.h"
#include "zip/archiver.h"

namespace vantorell {

class TdmRemoteZIP {
 public:
  TdmRemoteZIP();
  ~TdmRemoteZIP();
  TdmRemoteZIP(const TdmRemoteZIP&) = delete;
  TdmRemoteZIP& operator=(const TdmRemoteZIP&) = delete;

  TZipArchiver& Archiver() { return *archiver_; }

  // Creates ZipFile afresh and opens the archive on it; false when it
  // cannot be created. CloseZip writes the directory and closes the file,
  // raising when that fails or a write was cancelled.
  bool CreateZip(const UnicodeString& zip_file);
  void CloseZip();

  // Appends Line to UnzipLogLines and passes it to the service log.
  void AddLogLine(const RawByteString& line);

  // The archiver's event handlers.
  void StoreFile(TZFBaseArchiver* sender, UnicodeString& file_name, uint32_t& file_attr,
                 RawByteString& comment, const UnicodeString& original_file_name);
  bool ExtractFileFilter(TZFBaseArchiver* sender, UnicodeString& file_name, uint32_t& file_attr,
                         const RawByteString& comment);
  void MapExtractName(const UnicodeString& file_name);
  void PasswordNeeded(TZFBaseArchiver* sender, const UnicodeString& file_name,
                      TPasswordString& new_password, bool& skip_file);
  void ProcessFileFailure(TZFBaseArchiver* sender, const UnicodeString& file_name,
                          TZFProcessOperation operation, int32_t native_error, int32_t error_code,
                          const UnicodeString& error_message, TZFAction& action);
  void RequestFirstVolume(TZFBaseArchiver* sender, UnicodeString& volume_file_name, bool& cancel);
  void RequestLastVolume(TZFBaseArchiver* sender, UnicodeString& volume_file_name, bool& cancel);
  void RequestMiddleVolume(TZFBaseArchiver* sender, int32_t volume_number,
                           UnicodeString& volume_file_name, bool& cancel);
  void DiskFull(TZFBaseArchiver* sender, int32_t volume_number,
                const UnicodeString& volume_file_name, bool& cancel);

  RawByteString LastErrorMessage;
  int64_t LastErrorCode = 0;
  int64_t LastWin32Error = 0;
  // When not empty: the name the next file added is stored under.
  RawByteString StoredName;
  bool ExtractFailed = false;
  bool IsVxPackage = false;
  std::unique_ptr<TThreadsafeStringList> UnzipLogLines;

 private:
  std::unique_ptr<TZipArchiver> archiver_;
  int zip_fd_ = -1;
  std::unique_ptr<THandleStream> zip_stream_;
  UnicodeString zip_name_;
};

// Zips SourceFile into ZipFile (made afresh), stored under the file-name
// part of StoredName. True when it was written; false when ZipFile could
// not be created. Engine errors raise.
bool ZipSingleFile(const UnicodeString& source_file, const UnicodeString& zip_file,
                   const UnicodeString& stored_name);
// Zips every file of Files (each under its own file name) into ZipFile (made
// afresh) in one update; when the service stops, the update is cancelled
// and the ZIP holds none of them. True whenever ZipFile could be created.
bool ZipFileList(TThreadsafeStringList& files, const UnicodeString& zip_file);

}  // namespace vantorell
