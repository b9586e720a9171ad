// The update transaction (begin, end, cancel), the making of a new archive,
// and the commit: every entry from the first changed one on is rewritten in
// place, with the old tail of the archive kept aside (in memory when it is
// small, else in a private temporary file) and put back byte for byte when
// the commit fails or is cancelled.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/checkpoints.h"
#include "foundation/last_error.h"
#include "foundation/utf8_file_stream.h"
#include "system/file_api.h"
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

void TZFArchiveUpdater::BeginUpdate() {
  if (FArchiver.FSpanningMode != smNone && FCommitted) throw EZFException(62, 0, &FArchiver);
  if (FUpdateCount == 0) {
    if (!FArchiver.FActive) FArchiver.OpenArchive();
    if ((FArchiver.FFileMode & 0xFF02) == 0 && !FArchiver.FExternalStream)
      throw EZFException(32, 0, &FArchiver);
    // A directory loaded without its extra blocks would lose them when
    // written back.
    if (!FArchiver.FDirManager->KeepExtraFields) throw EZFException(32, 0, &FArchiver);
    TZFDirArray& items = FArchiver.FDirManager->Items;
    for (int32_t i = 0; i < items.Count(); ++i) items.Items(i).Modified = false;
    FArchiver.FDirManager->SavedItems.Assign(items);
  }
  ++FUpdateCount;
}

void TZFArchiveUpdater::EndUpdate() {
  if (!LeaveLevel()) return;
  CommitUpdate();
  if (FArchiver.FSpanningMode != smNone && FArchiver.FFileMode == kZFOpenCreate)
    FArchiver.FFileMode = kZFOpenReadWrite;
}

void TZFArchiveUpdater::CancelUpdate() {
  if (!EndTransaction()) return;
  // The pending entries have no data in the archive: the directory goes back
  // to what it was when the transaction began.
  if (FArchiver.FDirManager) FArchiver.FDirManager->Items.Assign(FArchiver.FDirManager->SavedItems);
}

void TZFArchiveUpdater::CreateArchive() {
  if (FArchiver.FInMemory) {
    FArchiver.FOwnedStream = std::make_unique<TMemoryStream>();
    FArchiver.FCompressedStream = FArchiver.FOwnedStream.get();
  } else {
    FArchiver.FVolumeInfo.InitVolume();
    FArchiver.FVolumeInfo.SetFirst(true);
    FArchiver.SwitchToVolume(FArchiver.FVolumeInfo, false, "CreateArchive");
  }
  FArchiver.FDirManager =
      std::make_unique<TZFDirManager>(FArchiver.FCompressedStream, true, &FArchiver);
}

UnicodeString TZFArchiveUpdater::GetTempArchiveName(std::unique_ptr<TStream>* created) {
  const UnicodeString folder = ZipIncludeTrailingSlash(GetTempPath());
  for (int attempt = 0;; ++attempt) {
    const UnicodeString name =
        folder + u"vantorellzip" + Utf8Decode(std::to_string(RandomBelowMillion())) + u".tmp";
    // Created exclusively, never through a link and never over an existing
    // file: the name alone is predictable.
    const RawByteString path = Utf8Encode(name);
    const int fd = CreateNewPath(path, O_RDWR, 0600);
    if (fd >= 0) {
      if (created != nullptr) {
        *created = std::make_unique<TOwnedHandleStream>(fd);
      } else {
        ::close(fd);
      }
      return name;
    }
    if (errno != EEXIST || attempt > 1000) throw EZFException(19, {name}, errno, &FArchiver);
  }
}

void TZFArchiveUpdater::UndoCommit(TStream* backup, const UnicodeString& backup_name,
                                   int64_t start_offset) {
  FArchiver.FDirManager->Items.Assign(FArchiver.FDirManager->SavedItems);
  if (FArchiver.FCompressedStream == nullptr) return;
  FArchiver.FCompressedStream->SetSize(start_offset);
  FArchiver.FCompressedStream->SetPosition(start_offset);
  if (backup != nullptr) {
    backup->SetPosition(0);
    const int64_t n = backup->GetSize();
    if (n > 0) FArchiver.FCompressedStream->CopyFrom(*backup, n);
  } else {
    FArchiver.FDirManager->SaveDir(true, FArchiver.FCompressedStream);
  }
  (void)backup_name;
}

void TZFArchiveUpdater::CommitUpdate() {
  if (!EndTransaction()) return;
  TZFDirArray& items = FArchiver.FDirManager->Items;
  TZFDirArray& saved = FArchiver.FDirManager->SavedItems;
  FArchiver.ProcessedFileNo = 0;
  FArchiver.ProcessedFileCount = 0;
  FArchiver.ProcessedFilesSize = 0;
  FArchiver.ProcessedFilesTotalSize = 0;
  FArchiver.FCancel = false;
  FArchiver.FProgressEnabled = true;
  TZFProcessOperation overall = poDelete;
  bool overall_set = false;
  for (int32_t i = 0; i < items.Count(); ++i) {
    const TDirItem& item = items.Items(i);
    if (!item.Modified) continue;
    FArchiver.ProcessedFilesTotalSize += static_cast<int64_t>(item.UncompressedSize64());
    ++FArchiver.ProcessedFileCount;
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
  FArchiver.DoOnOverallProgress(0.0, overall, ppStart, FArchiver.FCancel);
  if (FArchiver.FCancel) {
    items.Assign(saved);
    FArchiver.FProgressEnabled = false;
    return;
  }
  CP("ZFCU");
  int64_t start_offset;
  if (first < saved.Count()) {
    start_offset = static_cast<int64_t>(saved.Items(first).LocalHeaderOffset64());
  } else if (saved.Count() > 0) {
    start_offset = FArchiver.FDirManager->CentralDirStart;
  } else {
    start_offset = FArchiver.FDirManager->DataShift;
  }
  start_offset = std::clamp<int64_t>(start_offset, 0, FArchiver.FCompressedStream->GetSize());
  // The old tail (entries and directory) is kept whole, so that a failure
  // puts the file back exactly as it was.
  std::unique_ptr<TStream> backup;
  UnicodeString backup_name;
  const int64_t tail = FArchiver.FCompressedStream->GetSize() - start_offset;
  if (tail > 0) {
    if (tail <= kMemoryTailLimit) {
      backup = std::make_unique<TMemoryStream>();
    } else {
      backup_name = GetTempArchiveName(&backup);
    }
    FArchiver.FCompressedStream->SetPosition(start_offset);
    backup->CopyFrom(*FArchiver.FCompressedStream, tail);
  }
  auto drop_backup = [&]() {
    backup.reset();
    if (!backup_name.empty()) ZipDeleteFile(backup_name);
    backup_name.clear();
  };
  TZFAction action = fxaIgnore;
  try {
    FArchiver.FCompressedStream->SetSize(start_offset);
    FArchiver.FCompressedStream->SetPosition(start_offset);
    FArchiver.FVolumeInfo.SetFirst(true);
    int32_t i = first;
    while (!FArchiver.FCancel && i < items.Count()) {
      const int64_t item_start = FArchiver.FCompressedStream->GetPosition();
      bool written = false;
      do {
        action = fxaIgnore;
        TDirItem& item = items.Items(i);
        if (item.Modified && item.Operation != poRename && item.Operation != poChangeComment &&
            item.Operation != poChangeAttr) {
          FArchiver.FCompressedStream->SetPosition(item_start);
          written = WriteItem(i, action);
        } else {
          CopyItem(i, backup.get(), start_offset);
          written = true;
        }
      } while (action == fxaRetry);
      if (action == fxaAbort || FArchiver.FCancel) break;
      if (written) {
        ++FArchiver.ProcessedFileNo;
        ++i;
        continue;
      }
      // Whatever the failed entry wrote goes.
      FArchiver.FCompressedStream->SetSize(item_start);
      FArchiver.FCompressedStream->SetPosition(item_start);
      if (items.Items(i).Operation == poAdd) {
        items.Delete(i);
      } else {
        CopyItem(i, backup.get(), start_offset);
        ++i;
      }
    }
    if (!FArchiver.FCancel && action != fxaAbort) {
      FArchiver.FDirManager->SaveDir(true, FArchiver.FCompressedStream);
      drop_backup();
    }
  } catch (...) {
    try {
      UndoCommit(backup.get(), backup_name, start_offset);
    } catch (...) {
    }
    drop_backup();
    FArchiver.FProgressEnabled = false;
    throw;
  }
  if (!FArchiver.FCancel && action != fxaAbort) {
    FArchiver.DoOnOverallProgress(100.0, overall, ppEnd, FArchiver.FCancel);
    for (int32_t i = 0; i < items.Count(); ++i) items.Items(i).Modified = false;
  } else {
    UndoCommit(backup.get(), backup_name, start_offset);
    drop_backup();
  }
  FArchiver.FProgressEnabled = false;
  CP("ZFCUOK");
}

}  // namespace vantorell
