// Adding files from disk: the masks are resolved against the base and
// current folders, folders are descended, exclusions (the archive itself
// among them) are left out, and every accepted file becomes a directory
// entry marked to be written by the commit.
#include <mutex>

#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "foundation/critical_section.h"
#include "foundation/exception_report.h"
#include "zip/archive_updater.h"
#include "zip/archiver.h"
#include "zip/stored_names.h"
#include "zip/wide_sys_utils.h"

namespace vantorell {
namespace {

bool HasWildcards(const UnicodeString& s) { return s.find_first_of(u"*?") != UnicodeString::npos; }

bool HasSeparator(const UnicodeString& s) { return s.find_first_of(u"/\\") != UnicodeString::npos; }

std::vector<UnicodeString> Lines(TUtf8Strings& list) {
  std::vector<UnicodeString> out;
  for (int32_t i = 0; i < list.GetCount(); ++i) out.push_back(list.GetW(i));
  return out;
}

}  // namespace

// Passed unchanged from InternalAddFiles down through the recursion of AddFilesFromFolder.
// search_attr holds DOS attribute bits, in which 0x10 marks a folder. The direct fields stand in
// for a disk lookup when a mask is the full path of one file.
struct TZFArchiveUpdater::TAddState {
  int32_t search_attr = 0;
  std::vector<UnicodeString> exclusions;
  bool direct_entry = false;
  int32_t direct_attr = 0;
  int64_t direct_value = 0;
};

// Wraps InternalAddFiles in BeginUpdate and EndUpdate. A std::exception from the scan or from
// EndUpdate itself leads to CancelUpdate and is then rethrown, so the caller still sees the
// original error.
void TZFArchiveUpdater::AddFiles(const UnicodeString& file_mask, bool direct_entry,
                                 int32_t direct_attr, int64_t direct_value, int32_t search_attr,
                                 const UnicodeString& exclusion_mask) {
  FArchiver.CheckActive();
  FArchiver.CheckModifySpanning();
  // Counts per call: AddItemEntry raises it for files that omIfNewer or omIfOlder leaves alone.
  FArchiver.TimeSkippedCount = 0;
  TUtf8Strings masks;
  masks.SetTextW(file_mask);
  TUtf8Strings exclusions;
  if (!exclusion_mask.empty()) exclusions.AddW(exclusion_mask);
  // This default outlives the call. InternalAddFiles puts back the value it finds on entry, which
  // is already this one.
  if (FArchiver.CurrentDir.empty()) FArchiver.CurrentDir = ZipExtractFilePath(FArchiver.FileName);
  // An archive never adds itself (nor the volume file that is open).
  const UnicodeString self = ResolvePath(UnicodeString(), FArchiver.FileName, FArchiver.CurrentDir);
  if (!FArchiver.FileName.empty()) exclusions.AddW(self);
  if (!FArchiver.FVolumeFileName.empty() && FArchiver.FVolumeFileName != FArchiver.FileName) {
    exclusions.AddW(ResolvePath(UnicodeString(), FArchiver.FVolumeFileName, FArchiver.CurrentDir));
  }
  try {
    BeginUpdate();
    InternalAddFiles(masks, search_attr, exclusions, FArchiver.Options.Recurse, direct_entry,
                     direct_attr, direct_value);
    EndUpdate();
  } catch (const std::exception& e) {
    if (GetThreadTrace()) {
      WriteThreadTrace("Exception " + ExceptionMessage(e) + " while zipping.");
      // Read, write and system errors get only the trace line; other exception classes also get a
      // full report.
      const RawByteString cls = ExceptionClassName(e);
      if (cls != "EWriteError" && cls != "EReadError" && cls != "EOSError") {
        WriteExceptionReport(e, "AddFiles");
      }
    }
    CancelUpdate();
    throw;
  }
}

// Runs each mask from the root folder, which is BaseDir resolved against the current folder. The
// root serves as search base, as start for stored names and as current folder alike; only the
// search base changes while folders are descended.
void TZFArchiveUpdater::InternalAddFiles(TUtf8Strings& masks, int32_t search_attr,
                                         TUtf8Strings& exclusion_masks, bool recurse,
                                         bool direct_entry, int32_t direct_attr,
                                         int64_t direct_value) {
  TRkLockGuard guard(ArchiverLock());
  const UnicodeString saved = FArchiver.CurrentDir;
  try {
    if (FArchiver.CurrentDir.empty()) FArchiver.CurrentDir = ZipExtractFilePath(FArchiver.FileName);
    const UnicodeString root =
        ZipIncludeTrailingSlash(ResolvePath(FArchiver.BaseDir, u"", FArchiver.CurrentDir));
    // ResolveFileMask, IsFileMatchingMask and StoredNameOf read CurrentDir, so it has to be the
    // root during the scan. Both ways out of this method restore the saved value.
    FArchiver.CurrentDir = root;
    TAddState state;
    state.search_attr = search_attr;
    state.exclusions = Lines(exclusion_masks);
    state.direct_entry = direct_entry;
    state.direct_attr = direct_attr;
    state.direct_value = direct_value;
    for (const UnicodeString& mask : Lines(masks)) {
      if (mask.empty()) continue;
      AddFilesFromFolder(state, root, root, mask, recurse, root);
    }
  } catch (...) {
    FArchiver.CurrentDir = saved;
    throw;
  }
  FArchiver.CurrentDir = saved;
}

void TZFArchiveUpdater::ResolveFileMask(const UnicodeString& mask, const UnicodeString& base,
                                        UnicodeString& resolved, bool& relative) {
  const UnicodeString absolute_base =
      ZipIncludeTrailingSlash(ResolvePath(base, UnicodeString(), FArchiver.CurrentDir));
  if (!mask.empty() && mask[0] == u'/') {
    relative = false;
    resolved = mask.size() > 1 ? mask : absolute_base;
  } else if (mask.rfind(u"./", 0) == 0) {
    relative = false;
    resolved = absolute_base + mask.substr(2);
  } else if (mask.find(u"../") != UnicodeString::npos) {
    relative = false;
    resolved = mask;
  } else {
    relative = true;
    resolved = absolute_base + mask;
  }
}

// Tests a path against an exclusion or a no-compression mask. A relative mask without a separator
// looks at the last name only, so "*.o" matches /data/src/a.o at any depth below /data/. Other
// relative masks are compared with the path relative to the current folder.
bool TZFArchiveUpdater::IsFileMatchingMask(const UnicodeString& path, const UnicodeString& mask,
                                           bool is_folder) {
  if (mask == u"*.*" || mask == u"*") return true;
  UnicodeString p = path;
  UnicodeString m = mask;
  // Folder paths end in a slash, so the mask needs one too, or "build" would not match "build/". A
  // mask ending in "*" can already take in the slash.
  if (is_folder) {
    p = ZipIncludeTrailingSlash(p);
    if (m.empty() || m.back() != u'*') m = ZipIncludeTrailingSlash(m);
  }
  UnicodeString resolved;
  bool relative = false;
  if (m.find(u':') != UnicodeString::npos) {
    resolved = m;
  } else {
    ResolveFileMask(m, FArchiver.CurrentDir, resolved, relative);
  }
  if (relative) {
    UnicodeString rel = ZipExtractRelativePath(ZipIncludeTrailingSlash(FArchiver.CurrentDir), p);
    // Asks the mask as given, not m, which may have gained a slash above and would then look like
    // a path.
    if (!HasSeparator(mask)) {
      UnicodeString name = ZipExtractFileName(rel);
      // Nothing follows the last slash of a folder path, so the name is taken without that slash,
      // which is put back below.
      if (name.empty()) name = ZipExtractFileName(ZipExcludeTrailingSlash(rel));
      rel = name;
      if (is_folder) rel = ZipIncludeTrailingSlash(rel);
    }
    if (MatchesWildcard(rel, ZipExtractFileName(resolved), true)) return true;
    // Needed for masks with a folder part, and for folder masks: "/data/build/" has an empty file
    // name, so only its relative form "build/" can match the folder.
    const UnicodeString base =
        ZipIncludeTrailingSlash(ResolvePath(FArchiver.BaseDir, u"", FArchiver.CurrentDir));
    return MatchesWildcard(rel, ZipExtractRelativePath(base, resolved), true);
  }
  const UnicodeString mask_folder = ZipLowerCase(ZipExtractFilePath(resolved));
  const UnicodeString path_folder = ZipLowerCase(ZipExtractFilePath(p));
  if (mask_folder != path_folder) {
    const UnicodeString name = ZipExtractFileName(resolved);
    return (name == u"*.*" || name == u"*") && path_folder.rfind(mask_folder, 0) == 0;
  }
  return MatchesWildcard(p, resolved, true);
}

// Works in two passes: first the files of the mask's own folder, then the subfolders, which are
// added, descended or both. base moves down with the recursion, while start and current stay at
// the root so that stored names keep their full relative path.
void TZFArchiveUpdater::AddFilesFromFolder(TAddState& state, const UnicodeString& base,
                                           const UnicodeString& start, const UnicodeString& mask,
                                           bool recurse, const UnicodeString& current) {
  UnicodeString resolved;
  bool relative = false;
  ResolveFileMask(mask, base, resolved, relative);
  // A file named by its full path is that one file, whatever characters its
  // name holds: never a search.
  if (resolved == mask && (!HasWildcards(mask) || ZipFileExists(mask))) {
    const UnicodeString folder = ZipExtractFilePath(mask);
    if (state.direct_entry) {
      TSearchRecW rec;
      rec.Size = state.direct_value;
      // Serves only to tell a folder from a file here; AddItemEntry reads the attributes to be
      // stored from the disk.
      rec.Attr = static_cast<uint32_t>(state.direct_attr);
      rec.Name = ZipExtractFileName(mask);
      AddFoundFile(state, rec, folder, start, current);
    } else {
      TSearchRecW rec;
      // A path that is not found adds no entry and raises no error at this point.
      if (FindFirstW(mask, state.search_attr, rec, 0, true) == 0) {
        AddFoundFile(state, rec, folder, start, current);
      }
      FindCloseW(rec);
    }
    return;
  }
  // Drops the folder bit, so that it cannot make an entry fit in the attribute test below.
  const int32_t file_attr = state.search_attr & ~0x10;
  const UnicodeString resolved_folder = ZipExtractFilePath(resolved);
  {
    TSearchRecW rec;
    if (ZipFindFirst(resolved, file_attr, rec) == 0) {
      do {
        // Folders are the business of the folder pass below.
        if ((rec.Attr & 0x10) != 0) continue;
        // A file fits when it shares one attribute bit with the search. A file with no bits at all
        // could never do so, and is taken only if the search asks for all of 0x27: 0x27 accepts
        // it, 0x20 alone does not.
        const bool attr_fits = (rec.Attr & static_cast<uint32_t>(file_attr)) != 0 ||
                               (rec.Attr == 0 && (file_attr & 0x27) == 0x27);
        if (attr_fits) AddFoundFile(state, rec, resolved_folder, start, current);
      } while (ZipFindNext(rec) == 0);
    }
    ZipFindClose(rec);
  }
  // Subfolders matter only when folders themselves are wanted or the search is recursive.
  if ((state.search_attr & 0x10) == 0 && !recurse) return;
  UnicodeString scan = resolved_folder;
  // When the expanded folder of a relative mask does not contain the base, the folder pass starts
  // at the base instead.
  if (ZipExpandPath(scan).find(base) == UnicodeString::npos && relative) {
    scan = ZipIncludeTrailingSlash(base);
  }
  TSearchRecW rec;
  // 22 is 0x16, the folder bit together with hidden and system, so hidden folders are walked as
  // well.
  if (ZipFindFirst(scan + u"*", 22, rec) == 0) {
    do {
      // Links to folders are not descended: they could lead anywhere, or in a
      // circle.
      if ((rec.Attr & 0x10) == 0 || (rec.Attr & 0x400) != 0) continue;
      // Descending into either of these would never end.
      if (rec.Name == u"." || rec.Name == u"..") continue;
      const UnicodeString full = scan + rec.Name;
      bool excluded = false;
      // Checked before any descent, so an excluded folder takes its whole subtree with it.
      for (const UnicodeString& exclusion : state.exclusions) {
        if (IsFileMatchingMask(full, exclusion, true)) {
          excluded = true;
          break;
        }
      }
      if (excluded) continue;
      // The second try with a dot appended lets "*.*" match a folder whose name has no dot: "src"
      // fails, "src." fits.
      if ((state.search_attr & 0x10) != 0 &&
          (MatchesWildcard(full, resolved, true) || MatchesWildcard(full + u".", resolved, true))) {
        // False comes back only for an excluded folder. If the confirm event or the overwrite mode
        // turned the folder down, its contents are still walked. They are searched with the name
        // part of the mask, and recursively even when recurse is off.
        if (AddFoundFile(state, rec, scan, start, current)) {
          AddFilesFromFolder(state, full + u"/", start, ZipExtractFileName(mask), true, current);
        }
      } else if (recurse) {
        UnicodeString sub_mask = mask;
        if (HasSeparator(mask)) {
          if (!HasWildcards(mask)) continue;
          sub_mask = ZipExtractFileName(resolved);
        }
        AddFilesFromFolder(state, full + u"/", start, sub_mask, true, current);
      }
    } while (ZipFindNext(rec) == 0);
  }
  ZipFindClose(rec);
}

// Builds the full path of a search result and applies the exclusions to it. The trailing slash
// added to folders is what StoredNameOf later recognizes them by.
bool TZFArchiveUpdater::AddFoundFile(TAddState& state, const TSearchRecW& rec,
                                     const UnicodeString& folder, const UnicodeString& start,
                                     const UnicodeString& current) {
  const bool is_folder = (rec.Attr & 0x10) != 0;
  UnicodeString full =
      ZipIncludeTrailingSlash(ResolvePath(UnicodeString(), folder, current)) + rec.Name;
  if (is_folder) full = ZipIncludeTrailingSlash(full);
  for (const UnicodeString& exclusion : state.exclusions) {
    if (IsFileMatchingMask(full, exclusion, is_folder)) return false;
  }
  AddOneFile(state, full, start, rec);
  return true;
}

void TZFArchiveUpdater::AddOneFile(TAddState&, const UnicodeString& path,
                                   const UnicodeString& start, const TSearchRecW& rec) {
  // Starts as true, so a file is skipped only when the call sets it to false.
  bool confirm = true;
  FArchiver.DoOnConfirmProcessFile(path, poAdd, confirm);
  if (!confirm) return;
  // The zero attributes and time are not used, because with from_disk set both are read from the
  // file.
  const int32_t index = AddItemEntry(path, start, true, 0, 0.0);
  // Negative when the stored name came out empty or an existing entry is to be kept.
  if (index < 0) return;
  TDirItem& item = FArchiver.FDirManager->Items.Items(index);
  // The first mask that fits turns compression off. The level and both method fields must change
  // together, or the entry would announce a method its data does not use.
  for (int32_t i = 0; i < FArchiver.NoCompressionMasks.GetCount(); ++i) {
    if (IsFileMatchingMask(path, FArchiver.NoCompressionMasks.GetW(i), item.IsFolder())) {
      item.EditUpdate().CompressionLevel = 0;
      item.CentralDir.compressionMethod = 0;
      item.ActualCompressionMethod = 0;
      break;
    }
  }
  const int64_t size = item.IsFolder() ? 0 : std::max<int64_t>(rec.Size, 0);
  // 0xFFFFFFFF in the 32-bit field says that the real size is in the ZIP64 data, so a file of
  // exactly that size has to go there too. 4294967294 bytes still fit the plain field; 4294967295
  // do not.
  if (size > 0xFFFFFFFELL || FArchiver.Zip64Mode == zmAlways) {
    item.UseExtendedInfo = true;
    item.CentralDir.uncompSize = 0xFFFFFFFF;
    item.EditExtras().ExtendedInfo.UncompressedSize = static_cast<uint64_t>(size);
  } else {
    item.CentralDir.uncompSize = static_cast<uint32_t>(size);
  }
}

// Gives the name without a closing slash for entries that do not come from disk, and with one for
// folders that do. An empty result means that there is nothing to store.
UnicodeString TZFArchiveUpdater::StoredNameOf(const UnicodeString& file_name,
                                              const UnicodeString& start, bool from_disk) const {
  if (!from_disk) {
    return !file_name.empty() && file_name.back() == u'/'
               ? file_name.substr(0, file_name.size() - 1)
               : file_name;
  }
  UnicodeString stored =
      MakeStoredName(file_name, start, FArchiver.Options.StorePath, FArchiver.CurrentDir);
  if (!file_name.empty() && file_name.back() == u'/' && !stored.empty()) stored += u"/";
  return stored;
}

// Finds or creates the entry for a name and returns its index, or -1 when nothing is to be
// written. A replaced entry keeps its index and becomes poUpdate; a new one goes to the end as
// poAdd.
int32_t TZFArchiveUpdater::AddItemEntry(const UnicodeString& file_name, const UnicodeString& start,
                                        bool from_disk, uint32_t attributes, TDateTime time) {
  UnicodeString stored = StoredNameOf(file_name, start, from_disk);
  uint32_t attr = attributes;
  if (from_disk) {
    const int32_t a = ZipFileGetAttr(file_name);
    // Unreadable attributes fall back to 32, the archive bit of an ordinary file.
    attr = a == -1 ? 32u : static_cast<uint32_t>(a);
  }
  RawByteString comment;
  // Name, attributes and comment are used as they stand after this call, and an emptied name drops
  // the file.
  FArchiver.DoOnStoreFile(stored, attr, comment, file_name);
  if (stored.empty()) return -1;
  TZFDirArray& items = FArchiver.FDirManager->Items;
  int32_t index;
  if (items.FindItem(stored, index)) {
    TDirItem& old = items.Items(index);
    bool replace = false;
    const int32_t new_time = from_disk ? ZipFileAge(file_name) : ZipDateTimeToDos(time);
    // Date in the high word, time in the low word: 1 March 2024, 12:00 gives 0x58616000. The new
    // time is compared as unsigned, since from 2044 on the top bit is set and a signed value would
    // turn negative.
    const int64_t old_dt =
        (static_cast<int64_t>(old.CentralDir.lastModDate) << 16) | old.CentralDir.lastModTime;
    switch (FArchiver.Options.OverwriteMode) {
      case omPrompt: {
        // Nothing is replaced without an answer.
        UnicodeString dest = stored;
        FArchiver.DoOnConfirmOverwrite(file_name, dest, replace);
        break;
      }
      case omAlways:
        replace = true;
        break;
      case omNever:
        break;
      case omIfNewer:
        // Equal times do not replace, here or under omIfOlder, and count as skipped in both.
        replace = old_dt < static_cast<uint32_t>(new_time);
        if (!replace) ++FArchiver.TimeSkippedCount;
        break;
      case omIfOlder:
        replace = static_cast<uint32_t>(new_time) < old_dt;
        if (!replace) ++FArchiver.TimeSkippedCount;
        break;
    }
    if (!replace) return -1;
    old.Modified = true;
    old.EditUpdate().SrcFileName = file_name;
    old.Operation = poUpdate;
  } else {
    index = items.Count();
    items.SetCount(index + 1);
    items.Items(index).Operation = poAdd;
  }
  // Has to come before the lines below: it clears the central record, which would wipe out the
  // name length, attributes and comment length set from the event's values.
  FillItemEntry(index, file_name, from_disk, attr, time);
  TDirItem& item = items.Items(index);
  items.SetItemName(index, stored);
  item.CentralDir.nameLength = CheckedWord(static_cast<int64_t>(stored.size()));
  item.CentralDir.externalAttributes = attr;
  // Also runs for an empty comment if the entry has extras, so that a replaced entry loses its old
  // comment.
  if (!comment.empty() || item.HasExtras()) item.EditExtras().Comment = comment;
  item.CentralDir.commentLength = CheckedWord(static_cast<int64_t>(comment.size()));
  if (item.HasExtras()) item.EditExtras().ExtraFields.clear();
  return index;
}

// Resets an entry to the state of a freshly added file, using the archiver's current password,
// method and level. Folders are stored with method 0, level 0 and a zero CRC.
void TZFArchiveUpdater::FillItemEntry(int32_t index, const UnicodeString& file_name, bool from_disk,
                                      uint32_t attributes, TDateTime time) {
  const UnicodeString stored = StoredNameOf(file_name, FArchiver.CurrentDir, from_disk);
  if (stored.empty()) return;
  TDirItem& item = FArchiver.FDirManager->Items.Items(index);
  const bool folder = from_disk ? ZipDirectoryExists(file_name) : (attributes & 0x10) != 0;
  int32_t dos = from_disk ? ZipFileAge(file_name) : ZipDateTimeToDos(time);
  // -1 means that the file time could not be read; the present time is used instead.
  if (dos == -1) dos = ZipDateTimeToDos(Now());
  TZFZipCentralDir& c = item.CentralDir;
  // Starting from an empty record keeps sizes, offset and flags of a replaced entry from
  // surviving.
  c = TZFZipCentralDir{};
  c.signature = kCentralFileHeaderSig;
  c.versionMadeBy = kDefaultVersion;
  c.versionNeededToExtract = kDefaultVersion;
  // Bit 0 marks the entry as encrypted; folders do not get it even when a password is set.
  c.genPurposeFlag = folder ? 2 : (FArchiver.FPassword.IsEmpty() ? 0 : 1);
  const uint16_t method = folder ? 0 : FArchiver.FCompressionMethod;
  c.compressionMethod = method;
  c.lastModTime = static_cast<uint16_t>(dos & 0xFFFF);
  c.lastModDate = static_cast<uint16_t>((static_cast<uint32_t>(dos) >> 16) & 0xFFFF);
  c.crc32 = folder ? 0 : 0xFFFFFFFF;
  c.nameLength = CheckedWord(static_cast<int64_t>(stored.size()));
  c.externalAttributes = attributes;
  item.Modified = true;
  item.EditUpdate().Password = FArchiver.FPassword;
  item.EditUpdate().SrcFileName = from_disk ? file_name : UnicodeString();
  item.EditUpdate().CompressionLevel = folder ? 0 : FArchiver.FCompressionMode;
  item.ActualCompressionMethod = method;
  item.UseExtendedInfo = false;
  if (item.HasExtras()) item.EditExtras().ExtendedInfo = TZFZip64ExtendedInfo();
}

}  // namespace vantorell
