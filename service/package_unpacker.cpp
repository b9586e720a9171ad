// The package check of a package folder, and the unpacking half of
// TdmRemoteZIP: opening, unpacking and closing one package.
#include "service/package_unpacker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/vx_archive.h"
#include "archive/vx_reader.h"
#include "foundation/checkpoints.h"
#include "foundation/descriptor_io.h"
#include "foundation/final_file.h"
#include "foundation/path_utils.h"
#include "foundation/stream.h"
#include "foundation/unicode.h"
#include "service/product_constants.h"
#include "service/remote_service.h"
#include "service/remote_zip.h"
#include "service/service_settings.h"
#include "system/confined_folder.h"
#include "system/file_api.h"
#include "system/file_copy.h"
#include "system/path_cleanup.h"
#include "zip/extract_folder.h"

namespace vantorell {

namespace {

// Searches with all attributes, as the find functions count them.
constexpr int32_t kAllAttributes = 0x5FF;
// The ".err" suffix is tried up to this many times over.
constexpr int kMaxErrRepetitions = 26;
// The bytes of an entry copied at a time.
constexpr int64_t kCopyChunk = 1 << 20;

RawByteString Number(int64_t value) { return RawByteString(std::to_string(value)); }

// A regular file under exactly this name (a link is not followed).
bool IsRegularFile(const UnicodeString& path) {
  struct stat status {};
  return ::lstat(FileNameEncode(path).c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The status line's "Extract:" text: one byte per UTF-16 unit (its low
// byte), at most 255.
RawByteString ShortResultText(const UnicodeString& text) {
  RawByteString bytes;
  const size_t n = std::min<size_t>(text.size(), 255);
  bytes.reserve(n);
  for (size_t i = 0; i < n; ++i) bytes += static_cast<char>(text[i] & 0xFF);
  return bytes;
}

// The names of the packages that Folder + Mask finds. Folders are passed
// over, and so is anything else that is not a plain file (a link or a pipe
// planted under a package name): none of them is a package.
std::vector<UnicodeString> FindPackages(const UnicodeString& folder, const char* mask) {
  std::vector<UnicodeString> names;
  TSearchRecW rec;
  int32_t result = FindFirstW(folder + U(mask), kAllAttributes, rec);
  while (result == 0) {
    if (S_ISREG(rec.StatBuf.st_mode)) names.push_back(rec.Name);
    result = FindNextW(rec);
  }
  FindCloseW(rec);
  return names;
}

// Opens Path for reading: a regular file under that very name, not empty.
// -1 with Message set otherwise.
int OpenPackageFile(const UnicodeString& path, RawByteString& message) {
  const RawByteString bytes = FileNameEncode(path);
  const int fd = RetryOnInterrupt(
      [&] { return ::open(bytes.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) {
    message =
        "Cannot open package " + Utf8Encode(path) + ": " +
        (errno == ELOOP ? RawByteString("it is a link") : RawByteString(std::strerror(errno)));
    return -1;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    message = "Cannot open package " + Utf8Encode(path) + ": it is not a regular file";
    ::close(fd);
    return -1;
  }
  if (status.st_size == 0) {
    // Nothing uploaded yet.
    message = "Cannot open package " + Utf8Encode(path) + ": the file is empty";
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

// A FILETIME as the time of the file system.
struct timespec FileTimeToTimespec(int64_t file_time) {
  constexpr int64_t kUnixEpoch = 116444736000000000LL;  // 1970-01-01 as a FILETIME
  const int64_t ticks = file_time - kUnixEpoch;
  int64_t seconds = ticks / 10000000;
  int64_t rest = ticks % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --seconds;
  }
  return {static_cast<time_t>(seconds), static_cast<long>(rest * 100)};
}

// Writes the failure log of a package as a final file.
void WriteFailureLog(const UnicodeString& log_path, const RawByteString& text) {
  const RawByteString folder = FileNameEncode(ExtractFilePathEx(log_path));
  const RawByteString name = FileNameEncode(ExtractFileNameEx(log_path));
  TFileDescriptor dir(
      ::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    throw EFCreateError("Cannot create file \"" + Utf8Encode(log_path) + "\". " +
                        std::strerror(errno));
  }
  // A file a client left under the temporary name is never taken for ours.
  TFinalFile log(dir.Get(), name, 0644, false);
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

bool TdmRemoteZIP::OpenPackage(const UnicodeString& file_name) {
  CP("OpenPackage");
  ExtractFailed = false;
  UnzipLogLines->Clear();
  // Nothing of an earlier package of the same check may show in this one's
  // log.
  LastErrorMessage.clear();
  LastErrorCode = 0;
  LastWin32Error = 0;
  volume_count_ = 0;
  volume_names_.clear();
  VxArchive.reset();
  ClosePackageFile();
  IsVxPackage = WideLowerCase(ExtractFileExtEx(file_name)) == u".vx";
  package_name_ = file_name;

  package_device_ = 0;
  package_inode_ = 0;
  package_fd_ = OpenPackageFile(file_name, LastErrorMessage);
  if (package_fd_ < 0) return false;
  struct stat status {};
  if (::fstat(package_fd_, &status) == 0) {
    package_device_ = status.st_dev;
    package_inode_ = status.st_ino;
  }
  package_stream_ = std::make_unique<THandleStream>(package_fd_);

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
  try {
    zip.FileName = file_name;
    zip.SetPassword(TPasswordString());
    // A single-file package is read through the descriptor opened above, so
    // nothing swapped in under its name meanwhile is read instead.
    zip.OpenArchiveOnStream(*package_stream_, false);
    if (LastDiskNumber(zip.DirManager()) > 0) {
      // A split set: its parts are opened by their names, each one looked
      // at by the volume handlers first.
      zip.CloseArchive();
      ClosePackageFile();
      zip.FileName = file_name;
      zip.OpenArchiveWithMode(kZFOpenReadOnly);
      // A set that is not complete yet (a part still being uploaded, or
      // not there at all) is not opened: it stays for a later cycle.
      const int64_t last = LastDiskNumber(zip.DirManager());
      for (int64_t n = 0; n < last && zip.GetActive(); ++n) {
        UnicodeString part = zip.GetVolumeFileName(file_name, static_cast<int32_t>(n), true);
        if (!FindPackageVolume(part)) {
          LastErrorMessage = "Part " + Utf8Encode(part) + " of the split package is missing";
          zip.CloseArchive();
        }
      }
    }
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
  CP("ExtractPackage");
  if (IsVxPackage) {
    ExtractVxPackage(dest_folder, true);
    return;
  }
  TZipArchiver& zip = *archiver_;
  zip.BaseDir = dest_folder;
  ExtractFailed = false;
  zip.Options.StorePath = relative_paths ? spRelativePath : spFullPath;
  zip.FileMasks.Clear();
  zip.FileMasks.AddW(u"*");
  AddLogLine("Unpacking " + Utf8Encode(zip.FileName));
  zip.ExtractFiles();
  AddLogLine("Extracted " + Number(zip.ProcessedFileNo) + " files.");
  // Every failing entry went to the failure handler; the count is the
  // engine's own word for it.
  if (zip.FailedFileCount > 0) ExtractFailed = true;
  if (zip.GetSpanningMode() != smNone) {
    volume_count_ = std::max<int32_t>(zip.VolumeInfo().LastNumber, 0);
    volume_names_ = zip.ReadVolumeFileNames();
  }
  CP("ExtractPackageX");
}

void TdmRemoteZIP::ExtractVxPackage(const UnicodeString& dest_folder, bool set_times) {
  CP("ExtractVx");
  TVxArchive& archive = *VxArchive;
  const RawByteString package_name = Utf8Encode(package_name_);
  const bool backslashes = archive.PathDelimiter() != "/";
  UnicodeString dest = dest_folder;
  if (dest.empty() || dest.back() != u'/') dest += u'/';

  // A failing entry fails the package; its line is logged and kept as the
  // package's last error.
  auto Fail = [this](const RawByteString& line) {
    AddLogLine(line);
    ExtractFailed = true;
    LastErrorMessage = line;
  };
  TZFExtractFolder folder;
  if (!folder.Open(dest_folder, false)) {
    Fail("Unable to open folder " + Utf8Encode(dest_folder) + ": " + std::strerror(errno));
    return;
  }
  bool written = false;
  const int32_t count = archive.FileCount();
  for (int32_t i = 0; i < count; ++i) {
    const TMultiVxDirectoryRecord record = archive.FileRecord(i);
    const RawByteString stored = archive.FileName(i);
    const size_t slash = stored.rfind('/');
    const RawByteString name_part =
        slash == RawByteString::npos ? stored : stored.substr(slash + 1);
    std::unique_ptr<TDeVxReadStream> reader;
    try {
      AddLogLine("Extracting " + package_name + ", Sizes: " + Number(record.OriginalSize) +
                 " Bytes, compressed: " + Number(record.CompressedSize) + " Bytes for " +
                 name_part);
      reader = archive.GetFileReadStream(i, VxOptions.Password);

      // The target: whole components inside the incoming folder.
      UnicodeString relative = FileNameDecode(stored);
      if (backslashes) std::replace(relative.begin(), relative.end(), u'\\', u'/');
      std::vector<RawByteString> parts;
      UnicodeString shown;
      if (!SplitTargetName(relative, parts, shown) || parts.empty()) {
        Fail("Error Refused extraction target \"" + Utf8Encode(dest + relative) +
             "\" (it leads out of the folder) extracting " + name_part);
        reader->SetFinished(true);
        continue;
      }
      const UnicodeString target = dest + shown;

      // Its folder, made where missing, no link followed on the way.
      const int parent = folder.OpenFolder(parts, parts.size() - 1, true);
      if (parent < 0) {
        Fail("Unable to create folder for " + Utf8Encode(target) + ": " + std::strerror(errno));
        reader->SetFinished(true);
        continue;
      }

      try {
        // Nothing already in the folder is taken for a left-over temporary
        // file; the file takes its name only when it is whole and checked.
        TFinalFile out(parent, parts.back(), 0644, false);
        out.SetFlushOnCommit(false);
        // Never more than the entry says it holds: a stream that restores
        // more is refused before the surplus reaches the disk.
        std::vector<uint8_t> buffer(static_cast<size_t>(kCopyChunk));
        int64_t copied = 0;
        for (;;) {
          const int64_t want = std::min<int64_t>(kCopyChunk, record.OriginalSize + 1 - copied);
          if (want <= 0) {
            throw EWriteError("Entry restores more than its stated size of " +
                              Number(record.OriginalSize) + " bytes");
          }
          const int64_t n = reader->Read(buffer.data(), want);
          if (n <= 0) break;
          out.Write(buffer.data(), static_cast<size_t>(n));
          copied += n;
        }
        reader->EnsureETagVerified();
        if (TStream* meta = reader->DecryptedMetaStream()) {
          try {
            meta->SetPosition(0);
            RestoreFileMetadataFromStream(meta, target, true, true, nullptr, amUntrusted,
                                          out.Handle());
          } catch (const std::exception& e) {
            AddLogLine(ExceptionMessage(e));
          }
        }
        reader->SetFlushOnDestroy(false);
        struct stat status {};
        if (::fstat(out.Handle(), &status) != 0 || status.st_size != record.OriginalSize) {
          Fail("Warning: File size for " + Utf8Encode(target) +
               " could not be verified (should be " + Number(record.OriginalSize) + ")");
          out.Discard();
          continue;
        }
        // An entry without a time (0) keeps the time of its unpacking.
        if (set_times && record.ModificationTime > 0) {
          const int64_t access =
              record.AccessTime > 0 ? record.AccessTime : record.ModificationTime;
          const struct timespec times[2] = {FileTimeToTimespec(access),
                                            FileTimeToTimespec(record.ModificationTime)};
          if (::futimens(out.Handle(), times) != 0) {
            AddLogLine("Could not set timestamps for " + Utf8Encode(target) + ": " +
                       std::strerror(errno));
          }
        }
        // The mode the metadata gave (or the default) stays the file's.
        out.SetFinalMode(status.st_mode & 07777);
        out.Commit();
        written = true;
      } catch (const std::exception& e) {
        Fail("Error " + ExceptionMessage(e) + " extracting " + name_part);
        reader->SetFinished(true);
      }
    } catch (const std::exception& e) {
      Fail("Error " + ExceptionMessage(e) + " extracting " + name_part);
      if (reader) reader->SetFinished(true);
    }
  }
  // The files were renamed into place without a flush each: one flush of
  // their file system before the package goes.
  if (written && !folder.Flush()) {
    Fail("Error " + RawByteString(std::strerror(errno)) + " flushing the unpacked files");
  }
  CP("ExtractVxX");
}

bool TdmRemoteZIP::IsOpenedPackage(const UnicodeString& path) const {
  struct stat status {};
  return ::lstat(FileNameEncode(path).c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         status.st_dev == package_device_ && status.st_ino == package_inode_;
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

bool FindPackageVolume(UnicodeString& volume_file_name) {
  auto find = [](UnicodeString& name) {
    if (IsRegularFile(name)) return true;
    TSearchRecW rec;
    int32_t result = FindFirstW(name + u"*" + TempSuffixPlain(), kAllAttributes, rec);
    while (result == 0) {
      if (S_ISREG(rec.StatBuf.st_mode)) {
        name = RemoveDoubleSeparators(ExtractFilePathEx(name) + rec.Name);
        return true;
      }
      result = FindNextW(rec);
    }
    return false;
  };
  if (find(volume_file_name)) return true;
  // Parts named "x.Z01" are often written "x.z01" (Info-ZIP on Linux).
  const size_t n = volume_file_name.size();
  if (n >= 4 && volume_file_name[n - 4] == u'.' && volume_file_name[n - 3] == u'Z') {
    UnicodeString lower = volume_file_name;
    lower[n - 3] = u'z';
    if (find(lower)) {
      volume_file_name = lower;
      return true;
    }
  }
  return false;
}

bool DeletePackageFile(const UnicodeString& path) {
  if (!FileExistsW(path)) {
    TSearchRecW rec;
    if (FindFirstW(path + u"*" + TempSuffixPlain(), kAllAttributes, rec) == 0) {
      const UnicodeString found = RemoveDoubleSeparators(ExtractFilePathEx(path) + rec.Name);
      FindCloseW(rec);
      return DeleteFileW(found);
    }
  }
  return DeleteFileW(path);
}

bool CheckPackageFolder(TVantorell_RemoteService& service, const UnicodeString& package_folder) {
  if (package_folder.empty()) return false;
  CP("CheckPkgFolder");
  const UnicodeString folder = IncomingPackageFolder(package_folder);
  const RawByteString shown_folder = Utf8Encode(folder);
  service.SetStatus(2, "Checking:\r\n" + shown_folder + "*.zip", false, false);

  // Vx packages only in a cycle that finds no ZIP package.
  std::vector<UnicodeString> names = FindPackages(folder, "*.zip");
  if (names.empty()) names = FindPackages(folder, "*.vx");
  if (names.empty()) {
    service.SetStatus(1, "Unzipper: Idle. Watching \r\n" + shown_folder + "*.zip, *.vx", false,
                      false);
    return false;
  }

  TdmRemoteZIP zip;
  for (const UnicodeString& name : names) {
    if (ServiceStopping.load(std::memory_order_acquire)) break;
    const UnicodeString path = RemoveDoubleSeparators(folder + name);
    const RawByteString shown = Utf8Encode(path);
    service.SetLastResultText(ShortResultText(u"Extract:" + name));
    service.SetStatus(2, "Extracting Package file:\r\n" + shown, true, true);
    if (!zip.OpenPackage(path)) continue;  // stays for a later cycle

    bool success = false;
    int32_t volumes = 0;
    std::vector<UnicodeString> volume_names;
    try {
      zip.ExtractPackage(true, folder);
      volumes = zip.IsVxPackage ? 0 : zip.PackageVolumeCount();
      volume_names = zip.PackageVolumeNames();
      success = !zip.ExtractFailed;
      zip.ClosePackage();
    } catch (const std::exception& e) {
      zip.AddLogLine("Error " + ExceptionMessage(e) + " extracting " + shown);
      if (zip.LastErrorMessage.empty()) zip.LastErrorMessage = ExceptionMessage(e);
      try {
        zip.ClosePackage();
      } catch (...) {
      }
      success = false;
    }

    if (success) {
      service.SetStatus(2, "Deleting file\r\n" + shown, true, true);
      // Only the package that was unpacked: a file a client put under its
      // name meanwhile (or an upload still under another name) is not it.
      if (zip.IsOpenedPackage(path)) DeleteFileW(path);
      // The parts of a split set: "x.z01" to the last number, and those
      // read under other names (a temporary suffix, upper-case parts).
      const UnicodeString stem = path.substr(0, path.size() >= 2 ? path.size() - 2 : 0);
      for (int32_t i = 1; i <= volumes; ++i) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%02d", static_cast<int>(i));
        DeletePackageFile(stem + U(digits));
      }
      for (const UnicodeString& part : volume_names) {
        if (part != path && IsRegularFile(part)) DeleteFileW(part);
      }
      service.SetStatus(2, "Done with file\r\n" + shown, true, true);
      continue;
    }

    service.SetStatus(2, "Error extracting Package file. Renaming to .err:\r\n" + shown, true,
                      true);
    UnicodeString suffix;
    for (int n = 1; n <= kMaxErrRepetitions; ++n) {
      suffix += u".err";
      if (RenameFileW(path, path + suffix)) break;
    }
    const RawByteString headline = "Error extracting Package file. Renaming to .err: " + shown;
    RawByteString text = headline + "\n\n";
    text += "LastErrorMessage: " + zip.LastErrorMessage + "\n";
    text += "LastErrorCode:    " + Number(zip.LastErrorCode) + "\n";
    text += "LastWin32Error:   " + Number(zip.LastWin32Error) + "\n";
    text += "OpenError:        FALSE\n\n";
    const int32_t lines = zip.UnzipLogLines->GetCount();
    for (int32_t i = 0; i < lines; ++i) text += zip.UnzipLogLines->Get(i) + "\n";
    text += "\n";
    WriteFailureLog(path + suffix + u".log", text);
    zip.UnzipLogLines->Clear();
    AppendServiceLogLine(Utf8Decode(headline));
    AppendServiceLogLine(Utf8Decode("LastErrorMessage: " + zip.LastErrorMessage));
    AppendServiceLogLine(Utf8Decode("LastErrorCode:    " + Number(zip.LastErrorCode)));
    AppendServiceLogLine(Utf8Decode("LastWin32Error:   " + Number(zip.LastWin32Error)));
    AppendServiceLogLine(u"OpenError:        N");
  }
  CP("CheckPkgFolderX");
  return false;
}

void CheckServicePackageFolder(TVantorell_RemoteService& service, const RawByteString& folder) {
  CheckPackageFolder(service, FileNameDecode(folder));
}

}  // namespace vantorell
