// The updater's construction, the marked items it deletes or takes again
// from disk, and the archiver's update entry points, which hand over to it.
#include "zip/archive_updater.h"

#include "zip/archiver.h"
#include "zip/stored_names.h"
#include "zip/wide_sys_utils.h"

namespace vantorell {

TZFArchiveUpdater::TZFArchiveUpdater(TZFBaseArchiver& archiver) : FArchiver(archiver) {}

TZFArchiveUpdater::~TZFArchiveUpdater() = default;

// The index is checked first: a bad one raises error 21 even outside a transaction, a valid one
// outside a transaction raises error 22.
void TZFArchiveUpdater::DeleteItemEntry(int32_t index) {
  TZFDirArray& items = FArchiver.FDirManager->Items;
  if (index < 0 || index >= items.Count()) throw EZFException(21, 0, &FArchiver);
  if (!InUpdate()) throw EZFException(22, 0, &FArchiver);
  items.Delete(index);
}

void TZFArchiveUpdater::ProcessUpdateItem(int32_t index, const UnicodeString& name,
                                          const UnicodeString& dest_dir) {
  const TDirItem& item = FArchiver.FDirManager->Items.Items(index);
  if (item.IsFolder()) return;
  const UnicodeString disk = ResolvePath(dest_dir, name, FArchiver.CurrentDir);
  // A file that is no longer on disk leaves its entry unchanged, without an error.
  if (!ZipFileExists(disk)) return;
  // The read-only bit tested is the one stored in the archive entry, not that of the file on disk.
  if (!FArchiver.Options.ReplaceReadOnly && (item.CentralDir.externalAttributes & 0x01) != 0)
    return;
  // The DOS date goes into the high 16 bits and the time into the low ones, so a plain integer
  // comparison orders by date first: date 0x5822 and time 0x6000 give 0x58226000.
  const int32_t item_time = static_cast<int32_t>(
      (static_cast<uint32_t>(item.CentralDir.lastModDate) << 16) | item.CentralDir.lastModTime);
  // Starts as false, so a prompt that leaves it untouched keeps the entry as it is.
  bool take = false;
  switch (FArchiver.Options.OverwriteMode) {
    case omPrompt: {
      UnicodeString stored = name;
      FArchiver.DoOnConfirmOverwrite(disk, stored, take);
      break;
    }
    case omAlways:
      take = true;
      break;
    case omNever:
      break;
    // Both time modes compare strictly: a file with the same time as the entry is not taken and
    // counts as skipped for its time.
    case omIfNewer:
      take = item_time < ZipFileAge(disk);
      if (!take) ++FArchiver.TimeSkippedCount;
      break;
    case omIfOlder:
      take = ZipFileAge(disk) < item_time;
      if (!take) ++FArchiver.TimeSkippedCount;
      break;
  }
  if (!take) return;
  const UnicodeString saved = FArchiver.CurrentDir;
  // CurrentDir belongs to the whole archiver, and the next item's path is resolved against it, so
  // it is put back on both the normal and the failing path.
  FArchiver.CurrentDir = ResolvePath(FArchiver.BaseDir, UnicodeString(), FArchiver.CurrentDir);
  try {
    UpdateItemEntry(index, disk);
  } catch (...) {
    FArchiver.CurrentDir = saved;
    throw;
  }
  FArchiver.CurrentDir = saved;
}

void TZFArchiveUpdater::UpdateItemEntry(int32_t index, const UnicodeString& disk_file_name) {
  TZFDirArray& items = FArchiver.FDirManager->Items;
  if (index < 0 || index >= items.Count()) throw EZFException(24, 0, &FArchiver);
  if (!InUpdate()) throw EZFException(25, 0, &FArchiver);
  const int32_t attr = ZipFileGetAttr(disk_file_name);
  // A failed attribute query gives -1, which as an unsigned value would set all 32 attribute bits;
  // 32 is used in its place.
  FillItemEntry(index, disk_file_name, true, attr == -1 ? 32u : static_cast<uint32_t>(attr), 0);
  TDirItem& item = items.Items(index);
  // The length counts UTF-8 bytes, not characters: "é.txt" has 5 characters but gives 6.
  item.CentralDir.nameLength =
      CheckedWord(static_cast<int64_t>(Utf8Encode(item.Name.Get()).size()));
  if (item.HasExtras()) item.EditExtras().ExtraFields.clear();
  // Only marks the entry; the new data is read and written when the transaction commits.
  item.Operation = poUpdate;
}

// The nesting depth is kept in the updater, so calls through the archiver and calls on the updater
// itself count towards the same transaction.
void TZFBaseArchiver::BeginUpdate() { FUpdater->BeginUpdate(); }

void TZFBaseArchiver::EndUpdate() { FUpdater->EndUpdate(); }

void TZFBaseArchiver::CancelUpdate() { FUpdater->CancelUpdate(); }

void TZFBaseArchiver::AddFiles(const UnicodeString& file_mask, bool direct_entry,
                               int32_t direct_attr, int64_t direct_value, int32_t search_attr,
                               const UnicodeString& exclusion_mask) {
  FUpdater->AddFiles(file_mask, direct_entry, direct_attr, direct_value, search_attr,
                     exclusion_mask);
}

void TZFBaseArchiver::InternalAddFiles(TUtf8Strings& masks, int32_t search_attr,
                                       TUtf8Strings& exclusion_masks, bool recurse,
                                       bool direct_entry, int32_t direct_attr,
                                       int64_t direct_value) {
  FUpdater->InternalAddFiles(masks, search_attr, exclusion_masks, recurse, direct_entry,
                             direct_attr, direct_value);
}

// The result has to reach the caller, since false is how a cancelled item is told from a finished
// one.
bool TZFBaseArchiver::CompressItem(TStream& source, TStream& dest, int64_t start, int64_t size,
                                   TDirItem& item) {
  return FUpdater->CompressItem(source, dest, start, size, item);
}

}  // namespace vantorell
