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
// write), or that lacks a file it was asked to hold (gone, unreadable),
// raises, so it is never handed over as complete.
//
// One object per operation, used by one thread; several listings zip at
// once, each with its own object. ZippingRunning counts the ZipFileList
// calls in progress (the task summary shows it).
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "archive/vx_archive.h"
#include "archive/vx_format.h"
#include "foundation/threadsafe_string_lists.h"
#include "foundation/types.h"
#include "system/package_extraction.h"
#include "zip/archiver.h"
#include "zip/parallel_deflate.h"

namespace vantorell {

class TConfinedFolder;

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

  // Appends Line to UnzipLogLines and passes it to the service log. Only
  // the first kKeptLogLines lines of a package are kept in UnzipLogLines and
  // its last kKeptLogLines in a tail of their own, the ones between are
  // counted (a package of a million entries with a line each would hold
  // them all in memory); the service log gets every line.
  void AddLogLine(const RawByteString& line);
  static constexpr int32_t kKeptLogLines = 5000;
  // The package's log lines as its failure log shows them, each ended by a
  // line break: those kept, and where lines were left out, a line that says
  // how many.
  RawByteString LogText() const;
  // Empties UnzipLogLines, the tail and the count of lines left out.
  void ClearLog();

  // ---- Unpacking a package ----
  // Starts the package Name in the incoming folder open as Folder (shown as
  // FolderPath, ending in "/"): clears ExtractFailed, the log lines and the
  // last error; a ".vx" name (any case) is a Vx package. The package must be
  // a regular file under that very name: it is opened beneath Folder without
  // following a link and without waiting on a pipe (a link, a pipe or a
  // device planted by a client is never read), and an empty file is no
  // package yet. A ZIP package must be complete: an archive without a valid
  // end record (an upload still being copied in) is never repaired. A split
  // set (its parts "x.z01" ...) is taken only when every part is there under
  // its final name, each opened beneath Folder the same way. False when it
  // cannot be opened; LastErrorMessage says why.
  bool OpenPackage(int folder, const UnicodeString& folder_path, const UnicodeString& name);
  // Unpacks the open package through Writer: every ZIP entry with its
  // folders, or every Vx entry with its times and metadata. A failing entry
  // sets ExtractFailed; the other entries are still unpacked. A stop
  // (EExtractionStopped) and a failure that ends the package (a refused
  // password) pass on.
  void ExtractPackage(TExtractionWriter& writer);
  // Ends the package: frees the Vx archive, or closes the ZIP archive.
  void ClosePackage();
  // The parts of a split ZIP package that were read, besides the package
  // itself, by their names in the package's folder. Valid until the next
  // OpenPackage.
  const std::vector<UnicodeString>& PackageVolumeNames() const { return volume_names_; }
  // The parts of the last package's split set that OpenPackage found under
  // their final names, read or not (also when a part was missing and the
  // package did not open). Valid until the next OpenPackage.
  const std::vector<UnicodeString>& PackageSetParts() const { return set_parts_; }
  // True while Name in the open package's folder still is the file that the
  // last OpenPackage opened (not another one put under its name meanwhile).
  bool IsOpenedPackage(const UnicodeString& name) const;
  // The same for a part of its split set (one of PackageVolumeNames): true
  // while the part's name still leads to the file that was read.
  bool IsReadVolume(const UnicodeString& leaf) const;
  // Deletes the package Name that was unpacked whole, and the parts of its
  // set that were read, each only while it is still the file read (a new
  // upload under its name meanwhile stays).
  void DeleteUnpackedPackage(const UnicodeString& name);
  // After a false OpenPackage: true when the package is complete (its end
  // record is there) but refused (entries that overlap, too many entries, a
  // damaged directory), so that no wait can make it whole.
  bool OpenRefused = false;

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
  // The package's folder (its handle holds a duplicate of the caller's
  // descriptor) and path,
  // its own descriptor (a single-file ZIP or a Vx package is read through
  // it), and the stream over it.
  std::unique_ptr<TConfinedFolder> package_folder_;
  UnicodeString package_folder_path_;
  int package_fd_ = -1;
  std::unique_ptr<TStream> package_stream_;
  UnicodeString package_name_;
  uint64_t package_device_ = 0;
  uint64_t package_inode_ = 0;
  std::vector<UnicodeString> volume_names_;
  // The device and inode of each part read, in the order of volume_names_.
  std::vector<std::pair<uint64_t, uint64_t>> volume_ids_;
  std::vector<UnicodeString> set_parts_;
  // The last log lines of a package beyond the first kKeptLogLines, and the
  // number of lines left out between them.
  std::deque<RawByteString> log_tail_;
  int64_t log_left_out_ = 0;
  void ClosePackageFile();
  // A part of the open package's split set by its file name (the name of
  // the set's folder in front is dropped): its leaf name in the package's
  // folder, or empty when it is not a regular file there under its final
  // name.
  UnicodeString FindVolume(const UnicodeString& volume_file_name) const;
  std::unique_ptr<TStream> OpenVolume(const UnicodeString& volume_file_name);

  std::unique_ptr<TZipArchiver> archiver_;
  int zip_fd_ = -1;
  std::unique_ptr<THandleStream> zip_stream_;
  UnicodeString zip_name_;
};

// Zips SourceFile into ZipFile (made afresh), stored under the file-name
// part of StoredName. True when it was written; false when ZipFile could
// not be created. Engine errors, and a source that cannot be zipped, raise.
bool ZipSingleFile(const UnicodeString& source_file, const UnicodeString& zip_file,
                   const UnicodeString& stored_name);
// The same, with the source's data deflated already while it was written
// (Ahead, finished; see TZFDeflateAhead), which the caller knows the file
// to hold: the stream is stored as it is (a source of another size is
// deflated as usual).
bool ZipSingleFileAhead(const UnicodeString& source_file, const UnicodeString& zip_file,
                        const UnicodeString& stored_name, const TZFDeflateAhead* ahead);
// A deflater for a listing part's text as it is written, at the level the
// listing ZIPs are made with.
std::unique_ptr<TZFDeflateAhead> NewListingDeflateAhead();
// Zips every file of Files (each under its own file name) into ZipFile (made
// afresh) in one update; when the service stops, the update is cancelled
// and the ZIP holds none of them. True whenever ZipFile could be created;
// a file of the list that cannot be zipped raises.
bool ZipFileList(TThreadsafeStringList& files, const UnicodeString& zip_file);

}  // namespace vantorell
