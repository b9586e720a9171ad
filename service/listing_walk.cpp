// The folder walk: TraverseFolder and the records and lines it writes.
#include "service/listing_walk.h"

#include <algorithm>
#include <cstring>

#include "foundation/checkpoints.h"
#include "foundation/critical_section.h"
#include "foundation/last_error.h"
#include "foundation/unicode.h"
#include "service/listing_files.h"
#include "service/listing_read_ahead.h"
#include "service/listing_request.h"
#include "service/remote_service.h"
#include "service/request_support.h"
#include "service/service_test_seam.h"
#include "system/file_api.h"
#include "system/folder_scan.h"
#include "system/mask_lists.h"
#include "system/size_texts.h"

namespace vantorell {

namespace {

constexpr uint64_t kFlushIntervalMs = 15000;
// The text walk's read-ahead: entries held in memory at most, and how far
// ahead of the walk (in folders it has yet to reach) readers may start.
constexpr int64_t kReadAheadBytes = 16 << 20;
constexpr int32_t kReadAheadFolders = 64;
// Windows' "too many levels of links": a folder that turned out to be on the
// path being walked when it was opened.
constexpr int32_t kFolderLoopCode = 1921;

thread_local uint64_t walk_last_flush_ms = 0;

struct TSubfolder {
  RawByteString name;
  UnicodeString sort_name;
  TFolderId id;
  // Decided when its folder was read (a walk that writes from the start):
  // whether it is walked, and its state then.
  bool decided = false;
  bool descend = false;
  bool child_outside = false;
  // Its read-ahead, when it was handed to the readers.
  std::shared_ptr<TFolderRead> read;
};

// What one walking thread uses while it reads a folder (one folder at a
// time: a folder's search ends before its subfolders are walked).
struct TFolderWalk {
  TMainListingClass* listing = nullptr;
  TListingRecordFile* stream = nullptr;
  int32_t thread_number = 0;
  // The text walk's readers (null: the walk reads every folder itself).
  TFolderReadAhead* ahead = nullptr;
  TFolderScan scan;
  TFolderEntry entry;
  RawByteString text;  // the folder's path as written
  RawByteString line;
};

// One folder of a walk: its arguments and where its walk stands. A walk
// keeps one per folder from its start down to the folder being read, on the
// heap: a deep tree costs no stack (task threads have about 1 MB).
struct TFolderLevel {
  TFolderLevel(RawByteString rel, bool outside_masks, int32_t level_depth)
      : relative(std::move(rel)), outside(outside_masks), depth(level_depth) {}
  RawByteString relative;
  bool outside;
  int32_t depth;
  bool result = false;
  bool writing = false;
  bool stop = false;
  bool pushed = false;  // its (device, inode) is on the walk's path
  std::vector<TSubfolder> subfolders;
  size_t next = 0;  // the next subfolder to consider
  // The subfolder at hand and the state its walk starts with.
  RawByteString current_path;
  bool child_outside = false;
  bool walking_below = false;  // this thread walks it now
  // The folder's own read-ahead, and that of the subfolder at hand.
  std::shared_ptr<TFolderRead> read;
  std::shared_ptr<TFolderRead> child_read;
};

bool Stopping() { return ServiceStopping.load(std::memory_order_acquire); }

RawByteString CodeText(int32_t code) { return std::to_string(code); }

// Appends Text with control characters escaped (byte 255 + byte + 32; 255
// doubled).
void AppendEscaped(RawByteString& out, std::string_view text) {
  const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 32 || b == 255;
  });
  if (plain) {
    out.append(text);
  } else {
    out.append(EscapeControlChars(text));
  }
}

// Appends an entry's name line. Every record line of a part begins with
// '"' ("DIR":, "ERR":) or ':' (:::END, :::PARTEND), so a name that begins
// with either has that first byte escaped like a control character (byte
// 255, then the byte plus 32): no name can be read as a record, and the
// reader's unescaping gives the name back.
void AppendNameLine(RawByteString& out, std::string_view name) {
  if (!name.empty() && (name[0] == '"' || name[0] == ':')) {
    out.push_back('\xff');
    out.push_back(static_cast<char>(name[0] + 32));
    name.remove_prefix(1);
  }
  AppendEscaped(out, name);
}

void AppendHex8(RawByteString& out, uint32_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  char buf[8];
  for (int i = 7; i >= 0; --i) {
    buf[i] = kDigits[value & 0xF];
    value >>= 4;
  }
  out.append(buf, 8);
}

// The folder's path on disk: the base path (cleaned once) and the relative
// path, whose names hold no "/".
RawByteString FolderPathOnDisk(const TMainListingClass& listing, const RawByteString& relative) {
  if (relative.empty()) return listing.WalkRoot;
  if (listing.WalkRoot == "/") return relative;
  return listing.WalkRoot + relative;
}

bool OnPath(const TFolderPath& ancestors, uint64_t device, uint64_t inode) {
  for (const TFolderId& id : ancestors) {
    if (id.Device == device && id.Inode == inode) return true;
  }
  return false;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// A write error of the text part file ends the walk.
void CheckTextWrite(TMainListingClass& listing, const RawByteString& message) {
  if (listing.WorkingFile && listing.WorkingFile->IOError() != 0) {
    throw EListingWriteError(message);
  }
}

void WriteErrorRecord(TMainListingClass& listing, TListingRecordFile* stream, int32_t code) {
  if (listing.IndexedFormat) {
    stream->WriteRawRecord('W', CodeText(code));
  } else {
    listing.WorkingFile->WriteLine("\"ERR\":" + CodeText(code));
    CheckTextWrite(listing, "Writing error " + CodeText(code));
  }
}

void WriteStopRecord(TMainListingClass& listing, TListingRecordFile* stream) {
  if (listing.IndexedFormat) {
    stream->WriteRawRecord('T', "Service stopped");
  } else {
    listing.WorkingFile->WriteLine("\"ERR\":Service stopped");
    CheckTextWrite(listing, "Writing error");
  }
}

// One directory entry: an 'I' record, or the name line and the attribute
// line.
void WriteEntry(TMainListingClass& listing, TListingRecordFile* stream, TFolderWalk& walk,
                const TFolderEntry& e) {
  walk.line.clear();
  AppendListingName(walk.line, e.Name);
  if (listing.IndexedFormat) {
    TPortableSearchRec rec;
    rec.Attributes = e.Attr;
    rec.Size = e.Size;
    rec.CreationTime = e.CreationTime;
    rec.LastWriteTime = e.LastWriteTime;
    rec.LastAccessTime = e.LastAccessTime;
    rec.Reserved = 0;
    stream->WriteEntryRecord('I', rec, walk.line);
    return;
  }
  TListingTextFile& file = *listing.WorkingFile;
  RawByteString& out = file.LineBuffer();
  AppendNameLine(out, walk.line);
  file.CommitLine();
  const auto size = static_cast<uint64_t>(e.Size);
  const auto time = static_cast<uint64_t>(e.LastWriteTime);
  out.append("A:");
  AppendHex8(out, e.Attr);
  out.append("S:");
  AppendHex8(out, static_cast<uint32_t>(size >> 32));
  AppendHex8(out, static_cast<uint32_t>(size));
  out.append("M:");
  AppendHex8(out, static_cast<uint32_t>(time >> 32));
  AppendHex8(out, static_cast<uint32_t>(time));
  out.append("R:");
  AppendHex8(out, 0);
  file.CommitLine();
}

// The folder's own record; in the indexed format also its index entry.
void WriteFolderRecord(TMainListingClass& listing, TListingRecordFile* stream, int32_t depth,
                       int32_t thread_number, const RawByteString& text) {
  if (listing.IndexedFormat) {
    TThreadsafeStringList& index = *listing.TheIndex;
    const auto position = static_cast<int32_t>(static_cast<uint32_t>(stream->GetSize()));
    {
      TRkLockGuard guard(index);
      const int32_t slot = listing.IndexCount.fetch_add(1);
      if (static_cast<size_t>(slot) >= listing.IndexSlots.size()) {
        listing.IndexSlots.resize(std::max<size_t>(listing.IndexSlots.size() * 2, slot + 1));
      }
      listing.IndexSlots[static_cast<size_t>(slot)] = TIndexSlot{position, thread_number};
      // The slot number is the item's object (never dereferenced).
      index.AddObject(text, reinterpret_cast<TObject*>(static_cast<uintptr_t>(slot)));
    }
    stream->WriteRawRecord('D', text);
    return;
  }
  TListingTextFile& file = *listing.WorkingFile;
  RawByteString& out = file.LineBuffer();
  out.append("\"DIR\":");
  AppendEscaped(out, text);
  file.CommitLine();
  if (file.IOError() != 0) {
    const RawByteString code = CodeText(file.IOError());
    if (depth == 0) WriteListingLogLine(listing, "Listing writing error A: " + code, false);
    throw EListingWriteError("Writing error A: " + code);
  }
}

// Opens the folder, waiting while the process has too many files open.
int32_t OpenFolder(TMainListingClass& listing, TFolderWalk& walk, const RawByteString& path,
                   const TFolderPath& ancestors) {
  walk.scan.DotEntryStatus = false;  // "." and ".." are skipped below
  int32_t code = walk.scan.Open(path);
  int retries = 0;
  while (code == ERROR_TOO_MANY_OPEN_FILES && retries < 30) {
    listing.TooManyOpenFiles = true;
    if (retries == 0) listing.OpenFilesPause.fetch_add(1);
    const int32_t busy = listing.BusyThreads.load();
    if (busy <= listing.AllowedBusyThreads.load()) {
      listing.AllowedBusyThreads = busy < 3 ? 1 : busy * 3 / 4;
    }
    RequestSleep(1000);
    ++retries;
    code = walk.scan.Open(path);
  }
  if (retries > 0) listing.OpenFilesPause.fetch_sub(1);
  if (code == 0) {
    code = walk.scan.Next(walk.entry);
    // A folder swapped for a link to one of its ancestors since its parent
    // was read.
    if (code == 0 && OnPath(ancestors, walk.scan.Device(), walk.scan.Inode())) {
      walk.scan.Close();
      code = kFolderLoopCode;
    }
  }
  return code;
}

void AfterSubfolder(TMainListingClass& listing, TFolderLevel& level);

// A folder read ahead: the codes OpenFolder would give for it. Device and
// Inode are the folder's when the result is 0.
int32_t OpenPrepared(TFolderRead& read, const TFolderPath& ancestors) {
  if (read.OpenCode != 0) return read.OpenCode;
  if (read.FirstCode != 0) return read.FirstCode;
  if (OnPath(ancestors, read.Device, read.Inode)) {
    read.Rest.reset();
    return kFolderLoopCode;
  }
  return 0;
}

UnicodeString Translated(const UnicodeString& path) {
  return FileNameDecode(Utf8Encode(TranslatePathAlias(path, true)));
}

// Whether the subfolder S (at Path) of Level is walked and, when it is,
// whether it lies outside the folder masks. Skipped: passed by a resumed
// part.
bool DecideSubfolder(const TMainListingClass& listing, const TFolderLevel& level,
                     const TSubfolder& s, const RawByteString& path, bool skipped,
                     const TFolderPath& ancestors, bool& child_outside) {
  const bool has_folder_masks = !listing.FolderMasks.empty();
  const UnicodeString& name_text = s.sort_name;
  UnicodeString path_text;
  bool descend = false;
  if (!skipped) {
    path_text = FileNameDecode(path);
    descend = listing.Selection->IsFileIncluded(name_text, path_text, true) &&
              listing.Selection->SelectedLevel(Translated(FileNameDecode(level.relative)),
                                               Translated(name_text), true) > 0;
  }
  if (!descend && has_folder_masks && (listing.ScanWholeTree || !level.outside)) descend = true;
  if (descend && path.find("/.wine/dosdevices/") != RawByteString::npos) descend = false;
  // A folder already on the path (a link to an ancestor) is listed, not
  // walked again.
  if (descend && OnPath(ancestors, s.id.Device, s.id.Inode)) descend = false;
  child_outside = false;
  if (descend && has_folder_masks) {
    if (path_text.empty()) path_text = FileNameDecode(path);
    if (level.outside || !listing.IncludeAllSubfolders) {
      child_outside = !listing.Selection->IsFileIncluded(name_text, path_text, true);
    }
  }
  return descend;
}

// The text walk has read a folder that writes from the start: which of its
// subfolders it walks is known now, and those go to the readers, in the
// order the walk reaches them.
void HandToReaders(TFolderWalk& walk, TFolderLevel& level, const TFolderPath& ancestors) {
  TMainListingClass& listing = *walk.listing;
  std::vector<std::shared_ptr<TFolderRead>> reads;
  for (TSubfolder& s : level.subfolders) {
    const RawByteString path = level.relative + "/" + s.name;
    s.decided = true;
    s.descend = DecideSubfolder(listing, level, s, path, false, ancestors, s.child_outside);
    if (s.descend && walk.ahead != nullptr) {
      s.read = std::make_shared<TFolderRead>(FolderPathOnDisk(listing, path));
      reads.push_back(s.read);
    }
  }
  if (!reads.empty()) walk.ahead->Submit(reads);
}

// Steps 1 to 6 of a folder: its record, its entries (or the error), its
// subfolders in order.
void EnterFolder(TFolderWalk& walk, TFolderLevel& level, TFolderPath& ancestors) {
  CP("MLC.Trav");
  TMainListingClass& listing = *walk.listing;
  TListingRecordFile* stream = walk.stream;
  const bool indexed = listing.IndexedFormat;
  listing.CanRetry = false;
  level.writing = listing.ResumeAfter.empty();
  int64_t entries = 0;

  walk.text = ListingName(level.relative);
  WriteFolderRecord(listing, stream, level.depth, walk.thread_number, walk.text);

  CP("MLC.Trav.10");
  // The folder as a reader read it, or read here.
  std::shared_ptr<TFolderRead> read;
  if (walk.ahead != nullptr) read = walk.ahead->Take(level.read);
  level.read.reset();
  int32_t code;
  uint64_t device = 0;
  uint64_t inode = 0;
  if (read) {
    code = OpenPrepared(*read, ancestors);
    device = read->Device;
    inode = read->Inode;
  } else {
    code = OpenFolder(listing, walk, FolderPathOnDisk(listing, level.relative), ancestors);
    device = walk.scan.Device();
    inode = walk.scan.Inode();
  }
  if (code != 0) {
    CP("MLC.Trav.20");
    if (code == ERROR_NO_MORE_FILES || level.depth > 0) {
      level.result = true;
    } else {
      listing.CanRetry = true;
      WriteListingLogLine(listing,
                          "Listing Error " + CodeText(code) + " on top level FindFirstFile", false);
    }
    WriteErrorRecord(listing, stream, code);
    return;
  }
  ancestors.push_back(TFolderId{device, inode});
  level.pushed = true;
  // The entry at hand, and the next one: from the read-ahead's list, then
  // from its still open folder, or from this walk's own read.
  const TFolderEntry* at_hand = &walk.entry;
  size_t prepared = 0;
  TFolderScan* rest = read ? read->Rest.get() : &walk.scan;
  const auto next_entry = [&]() -> int32_t {
    if (read && prepared < read->Entries.size()) {
      at_hand = &read->Entries[prepared++];
      return 0;
    }
    at_hand = &walk.entry;
    if (rest != nullptr) return rest->Next(walk.entry);
    return read->EndCode != 0 ? read->EndCode : static_cast<int32_t>(ERROR_NO_MORE_FILES);
  };
  // OpenFolder leaves the first entry at hand; a read-ahead's list has
  // none of "." and "..", which the walk skips.
  if (read) code = next_entry();
  CP("MLC.Trav.30");
  while (code == 0 && !Stopping()) {
    const TFolderEntry& e = *at_hand;
    const bool own = e.Name == "." || e.Name == ".." || e.Name == listing.RequestFileName ||
                     (!listing.BaseFileName.empty() && StartsWith(e.Name, listing.BaseFileName));
    if (!own) {
      const bool is_folder = (e.Attr & faDirectory) != 0;
      if (level.writing || is_folder) {
        WriteEntry(listing, stream, walk, e);
        // Only the text format splits (and only there one thread walks).
        if (level.writing && !indexed) ++listing.PartEntries;
      }
      if (!indexed) CheckTextWrite(listing, "Writing error");
      if (is_folder) {
        TSubfolder& sub = level.subfolders.emplace_back();
        sub.name = e.Name;
        sub.id = TFolderId{e.FolderDevice, e.FolderInode};
      }
      ++entries;
    }
    code = next_entry();
  }
  FoldersListed.fetch_add(static_cast<int64_t>(level.subfolders.size()));
  FilesListed.fetch_add(entries);

  CP("MLC.Trav.40");
  if (Stopping()) {
    WriteStopRecord(listing, stream);
  } else if (code == ERROR_NO_MORE_FILES) {
    level.result = true;
  } else {
    if (level.depth == 0) {
      listing.CanRetry = true;
      WriteListingLogLine(listing, "Listing error (top level): " + CodeText(code), false);
    }
    WriteErrorRecord(listing, stream, code);
  }
  walk.scan.Close();
  read.reset();
  if (!level.result || Stopping()) {
    level.subfolders.clear();
    return;
  }
  std::vector<TSubfolder>& subs = level.subfolders;
  for (TSubfolder& sub : subs) sub.sort_name = FileNameDecode(sub.name);
  std::stable_sort(subs.begin(), subs.end(), [](const TSubfolder& a, const TSubfolder& b) {
    return CompareSubfolderNames(a.sort_name, a.name, b.sort_name, b.name) < 0;
  });
  if (const TServiceSeam* seam = ServiceSeamIfAny()) {
    if (const ListingFolderReadFunc hook = seam->ListingFolderRead.load()) {
      hook(FolderPathOnDisk(listing, level.relative).c_str());
    }
  }
  if (!indexed && level.writing) HandToReaders(walk, level, ancestors);
}

// Step 7 from level.next on: each subfolder skipped, handed to an extra
// thread or left for this thread (true, with level.current_path,
// level.child_outside and level.child_read set).
bool NextSubfolderToWalk(TFolderWalk& walk, TFolderLevel& level, TFolderPath& ancestors) {
  TMainListingClass& listing = *walk.listing;
  while (!level.stop && level.next < level.subfolders.size()) {
    TSubfolder& s = level.subfolders[level.next++];
    const RawByteString path = level.relative + "/" + s.name;
    bool skipped = false;
    if (!level.writing) {
      const RawByteString& resume = listing.ResumeAfter;
      if (resume.size() == path.size() + 1 && StartsWith(resume, path)) {
        // Finished by the previous part.
        skipped = true;
        level.writing = true;
        listing.ResumeAfter.clear();
      } else if (StartsWith(resume, path + "/")) {
        // The previous part stopped inside it.
        level.writing = true;
      } else if (StartsWith(resume, level.relative + "/")) {
        // This folder lies on the way to the resume point: what sorts
        // before the resume folder was finished earlier; from its place on
        // (it may have gone meanwhile) everything is new.
        const size_t from = level.relative.size() + 1;
        const size_t end = resume.find('/', from);
        const RawByteString component = resume.substr(from, end - from);
        if (CompareSubfolderNames(s.sort_name, s.name, FileNameDecode(component), component) < 0) {
          skipped = true;
        } else {
          level.writing = true;
          listing.ResumeAfter.clear();
        }
      } else {
        skipped = true;
      }
    }
    bool child_outside = false;
    const bool descend =
        s.decided ? s.descend
                  : DecideSubfolder(listing, level, s, path, skipped, ancestors, child_outside);
    if (s.decided) child_outside = s.child_outside;
    if (descend) {
      TExtraThread* thread = GetIdleExtraThread(listing);
      if (thread == nullptr) {
        level.current_path = path;
        level.child_outside = child_outside;
        level.child_read = std::move(s.read);
        return true;
      }
      thread->AssignJob(path, child_outside, level.depth + 1, ancestors);
    }
    level.current_path = path;
    AfterSubfolder(listing, level);
  }
  return false;
}

// After a subfolder's walk, or its skip: a full text part stops this
// folder's walk and records where the next part starts.
void AfterSubfolder(TMainListingClass& listing, TFolderLevel& level) {
  if (!listing.IndexedFormat && listing.SplitState == 2) {
    level.stop = true;
    if (listing.NextPartStart.empty()) listing.NextPartStart = level.current_path;
  }
}

// Steps 8 to 10: the periodic flush, the split test, the top level's result.
void LeaveFolder(TFolderWalk& walk, TFolderLevel& level, TFolderPath& ancestors) {
  TMainListingClass& listing = *walk.listing;
  if (level.pushed) ancestors.pop_back();
  // Subfolders the walk does not reach now (a full part) are not read.
  if (walk.ahead != nullptr) {
    for (TSubfolder& s : level.subfolders) walk.ahead->Cancel(s.read);
  }
  level.subfolders.clear();
  CP("MLC.Trav.60");
  const uint64_t now = RkTickCount();
  if (now - walk_last_flush_ms > kFlushIntervalMs) {
    walk_last_flush_ms = now;
    if (listing.IndexedFormat) {
      walk.stream->Flush();
    } else {
      const int32_t flush_code = listing.WorkingFile->Flush();
      if (flush_code != 0) throw EListingWriteError("Flushing error " + CodeText(flush_code));
    }
  }
  if (!listing.IndexedFormat && listing.PartEntries > listing.SplitAfter) listing.SplitState = 2;
  if (!level.result && level.depth == 0) {
    WriteListingLogLine(listing,
                        RawByteString("Listing result false for top level, CanRetry: ") +
                            (listing.CanRetry ? "Y" : "N"),
                        false);
  }
  CP("MLC.TravX");
}

}  // namespace

int CompareSubfolderNames(const UnicodeString& a, const RawByteString& a_bytes,
                          const UnicodeString& b, const RawByteString& b_bytes) {
  const int r = CompareTextNFC(a, b);
  if (r != 0) return r;
  return a_bytes.compare(b_bytes) < 0 ? -1 : (a_bytes == b_bytes ? 0 : 1);
}

void SetWalkFlushTime() { walk_last_flush_ms = RkTickCount(); }

bool TraverseFolder(TMainListingClass& listing, const RawByteString& relative_folder,
                    bool outside_folder_masks, int32_t depth, int32_t thread_number,
                    TListingRecordFile* stream, TFolderPath& ancestors) {
  TFolderWalk walk;
  walk.listing = &listing;
  walk.stream = stream;
  walk.thread_number = thread_number;
  // The text format's one walking thread gets readers that read folders
  // ahead of it; they end with this call, however it ends.
  std::unique_ptr<TFolderReadAhead> ahead;
  if (!listing.IndexedFormat) {
    int32_t readers = TFolderReadAhead::DefaultReaders();
    int64_t bytes = kReadAheadBytes;
    bool walk_waits = false;
    if (const TServiceSeam* seam = ServiceSeamIfAny()) {
      if (seam->ListingReaders.load() >= 0) readers = seam->ListingReaders.load();
      if (seam->ListingReadAheadBytes.load() > 0) bytes = seam->ListingReadAheadBytes.load();
      walk_waits = seam->ListingWalkWaitsForReaders.load();
    }
    if (readers > 0) {
      ahead = std::make_unique<TFolderReadAhead>(readers, bytes, kReadAheadFolders, walk_waits);
      walk.ahead = ahead.get();
    }
  }
  std::vector<std::unique_ptr<TFolderLevel>> levels;
  levels.push_back(std::make_unique<TFolderLevel>(relative_folder, outside_folder_masks, depth));
  EnterFolder(walk, *levels.back(), ancestors);
  bool result = false;
  while (!levels.empty()) {
    TFolderLevel& level = *levels.back();
    if (level.walking_below) {
      // The walk of the subfolder at hand has ended.
      level.walking_below = false;
      AfterSubfolder(listing, level);
    }
    if (NextSubfolderToWalk(walk, level, ancestors)) {
      level.walking_below = true;
      auto child =
          std::make_unique<TFolderLevel>(level.current_path, level.child_outside, level.depth + 1);
      child->read = std::move(level.child_read);
      levels.push_back(std::move(child));
      EnterFolder(walk, *levels.back(), ancestors);
      continue;
    }
    LeaveFolder(walk, level, ancestors);
    result = level.result;
    levels.pop_back();
  }
  return result;
}

}  // namespace vantorell
