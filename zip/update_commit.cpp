// The commit of an update transaction: every entry from the first changed
// one on is rewritten in place, with the old tail of the archive kept aside
// (in memory when it is small, else in a private temporary file) and put back
// byte for byte when the commit fails or is cancelled.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/checkpoints.h"
#include "foundation/last_error.h"
#include "foundation/utf8_file_stream.h"
#include "system/host_utils.h"
#include "zip/archive_updater.h"
#include "zip/archiver.h"
#include "zip/stored_names.h"

namespace vantorell {
namespace {

// Tails up to this size are kept in memory instead of a temporary file.
constexpr int64_t kMemoryTailLimit = 8 << 20;

// A stream over a descriptor that it owns.
class TOwnedHandleStream : public TUtf8HandleStream {
 public:
  explicit TOwnedHandleStream(int fd) : TUtf8HandleStream(fd) {}
  ~TOwnedHandleStream() override { ::close(handle_); }
  TOwnedHandleStream(const TOwnedHandleStream&) = delete;
  TOwnedHandleStream& operator=(const TOwnedHandleStream&) = delete;
};

uint32_t RandomBelowMillion() {
  uint32_t value = 0;
  if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    value =
        static_cast<uint32_t>(::getpid()) * 2654435761u ^ static_cast<uint32_t>(::time(nullptr));
  }
  return value % 1000000;
}

}  // namespace

UnicodeString TZFBaseArchiver::GetTempArchiveName(std::unique_ptr<TStream>* created) {
  const UnicodeString folder = ZipIncludeTrailingSlash(GetTempPath());
  for (int attempt = 0;; ++attempt) {
    const UnicodeString name =
        folder + u"vantorellzip" + Utf8Decode(std::to_string(RandomBelowMillion())) + u".tmp";
    // Created exclusively, never through a link and never over an existing
    // file: the name alone is predictable.
    const RawByteString path = Utf8Encode(name);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (created != nullptr) {
        *created = std::make_unique<TOwnedHandleStream>(fd);
      } else {
        ::close(fd);
      }
      return name;
    }
    if (errno != EEXIST || attempt > 1000) throw EZFException(19, {name}, errno, this);
  }
}

void TZFBaseArchiver::UndoCommit(TStream* backup, const UnicodeString& backup_name,
                                 int64_t start_offset) {
  FDirManager->Items.Assign(FDirManager->SavedItems);
  if (FCompressedStream == nullptr) return;
  FCompressedStream->SetSize(start_offset);
  FCompressedStream->SetPosition(start_offset);
  if (backup != nullptr) {
    backup->SetPosition(0);
    const int64_t n = backup->GetSize();
    if (n > 0) FCompressedStream->CopyFrom(*backup, n);
  } else {
    FDirManager->SaveDir(true, FCompressedStream);
  }
  (void)backup_name;
}

void TZFBaseArchiver::CommitUpdate() {
  if (!FUpdater->EndTransaction()) return;
  TZFDirArray& items = FDirManager->Items;
  TZFDirArray& saved = FDirManager->SavedItems;
  ProcessedFileNo = 0;
  ProcessedFileCount = 0;
  ProcessedFilesSize = 0;
  ProcessedFilesTotalSize = 0;
  FCancel = false;
  FProgressEnabled = true;
  TZFProcessOperation overall = poDelete;
  bool overall_set = false;
  for (int32_t i = 0; i < items.Count(); ++i) {
    const TDirItem& item = items.Items(i);
    if (!item.Modified) continue;
    ProcessedFilesTotalSize += static_cast<int64_t>(item.UncompressedSize64());
    ++ProcessedFileCount;
    if (!overall_set) overall = item.Operation, overall_set = true;
  }
  const int32_t shorter = std::min(items.Count(), saved.Count());
  int32_t first = shorter;
  for (int32_t i = 0; i < shorter; ++i) {
    if (items.Items(i).Modified ||
        TZFDirArray::NameKey(items.Items(i).Name) != TZFDirArray::NameKey(saved.Items(i).Name)) {
      first = i;
      break;
    }
  }
  DoOnOverallProgress(0.0, overall, ppStart, FCancel);
  if (FCancel) {
    items.Assign(saved);
    FProgressEnabled = false;
    return;
  }
  CP("ZFCU");
  int64_t start_offset;
  if (first < saved.Count()) {
    start_offset = static_cast<int64_t>(saved.Items(first).LocalHeaderOffset64());
  } else if (saved.Count() > 0) {
    start_offset = FDirManager->CentralDirStart;
  } else {
    start_offset = FDirManager->DataShift;
  }
  start_offset = std::clamp<int64_t>(start_offset, 0, FCompressedStream->GetSize());
  // The old tail (entries and directory) is kept whole, so that a failure
  // puts the file back exactly as it was.
  std::unique_ptr<TStream> backup;
  UnicodeString backup_name;
  const int64_t tail = FCompressedStream->GetSize() - start_offset;
  if (tail > 0) {
    if (tail <= kMemoryTailLimit) {
      backup = std::make_unique<TMemoryStream>();
    } else {
      backup_name = GetTempArchiveName(&backup);
    }
    FCompressedStream->SetPosition(start_offset);
    backup->CopyFrom(*FCompressedStream, tail);
  }
  auto drop_backup = [&]() {
    backup.reset();
    if (!backup_name.empty()) ZipDeleteFile(backup_name);
    backup_name.clear();
  };
  TZFAction action = fxaIgnore;
  try {
    FCompressedStream->SetSize(start_offset);
    FCompressedStream->SetPosition(start_offset);
    FVolumeInfo.SetFirst(true);
    int32_t i = first;
    while (!FCancel && i < items.Count()) {
      const int64_t item_start = FCompressedStream->GetPosition();
      bool written = false;
      do {
        action = fxaIgnore;
        TDirItem& item = items.Items(i);
        if (item.Modified && item.Operation != poRename && item.Operation != poChangeComment &&
            item.Operation != poChangeAttr) {
          FCompressedStream->SetPosition(item_start);
          written = WriteItem(i, action);
        } else {
          CopyItem(i, backup.get(), start_offset);
          written = true;
        }
      } while (action == fxaRetry);
      if (action == fxaAbort || FCancel) break;
      if (written) {
        ++ProcessedFileNo;
        ++i;
        continue;
      }
      // Whatever the failed entry wrote goes.
      FCompressedStream->SetSize(item_start);
      FCompressedStream->SetPosition(item_start);
      if (items.Items(i).Operation == poAdd) {
        items.Delete(i);
      } else {
        CopyItem(i, backup.get(), start_offset);
        ++i;
      }
    }
    if (!FCancel && action != fxaAbort) {
      FDirManager->SaveDir(true, FCompressedStream);
      drop_backup();
    }
  } catch (...) {
    try {
      UndoCommit(backup.get(), backup_name, start_offset);
    } catch (...) {
    }
    drop_backup();
    FProgressEnabled = false;
    throw;
  }
  if (!FCancel && action != fxaAbort) {
    DoOnOverallProgress(100.0, overall, ppEnd, FCancel);
    for (int32_t i = 0; i < items.Count(); ++i) items.Items(i).Modified = false;
  } else {
    UndoCommit(backup.get(), backup_name, start_offset);
    drop_backup();
  }
  FProgressEnabled = false;
  CP("ZFCUOK");
}

}  // namespace vantorell
