#include "service/remote_zip.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/checkpoints.h"
#include "foundation/error_text.h"
#include "foundation/path_utils.h"
#include "service/listing_files.h"
#include "service/package_unpacker.h"
#include "service/product_constants.h"
#include "service/remote_service.h"
#include "service/service_settings.h"
#include "system/confined_folder.h"
#include "system/file_api.h"
#include "system/host_utils.h"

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
  if (package_folder_ >= 0) ::close(package_folder_);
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
