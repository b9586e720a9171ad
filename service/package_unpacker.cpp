// The package check of a package folder, and the unpacking half of
// TdmRemoteZIP: opening, unpacking and closing one package.
//
// The incoming folder is opened once per check, without following a link,
// and every step after that (finding the packages, opening them and their
// parts, unpacking, deleting, the ".err" rename and its log) acts beneath
// that descriptor: a client that swaps the folder for a link meanwhile
// reaches nothing outside.
#include "service/package_unpacker.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "archive/package_extraction.h"
#include "archive/package_readers.h"
#include "archive/vx_archive.h"
#include "archive/vx_reader.h"
#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "foundation/critical_section.h"
#include "foundation/descriptor_io.h"
#include "foundation/final_file.h"
#include "foundation/path_utils.h"
#include "foundation/stream.h"
#include "foundation/unicode.h"
#include "service/package_unpacker_states.h"
#include "service/product_constants.h"
#include "service/remote_service.h"
#include "service/remote_zip.h"
#include "service/service_settings.h"
#include "service/service_test_seam.h"
#include "system/confined_folder.h"
#include "system/file_api.h"
#include "system/path_cleanup.h"
#include "zip/zip_errors.h"

namespace vantorell {

namespace {

// The ".err" suffix is tried up to this many times over.
constexpr int kMaxErrRepetitions = 26;

RawByteString Number(int64_t value) { return RawByteString(std::to_string(value)); }

// The status line's "Extract:" text: one byte per UTF-16 unit (its low
// byte), at most 255.
RawByteString ShortResultText(const UnicodeString& text) {
  RawByteString bytes;
  const size_t n = std::min<size_t>(text.size(), 255);
  bytes.reserve(n);
  for (size_t i = 0; i < n; ++i) bytes += static_cast<char>(text[i] & 0xFF);
  return bytes;
}

// Opens Name in Folder for reading: a regular file under that very name
// (no link followed, no wait on a pipe). -1 with Message set otherwise.
int OpenPackageFile(int folder, const UnicodeString& name, const UnicodeString& shown,
                    RawByteString& message, bool allow_empty) {
  const RawByteString bytes = FileNameEncode(name);
  const int fd = RetryOnInterrupt([&] {
    return ::openat(folder, bytes.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  });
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

// Renames From to To in Folder unless something already has the name To.
bool RenameWithoutReplacing(int folder, const UnicodeString& from, const UnicodeString& to) {
  return RenameNoReplaceAt(folder, FileNameEncode(from).c_str(), folder,
                           FileNameEncode(to).c_str());
}

// Writes the failure log Name of a package in Folder as a final file.
void WriteFailureLog(int folder, const UnicodeString& name, const RawByteString& text) {
  // A file a client left under the temporary name is never taken for ours.
  TFinalFile log(folder, FileNameEncode(name), 0644, false);
  log.Write(text);
  log.Commit();
}

}  // namespace

// ------------------------------------------------------------ the package

void TdmRemoteZIP::ClosePackageFile() {
  package_stream_.reset();
  if (package_fd_ >= 0) ::close(package_fd_);
  package_fd_ = -1;
}

UnicodeString TdmRemoteZIP::FindVolume(const UnicodeString& volume_file_name) const {
  if (package_folder_ < 0) return UnicodeString();
  auto regular = [this](const UnicodeString& leaf) {
    struct stat status {};
    return !leaf.empty() &&
           ::fstatat(package_folder_, FileNameEncode(leaf).c_str(), &status,
                     AT_SYMLINK_NOFOLLOW) == 0 &&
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
  if (package_folder_ < 0) return nullptr;
  const UnicodeString leaf = ExtractFileNameEx(volume_file_name);
  RawByteString message;
  const int fd = OpenPackageFile(package_folder_, leaf, package_folder_path_ + leaf, message, true);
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

bool TdmRemoteZIP::OpenPackage(const UnicodeString& path) {
  const UnicodeString folder = ExtractFilePathEx(path);
  const RawByteString bytes = FileNameEncode(folder.empty() ? UnicodeString(u".") : folder);
  TFileDescriptor dir(::open(bytes.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    LastErrorMessage = "Cannot open folder " + Utf8Encode(folder) + ": " + std::strerror(errno);
    return false;
  }
  return OpenPackage(dir.Get(), folder, ExtractFileNameEx(path));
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
  if (package_folder_ >= 0) ::close(package_folder_);
  package_folder_ = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  package_folder_path_ = folder_path;
  if (package_folder_path_.empty() || package_folder_path_.back() != u'/') {
    package_folder_path_ += u'/';
  }
  const UnicodeString file_name = package_folder_path_ + name;
  IsVxPackage = WideLowerCase(ExtractFileExtEx(name)) == u".vx";
  package_name_ = file_name;

  package_device_ = 0;
  package_inode_ = 0;
  package_fd_ = OpenPackageFile(package_folder_, name, file_name, LastErrorMessage, false);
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

void TdmRemoteZIP::ExtractPackage(bool relative_paths, const UnicodeString& dest_folder) {
  const RawByteString bytes = FileNameEncode(dest_folder.empty() ? UnicodeString(u".") : dest_folder);
  TFileDescriptor dir(::open(bytes.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    throw EFOpenError("Unable to open folder " + Utf8Encode(dest_folder) + ": " +
                      std::strerror(errno));
  }
  TExtractionWriter writer(dir.Get(), dest_folder);
  archiver_->Options.CreateDirs = relative_paths;
  ExtractPackage(writer);
  archiver_->Options.CreateDirs = true;
  if (!writer.Flush()) {
    ExtractFailed = true;
    LastErrorMessage = "Error " + RawByteString(std::strerror(errno)) + " flushing the unpacked files";
  }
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
  return package_folder_ >= 0 &&
         ::fstatat(package_folder_, FileNameEncode(leaf).c_str(), &status, AT_SYMLINK_NOFOLLOW) ==
             0 &&
         S_ISREG(status.st_mode) && status.st_dev == package_device_ &&
         status.st_ino == package_inode_;
}

bool TdmRemoteZIP::IsReadVolume(const UnicodeString& leaf) const {
  const auto it = std::find(volume_names_.begin(), volume_names_.end(), leaf);
  if (it == volume_names_.end() || package_folder_ < 0) return false;
  const auto& [device, inode] = volume_ids_[static_cast<size_t>(it - volume_names_.begin())];
  struct stat status {};
  return ::fstatat(package_folder_, FileNameEncode(leaf).c_str(), &status, AT_SYMLINK_NOFOLLOW) ==
             0 &&
         S_ISREG(status.st_mode) && status.st_dev == device && status.st_ino == inode;
}

void TdmRemoteZIP::DeleteUnpackedPackage(const UnicodeString& name) {
  if (package_folder_ < 0) return;
  // Only the files that were unpacked: a file a client put under one of
  // their names meanwhile is not one of them.
  if (IsOpenedPackage(name)) {
    ::unlinkat(package_folder_, FileNameEncode(ExtractFileNameEx(name)).c_str(), 0);
  }
  for (const UnicodeString& part : volume_names_) {
    if (IsReadVolume(part)) ::unlinkat(package_folder_, FileNameEncode(part).c_str(), 0);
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

// -------------------------------------------------------- the folder check

UnicodeString IncomingPackageFolder(const UnicodeString& package_folder) {
  return IncludeLeadingSlash(
      RemoveDoubleSeparators(package_folder + u"/" + U(kIncomingPackagesFolder) + u"/"));
}

bool DeletePackageFile(const UnicodeString& path) {
  // Only the file of that very name: a file under the temporary suffix is
  // an upload still in progress.
  return DeleteFileW(path);
}

namespace {

// Renames Name in Folder to Name + ".err", or, when an older failure has
// that name (a package that fails every night), to the next longer suffix
// (".err.err" ...); an older failure is never replaced. Suffix: the last
// suffix tried; false when no rename succeeded, with Error why (EEXIST when
// every name was taken).
bool RenameToErr(int folder, const UnicodeString& name, UnicodeString& suffix, int& error) {
  suffix.clear();
  error = 0;
  for (int n = 1; n <= kMaxErrRepetitions; ++n) {
    suffix += u".err";
    if (RenameWithoutReplacing(folder, name, name + suffix)) return true;
    // A reason other than a taken name is the one worth telling.
    if (error == 0 || error == EEXIST) error = errno;
  }
  return false;
}

// Fails the package Name (shown as Path) in Folder: ".err" appended without
// replacing an older failure, the failure log beside the name it got, the
// service log lines. False when the package could not be renamed (it is
// still there under its name); Error then says why.
bool FailPackage(TVantorell_RemoteService& service, TdmRemoteZIP& zip, int folder,
                 const UnicodeString& name, const UnicodeString& path, bool open_error,
                 int& error) {
  const RawByteString shown = Utf8Encode(path);
  service.SetStatus(2, "Error extracting Package file. Renaming to .err:\r\n" + shown, true, true);
  UnicodeString suffix;
  const bool renamed = RenameToErr(folder, name, suffix, error);
  const RawByteString headline = "Error extracting Package file. Renaming to .err: " + shown;
  RawByteString text = headline + "\n\n";
  text += "LastErrorMessage: " + zip.LastErrorMessage + "\n";
  text += "LastErrorCode:    " + Number(zip.LastErrorCode) + "\n";
  text += "LastWin32Error:   " + Number(zip.LastWin32Error) + "\n";
  text += RawByteString("OpenError:        ") + (open_error ? "TRUE" : "FALSE") + "\n";
  // The parts of a split set go with it, each under its own ".err" name,
  // so that nothing of the failed set is taken up again; the log says
  // where each went.
  std::vector<UnicodeString> parts = zip.PackageSetParts();
  for (const UnicodeString& part : zip.PackageVolumeNames()) {
    if (std::find(parts.begin(), parts.end(), part) == parts.end()) parts.push_back(part);
  }
  for (const UnicodeString& part : parts) {
    UnicodeString part_suffix;
    int part_error = 0;
    const bool moved = RenameToErr(folder, part, part_suffix, part_error);
    text += "Part:             " + Utf8Encode(part) +
            (moved ? " renamed to " + Utf8Encode(part + part_suffix)
                   : RawByteString(" could not be renamed")) +
            "\n";
  }
  text += "\n";
  text += zip.LogText();
  text += "\n";
  WriteFailureLog(folder, name + suffix + u".log", text);
  zip.ClearLog();
  AppendServiceLogLine(Utf8Decode(headline));
  AppendServiceLogLine(Utf8Decode("LastErrorMessage: " + zip.LastErrorMessage));
  AppendServiceLogLine(Utf8Decode("LastErrorCode:    " + Number(zip.LastErrorCode)));
  AppendServiceLogLine(Utf8Decode("LastWin32Error:   " + Number(zip.LastWin32Error)));
  AppendServiceLogLine(open_error ? u"OpenError:        Y" : u"OpenError:        N");
  return renamed;
}

// Fails the package as FailPackage does; when it cannot be moved aside it
// is remembered as it is now (State), so that it is not unpacked again
// until it changes, and one line says why.
void FailOrHoldPackage(TVantorell_RemoteService& service, TdmRemoteZIP& zip, int folder,
                       const UnicodeString& name, const UnicodeString& path, bool open_error,
                       const RawByteString& state) {
  int error = 0;
  if (FailPackage(service, zip, folder, name, path, open_error, error)) return;
  NoteStuck(path, state);
  const RawByteString line = "Package could not be renamed to .err (" +
                             (error == EEXIST ? RawByteString("every .err name is taken")
                                              : RawByteString(std::strerror(error))) +
                             "); it is not unpacked again until it changes:\r\n" + Utf8Encode(path);
  service.SetStatus(2, line, true, true);
  AppendServiceLogLine(Utf8Decode(line));
}

}  // namespace

bool CheckPackageFolder(TVantorell_RemoteService& service, const UnicodeString& package_folder) {
  if (package_folder.empty()) return false;
  CP("CheckPkgFolder");
  const UnicodeString folder = IncomingPackageFolder(package_folder);
  const RawByteString shown_folder = Utf8Encode(folder);
  service.SetStatus(2, "Checking:\r\n" + shown_folder + "*.zip", false, false);
  auto idle = [&] {
    service.SetStatus(1, "Unzipper: Idle. Watching \r\n" + shown_folder + "*.zip, *.vx", false,
                      false);
    return false;
  };

  // The package folder itself is the administrator's choice (a link to it
  // is followed); the incoming folder in it is the clients': a link there
  // is refused, and it is opened once for the whole check.
  const RawByteString base_name = FileNameEncode(ExtractFilePathEx(
      folder.substr(0, folder.size() - 1)));
  TFileDescriptor base(::open(base_name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!base) return idle();
  TFileDescriptor incoming(::openat(base.Get(), kIncomingPackagesFolder,
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!incoming) {
    struct stat status {};
    if (::fstatat(base.Get(), kIncomingPackagesFolder, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(status.st_mode)) {
      const RawByteString reason =
          "The incoming folder " + shown_folder + " is a link; it is not used";
      if (NotePending(folder, PackageState(base.Get(), U(kIncomingPackagesFolder), {}), reason) ==
          TPendingVerdict::kReport) {
        service.SetStatus(2, reason, true, true);
        AppendServiceLogLine(Utf8Decode(reason));
      }
    }
    return idle();
  }
  ForgetPending(folder);

  // Vx packages only in a cycle that finds no ZIP package.
  TPartNames parts;
  std::vector<UnicodeString> names = FindPackages(incoming.Get(), u".zip", &parts);
  if (names.empty()) {
    parts.clear();
    names = FindPackages(incoming.Get(), u".vx", &parts);
  }
  ForgetGone(folder, names);
  if (names.empty()) return idle();

  auto zip_object = std::make_unique<TdmRemoteZIP>();
  TdmRemoteZIP& zip = *zip_object;
  bool unpacked_any = false;
  for (const UnicodeString& name : names) {
    if (ServiceStopping.load(std::memory_order_acquire)) break;
    const UnicodeString path = folder + name;
    const RawByteString shown = Utf8Encode(path);
    const RawByteString state = PackageState(incoming.Get(), name, parts);
    // A package that waits is announced once per state, like its reason;
    // one that could not be moved aside is left alone until it changes.
    bool stuck = false;
    bool announced = false;
    if (IsRemembered(path, state, stuck)) {
      if (stuck) continue;
    } else {
      service.SetLastResultText(ShortResultText(u"Extract:" + name));
      service.SetStatus(2, "Extracting Package file:\r\n" + shown, true, true);
      announced = true;
    }
    auto announce = [&] {
      if (announced) return;
      service.SetLastResultText(ShortResultText(u"Extract:" + name));
      service.SetStatus(2, "Extracting Package file:\r\n" + shown, true, true);
      announced = true;
    };
    if (!zip.OpenPackage(incoming.Get(), folder, name)) {
      if (zip.OpenRefused) {
        // Whole but refused: no wait can change that.
        ForgetPending(path);
        announce();
        service.SetStatus(2, "Package refused: " + zip.LastErrorMessage, true, true);
        FailOrHoldPackage(service, zip, incoming.Get(), name, path, true, state);
        continue;
      }
      // Not whole yet, or no package at all: it stays for a later cycle.
      // Why is reported once; a package that stays unchanged (with every
      // part of its set) and unreadable for the settling time fails.
      switch (NotePending(path, state, zip.LastErrorMessage)) {
        case TPendingVerdict::kReport:
          announce();
          service.SetStatus(2, "Package not opened (tried again later): " + zip.LastErrorMessage,
                            true, true);
          AppendServiceLogLine(Utf8Decode("Package not opened: " + zip.LastErrorMessage));
          break;
        case TPendingVerdict::kWait:
          break;
        case TPendingVerdict::kFail:
          ForgetPending(path);
          FailOrHoldPackage(service, zip, incoming.Get(), name, path, true, state);
          break;
      }
      continue;
    }
    ForgetPending(path);
    announce();
    unpacked_any = true;

    bool success = false;
    bool stopped = false;
    try {
      TExtractionWriter writer(incoming.Get(), folder);
      writer.StopQuery = [] { return ServiceStopping.load(std::memory_order_acquire); };
      zip.ExtractPackage(writer);
      success = !zip.ExtractFailed;
      zip.ClosePackage();
      // The files were renamed into place without a flush each: one flush
      // of their file system before the package goes.
      if (success && !writer.Flush()) {
        zip.LastErrorMessage =
            "Error " + RawByteString(std::strerror(errno)) + " flushing the unpacked files";
        zip.AddLogLine(zip.LastErrorMessage);
        success = false;
      }
    } catch (const EExtractionStopped&) {
      stopped = true;
      try {
        zip.ClosePackage();
      } catch (...) {
      }
    } catch (const std::exception& e) {
      zip.AddLogLine("Error " + ExceptionMessage(e) + " extracting " + shown);
      if (zip.LastErrorMessage.empty()) zip.LastErrorMessage = ExceptionMessage(e);
      try {
        zip.ClosePackage();
      } catch (...) {
      }
      success = false;
    }
    if (stopped) {
      // The package stays as it is, for the next run; the files already
      // whole stay too.
      service.SetStatus(2, "Service stopping: package left for the next run:\r\n" + shown, true,
                        true);
      break;
    }

    if (success) {
      service.SetStatus(2, "Deleting file\r\n" + shown, true, true);
      // The package and the parts of its set that were read, each only
      // while it is still the file read.
      zip.DeleteUnpackedPackage(name);
      service.SetStatus(2, "Done with file\r\n" + shown, true, true);
      continue;
    }
    FailOrHoldPackage(service, zip, incoming.Get(), name, path, false, state);
  }
  zip_object.reset();
  // A large package leaves the heap of this thread with much free memory
  // (its directory, names and index): it goes back to the system, not held
  // until the next large package.
  if (unpacked_any) ::malloc_trim(0);
  CP("CheckPkgFolderX");
  return false;
}

void CheckServicePackageFolder(TVantorell_RemoteService& service, const RawByteString& folder) {
  CheckPackageFolder(service, FileNameDecode(folder));
}

}  // namespace vantorell
