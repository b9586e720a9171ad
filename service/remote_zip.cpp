#include "service/remote_zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "archive/package_readers.h"
#include "foundation/checkpoints.h"
#include "foundation/descriptor_io.h"
#include "foundation/error_text.h"
#include "foundation/path_utils.h"
#include "foundation/stream.h"
#include "foundation/unicode.h"
#include "service/listing_files.h"
#include "service/product_constants.h"
#include "service/remote_service.h"
#include "service/service_settings.h"
#include "system/confined_folder.h"
#include "system/file_api.h"
#include "system/host_utils.h"
#include "zip/zip_errors.h"

namespace vantorell {

namespace {

constexpr const char* kPasswordMessage =
    "Password incorrect or missing - encryption may not be supported";

// Counts a zip operation in progress for the task summary.
class TZippingScope {
 public:
  TZippingScope() { ZippingRunning.fetch_add(1); }
  ~TZippingScope() { ZippingRunning.fetch_sub(1); }
  TZippingScope(const TZippingScope&) = delete;
  TZippingScope& operator=(const TZippingScope&) = delete;
};

}  // namespace

TdmRemoteZIP::TdmRemoteZIP()
    : UnzipLogLines(std::make_unique<TThreadsafeStringList>("UnzipLogLines")),
      archiver_(std::make_unique<TZipArchiver>()) {
  TZipArchiver& zip = *archiver_;
  zip.OnStoreFile = [this](TZFBaseArchiver* sender, UnicodeString& name, uint32_t& attr,
                           RawByteString& comment, const UnicodeString& original) {
    StoreFile(sender, name, attr, comment, original);
  };
  zip.OnExtractFile = [this](TZFBaseArchiver* sender, UnicodeString& name, uint32_t& attr,
                             const RawByteString& comment) {
    return ExtractFileFilter(sender, name, attr, comment);
  };
  zip.OnDiskFull = [this](TZFBaseArchiver* sender, int32_t volume, const UnicodeString& name,
                          bool& cancel) { DiskFull(sender, volume, name, cancel); };
  zip.OnPassword = [this](TZFBaseArchiver* sender, const UnicodeString& name,
                          TPasswordString& password,
                          bool& skip) { PasswordNeeded(sender, name, password, skip); };
  zip.OnRequestFirstVolume = [this](TZFBaseArchiver* sender, UnicodeString& name, bool& cancel) {
    RequestFirstVolume(sender, name, cancel);
  };
  zip.OnRequestMiddleVolume = [this](TZFBaseArchiver* sender, int32_t number, UnicodeString& name,
                                     bool& cancel) {
    RequestMiddleVolume(sender, number, name, cancel);
  };
  zip.OnRequestLastVolume = [this](TZFBaseArchiver* sender, UnicodeString& name, bool& cancel) {
    RequestLastVolume(sender, name, cancel);
  };
  zip.OnProcessFileFailure = [this](TZFBaseArchiver* sender, const UnicodeString& name,
                                    TZFProcessOperation operation, int32_t native_error,
                                    int32_t error_code, const UnicodeString& message,
                                    TZFAction& action) {
    ProcessFileFailure(sender, name, operation, native_error, error_code, message, action);
  };
  zip.OnOpenVolume = [this](TZFBaseArchiver*, const UnicodeString& name) {
    return OpenVolume(name);
  };
  zip.SetCompressionLevel(clMax);
  zip.Options.StorePath = spNoPath;
}

TdmRemoteZIP::~TdmRemoteZIP() {
  // A Vx package's archive reads the package's stream: it goes first.
  VxArchive.reset();
  try {
    if (archiver_->GetActive()) {
      archiver_->CancelUpdate();
      archiver_->CloseArchive();
    }
  } catch (...) {
  }
  archiver_.reset();
  zip_stream_.reset();
  if (zip_fd_ >= 0) ::close(zip_fd_);
  ClosePackageFile();
}

bool TdmRemoteZIP::CreateZip(const UnicodeString& zip_file) {
  zip_name_ = zip_file;
  zip_fd_ = CreateListingFile(FileNameEncode(zip_file));
  if (zip_fd_ < 0) {
    LastWin32Error = ErrnoToWinError(errno, ERROR_ACCESS_DENIED);
    LastErrorMessage =
        "Cannot create file \"" + Utf8Encode(zip_file) + "\". " + std::strerror(errno);
    return false;
  }
  zip_stream_ = std::make_unique<THandleStream>(zip_fd_);
  archiver_->FileName = zip_file;
  archiver_->SetPassword(TPasswordString());
  // A package read before with this archiver left it reading only.
  archiver_->FReadOnlyDirectory = false;
  archiver_->OpenArchiveOnStream(*zip_stream_, true);
  return true;
}

void TdmRemoteZIP::CloseZip() {
  archiver_->CloseArchive();
  const int fd = zip_fd_;
  zip_fd_ = -1;
  zip_stream_.reset();
  const bool closed = fd < 0 || ::close(fd) == 0;
  if (archiver_->FCancel || ExtractFailed) {
    throw EWriteError("Writing " + Utf8Encode(zip_name_) + " failed" +
                      (LastErrorMessage.empty() ? RawByteString() : ": " + LastErrorMessage));
  }
  if (!closed) {
    throw EWriteError("Cannot close " + Utf8Encode(zip_name_) + ": " + std::strerror(errno));
  }
}

void TdmRemoteZIP::AddLogLine(const RawByteString& line) {
  if (UnzipLogLines->GetCount() < kKeptLogLines) {
    UnzipLogLines->Add(line);
  } else {
    log_tail_.push_back(line);
    if (log_tail_.size() > static_cast<size_t>(kKeptLogLines)) {
      log_tail_.pop_front();
      ++log_left_out_;
    }
  }
  AppendServiceLogLine(Utf8Decode(line));
}

RawByteString TdmRemoteZIP::LogText() const {
  RawByteString text;
  const int32_t lines = UnzipLogLines->GetCount();
  for (int32_t i = 0; i < lines; ++i) text += UnzipLogLines->Get(i) + "\n";
  if (log_left_out_ > 0) {
    text += "... " + RawByteString(std::to_string(log_left_out_)) +
            " more lines (the service log has every line) ...\n";
  }
  for (const RawByteString& line : log_tail_) text += line + "\n";
  return text;
}

void TdmRemoteZIP::ClearLog() {
  UnzipLogLines->Clear();
  log_tail_.clear();
  log_tail_.shrink_to_fit();
  log_left_out_ = 0;
}

void TdmRemoteZIP::StoreFile(TZFBaseArchiver*, UnicodeString& file_name, uint32_t&, RawByteString&,
                             const UnicodeString&) {
  if (!StoredName.empty()) file_name = Utf8Decode(StoredName);
}

bool TdmRemoteZIP::ExtractFileFilter(TZFBaseArchiver*, UnicodeString& file_name, uint32_t&,
                                     const RawByteString&) {
  // The client's own metadata file at the top of the package, also when it
  // is stored as "./.metadata-vantorell" (bsdtar) or with a leading "/".
  std::vector<RawByteString> parts;
  UnicodeString target;
  if (file_name == u".metadata-vantorell" ||
      (SplitTargetName(file_name, parts, target) && target == u".metadata-vantorell")) {
    return false;
  }
  MapExtractName(file_name);
  return true;
}

void TdmRemoteZIP::MapExtractName(const UnicodeString& file_name) {
  if (ServiceOptions()->VerboseUnzipLog) AddLogLine("Extracting " + Utf8Encode(file_name));
}

void TdmRemoteZIP::PasswordNeeded(TZFBaseArchiver*, const UnicodeString&, TPasswordString&, bool&) {
  ExtractFailed = true;
  LastErrorMessage = kPasswordMessage;
  throw SoftException(kPasswordMessage);
}

void TdmRemoteZIP::ProcessFileFailure(TZFBaseArchiver*, const UnicodeString& file_name,
                                      TZFProcessOperation operation, int32_t native_error,
                                      int32_t error_code, const UnicodeString& error_message,
                                      TZFAction& action) {
  // The action stays as the engine set it (the other entries are still
  // extracted), but a package did not unpack whole: it fails, and its
  // failure log names the entry (the service log only gets the line while
  // its level is above 0).
  if (operation == poExtract) {
    ExtractFailed = true;
    LastErrorMessage =
        "Error unzipping " + Utf8Encode(file_name) + ": " + Utf8Encode(error_message);
  } else if (operation == poAdd || operation == poMove || operation == poUpdate) {
    // A listing ZIP without one of its parts is no listing: the update is
    // abandoned and CloseZip raises.
    ExtractFailed = true;
    LastErrorMessage = "Error zipping " + Utf8Encode(file_name) + ": " + Utf8Encode(error_message);
    action = fxaAbort;
    return;
  }
  AddLogLine("ERROR unzipping " + Utf8Encode(file_name) + " " + std::to_string(native_error) + "/" +
             std::to_string(error_code) + " " + Utf8Encode(error_message));
}

// A part is taken only as a regular file under its final name in the
// package's own folder: a part still carrying the temporary suffix is an
// upload in progress, and the set waits for it.
void TdmRemoteZIP::RequestFirstVolume(TZFBaseArchiver*, UnicodeString& volume_file_name,
                                      bool& cancel) {
  const UnicodeString leaf = FindVolume(volume_file_name);
  if (leaf.empty()) cancel = true;
  else volume_file_name = package_folder_path_ + leaf;
}

void TdmRemoteZIP::RequestLastVolume(TZFBaseArchiver* sender, UnicodeString& volume_file_name,
                                     bool& cancel) {
  RequestFirstVolume(sender, volume_file_name, cancel);
}

void TdmRemoteZIP::RequestMiddleVolume(TZFBaseArchiver* sender, int32_t,
                                       UnicodeString& volume_file_name, bool& cancel) {
  RequestFirstVolume(sender, volume_file_name, cancel);
}

void TdmRemoteZIP::DiskFull(TZFBaseArchiver*, int32_t, const UnicodeString&, bool& cancel) {
  cancel = true;
  ExtractFailed = true;
  LastWin32Error = ERROR_DISK_FULL;
  LastErrorMessage = FormatErrorCodeText(ERROR_DISK_FULL);
}

// ------------------------------------------------------------ the package

namespace {

RawByteString Number(int64_t value) { return RawByteString(std::to_string(value)); }

// Opens Name in Folder for reading: a regular file under that very name
// (no link followed, no wait on a pipe). -1 with Message set otherwise.
int OpenPackageFile(const TConfinedFolder& folder, const UnicodeString& name,
                    const UnicodeString& shown, RawByteString& message, bool allow_empty) {
  const int fd = folder.Open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK).Release();
  if (fd < 0) {
    message =
        "Cannot open package " + Utf8Encode(shown) + ": " +
        (errno == ELOOP ? RawByteString("it is a link") : RawByteString(std::strerror(errno)));
    return -1;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    message = "Cannot open package " + Utf8Encode(shown) + ": it is not a regular file";
    ::close(fd);
    return -1;
  }
  if (status.st_size == 0 && !allow_empty) {
    // Nothing uploaded yet.
    message = "Cannot open package " + Utf8Encode(shown) + ": the file is empty";
    ::close(fd);
    return -1;
  }
  return fd;
}

// The number of the last part of a split ZIP set (the one that holds the
// directory), 0 for an archive of one file.
int64_t LastDiskNumber(const TZFDirManager* dir) {
  if (dir == nullptr || !dir->EndRecordFound) return 0;
  int64_t last = dir->EndRecord.diskNumber;
  if (last == 0xFFFF) {
    last = dir->Zip64Present ? static_cast<int64_t>(dir->Zip64Locator.totalNumberOfDisks) - 1 : 0;
  }
  return std::clamp<int64_t>(last, 0, 65535);
}

// The status of Leaf in Folder (a link's own); false when there is no
// folder or no such entry.
bool LeafStatus(const TConfinedFolder* folder, const UnicodeString& leaf, struct stat& status) {
  return folder != nullptr &&
         TConfinedFolder::StatEntry(folder->Handle(), FileNameEncode(leaf), status);
}

}  // namespace

void TdmRemoteZIP::ClosePackageFile() {
  package_stream_.reset();
  if (package_fd_ >= 0) ::close(package_fd_);
  package_fd_ = -1;
}

UnicodeString TdmRemoteZIP::FindVolume(const UnicodeString& volume_file_name) const {
  if (package_folder_ == nullptr) return UnicodeString();
  auto regular = [this](const UnicodeString& leaf) {
    struct stat status {};
    return !leaf.empty() && LeafStatus(package_folder_.get(), leaf, status) &&
           S_ISREG(status.st_mode);
  };
  UnicodeString leaf = ExtractFileNameEx(volume_file_name);
  if (regular(leaf)) return leaf;
  // Parts named "x.Z01" are often written "x.z01" (Info-ZIP on Linux).
  const size_t n = leaf.size();
  if (n >= 4 && leaf[n - 4] == u'.' && leaf[n - 3] == u'Z') {
    leaf[n - 3] = u'z';
    if (regular(leaf)) return leaf;
  }
  return UnicodeString();
}

std::unique_ptr<TStream> TdmRemoteZIP::OpenVolume(const UnicodeString& volume_file_name) {
  if (package_folder_ == nullptr) return nullptr;
  const UnicodeString leaf = ExtractFileNameEx(volume_file_name);
  RawByteString message;
  const int fd =
      OpenPackageFile(*package_folder_, leaf, package_folder_path_ + leaf, message, true);
  if (fd < 0) throw EFOpenError(message);
  if (leaf != ExtractFileNameEx(package_name_) &&
      std::find(volume_names_.begin(), volume_names_.end(), leaf) == volume_names_.end()) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
      const int error = errno;
      ::close(fd);
      throw EFOpenError("Cannot open package " + Utf8Encode(package_folder_path_ + leaf) + ": " +
                        std::strerror(error));
    }
    volume_names_.push_back(leaf);
    volume_ids_.emplace_back(status.st_dev, status.st_ino);
  }
  return std::make_unique<TPackageFileStream>(fd, true);
}

bool TdmRemoteZIP::OpenPackage(int folder, const UnicodeString& folder_path,
                               const UnicodeString& name) {
  CP("OpenPackage");
  ExtractFailed = false;
  ClearLog();
  // Nothing of an earlier package of the same check may show in this one's
  // log.
  LastErrorMessage.clear();
  LastErrorCode = 0;
  LastWin32Error = 0;
  volume_names_.clear();
  volume_ids_.clear();
  set_parts_.clear();
  OpenRefused = false;
  VxArchive.reset();
  try {
    archiver_->CloseArchive();
  } catch (...) {
  }
  ClosePackageFile();
  package_folder_path_ = folder_path;
  if (package_folder_path_.empty() || package_folder_path_.back() != u'/') {
    package_folder_path_ += u'/';
  }
  package_folder_ = std::make_unique<TConfinedFolder>(folder, package_folder_path_);
  const UnicodeString file_name = package_folder_path_ + name;
  IsVxPackage = WideLowerCase(ExtractFileExtEx(name)) == u".vx";
  package_name_ = file_name;

  package_device_ = 0;
  package_inode_ = 0;
  package_fd_ = OpenPackageFile(*package_folder_, name, file_name, LastErrorMessage, false);
  if (package_fd_ < 0) return false;
  struct stat status {};
  if (::fstat(package_fd_, &status) == 0) {
    package_device_ = status.st_dev;
    package_inode_ = status.st_ino;
  }
  package_stream_ = std::make_unique<TPackageFileStream>(package_fd_, false);

  if (IsVxPackage) {
    VxOptions = TVxOptions();
    VxOptions.Password = TPasswordString();
    try {
      VxArchive = TVxArchive::CreateFromStream(package_stream_.get(), true, VxOptions);
      return true;
    } catch (const std::exception& e) {
      LastErrorMessage = ExceptionMessage(e);
      VxArchive.reset();
      ClosePackageFile();
      return false;
    }
  }

  TZipArchiver& zip = *archiver_;
  // A package is taken only whole: one without its end record is an upload
  // still being copied in, and a repair would unpack what has arrived and
  // lose the rest.
  zip.FRepairOnLoad = false;
  // Only read: the entries' extra blocks are not kept in memory.
  zip.FReadOnlyDirectory = true;
  try {
    zip.FileName = file_name;
    zip.SetPassword(TPasswordString());
    // A single-file package is read through the descriptor opened above, so
    // nothing swapped in under its name meanwhile is read instead.
    zip.OpenArchiveOnStream(*package_stream_, false);
    if (LastDiskNumber(zip.DirManager()) > 0) {
      // A split set: every part under its final name first, each opened
      // beneath the folder by the volume handlers.
      const int64_t last = LastDiskNumber(zip.DirManager());
      zip.CloseArchive();
      // Every part present is noted (a set that fails goes with all of
      // them), the first missing one is the reason to wait.
      RawByteString missing;
      for (int64_t n = 0; n < last; ++n) {
        char digits[16];
        std::snprintf(digits, sizeof digits, ".Z%02d", static_cast<int>(n + 1));
        const UnicodeString stem = name.substr(0, name.size() - ExtractFileExtEx(name).size());
        const UnicodeString part = FindVolume(stem + U(digits));
        if (!part.empty()) {
          set_parts_.push_back(part);
        } else if (missing.empty()) {
          missing = "Part " + Utf8Encode(package_folder_path_ + stem + U(digits)) +
                    " of the split package is not there yet";
        }
      }
      if (!missing.empty()) {
        LastErrorMessage = missing;
        ClosePackageFile();
        return false;
      }
      ClosePackageFile();
      zip.FileName = file_name;
      zip.OpenArchiveWithMode(kZFOpenReadOnly);
    }
  } catch (const EZFException& e) {
    // A package whose end record is there is whole: what refused it (a
    // directory that cannot be read, entries that overlap, too many
    // entries) stays as it is, and waiting cannot help. Only a split set
    // may still lack a part.
    bool whole = false;
    if (package_stream_ != nullptr && set_parts_.empty()) {
      try {
        TZFDirManager end(package_stream_.get(), false, nullptr);
        end.HasEndRecord();
        whole = end.EndRecordFound && LastDiskNumber(&end) == 0;
      } catch (const std::exception&) {
      }
    }
    OpenRefused = whole;
    if (e.ErrorCode != 48) {
      LastErrorMessage = ExceptionMessage(e);
    } else if (whole) {
      LastErrorMessage = "The package's central directory is damaged: it cannot be read";
    } else {
      LastErrorMessage =
          "The package is not complete: its end of central directory record is missing";
    }
    try {
      zip.CloseArchive();
    } catch (...) {
    }
    ClosePackageFile();
  } catch (const std::exception& e) {
    LastErrorMessage = ExceptionMessage(e);
    try {
      zip.CloseArchive();
    } catch (...) {
    }
    ClosePackageFile();
  }
  return zip.GetActive();
}

void TdmRemoteZIP::ExtractPackage(TExtractionWriter& writer) {
  CP("ExtractPackage");
  if (IsVxPackage) {
    CP("ExtractVx");
    TVxArchive& archive = *VxArchive;
    // Records the reader had to drop are files of the package that cannot
    // be unpacked: the package does not count as unpacked whole.
    if (archive.DroppedRecordCount() > 0) {
      ExtractFailed = true;
      LastErrorMessage = "Error " + Number(archive.DroppedRecordCount()) +
                         " directory records point outside the package's data; their files "
                         "cannot be read";
      AddLogLine(LastErrorMessage);
    }
    TVxPackageEntries entries(archive, VxOptions.Password, Utf8Encode(package_name_),
                              [this](const RawByteString& line) { AddLogLine(line); });
    writer.Run(entries);
    if (writer.Result().Failed > 0) {
      ExtractFailed = true;
      LastErrorMessage = entries.LastFailure;
    }
    CP("ExtractVxX");
    return;
  }
  TZipArchiver& zip = *archiver_;
  ExtractFailed = false;
  zip.FailedFileCount = 0;
  AddLogLine("Unpacking " + Utf8Encode(zip.FileName));
  TZipPackageEntries entries(zip);
  {
    // Item processing of all archivers is one at a time.
    zip.LockArchiver();
    struct TUnlock {
      TZipArchiver& zip;
      ~TUnlock() { zip.UnlockArchiver(); }
    } unlock{zip};
    writer.Run(entries);
  }
  const TExtractionResult& result = writer.Result();
  zip.ProcessedFileNo = result.Written + result.Folders + result.Skipped;
  AddLogLine("Extracted " + Number(zip.ProcessedFileNo) + " files.");
  // Every failing entry went to the failure handler.
  if (result.Failed > 0) ExtractFailed = true;
  CP("ExtractPackageX");
}

bool TdmRemoteZIP::IsOpenedPackage(const UnicodeString& name) const {
  struct stat status {};
  const UnicodeString leaf = ExtractFileNameEx(name);
  return LeafStatus(package_folder_.get(), leaf, status) && S_ISREG(status.st_mode) &&
         status.st_dev == package_device_ && status.st_ino == package_inode_;
}

bool TdmRemoteZIP::IsReadVolume(const UnicodeString& leaf) const {
  const auto it = std::find(volume_names_.begin(), volume_names_.end(), leaf);
  if (it == volume_names_.end()) return false;
  const auto& [device, inode] = volume_ids_[static_cast<size_t>(it - volume_names_.begin())];
  struct stat status {};
  return LeafStatus(package_folder_.get(), leaf, status) && S_ISREG(status.st_mode) &&
         status.st_dev == device && status.st_ino == inode;
}

void TdmRemoteZIP::DeleteUnpackedPackage(const UnicodeString& name) {
  if (package_folder_ == nullptr) return;
  // Only the files that were unpacked: a file a client put under one of
  // their names meanwhile is not one of them.
  if (IsOpenedPackage(name)) {
    package_folder_->DeleteFile(ExtractFileNameEx(name));
  }
  for (const UnicodeString& part : volume_names_) {
    if (IsReadVolume(part)) package_folder_->DeleteFile(part);
  }
}

void TdmRemoteZIP::ClosePackage() {
  CP("ClosePackage");
  if (IsVxPackage) {
    VxArchive.reset();
    ClosePackageFile();
    return;
  }
  try {
    archiver_->CloseArchive();
  } catch (...) {
    ClosePackageFile();
    throw;
  }
  ClosePackageFile();
}
// ------------------------------------------------------------ zipping

namespace {

// Adds the one file SourceFile names; raises when it did not become an
// entry (it is gone, or is no regular file), so that a ZIP never lacks a
// part it was asked to hold.
void AddOneFile(TdmRemoteZIP& zip, const UnicodeString& source_file) {
  TZipArchiver& archiver = zip.Archiver();
  const int32_t before = archiver.GetFileCount();
  archiver.AddFiles(source_file, false, 0, 0, kDefaultSearchAttr, UnicodeString());
  if (archiver.GetFileCount() != before + 1) {
    throw EWriteError("Cannot zip \"" + Utf8Encode(source_file) + "\": " +
                      (zip.ExtractFailed ? zip.LastErrorMessage : RawByteString("no such file")));
  }
}

}  // namespace

bool ZipSingleFile(const UnicodeString& source_file, const UnicodeString& zip_file,
                   const UnicodeString& stored_name) {
  return ZipSingleFileAhead(source_file, zip_file, stored_name, nullptr);
}

std::unique_ptr<TZFDeflateAhead> NewListingDeflateAhead() {
  // Deflated output beyond this (a part of names that hardly shrink) is not
  // held in memory: such a part is deflated from its file instead.
  constexpr int64_t kHeldOutputLimit = 64 * 1024 * 1024;
  return std::make_unique<TZFDeflateAhead>(ModeForLevel(clMax), 0, kHeldOutputLimit);
}

bool ZipSingleFileAhead(const UnicodeString& source_file, const UnicodeString& zip_file,
                        const UnicodeString& stored_name, const TZFDeflateAhead* ahead) {
  CP("ZipSingle");
  TdmRemoteZIP zip;
  if (!zip.CreateZip(zip_file)) return false;
  // The part goes in under its bare file name, never a folder path.
  zip.StoredName = Utf8Encode(ExtractFileNameEx(stored_name));
  zip.Archiver().SetDeflatedAhead(ahead);
  AddOneFile(zip, source_file);
  zip.Archiver().SetDeflatedAhead(nullptr);
  zip.CloseZip();
  CP("ZipSingleX");
  return true;
}

bool ZipFileList(TThreadsafeStringList& files, const UnicodeString& zip_file) {
  CP("ZipList");
  TZippingScope counted;
  TdmRemoteZIP zip;
  if (!zip.CreateZip(zip_file)) return false;
  TZipArchiver& archiver = zip.Archiver();
  zip.StoredName.clear();
  archiver.Options.Recurse = false;
  archiver.BeginUpdate();
  const int32_t count = files.GetCount();
  for (int32_t i = 0; i < count; ++i) {
    if (ServiceStopping.load(std::memory_order_acquire)) break;
    AddOneFile(zip, files.GetW(i));
  }
  if (ServiceStopping.load(std::memory_order_acquire)) {
    archiver.CancelUpdate();
  } else {
    archiver.EndUpdate();
  }
  zip.CloseZip();
  CP("ZipListX");
  return true;
}

}  // namespace vantorell
