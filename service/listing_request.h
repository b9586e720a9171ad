#pragma once
// Listing requests: a client asks for a listing of a folder tree (names,
// sizes, times, attributes) and gets it beside its request file, in the text
// format (lines, split into parts of SplitAfter entries, each part zipped on
// its own) or the indexed format (typed records in one part file per walking
// thread plus an index, all zipped together), optionally with a listing log.
//
// Every file of a listing is named after the request path with the first
// "request" of its file name removed (BaseName). The request names the tree
// (BASEPATH:, default the request folder), the selection (masks, items,
// subfolder selection, folder masks) and the format; keyword lines are taken
// in a fixed order from the first line on.
//
// A task thread creates one TMainListingClass per request, runs
// ProcessListingRequest on it once and frees it. The walk (listing_walk.h)
// runs in that thread and, in the indexed format, in extra scanning threads
// that share the index, the file list and the pool fields below (atomics
// where two threads meet); everything else belongs to the task thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/critical_section.h"
#include "foundation/text_file.h"
#include "foundation/threadsafe_string_lists.h"
#include "foundation/types.h"
#include "service/remote_zip.h"
#include "service/request_support.h"
#include "system/sync_selection.h"

namespace vantorell {

class TExtraThread;
class TListingRecordFile;
class TListingTextFile;

inline constexpr const char* kListingVersionLine = "\"VER\":1.5";
inline constexpr const char* kListingSeparatorLine = "\"SEP\":/";
inline constexpr const char* kIndexedVersionText = "VER2.2, DELIM:/";
inline constexpr const char* kLeftoverListingMask = "Vantorell.listing.$$$.*";

// One index slot: where a walked folder's 'D' record lies.
struct TIndexSlot {
  int32_t Position = 0;
  int32_t ThreadNumber = 0;
};

// The zip operations a listing hands its parts to (the listing zipper of
// remote_zip.h unless a test puts its own in). Each writes the ZIP file and
// returns true when it could be opened or created.
using ZipSingleFileFunc = bool (*)(const UnicodeString& source_file, const UnicodeString& zip_file,
                                   const UnicodeString& stored_name);
using ZipFileListFunc = bool (*)(TThreadsafeStringList& files, const UnicodeString& zip_file);

class TMainListingClass {
 public:
  TMainListingClass();
  // Ends extra threads that are still there (every exit path already does).
  ~TMainListingClass();
  TMainListingClass(const TMainListingClass&) = delete;
  TMainListingClass& operator=(const TMainListingClass&) = delete;

  // Paths are UTF-8 bytes, exactly as on disk.
  RawByteString BasePath;
  // BasePath as the walk opens it (separators and dot segments cleaned).
  RawByteString WalkRoot;
  // Text format, zipped: the part's text deflated as it is written (see
  // TZFDeflateAhead); declared before WorkingFile, which feeds it.
  std::unique_ptr<TZFDeflateAhead> TextDeflate;
  std::unique_ptr<TListingTextFile> WorkingFile;  // text format: the part being written
  RawByteString MainPartName;                     // BaseName + "-thread!1.bin"
  std::unique_ptr<TListingRecordFile> MainStream;
  RawByteString BaseName;
  RawByteString RequestFileName;
  RawByteString BaseFileName;
  int32_t PartCount = 0;
  int32_t PartEntries = 0;
  int32_t SplitAfter = 0;
  int32_t SplitState = 0;  // 2: the current part is full
  RawByteString PartSuffix;
  // Relative paths ("/a/b", bytes as on disk).
  RawByteString NextPartStart;
  RawByteString ResumeAfter;
  bool ScanWholeTree = false;
  bool IncludeAllSubfolders = false;
  bool ZipOK = false;
  ZipSingleFileFunc ZipSingle = &ZipSingleFile;
  ZipFileListFunc ZipList = &ZipFileList;
  bool HasSubfolderSelection = false;
  std::atomic<bool> TooManyOpenFiles{false};
  RawByteString IndexFileName;
  UnicodeString SubfolderSelection;
  UnicodeString FolderMasks;
  UnicodeString LeftPathHere;
  UnicodeString RightPathHere;
  std::unique_ptr<tSyncSelection> Selection;
  bool IndexedFormat = false;
  bool WithLog = false;
  bool V2Naming = false;
  TextFile ListingLog;

  // The index: every walked folder's path (as written) with its slot number
  // as the object; slots grow under TheIndex's lock.
  std::unique_ptr<TThreadsafeStringList> TheIndex;
  std::atomic<int32_t> IndexCount{0};
  std::vector<TIndexSlot> IndexSlots;
  // Every file to be zipped: the main part, the extra parts, the index.
  std::unique_ptr<TThreadsafeStringList> TheFiles;

  // The extra-thread pool of the indexed format.
  std::atomic<int32_t> OpenFilesPause{0};
  std::atomic<int32_t> MaxExtraThreads{0};
  std::atomic<int32_t> ExtraThreadsCreated{0};
  std::atomic<int32_t> AllowedBusyThreads{0};
  std::atomic<int32_t> BusyThreads{0};
  std::vector<std::unique_ptr<TExtraThread>> ExtraThreads;
  std::unique_ptr<TRkCriticalSection> ThreadTableLock;
  std::atomic<int32_t> CreationDivisor{1};
  std::atomic<int32_t> ThreadRequests{0};
  // Set by FreeExtraThreads: no thread takes a new job from then on.
  std::atomic<bool> ThreadsClosing{false};
  int32_t StreamBufferSize = 0;
  int64_t ExtraPartBytes = 0;

  RawByteString FinalName;
  RawByteString TempZipName;
  RawByteString LogName;
  RawByteString WorkingFileName;
  std::atomic<bool> CanRetry{false};

  // The first failure of an extra thread (a job that raised, or a part file
  // that could not be written whole): the listing is then incomplete and
  // fails. Empty while there is none.
  void NoteWalkFailure(const RawByteString& message);
  RawByteString WalkFailure();
  // Wakes WaitForExtraThreads when a thread becomes idle or ends.
  void SignalThreadChange();
  bool WaitForThreadChange(int64_t timeout_ms);

 private:
  std::mutex failure_lock_;
  RawByteString walk_failure_;
  std::mutex change_lock_;
  std::condition_variable change_signal_;
  uint64_t change_count_ = 0;
  uint64_t change_seen_ = 0;
};

// Processes one listing request (the full path of the claimed request file
// and the watched folder it was found in): true when every part was written,
// zipped and given its final name. Never raises.
bool ProcessListingRequest(TMainListingClass& listing, const UnicodeString& request_path,
                           const UnicodeString& request_folder);
// The task thread's form: one listing object, made and freed around the
// call.
bool ProcessListingRequestFile(const UnicodeString& request_path,
                               const UnicodeString& request_folder);

// The request's keyword lines (taken in their fixed order from the first
// line on) into the listing's fields and its selection's lists, which the
// object must have; SplitAfter gets its default and minimum.
void ReadListingRequestLines(TMainListingClass& listing, const TRequestLines& lines);
// Compiles the selection's masks and prepares its subfolder selection from
// the fields read; raises EWideMaskException for an invalid mask.
void PrepareListingSelection(TMainListingClass& listing);

// One status line of the listing: to the activity log when also_activity,
// to the listing log ("STATUS: " + text) when the request asked for one, and
// to the global service log.
void WriteListingLogLine(TMainListingClass& listing, const RawByteString& text, bool also_activity);


// Test seam: the smallest SPLITAFTER value a request may set (100,000).
inline std::atomic<int32_t> MinimumSplitAfter{100000};

}  // namespace vantorell
