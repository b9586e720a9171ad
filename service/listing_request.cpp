// The listing request: reading the request, the names of the listing's
// files, the part loop with its walk, finishing and hand-over, and the
// listing log.
#include "service/listing_request.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "foundation/error_text.h"
#include "foundation/final_file.h"
#include "foundation/last_error.h"
#include "foundation/path_utils.h"
#include "foundation/process.h"
#include "foundation/text_utils.h"
#include "service/global_service_log.h"
#include "service/listing_files.h"
#include "service/listing_walk.h"
#include "service/remote_service.h"
#include "service/remote_zip.h"
#include "service/request_support.h"
#include "service/service_settings.h"
#include "system/file_api.h"
#include "system/file_cleanup.h"
#include "system/host_utils.h"
#include "system/path_cleanup.h"
#include "system/text_log_files.h"

namespace vantorell {

// ---- TMainListingClass ----

TMainListingClass::TMainListingClass()
    : ThreadTableLock(std::make_unique<TRkCriticalSection>("ThreadTableLock")) {}

TMainListingClass::~TMainListingClass() {
  try {
    if (!ExtraThreads.empty()) FreeExtraThreads(*this);
  } catch (...) {
  }
}

void TMainListingClass::NoteWalkFailure(const RawByteString& message) {
  TRkLockGuard guard(failure_lock_);
  if (walk_failure_.empty()) walk_failure_ = message.empty() ? "Walk failed" : message;
}

RawByteString TMainListingClass::WalkFailure() {
  TRkLockGuard guard(failure_lock_);
  return walk_failure_;
}

void TMainListingClass::SignalThreadChange() {
  {
    TRkLockGuard guard(change_lock_);
    ++change_count_;
  }
  change_signal_.notify_all();
}

bool TMainListingClass::WaitForThreadChange(int64_t timeout_ms) {
  std::unique_lock<std::mutex> lock(change_lock_);
  const bool changed = change_signal_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                               [&] { return change_count_ != change_seen_; });
  change_seen_ = change_count_;
  return changed;
}

namespace {

using Clock = std::chrono::steady_clock;

bool Stopping() { return ServiceStopping.load(std::memory_order_acquire); }

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

RawByteString YN(bool value) { return value ? "Y" : "N"; }

// ---- The request text ----

// The keyword lines, taken from the first line on in a fixed order: each
// keyword looks at the current line only and consumes it or leaves it.
class TKeywordLines {
 public:
  explicit TKeywordLines(const TRequestLines& lines) : lines_(lines) {}
  // The current line begins with Keyword: Rest := what follows; consumed.
  bool Prefixed(const char16_t* keyword, UnicodeString& rest) {
    if (at_ >= lines_.size()) return false;
    const UnicodeString line = lines_[at_];
    const std::u16string_view k(keyword);
    if (line.compare(0, k.size(), k) != 0) return false;
    rest = line.substr(k.size());
    ++at_;
    return true;
  }
  // The current line is Keyword; consumed.
  bool Exactly(const char16_t* keyword) {
    if (at_ >= lines_.size() || lines_[at_] != keyword) return false;
    ++at_;
    return true;
  }

 private:
  const TRequestLines& lines_;
  size_t at_ = 0;
};

// Decimal text (leading blanks and a sign allowed); 0 when it is no number
// or does not fit.
int32_t DecimalOrZero(const UnicodeString& text) {
  size_t i = 0;
  while (i < text.size() && text[i] == u' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  if (i >= text.size()) return 0;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < u'0' || text[i] > u'9') return 0;
    value = value * 10 + (text[i] - u'0');
    if (value > 2147483648LL) return 0;
  }
  if (negative) value = -value;
  if (value > 2147483647LL || value < -2147483648LL) return 0;
  return static_cast<int32_t>(value);
}

std::unique_ptr<TProtectedStringList> CommaList(const char* name, const UnicodeString& text) {
  auto list = std::make_unique<TProtectedStringList>(name);
  list->SetCommaTextW(text);
  return list;
}

}  // namespace

void ReadListingRequestLines(TMainListingClass& l, const TRequestLines& lines) {
  TKeywordLines k(lines);
  UnicodeString rest;
  tSyncSelection& sel = *l.Selection;
  if (k.Prefixed(u"SPLITAFTER:", rest)) l.SplitAfter = DecimalOrZero(rest.substr(0, 100));
  if (k.Prefixed(u"BASEPATH:", rest)) l.BasePath = FileNameEncode(rest);
  if (k.Exactly(u"ZIPOK")) l.ZipOK = true;
  if (k.Prefixed(u"INCLUDE:", rest)) sel.IncludeMasks = CommaList("IncludeMasks", rest);
  if (k.Prefixed(u"EXCLUDE:", rest)) sel.ExcludeMasks = CommaList("ExcludeMasks", rest);
  if (k.Prefixed(u"ADDITEMS:", rest)) sel.AdditionalItems = CommaList("AdditionalItems", rest);
  if (k.Prefixed(u"ADDITEMSUC:", rest)) {
    sel.AdditionalItemsUC = CommaList("AdditionalItemsUC", rest);
  }
  if (k.Prefixed(u"EXCLUDEITEMS:", rest)) sel.ExcludedItems = CommaList("ExcludedItems", rest);
  if (k.Prefixed(u"SUBFOLDERSV8:", rest) || k.Prefixed(u"SUBFOLDERS:", rest)) {
    l.SubfolderSelection = rest;
    l.HasSubfolderSelection = true;
  }
  if (k.Prefixed(u"LEFTPATHHERE:", rest)) l.LeftPathHere = rest;
  if (k.Prefixed(u"RIGHTPATHHERE:", rest)) l.RightPathHere = rest;
  k.Exactly(u"ONLYSELECTED");
  k.Exactly(u"FOLLOWDIRSYMLINKS");
  if (k.Prefixed(u"FOLDERMASKS:", rest)) l.FolderMasks = rest;
  if (k.Exactly(u"ScanWholeTreeForFolderMasks")) l.ScanWholeTree = true;
  if (k.Exactly(u"IncludeAllSubfoldersOfMatchingFolders")) l.IncludeAllSubfolders = true;
  if (k.Exactly(u"NEWINDEXEDFORMAT")) l.IndexedFormat = true;
  if (k.Exactly(u"WITHSECURITY(ONLYFOLDERS)")) l.IndexedFormat = true;
  if (k.Exactly(u"WITHSECURITY(ALLITEMS)")) l.IndexedFormat = true;
  if (k.Exactly(u"WITHLOG")) {
    l.WithLog = true;
    l.V2Naming = true;
  }
  k.Prefixed(u"SECURITYSINCE:", rest);
  if (l.SplitAfter == 0) l.SplitAfter = 2000000;
  const int32_t minimum = MinimumSplitAfter.load();
  if (l.SplitAfter < minimum) l.SplitAfter = minimum;
}

void PrepareListingSelection(TMainListingClass& l) {
  l.Selection->PrecompileMasks();
  l.Selection->PrepareSelection(l.FolderMasks, l.SubfolderSelection, l.LeftPathHere, l.LeftPathHere,
                                l.RightPathHere, l.HasSubfolderSelection, false, false);
}

namespace {

// The request path with the first "request" of its file name removed (in any
// letter case): the listing's files lie beside the request whatever the
// folders above it are called.
RawByteString ListingBaseName(const UnicodeString& request_path) {
  const UnicodeString folder = ExtractFilePathEx(request_path);
  UnicodeString name = ExtractFileNameEx(request_path);
  ReplaceKeepCaseU(name, u"request", UnicodeString(), true);
  return FileNameEncode(folder + name);
}

RawByteString FileNamePart(const RawByteString& path) {
  const size_t slash = path.rfind('/');
  return slash == RawByteString::npos ? path : path.substr(slash + 1);
}

// The base path as the walk opens it: runs of "/" collapsed, "." and ".."
// segments resolved, no trailing "/" (but "/" itself).
RawByteString WalkRoot(const RawByteString& base_path) {
  RawByteString root = RemoveDoubleSeparatorsA(base_path);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// ---- Files ----

// ---- The listing log ----

// Appends Lines to the listing log (opened with AppendOrCreateTextFile for
// up to Seconds); the open's result code.
int AppendListingLog(TMainListingClass& l, const std::vector<RawByteString>& lines,
                     int32_t seconds) {
  l.ListingLog.AssignFile(l.LogName);
  const int code = AppendOrCreateTextFile(l.ListingLog, seconds);
  if (code == 0) {
    for (const RawByteString& line : lines) l.ListingLog.WriteLn(line);
    l.ListingLog.Close();
  }
  ClearIOResult();
  return code;
}

// A group for the global service log, led by the line that tells that the
// listing log could not be opened.
void GlobalLogGroup(int listing_log_code, std::vector<RawByteString> lines) {
  size_t stamped = 1;
  if (listing_log_code != 0) {
    lines.insert(lines.begin(), "LOG APPEND ERROR: " + std::to_string(listing_log_code));
    stamped = 2;
  }
  WriteGlobalServiceLogGroup(lines, stamped);
}

RawByteString ProgramLine() {
  return RawByteString("REMSRV: ") + kProductVersion + " (" + ProgramFileName() + ")";
}

// The part's header in the listing log and the global service log.
// True when Path is a regular file whose last line is "FAILED.": the log
// of a run that has ended (a stop keeps its request for the next start).
bool IsEndedListingLog(const RawByteString& path) {
  const int fd = OpenListingFileForReading(path);
  if (fd < 0) return false;
  static constexpr char kTail[] = "\nFAILED.\n";
  constexpr size_t kTailSize = sizeof kTail - 1;
  struct stat st {};
  char tail[kTailSize];
  const bool ended = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                     st.st_size >= static_cast<off_t>(kTailSize) &&
                     ::pread(fd, tail, kTailSize, st.st_size - static_cast<off_t>(kTailSize)) ==
                         static_cast<ssize_t>(kTailSize) &&
                     std::memcmp(tail, kTail, kTailSize) == 0;
  ::close(fd);
  return ended;
}

void WriteLogHeader(TMainListingClass& l, const TRequestLines& request_lines) {
  int code = 0;
  if (l.PartCount == 0) {
    // The log of an earlier run of this request that a stop ended is
    // started anew; any other log means that a service is at work on it.
    if (IsEndedListingLog(l.LogName)) DeleteListingFile(l.LogName);
    struct stat st {};
    if (ListingFileStatus(l.LogName, st)) {
      throw SoftException("Another remote service is already processing this request.");
    }
    code = CreateEmptyListingFile(l.LogName);
    if (code == ERROR_ALREADY_EXISTS) {
      throw SoftException("Another remote service is already processing this request.");
    }
  }
  const RawByteString threads = std::to_string(ServiceOptions()->RemSrvScanningThreads);
  std::vector<RawByteString> lines{ProgramLine(), "LISTING: " + l.BasePath,
                                   "RUNNING AS: " + Utf8Encode(GetCurrentUserName(u"(unknown)")),
                                   "NEWIDXFORMAT: " + YN(l.IndexedFormat)};
  if (l.IndexedFormat) lines.push_back("THREADS: " + threads);
  lines.push_back("LOGNAME: " + l.LogName);
  if (!l.IndexedFormat) lines.push_back("TMPSINGLETHREADNAME: " + l.WorkingFileName);
  lines.push_back("TEMPZIPNAME: " + l.TempZipName);
  lines.push_back("FINALZIPNAME: " + l.FinalName);
  for (const UnicodeString line : request_lines) lines.push_back("REQ: " + Utf8Encode(line));
  if (code == 0) code = AppendListingLog(l, lines, 0);

  std::vector<RawByteString> first{ProgramLine(), "LISTING: " + l.BasePath,
                                   "NEWIDXFORMAT: " + YN(l.IndexedFormat)};
  if (l.IndexedFormat) first.push_back("THREADS: " + threads);
  first.push_back("LOGNAME: " + l.LogName);
  if (!l.IndexedFormat) first.push_back("TMPSINGLETHREADNAME: " + l.WorkingFileName);
  GlobalLogGroup(code, first);
  std::vector<RawByteString> second{"TEMPZIPNAME: " + l.TempZipName,
                                    "FINALZIPNAME: " + l.FinalName};
  for (const UnicodeString line : request_lines) second.push_back("REQ: " + Utf8Encode(line));
  WriteGlobalServiceLogGroup(second, 1);
}

void WriteLogGroup(TMainListingClass& l, const std::vector<RawByteString>& lines) {
  const int code = AppendListingLog(l, lines, 60);
  GlobalLogGroup(code, lines);
}

// ---- One part ----

// Deletes the files of TheFiles; each failure is logged.
void DeleteTheFiles(TMainListingClass& l, bool report_error_text) {
  if (!l.TheFiles) return;
  for (int32_t i = 0; i < l.TheFiles->GetCount(); ++i) {
    const RawByteString name = l.TheFiles->Get(i);
    if (!DeleteListingFile(name)) {
      WriteListingLogLine(l,
                          report_error_text ? "Error " + LastErrorText() + " deleting " + name
                                            : "Error deleting " + name,
                          true);
    }
  }
}

// The walk of one part with its retries (indexed format); allok.
bool WalkPart(TMainListingClass& l) {
  bool allok = false;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (l.IndexedFormat) {
      l.MainStream = std::make_unique<TListingRecordFile>(l.MainPartName, l.StreamBufferSize);
      l.MainStream->WriteString('B', U(kIndexedVersionText));
    }
    allok = false;
    ListingWalksRunning.fetch_add(1);
    try {
      TFolderPath ancestors;
      allok = TraverseFolder(l, RawByteString(), !l.FolderMasks.empty(), 0, 1, l.MainStream.get(),
                             ancestors);
      ListingWalksRunning.fetch_sub(1);
      if (l.MaxExtraThreads.load() > 0) l.MaxExtraThreads.fetch_add(1);
    } catch (const std::exception& e) {
      ListingWalksRunning.fetch_sub(1);
      WriteListingLogLine(l, "EXCEPTION: " + ExceptionMessage(e), true);
      allok = false;
    }
    if (!l.IndexedFormat || allok) break;
    if (l.CanRetry && attempt < 3) {
      WriteListingLogLine(
          l, "About to retry the listing in " + std::to_string(5 * attempt) + " seconds", false);
      l.MainStream.reset();
      RequestSleep(5000 * attempt);
      DeleteListingFile(l.MainPartName);
      l.TheIndex->Clear();
      WriteListingLogLine(l, "Now retrying the listing", false);
      continue;
    }
    l.MainStream.reset();
    RequestSleep(1000);
    DeleteListingFile(l.MainPartName);
    break;
  }
  return allok;
}

// Finishing of an indexed part: end records, the extra parts, the index.
bool FinishIndexedPart(TMainListingClass& l, int64_t& part_size) {
  const bool log_threads = l.WithLog && l.MaxExtraThreads.load() > 0;
  try {
    if (log_threads) WriteListingLogLine(l, "Finishing NewIndexedFormat", false);
    l.MainStream->WriteString('E', UnicodeString());
    part_size = l.MainStream->GetSize();
    l.MainStream->Finish();
    l.MainStream.reset();
    l.TheFiles->Add(l.IndexFileName);
    FreeExtraThreads(l);
    const RawByteString failure = l.WalkFailure();
    if (!failure.empty()) throw SoftException(failure);
    if (log_threads) WriteListingLogLine(l, "Saving Index", false);
    SaveListingIndex(l);
    part_size += l.ExtraPartBytes;
  } catch (const std::exception& e) {
    WriteListingLogLine(l, "EXCEPTION: " + ExceptionMessage(e), true);
    return false;
  }
  if (l.WithLog) {
    std::vector<RawByteString> lines{"STATUS: Listing Complete, Index Saved",
                                     "STATUS: FileCount=" + std::to_string(l.TheFiles->GetCount())};
    for (int32_t i = 0; i < l.TheFiles->GetCount(); ++i) {
      lines.push_back("FILE: " + l.TheFiles->Get(i));
    }
    WriteLogGroup(l, lines);
  }
  return true;
}

// Finishing of a text part: the last line, and the file closed.
bool FinishTextPart(TMainListingClass& l) {
  bool ok = true;
  l.WorkingFile->WriteLine(l.NextPartStart.empty() ? ":::END" : ":::PARTEND");
  const int32_t code = l.WorkingFile->Close();
  if (code != 0) {
    ok = false;
    if (l.WithLog) WriteListingLogLine(l, "IO Error", false);
  }
  if (l.WithLog) WriteListingLogLine(l, "Listing Complete", false);
  return ok;
}

int64_t ZipFileSize(const RawByteString& path) {
  const UnicodeString name = FileNameDecode(path);
  const int64_t found = GetFileSizeAndInfo(name, nullptr, nullptr, nullptr, nullptr, false);
  const int64_t opened = GetFileSizeByOpen(name);
  return std::max(found, opened);
}

// Zips the part and gives the ZIP its final name; allok stays true only when
// that all worked. True when the zipping raised (a part that could not be
// zipped whole).
bool HandOverPart(TMainListingClass& l, bool& allok, int64_t& part_size, int64_t& zipped_size,
                  Clock::time_point& zip_start) {
  bool zipped = false;
  bool raised = false;
  if (l.ZipOK) {
    zip_start = Clock::now();
    WriteListingLogLine(l, "Starting the zipping", false);
    try {
      // Whatever lies under the temporary ZIP's name (a link a client
      // planted) goes; the zipper creates the file afresh.
      DeleteListingFile(l.TempZipName);
      if (l.IndexedFormat) {
        if (Stopping()) DeleteTheFiles(l, true);
        const ZipFileListFunc zip_list = l.ZipList;
        zipped = zip_list != nullptr && zip_list(*l.TheFiles, FileNameDecode(l.TempZipName));
        WriteListingLogLine(l, "Zipping Complete", false);
        if (zipped) DeleteTheFiles(l, true);
      } else {
        part_size = GetFileSizeAndInfo(FileNameDecode(l.WorkingFileName), nullptr, nullptr, nullptr,
                                       nullptr, false);
        WriteListingLogLine(l,
                            "Size of single-thread listing file " + l.WorkingFileName +
                                " before zipping: " + std::to_string(part_size),
                            false);
        // The text deflated during the walk is stored as it is, when the
        // file is still the one the walk wrote; else the file is deflated
        // now.
        const TZFDeflateAhead* ahead =
            l.TextDeflate && l.TextDeflate->Finish() && l.WorkingFile->Unchanged(l.WorkingFileName)
                ? l.TextDeflate.get()
                : nullptr;
        const ZipSingleFileFunc zip_single = l.ZipSingle;
        if (ahead != nullptr) {
          zipped = ZipSingleFileAhead(FileNameDecode(l.WorkingFileName),
                                      FileNameDecode(l.TempZipName), FileNameDecode(l.FinalName),
                                      ahead);
        } else {
          zipped = zip_single != nullptr &&
                   zip_single(FileNameDecode(l.WorkingFileName), FileNameDecode(l.TempZipName),
                              FileNameDecode(l.FinalName));
        }
        WriteListingLogLine(l, "Zipping done of " + l.WorkingFileName, false);
        if (zipped && !DeleteListingFile(l.WorkingFileName)) {
          WriteListingLogLine(l, "Could not delete " + l.WorkingFileName, true);
        }
      }
      if (zipped && !Stopping()) {
        // The ZIP is normally complete at once; a file system that shows
        // its size late is given up to a minute.
        for (int round = 0;;) {
          zipped_size = ZipFileSize(l.TempZipName);
          if (zipped_size > 30) break;
          RequestSleep(1000);
          if (zipped_size < 30) {
            WriteListingLogLine(l,
                                "Waiting for zip file to be written. FileSize(" + l.TempZipName +
                                    ")=" + std::to_string(zipped_size),
                                false);
          }
          if (++round >= 61 || Stopping()) break;
        }
        WriteListingLogLine(l, "Zipping complete, zipped size=" + std::to_string(zipped_size),
                            false);
        // The zipper made the ZIP whole under its temporary name; it goes
        // into place as a final file (flushed, renamed over an older one,
        // the folder flushed), and stays where it is while that fails.
        const std::unique_ptr<TFinalFile> zip = TFinalFile::Adopt(l.TempZipName, l.FinalName);
        for (int m = 0;;) {
          if (zip->TryCommit()) break;
          SetLastError(ErrnoToWinError(zip->LastError(), ERROR_ACCESS_DENIED));
          ++m;
          if (l.WithLog) {
            WriteListingLogLine(
                l, "Error " + LastErrorText() + " renaming " + l.TempZipName + " to " + l.FinalName,
                true);
          }
          RequestSleep(250 * m);
          ++m;
          if (m > 100) {
            if (l.WithLog) {
              WriteListingLogLine(l, "Giving up renaming " + l.TempZipName + " to " + l.FinalName,
                                  true);
            }
            allok = false;
            break;
          }
        }
      }
    } catch (const std::exception& e) {
      WriteListingLogLine(l, "Zipping EXCEPTION " + ExceptionMessage(e), true);
      allok = false;
      raised = true;
    }
  }
  if (!zipped) {
    WriteListingLogLine(l, "filedone = false", true);
    allok = false;
  }
  return raised;
}

// Removes what a failed part leaves: the request, the working file, the
// temporary ZIP and the indexed part files.
void CleanUpFailedPart(TMainListingClass& l, const UnicodeString& request_path) {
  CP("ListingErr");
  WriteListingLogLine(l, "Listing error, deleting temp files", true);
  if (l.WorkingFile) l.WorkingFile->Close();
  if (!DeleteListingFile(FileNameEncode(request_path))) {
    WriteListingLogLine(l, "Error deleting " + Utf8Encode(request_path), true);
  }
  for (const RawByteString* name : {&l.WorkingFileName, &l.TempZipName}) {
    if (!DeleteListingFile(*name)) WriteListingLogLine(l, "Error deleting " + *name, true);
  }
  if (l.IndexedFormat) DeleteTheFiles(l, false);
}

// A stop: the request stays for the next start; what this part had begun
// (working file, part files, temporary ZIP) goes. Finished parts keep their
// final ZIPs.
void RemoveUnfinishedPart(TMainListingClass& l) {
  if (l.WorkingFile) l.WorkingFile->Close();
  for (const RawByteString* name : {&l.WorkingFileName, &l.TempZipName}) {
    if (!name->empty() && !DeleteListingFile(*name)) {
      WriteListingLogLine(l, "Error deleting " + *name, true);
    }
  }
  if (l.IndexedFormat) {
    DeleteTheFiles(l, false);
    if (!l.IndexFileName.empty()) DeleteListingFile(l.IndexFileName);
  }
}

// The part's deflating ahead ends: its threads stop, its memory goes.
void EndTextDeflate(TMainListingClass& l) {
  if (l.WorkingFile) l.WorkingFile->CopyTo(nullptr);
  l.TextDeflate.reset();
}

// Set-up of a part's output; raises when the text part cannot be begun.
void SetUpPart(TMainListingClass& l) {
  if (l.IndexedFormat) {
    l.MaxExtraThreads = std::min(ServiceOptions()->RemSrvScanningThreads - 1, 200);
    l.AllowedBusyThreads = 200;
    int32_t buffer = 10485760 / (l.MaxExtraThreads.load() + 1);
    buffer = std::max(buffer, 5120);
    buffer = std::min(buffer, 1048576);
    l.StreamBufferSize = buffer;
    l.MainPartName = l.BaseName + "-thread!1.bin";
    l.TheFiles = std::make_unique<TThreadsafeStringList>("TheFiles");
    l.TheFiles->Add(l.MainPartName);
    l.TheIndex = std::make_unique<TThreadsafeStringList>("TheIndex");
    l.IndexFileName = l.BaseName + "-index.bin";
    l.IndexSlots.assign(10000, TIndexSlot{});
    l.IndexCount = 0;
    l.ThreadsClosing = false;
    return;
  }
  EndTextDeflate(l);
  l.WorkingFile = std::make_unique<TListingTextFile>();
  int32_t code = l.WorkingFile->Create(l.WorkingFileName);
  // A part that will be zipped is deflated while the walk writes it, on
  // the processors the walk leaves idle; the zipping then only stores it.
  // (A stand-in zipper gets the file alone.)
  if (code == 0 && l.ZipOK && l.ZipSingle == &ZipSingleFile) {
    l.TextDeflate = NewListingDeflateAhead();
    l.WorkingFile->CopyTo(l.TextDeflate.get());
  }
  RawByteString text;
  if (code == 0) {
    l.WorkingFile->WriteLine(kListingVersionLine);
    code = l.WorkingFile->IOError();
  }
  if (code != 0) {
    text = "IO error A " + std::to_string(code);
  } else {
    l.WorkingFile->WriteLine(kListingSeparatorLine);
    code = l.WorkingFile->IOError();
    if (code != 0) text = "IO error B " + std::to_string(code);
  }
  if (!text.empty()) {
    WriteListingLogLine(l, text, true);
    throw SoftException(text);
  }
}

// The request's lines, read in up to 10 attempts 500 ms apart; false when
// none succeeded.
bool LoadListingRequest(const UnicodeString& request_path, TRequestLines& lines) {
  for (int attempt = 1;; ++attempt) {
    try {
      lines = LoadRequestLines(request_path, 1);
      return true;
    } catch (const std::exception&) {
    }
    RequestSleep(500);
    if (attempt >= 10) return false;
  }
}

// The request's settings taken, old listing files deleted, the selection
// and the names of the listing's files made.
void StartListing(TMainListingClass& l, const UnicodeString& request_path,
                  const TRequestLines& lines) {
  ReadListingRequestLines(l, lines);
  RequestActivity("Listing " + l.BasePath);

  const int32_t minutes = ServiceOptions()->DeleteListingFilesOlderThanMinutes;
  if (minutes > 0) {
    const UnicodeString mask =
        JoinWithSeparator(ExtractFilePathEx(request_path), kLeftoverListingMask, "/");
    // Hidden and special entries under that name go too (never folders).
    const int32_t deleted = DeleteFilesOlderThan(mask, true, NowUTC() - minutes / 1440.0);
    RequestActivity("Deleted " + std::to_string(deleted) + " files older than " +
                    std::to_string(minutes) + " minute matching " + FileNameEncode(mask));
  }

  PrepareListingSelection(l);

  l.BaseName = ListingBaseName(request_path);
  l.LogName = l.WithLog ? l.BaseName + ".log" : RawByteString();
  l.WorkingFileName = l.BaseName + (l.V2Naming ? ".v2tmp" : ".tmp");
  l.RequestFileName = FileNameEncode(ExtractFileNameEx(request_path));
  l.BaseFileName = FileNamePart(l.BaseName);
  l.WalkRoot = WalkRoot(l.BasePath);
}

// The next part's resume point and names; its log header.
void BeginPart(TMainListingClass& l, const TRequestLines& lines) {
  l.ResumeAfter = l.NextPartStart;
  l.NextPartStart.clear();
  if (!l.ResumeAfter.empty() && l.ResumeAfter.back() != '/') l.ResumeAfter += '/';
  l.SplitState = 0;
  l.PartEntries = 0;
  if (l.PartCount == 0) {
    l.PartSuffix.clear();
  } else if (l.PartCount > 999) {
    throw SoftException("Too many listing parts");
  } else {
    l.PartSuffix = "." + Utf8Encode(SpacesToZerosU(IntToStrWidthU(l.PartCount, 3)));
  }
  l.TempZipName = l.BaseName + l.PartSuffix + ".v2tmp.zip";
  l.FinalName = l.BaseName + l.PartSuffix + (l.V2Naming ? ".v2" : "");
  if (l.WithLog) WriteLogHeader(l, lines);
}

// Walks, finishes and hands over one begun part (or cleans up after it);
// whether it succeeded.
bool MakePart(TMainListingClass& l, const UnicodeString& request_path, int64_t& part_size,
              int64_t& zipped_size, Clock::time_point& walk_start, Clock::time_point& zip_start) {
  SetWalkFlushTime();
  walk_start = zip_start = Clock::now();
  SetUpPart(l);
  bool allok = WalkPart(l);

  const bool log_threads = l.WithLog && l.MaxExtraThreads.load() > 0;
  if (log_threads) {
    WriteListingLogLine(l,
                        "WaitForExtraThreads " + std::to_string(ListingWalksRunning.load()) + "/" +
                            std::to_string(l.MaxExtraThreads.load()),
                        false);
  }
  WaitForExtraThreads(l);
  if (log_threads) WriteListingLogLine(l, "WaitForExtraThreads done, allok=" + YN(allok), false);
  const RawByteString failure = l.WalkFailure();
  if (allok && !failure.empty()) {
    WriteListingLogLine(l, "EXCEPTION: " + failure, true);
    allok = false;
  }

  if (allok) {
    allok = l.IndexedFormat ? FinishIndexedPart(l, part_size) : FinishTextPart(l);
  }
  // The extra threads end on every path, before their files go.
  if (l.IndexedFormat) FreeExtraThreads(l);
  // A part that could not be zipped whole fails the listing like a
  // failed walk: its files go and the log says why.
  bool clean_up = !allok;
  if (allok) clean_up = HandOverPart(l, allok, part_size, zipped_size, zip_start);
  EndTextDeflate(l);
  if (clean_up && !Stopping()) CleanUpFailedPart(l, request_path);
  if (Stopping()) {
    allok = false;
    WriteListingLogLine(l, "Service stopped while creating the listing", false);
    RemoveUnfinishedPart(l);
  }
  return allok;
}

}  // namespace

void WriteListingLogLine(TMainListingClass& listing, const RawByteString& text,
                         bool also_activity) {
  ClearIOResult();
  if (also_activity) RequestActivity(text);
  int code = 0;
  if (listing.WithLog) code = AppendListingLog(listing, {"STATUS: " + text}, 60);
  GlobalLogGroup(code, {"STATUS: " + text});
}

bool ProcessListingRequest(TMainListingClass& l, const UnicodeString& request_path,
                           const UnicodeString& request_folder) {
  CP("ProcReq");
  l.Selection = std::make_unique<tSyncSelection>();
  l.BasePath = FileNameEncode(request_folder);
  l.PartCount = 0;
  l.PartSuffix.clear();
  l.NextPartStart.clear();
  l.IndexedFormat = false;
  l.MaxExtraThreads = 0;
  bool allok = false;
  int64_t part_size = 0;
  int64_t zipped_size = 0;

  TRequestLines lines;
  if (!LoadListingRequest(request_path, lines)) {
    l.Selection.reset();
    return false;
  }

  Clock::time_point walk_start = Clock::now();
  Clock::time_point zip_start = walk_start;
  try {
    StartListing(l, request_path, lines);
    do {
      BeginPart(l, lines);
      allok = MakePart(l, request_path, part_size, zipped_size, walk_start, zip_start);
      ++l.PartCount;
      if (!allok) break;
      if (!l.NextPartStart.empty()) {
        const RawByteString next = ListingName(l.NextPartStart);
        WriteListingLogLine(l, "StartNextPartAfter: " + next, false);
        CP("StartNextPartAfter=" + next);
      }
    } while (!l.NextPartStart.empty() && !Stopping());

    CP("LstReqDONE");
    const RawByteString done =
        "Done with listing request (" + FormatFloatSep(0, 2, SecondsSince(walk_start)) +
        " sec, of which zipping=" + FormatFloatSep(0, 2, SecondsSince(zip_start)) +
        " sec), allok=" + (allok ? "1" : "0") + ", size: " + std::to_string(part_size) +
        ", zipped: " + std::to_string(zipped_size);
    RequestActivity(done);
    if (l.WithLog)
      WriteLogGroup(l, {"STATUS: " + done, allok && !Stopping() ? "LOGEND." : "FAILED."});
    SetRequestLastResult(done);
    RequestStatus(4, done, true, true);
  } catch (const std::exception& e) {
    const RawByteString where = CurrentCheckpointText();
    if (Stopping()) {
      try {
        FreeExtraThreads(l);
        RemoveUnfinishedPart(l);
      } catch (...) {
      }
    }
    SetRequestLastResult("Listing exception " + where + ": " + ExceptionMessage(e));
    RequestStatus(4, "Listing exception: " + where + ": " + ExceptionMessage(e), true, true);
    allok = false;
  }
  try {
    FreeExtraThreads(l);
  } catch (...) {
  }
  l.MainStream.reset();
  EndTextDeflate(l);
  l.WorkingFile.reset();
  l.Selection.reset();
  l.TheFiles.reset();
  l.TheIndex.reset();
  CP("LstReqX");
  return allok;
}

bool ProcessListingRequestFile(const UnicodeString& request_path,
                               const UnicodeString& request_folder) {
  TMainListingClass listing;
  return ProcessListingRequest(listing, request_path, request_folder);
}

}  // namespace vantorell
