// The reader's extraction: every item into the base folder (after the check
// that their declared sizes fit the destination), one item to a file below
// the destination folder, one item's data into a stream, and the test of an
// item, which reads it without keeping its data.
//
// Files are written by the one extraction writer (TExtractionWriter), as
// packages are: the file takes its target's name only after its data was
// read back whole and verified, so a failing item never costs the good file
// that was there; no more than the item declares is written, and the items
// of a run together stay within the destination's allowance. The engine
// keeps its own choices (which items, overwrite modes and prompts) and its
// error codes. The target is reached through the destination folder's
// descriptor without following links (see TConfinedFolder::OpenFolder). The
// files of a run are flushed together at its end (ProcessSelectedItems), not
// one by one.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>

#include "foundation/checkpoints.h"
#include "foundation/last_error.h"
#include "system/confined_folder.h"
#include "system/file_times.h"
#include "system/package_extraction.h"
#include "zip/archive_reader.h"
#include "zip/archiver.h"
#include "zip/engine_helpers.h"
#include "zip/stored_names.h"

namespace vantorell {
namespace {

void Trace(const RawByteString& line) {
  if (GetThreadTrace()) WriteThreadTrace(line);
}

int32_t WinError(int err) { return ErrnoToWinError(err, 5); }

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool ValidDate(int64_t y, int64_t m, int64_t d) {
  static constexpr int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1]) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m != 2 || d <= 28 || leap;
}

// Seconds since 1970 (UTC) of a date and time; false when it is no date.
bool CivilSeconds(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t s,
                  int64_t& seconds) {
  if (!ValidDate(y, mo, d) || h > 23 || mi > 59 || s > 59) return false;
  seconds = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
  return true;
}

// The item's DOS date and time, taken as UTC like every DOS time stamp of
// the engine (the file ages it compares are UTC too).
bool DosSeconds(uint16_t date, uint16_t time, int64_t& seconds) {
  return CivilSeconds(1980 + (date >> 9), (date >> 5) & 15, date & 31, time >> 11, (time >> 5) & 63,
                      (time & 31) * 2, seconds);
}

// The packed DOS date-time (date high, time low) of a file's modification
// time, as ZipFileAge gives it.
int32_t DosOfStatus(const struct stat& status) {
  const double seconds = static_cast<double>(status.st_mtim.tv_sec) +
                         static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
  return ZipDateTimeToDos(kDateTime1970 + seconds / 86400.0);
}

// The mode of an extracted file: the permission bits an archive made on a
// Unix system carries for a regular file (never set-id or sticky bits, the
// service often runs as root), else read-only or not.
mode_t ModeFromAttributes(uint32_t attributes) {
  const uint32_t unix_mode = attributes >> 16;
  if ((unix_mode & S_IFMT) == S_IFREG) return unix_mode & 0777;
  return (attributes & 0x01) != 0 ? 0444 : 0644;
}

// Raised by an item's reading when a handler passed the item over or
// cancelled the run: nothing is extracted, and that is no failure.
struct TItemPassedOver : std::exception {
  const char* what() const noexcept override { return "The item was passed over"; }
};

// One item for the extraction writer: the writer makes the file, the
// engine's reading fills it (Read), and the writer's refusals become the
// engine's errors. Every failure passes on to the run, which reports it.
class TExtractedItem : public TPackageEntryReader {
 public:
  TExtractedItem(TZFBaseArchiver& archiver, const TPackageEntry& entry,
                 const UnicodeString& folder_shown, std::function<void(TStream&)> read)
      : archiver_(archiver), entry_(entry), folder_shown_(folder_shown), read_(std::move(read)) {}
  int32_t Count() override { return 1; }
  TPackageEntry Describe(int32_t) override { return entry_; }
  void ReadData(int32_t, TStream& out) override {
    reading = true;
    read_(out);
    read = true;
  }
  [[noreturn]] void RefuseTarget(const UnicodeString& target) override {
    Trace("Refused extraction target " + Utf8Encode(target));
    throw EZFException(19, {target}, 0, &archiver_);
  }
  [[noreturn]] void RefuseFolder(const UnicodeString&, const UnicodeString&, int err) override {
    throw EZFException(20, {folder_shown_}, WinError(err), &archiver_);
  }
  [[noreturn]] void RefuseFile(const UnicodeString& target, int err) override {
    Trace("Error creating file " + Utf8Encode(target) + ": " + std::strerror(err));
    throw EZFException(19, {target}, WinError(err), &archiver_);
  }
  void EntryFailed(int32_t, const UnicodeString&, const std::exception&) override {}
  bool EndsPackage(const std::exception&) override { return true; }

  bool reading = false;  // the writer took the item and asked for its data
  bool read = false;     // ... and the data came whole

 private:
  TZFBaseArchiver& archiver_;
  TPackageEntry entry_;
  UnicodeString folder_shown_;
  std::function<void(TStream&)> read_;
};

}  // namespace

void ZipItemTimesAndMode(const RawByteString& comment, uint16_t dos_date, uint16_t dos_time,
                         uint32_t attributes, bool set_attributes, TPackageEntry& entry) {
  int64_t file_time = 0;
  int64_t seconds = 0;
  if (ParseModifiedComment(comment, file_time)) {
    seconds = FileTimeToUnixSeconds(file_time);
    entry.HasTimes = true;
  } else {
    entry.HasTimes = DosSeconds(dos_date, dos_time, seconds);
  }
  entry.Accessed = entry.Modified = {static_cast<time_t>(seconds), 0};
  entry.Mode = set_attributes ? ModeFromAttributes(attributes) : 0644;
}

bool ParseModifiedComment(const RawByteString& comment, int64_t& file_time) {
  if (comment.size() != 33 || comment.compare(0, 10, "Modified: ") != 0 || comment[14] != '-' ||
      comment[17] != '-' || comment[20] != ' ' || comment[23] != ':' || comment[26] != ':' ||
      comment.compare(29, 4, " UTC") != 0) {
    return false;
  }
  auto number = [&](size_t at, size_t digits, int64_t& value) {
    value = 0;
    for (size_t i = at; i < at + digits; ++i) {
      if (comment[i] < '0' || comment[i] > '9') return false;
      value = value * 10 + (comment[i] - '0');
    }
    return true;
  };
  int64_t y, mo, d, h, mi, s, seconds;
  if (!number(10, 4, y) || !number(15, 2, mo) || !number(18, 2, d) || !number(21, 2, h) ||
      !number(24, 2, mi) || !number(27, 2, s) || !CivilSeconds(y, mo, d, h, mi, s, seconds)) {
    return false;
  }
  file_time = UnixTimeToFileTime(seconds, 0);
  return true;
}

void TZFArchiveReader::OpenExtractFolder(const UnicodeString& dest_dir, const UnicodeString& dest,
                                         const UnicodeString& target) {
  TZFBaseArchiver& a = FArchiver;
  if (FExtractFolder && ZipIncludeTrailingSlash(FExtractFolder->Path()) == dest) return;
  // The folder itself is the caller's choice: made with its parents when
  // asked, a link to it followed.
  FWriter.reset();
  FExtractFolder.reset();
  int err = 0;
  if (a.Options.CreateDirs && !dest_dir.empty() && !ZipForceDirectories(dest_dir)) {
    err = errno != 0 ? errno : ENOENT;
  } else {
    auto folder = std::make_unique<TConfinedFolder>(dest_dir);
    if (folder->IsOpen()) {
      auto writer = std::make_unique<TExtractionWriter>(folder->Handle(), dest);
      if (writer->IsOpen()) {
        FExtractFolder = std::move(folder);
        FExtractCursor = std::make_unique<TFolderCursor>();
        FWriter = std::move(writer);
      } else {
        err = errno != 0 ? errno : EBADF;
      }
    } else {
      err = folder->OpenError();
    }
  }
  if (!FExtractFolder) {
    if (a.Options.CreateDirs) throw EZFException(20, {dest}, WinError(err), &a);
    throw EZFException(19, {target}, WinError(err), &a);
  }
}

bool TZFArchiveReader::MayWriteTarget(const UnicodeString& file_name, const UnicodeString& dest,
                                      uint16_t dos_date, uint16_t dos_time, UnicodeString& target,
                                      std::vector<RawByteString>& parts, int& parent,
                                      RawByteString& leaf) {
  TZFBaseArchiver& a = FArchiver;
  struct stat status {};
  if (!TConfinedFolder::StatEntry(parent, leaf, status)) return true;
  if (!a.Options.ReplaceReadOnly && !S_ISLNK(status.st_mode) && (status.st_mode & S_IWUSR) == 0) {
    return false;
  }
  const int32_t item_dt = static_cast<int32_t>((static_cast<uint32_t>(dos_date) << 16) | dos_time);
  switch (a.Options.OverwriteMode) {
    case omPrompt: {
      UnicodeString chosen = target;
      bool confirm = false;
      a.DoOnConfirmOverwrite(file_name, chosen, confirm);
      if (!confirm) return false;
      if (chosen != target) {
        // Another target, which must lie inside the folder as well.
        UnicodeString shown;
        if (chosen.compare(0, dest.size(), dest) != 0 ||
            !SplitTargetName(chosen.substr(dest.size()), parts, shown) || parts.empty()) {
          throw EZFException(19, {chosen}, 0, &a);
        }
        target = dest + shown;
        parent = FExtractFolder->OpenFolder(parts, parts.size() - 1, a.Options.CreateDirs,
                                            *FExtractCursor);
        if (parent < 0) throw EZFException(19, {target}, WinError(errno), &a);
        leaf = parts.back();
      }
      break;
    }
    case omAlways:
      break;
    case omNever:
      return false;
    case omIfNewer:
      if (DosOfStatus(status) >= item_dt) {
        ++a.TimeSkippedCount;
        return false;
      }
      break;
    case omIfOlder:
      if (DosOfStatus(status) <= item_dt) {
        ++a.TimeSkippedCount;
        return false;
      }
      break;
  }
  // A folder in the way is never replaced.
  if (TConfinedFolder::StatEntry(parent, leaf, status) && S_ISDIR(status.st_mode)) {
    throw EZFException(19, {target}, WinError(EISDIR), &a);
  }
  return true;
}

void TZFArchiveReader::ExtractItemToFile(int32_t index, const UnicodeString& name,
                                         const UnicodeString& dest_dir) {
  TZFBaseArchiver& a = FArchiver;
  CP("ZFEIF");
  const TDirItem& item = a.FDirManager->Items.Items(index);
  const RawByteString comment = item.Extras().Comment;
  const uint16_t dos_date = item.CentralDir.lastModDate;
  const uint16_t dos_time = item.CentralDir.lastModTime;
  UnicodeString file_name = name;
  uint32_t attr = item.CentralDir.externalAttributes;
  if (!a.DoOnExtractFile(file_name, attr, comment)) return;

  // The target: inside the destination folder, whatever the name says.
  const UnicodeString dest = ZipIncludeTrailingSlash(dest_dir);
  const size_t lead = file_name.find_first_not_of(u'/');
  UnicodeString relative = lead == UnicodeString::npos ? UnicodeString() : file_name.substr(lead);
  if (!a.Options.CreateDirs) relative = ZipExtractFileName(relative);
  const bool folder_item = (attr & 0x10) != 0 || (!file_name.empty() && file_name.back() == u'/');
  std::vector<RawByteString> parts;
  UnicodeString shown;
  if (!SplitTargetName(relative, parts, shown) || (!folder_item && parts.empty())) {
    Trace("Refused extraction target " + Utf8Encode(dest + relative));
    throw EZFException(19, {dest + relative}, 0, &a);
  }
  UnicodeString target = dest + shown;
  OpenExtractFolder(dest_dir, dest, target);
  // Replacing whatever is there needs no look at it first: the writer's
  // rename replaces a file or a link, and fails on a folder. Otherwise the
  // engine looks at what is there first (and a prompt may choose another
  // target).
  const bool replace_all = a.Options.OverwriteMode == omAlways && a.Options.ReplaceReadOnly;
  if (folder_item || !replace_all) {
    const size_t folders = folder_item ? parts.size() : parts.size() - 1;
    int parent = FExtractFolder->OpenFolder(parts, folders, a.Options.CreateDirs, *FExtractCursor);
    if (parent < 0) {
      const int err = errno;
      UnicodeString folder_part = folder_item ? shown : ZipExtractFilePath(shown);
      throw EZFException(20, {dest + folder_part}, WinError(err), &a);
    }
    if (folder_item) return;
    RawByteString leaf = parts.back();
    if (!MayWriteTarget(file_name, dest, dos_date, dos_time, target, parts, parent, leaf)) return;
  }
  WriteExtractedFile(index, target.substr(dest.size()), target, comment, dos_date, dos_time, attr);
}

void TZFArchiveReader::WriteExtractedFile(int32_t index, const UnicodeString& relative,
                                          const UnicodeString& target, const RawByteString& comment,
                                          uint16_t dos_date, uint16_t dos_time, uint32_t attr) {
  TZFBaseArchiver& a = FArchiver;
  const uint64_t size = a.FDirManager->Items.Items(index).UncompressedSize64();
  if (size > static_cast<uint64_t>(INT64_MAX)) throw EZFException(8, 0, &a);
  TPackageEntry entry;
  entry.Name = relative;
  entry.Size = static_cast<int64_t>(size);
  ZipItemTimesAndMode(comment, dos_date, dos_time, attr, a.Options.SetAttributes, entry);
  // A damaged item that is kept may read back shorter than it declares.
  entry.MayEndShort = a.ExtractCorruptedFiles;
  const UnicodeString dest = target.substr(0, target.size() - relative.size());
  TExtractedItem item(a, entry, dest + ZipExtractFilePath(relative), [&](TStream& out) {
    ExtractItem(index, out, 0, 0);
    if (a.FSkipFile || a.FCancel) throw TItemPassedOver();
  });
  const int32_t written = FWriter->Result().Written;
  try {
    FWriter->RunEntry(item, 0);
  } catch (const TItemPassedOver&) {
    return;
  } catch (const EStreamError& e) {
    if (!item.reading) {
      // Refused before any of it was read: the item's declared size goes
      // past what the destination still allows this run.
      const auto as_arg = [](uint64_t v) {
        return static_cast<int64_t>(std::min<uint64_t>(v, INT64_MAX));
      };
      Trace("Refused " + Utf8Encode(target) + ": " + e.what());
      throw EZFException(70, {dest, entry.Size, as_arg(FWriter->Allowance())}, 0, &a);
    }
    // Read whole, but not as many bytes as the item declares.
    if (item.read) {
      Trace("Extracting " + Utf8Encode(target) + ": " + e.what());
      throw EZFException(8, 0, &a);
    }
    throw;
  }
  if (FWriter->Result().Written == written) return;
  FExtractWritten = true;
  a.DoOnFileExtracted(target, comment);
}

void TZFArchiveReader::ExtractFiles() {
  TZFBaseArchiver& a = FArchiver;
  a.CheckActive();
  a.CheckNotInUpdate();
  a.SelectAllItems();
  CheckExtractSpace();
  a.ProcessSelectedItems(poExtract, -1);
}

// Every item's output stops at its declared size, so the declared sizes of
// the marked items bound what the extraction writes. They must fit in what
// the destination allows (TConfinedFolder::SpaceAllowance).
void TZFArchiveReader::CheckExtractSpace() {
  TZFBaseArchiver& a = FArchiver;
  const TZFDirArray& items = a.FDirManager->Items;
  uint64_t total = 0;
  for (int32_t i = 0; i < items.Count(); ++i) {
    const TDirItem& item = items.Items(i);
    if (!item.SelectedFlag || item.IsFolder()) continue;
    const uint64_t size = item.UncompressedSize64();
    total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
  }
  if (total == 0) return;
  if (a.CurrentDir.empty()) a.CurrentDir = ZipGetTempFolder();
  const UnicodeString dest = ResolvePath(a.BaseDir, UnicodeString(), a.CurrentDir);
  // The nearest folder that exists: the destination may still be made.
  UnicodeString probe = dest;
  uint64_t available = 0;
  uint64_t fs_size = 0;
  while (!GetDiskFreeSpaceExW(probe, available, fs_size, nullptr)) {
    while (probe.size() > 1 && probe.back() == u'/') probe.pop_back();
    const size_t slash = probe.rfind(u'/');
    if (slash == UnicodeString::npos || probe.size() <= 1) return;  // nothing to measure
    probe.resize(slash == 0 ? 1 : slash);
  }
  const uint64_t allowed = TConfinedFolder::SpaceAllowance(available, fs_size);
  if (total > allowed) {
    const auto as_arg = [](uint64_t v) {
      return static_cast<int64_t>(std::min<uint64_t>(v, INT64_MAX));
    };
    throw EZFException(70, {dest, as_arg(total), as_arg(allowed)}, 0, &a);
  }
}

void TZFArchiveReader::TestItem(int32_t index) {
  TZFBaseArchiver& a = FArchiver;
  if (a.FDirManager->Items.Items(index).IsFolder()) return;
  TNullStream null;
  ExtractItem(index, null, 0, 0);
}

void TZFArchiveReader::ExtractItem(int32_t index, TStream& dest, int32_t count, int64_t start) {
  TZFBaseArchiver& a = FArchiver;
  a.CheckActive();
  TZFDirArray& items = a.FDirManager->Items;
  if (index < 0 || index >= items.Count()) throw EZFException(16, 0, &a);
  TDirItem& item = items.Items(index);
  const TZFDirManager& dir = *a.FDirManager;
  int64_t first = item.CentralDir.diskNumberStart;
  if (first == 0xFFFF) first = dir.Zip64Present ? item.Extras().ExtendedInfo.DiskNumberStart : 0;
  int64_t last = dir.EndRecord.diskNumber;
  if (last == 0xFFFF) {
    last = dir.Zip64Present ? static_cast<int64_t>(dir.Zip64Locator.totalNumberOfDisks) - 1 : 0;
  }
  const uint64_t offset = item.LocalHeaderOffset64();
  if (offset > static_cast<uint64_t>(INT64_MAX)) throw EZFException(8, 0, &a);
  const int64_t dest_start = dest.GetPosition();
  bool repeated = false;
  for (;;) {
    TZFVolumeNumberInfo volume;
    volume.LastNumber = static_cast<int32_t>(std::clamp<int64_t>(last, -1, INT32_MAX));
    volume.SetNumber(static_cast<int32_t>(std::clamp<int64_t>(first, 0, INT32_MAX)));
    a.SwitchToVolume(volume, true, "ExtractItem");
    ItemInput().SetPosition(static_cast<int64_t>(offset));
    bool shorter = false;
    bool ok = false;
    bool raised = false;
    try {
      ok = DecompressItem(dest, item, count, start, shorter, repeated);
    } catch (const EReadError& e) {
      if (!shorter || repeated) {
        // The archive ends inside the item: its data is not there.
        Trace("Reading " + Utf8Encode(item.Name.Get()) + ": " + e.what());
        throw EZFException(8, 0, &a);
      }
      raised = true;
    } catch (const std::exception&) {
      if (!shorter || repeated) throw;
      raised = true;
    }
    if (!raised) {
      if (!ok && !a.FCancel && !a.ExtractCorruptedFiles && !a.FSkipFile) {
        throw EZFException(8, 0, &a);
      }
      return;
    }
    // The reader failed with a local extra field shorter than the central
    // one: once more with the central length, from scratch.
    repeated = true;
    dest.SetSize(dest_start);
    dest.SetPosition(dest_start);
  }
}

}  // namespace vantorell
