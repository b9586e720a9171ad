// The item search by name masks and attributes, the marking of items, and
// the processing loop that runs one operation (extract, test, delete,
// update) over the marked items under the engine's processing lock, with
// the per-item events and the failure event of each item.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/checkpoints.h"
#include "foundation/critical_section.h"
#include "zip/archive_reader.h"
#include "zip/archive_updater.h"
#include "zip/archiver.h"
#include "zip/stored_names.h"
#include "zip/wide_sys_utils.h"

namespace vantorell {
namespace {

bool HasWildcards(const UnicodeString& s) { return s.find_first_of(u"*?") != UnicodeString::npos; }

// The folder an item lies in: its name without a trailing "/", then the
// folder part of that.
UnicodeString ItemFolder(const UnicodeString& name) {
  return ZipExtractFilePath(ZipExcludeTrailingSlash(name));
}

}  // namespace

// Compares one name with one mask. The first "*.*" is cut to "*", so it also takes names without a
// dot. A mask ending in a dot asks for names without an extension: "*." takes "readme" but not
// "readme.txt". An empty mask matches nothing, which is why an empty exclusion mask excludes
// nothing.
bool TZFBaseArchiver::IsItemNameMatchingMask(const UnicodeString& name,
                                             const UnicodeString& mask) const {
  if (mask.empty()) return false;
  UnicodeString m = mask;
  const size_t any = m.find(u"*.*");
  if (any != UnicodeString::npos) m = m.substr(0, any) + u"*" + m.substr(any + 3);
  const bool no_extension = !m.empty() && m.back() == u'.';
  if (no_extension) m.pop_back();
  if (name.empty()) return m == u"*";
  UnicodeString n = name;
  if (n.back() == u'.') n.pop_back();
  if (!MatchesWildcard(n, m, true)) return false;
  if (!no_extension) return true;
  const UnicodeString ext = ZipExtractFileExt(name);
  return ext.empty() || ext == u".";
}

// Rejects an item that has a bit of 0x1E which search_attr lacks; other bits are not looked at.
// With attributes 0x12, search_attr 0x10 leaves 0x02 and fails, while 0x16 leaves nothing and
// passes.
bool TZFBaseArchiver::AttributesMatch(uint32_t attributes, int32_t search_attr) {
  return (~static_cast<uint32_t>(search_attr) & 0x1Eu & (attributes & 0xFFu)) == 0;
}

// Looks for the next hit from Handle.Index on, writes its position back there and fills the rest
// of found. Without a hit it returns false and leaves found as it was.
bool TZFBaseArchiver::InternalFind(TZFArchiveItem& found) {
  CheckActive();
  TInternalSearchRec& h = found.Handle;
  TZFDirArray& items = FDirManager->Items;
  auto accepted = [&](const TDirItem& item) {
    if (h.UseMaskLists) {
      bool in = false;
      for (int32_t i = 0; i < FileMasks.GetCount() && !in; ++i) {
        in = IsItemNameMatchingMask(item.Name, FileMasks.GetW(i));
      }
      if (!in) return false;
      for (int32_t i = 0; i < ExclusionMasks.GetCount(); ++i) {
        if (IsItemNameMatchingMask(item.Name, ExclusionMasks.GetW(i))) return false;
      }
      return true;
    }
    UnicodeString name = item.Name;
    // A folder entry such as "docs/sub/" is compared as "docs/sub", so that its last part can
    // match a mask too.
    if (!name.empty() && (name.back() == u'/' || name.back() == u'\\')) name.pop_back();
    if (!IsItemNameMatchingMask(name, h.FileMask) &&
        !IsItemNameMatchingMask(ZipExtractFileName(name), h.FileMask)) {
      return false;
    }
    return !IsItemNameMatchingMask(name, h.ExclusionMask);
  };
  int32_t index = -1;
  if (h.HasWildcards || Options.Recurse) {
    const UnicodeString mask_folder = ZipLowerCase(ZipExtractFilePath(h.FileMask));
    for (int32_t i = std::max(h.Index, 0); i < items.Count(); ++i) {
      const TDirItem& item = items.Items(i);
      if (!Options.Recurse && ZipLowerCase(ItemFolder(item.Name)) != mask_folder) continue;
      if (accepted(item) && AttributesMatch(item.CentralDir.externalAttributes, h.SearchAttr)) {
        index = i;
        break;
      }
    }
  } else {
    int32_t at = -1;
    // A plain name needs one lookup. FindNext has raised Handle.Index past the earlier hit, so
    // finding that item again ends the search.
    if (items.FindItem(h.FileMask, at) && at >= h.Index) index = at;
  }
  if (index < 0) return false;
  const TDirItem& item = items.Items(index);
  h.Index = index;
  found.FileName = ZipExtractFileName(item.Name);
  found.StoredPath = ZipExtractFilePath(item.Name);
  found.CompressedSize = static_cast<int64_t>(item.CompressedSize64());
  found.UncompressedSize = static_cast<int64_t>(item.UncompressedSize64());
  // The share saved, in percent: 1000 bytes packed to 250 give 75. An item that grew gives 0, and
  // an empty one gives 100 without a division by zero.
  found.CompressionRate =
      found.UncompressedSize == 0
          ? 100.0
          : std::max(0.0, (1.0 - static_cast<double>(found.CompressedSize) /
                                     static_cast<double>(found.UncompressedSize)) *
                              100.0);
  found.Encrypted = item.IsEncrypted();
  found.LastModFileDate = item.CentralDir.lastModDate;
  found.LastModFileTime = item.CentralDir.lastModTime;
  found.CRC = item.CentralDir.crc32;
  found.ExternalFileAttributes = item.CentralDir.externalAttributes;
  found.Comment = item.Extras().Comment;
  return true;
}

bool TZFBaseArchiver::FindFirst(const UnicodeString& file_mask, TZFArchiveItem& item,
                                int32_t search_attr, const UnicodeString& exclusion_mask) {
  UnicodeString mask = file_mask;
  const UnicodeString drive = WideExtractFileDrive(file_mask);
  if (!drive.empty() && Options.StorePath != spFullPathWithDrive) mask = mask.substr(drive.size());
  TInternalSearchRec& h = item.Handle;
  h.FileMask = mask;
  h.ExclusionMask = exclusion_mask;
  h.UseMaskLists = false;
  h.HasWildcards = HasWildcards(mask);
  h.SearchAttr = search_attr;
  h.Index = 0;
  return InternalFind(item);
}

// Needs an item that FindFirst filled, since the masks and the position live in its Handle. The
// step of one passes the last hit.
bool TZFBaseArchiver::FindNext(TZFArchiveItem& item) {
  ++item.Handle.Index;
  return InternalFind(item);
}

// Replaces the earlier selection instead of adding to it. The marks and FSelectedCount are reset
// together, so that the count agrees with the marks.
void TZFBaseArchiver::SelectItems(const UnicodeString& file_mask, int32_t search_attr,
                                  const UnicodeString& exclusion_mask) {
  CheckActive();
  TZFDirArray& items = FDirManager->Items;
  items.ClearSelection();
  FSelectedCount = 0;
  TZFArchiveItem found;
  for (bool more = FindFirst(file_mask, found, search_attr, exclusion_mask); more;
       more = FindNext(found)) {
    items.Items(found.Handle.Index).SelectedFlag = true;
    ++FSelectedCount;
  }
}

void TZFBaseArchiver::SelectAllItems() { SelectItems(u"*", kDefaultSearchAttr, UnicodeString()); }

void TZFBaseArchiver::ExtractFiles() { FReader->ExtractFiles(); }

void TZFBaseArchiver::ExtractItemToFile(int32_t index, const UnicodeString& name,
                                        const UnicodeString& dest_dir) {
  FReader->ExtractItemToFile(index, name, dest_dir);
}

void TZFBaseArchiver::ExtractItem(int32_t index, TStream& dest, int32_t count, int64_t start) {
  FReader->ExtractItem(index, dest, count, start);
}

// Runs the operation over the marked items when item_no is -1, otherwise over that one index,
// marked or not. The lock is held to the end, event handlers included. An EZFException from an
// item's work goes to the failure event; an exception of an unrelated type ends the run and
// reaches the caller.
void TZFBaseArchiver::ProcessSelectedItems(TZFProcessOperation operation, int32_t item_no) {
  TRkLockGuard guard(ArchiverLock());
  CP("ZFPSI");
  CheckActive();
  TZFDirArray& items = FDirManager->Items;
  const bool reading = operation == poExtract || operation == poTest;
  ProcessedFileNo = 0;
  TimeSkippedCount = 0;
  FailedFileCount = 0;
  FCancel = false;
  FProgressEnabled = true;
  // Whatever ends the run: the destination folder is let go, progress off.
  struct TRunEnd {
    TZFBaseArchiver& a;
    ~TRunEnd() {
      a.FProgressEnabled = false;
      a.FReader->EndRun();
    }
  } run_end{*this};
  // run_end already exists here, so EndRun follows even when BeginRun throws. It was declared
  // after guard and is destroyed first, so EndRun still runs under the lock.
  FReader->BeginRun(reading);
  if (item_no == -1) {
    ProcessedFileCount = 0;
    // Counted beforehand because overall progress is divided by it: with 4 items, one done and the
    // next half read, the reader reports 37.5 percent.
    for (int32_t i = 0; i < items.Count(); ++i) {
      if (items.Items(i).SelectedFlag) ++ProcessedFileCount;
    }
  } else {
    ProcessedFileCount = 1;
  }
  TZFAction action = fxaIgnore;
  if (reading) DoOnOverallProgress(0.0, operation, ppStart, FCancel);
  if (!FCancel) {
    for (int32_t i = item_no == -1 ? 0 : item_no; i < items.Count();) {
      if (item_no == -1 && !items.Items(i).SelectedFlag) {
        ++i;
        continue;
      }
      // A copy, because the events still need the name when the entry itself may have been
      // deleted.
      const UnicodeString name = items.Items(i).Name;
      items.Items(i).Operation = operation;
      bool failed;
      do {
        action = fxaIgnore;
        failed = false;
        try {
          bool confirm = true;
          DoOnConfirmProcessFile(name, operation, confirm);
          // Leaves the retry loop with failed and action at their fresh values, so a declined item
          // counts neither as processed nor as failed.
          if (!confirm) break;
          if (CurrentDir.empty()) CurrentDir = ZipGetTempFolder();
          const UnicodeString dest_dir = ResolvePath(BaseDir, UnicodeString(), CurrentDir);
          if (reading) {
            DoOnFileProgress(name, 0.0, operation, ppStart, FCancel);
            if (FCancel) break;
          }
          switch (operation) {
            case poDelete:
              FUpdater->DeleteItemEntry(i);
              break;
            case poUpdate:
              FUpdater->ProcessUpdateItem(i, name, dest_dir);
              break;
            case poExtract:
              ExtractItemToFile(i, name, dest_dir);
              break;
            case poTest:
              FReader->TestItem(i);
              break;
            default:
              break;
          }
          if (reading) {
            // The handler gets its own flag, so it cannot clear an FCancel set while the item was
            // being read.
            bool cancel = false;
            DoOnFileProgress(name, 100.0, operation, ppEnd, cancel);
            FCancel = FCancel || cancel;
          }
          if (FCancel) break;
          ++ProcessedFileNo;
        } catch (const EZFException& e) {
          // The failure handler decides through action: fxaRetry runs the body again, fxaAbort
          // ends the run, and the preset fxaIgnore does neither.
          failed = true;
          DoOnProcessFileFailure(name, operation, e.NativeError, e.ErrorCode, Utf8Decode(e.what()),
                                 action);
        }
      } while (action == fxaRetry);
      // Counted after the last try: failed is reset at the start of each one, so an item that
      // succeeds on a retry adds nothing.
      if (failed) ++FailedFileCount;
      if (action == fxaAbort || FCancel) break;
      if (operation != poDelete) ++i;
      if (item_no != -1) break;
    }
  }
  if (reading) {
    // The value is not read afterwards: a cancel from this last event has no effect. The event is
    // sent after an abort as well.
    bool cancel = false;
    DoOnOverallProgress(100.0, operation, ppEnd, cancel);
  }
  if (action == fxaAbort || FCancel) CancelUpdate();
  // The files are renamed into place without a flush each; one flush of
  // their file system makes all of them durable before the caller relies
  // on them (and, say, deletes the package they came from).
  if (operation == poExtract && !FReader->FlushExtracted()) {
    throw EZFException(RawByteString("Cannot flush the extracted files: ") + std::strerror(errno));
  }
}

}  // namespace vantorell
