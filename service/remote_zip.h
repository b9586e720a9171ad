#pragma once
// TdmRemoteZIP: one ZIP archiver with the event handlers the service needs,
// for zipping listing parts (ZipSingleFile, ZipFileList) and for unpacking
// the packages clients upload (ZIP archives and multi-file Vx archives; see
// package_unpacker.h for the folder check that drives it). The archiver is
// made with the maximum compression level and stores bare file names (no
// paths).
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
#include <vector>

#include "archive/vx_archive.h"
#include "archive/vx_format.h"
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

  // ---- Unpacking a package (package_unpacker.cpp) ----
  // Starts a package: clears ExtractFailed, the log lines and the last
  // error; a ".vx" name (any case) is a Vx package. The file must be a
  // regular file under that very name: it is opened without following a
  // link (a link, a pipe or a device planted by a client is never read) and
  // an empty file is no package yet. A ZIP package is read through that
  // descriptor; a split set (its parts "x.z01" ...) by its names, each part
  // checked by the volume handlers. False when it cannot be opened;
  // LastErrorMessage says why.
  bool OpenPackage(const UnicodeString& file_name);
  // Unpacks the open package into DestFolder: every ZIP entry (with its
  // folders when RelativePaths), or every Vx entry (ExtractVxPackage with
  // time stamps). A failing entry sets ExtractFailed; the other entries are
  // still unpacked. Exceptions of the engine pass on.
  void ExtractPackage(bool relative_paths, const UnicodeString& dest_folder);
  // Every entry of the open Vx package into DestFolder: the stored names
  // cut into whole components that must stay inside it, folders made and
  // files written below it without following a link, each file a final
  // file that takes its name only when its data was read whole and its
  // digest checked; metadata from the package applied as untrusted (no
  // set-user-id or set-group-id bit, no "security." or "trusted."
  // attribute, through the file's descriptor).
  void ExtractVxPackage(const UnicodeString& dest_folder, bool set_times);
  // Ends the package: frees the Vx archive, or closes the ZIP archive.
  void ClosePackage();
  // The last volume number of a split ZIP package (its parts other than the
  // package itself are numbered 1 to it), 0 for any other package. Valid
  // until the next OpenPackage.
  int32_t PackageVolumeCount() const { return volume_count_; }
  // The parts of a split ZIP package that were read, besides the package
  // itself, under the names they really have.
  const std::vector<UnicodeString>& PackageVolumeNames() const { return volume_names_; }
  // True while Path still names the file that the last OpenPackage opened
  // (not another one put under its name meanwhile).
  bool IsOpenedPackage(const UnicodeString& path) const;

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
  // All zero with an empty password: Vx packages are not encrypted.
  TVxOptions VxOptions;
  // The open Vx package.
  std::unique_ptr<TVxArchive> VxArchive;

 private:
  // The package's own descriptor (a single-file ZIP or a Vx package is read
  // through it), and the stream over it.
  int package_fd_ = -1;
  std::unique_ptr<TStream> package_stream_;
  UnicodeString package_name_;
  uint64_t package_device_ = 0;
  uint64_t package_inode_ = 0;
  int32_t volume_count_ = 0;
  std::vector<UnicodeString> volume_names_;
  void ClosePackageFile();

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
