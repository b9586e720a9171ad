#pragma once
// The folder walk of a listing request and what it writes: per folder its
// own record ("DIR" line or 'D' record), one entry per directory entry (two
// lines, or an 'I' record), an error line or record when the folder cannot
// be read, then the chosen subfolders in CompareSubfolderNames order. In the
// text format the walk splits the listing into parts at folder boundaries
// and resumes after the last completed folder; in the indexed format extra
// scanning threads (TExtraThread) take subfolders into part files of their
// own, and an index maps every folder to its part file and record position.
//
// Links to folders are followed, but never into a folder that is already on
// the path being walked (its device and inode), so a link to an ancestor is
// listed as an entry and not walked again.
//
// In the text format the one walking thread has the folders it will reach
// read ahead by reader threads (listing_read_ahead.h) and writes from their
// results what it would write from its own reads.
//
// TraverseFolder runs in the task thread and in extra threads, each with its
// own part stream; the pool functions run in the task thread, except
// GetIdleExtraThread, which any walking thread calls.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/clocks.h"
#include "foundation/exceptions.h"
#include "foundation/threads.h"
#include "foundation/types.h"

namespace vantorell {

class TRequestReports;

class TMainListingClass;
class TListingRecordFile;

// A write to a listing file failed; the listing cannot be complete.
VANTORELL_EXCEPTION(EListingWriteError, SoftException);

struct TFolderId {
  uint64_t Device = 0;
  uint64_t Inode = 0;
};
// The folders on the path from the base folder down to the one being walked.
using TFolderPath = std::vector<TFolderId>;

// Walks the folder RelativeFolder ("" for the base folder, else "/a/b") and
// its subtree. True when its search ran to the end, or failed below the top
// level; false after a failure of the top level's search or a stop. Raises
// on write errors. Stream: the walking thread's part file (indexed format).
bool TraverseFolder(TMainListingClass& listing, const RawByteString& relative_folder,
                    bool outside_folder_masks, int32_t depth, int32_t thread_number,
                    TListingRecordFile* stream, TFolderPath& ancestors);

// The order of a folder's subfolders: CompareTextNFC of the names, and for
// names that it finds equal, their bytes.
int CompareSubfolderNames(const UnicodeString& a, const RawByteString& a_bytes,
                          const UnicodeString& b, const RawByteString& b_bytes);

// The calling thread's last-flush time := now (every walk start).
void SetWalkFlushTime();

// ---- The extra scanning threads of the indexed format ----

class TExtraThread : public TRkThread {
 public:
  // Creates the thread's part file (BaseName + "-thread!" + Number + ".bin")
  // with its first record; raises when it cannot. CreateRkThread starts it.
  TExtraThread(TMainListingClass& owner, int32_t number);
  ~TExtraThread() override;

  // Hands a folder to this thread (reserved by GetIdleExtraThread).
  void AssignJob(const RawByteString& path, bool outside_folder_masks, int32_t depth,
                 TFolderPath ancestors);

  TMainListingClass& ExtraThreadOwner;
  const int32_t ThreadNumber;
  // 0 idle, 1 reserved or just woken, 2 job done, 4 ended.
  std::atomic<uint8_t> ThreadState{1};
  std::atomic<bool> JobPending{false};
  std::atomic<bool> Reserved{false};
  std::atomic<bool> Started{false};
  // Execute has ended (or the thread never ran).
  bool Ended() const { return ended_.load(std::memory_order_acquire) || Finished(); }
  // The size of the part file after its end record.
  int64_t FinalPartSize = 0;
  RawByteString PartFileName() const;
  // Set with ThreadState 0 for the first time.
  TRtlEvent ReadyEvent;

 protected:
  void Execute() override;
  void TerminatedSet() override { WakeEvent.SetEvent(); }

 private:
  // The reports of the listing's thread, which makes this one.
  TRequestReports* const reports_;
  void RunExtraThreadJob();

  TRtlEvent WakeEvent;
  std::unique_ptr<TListingRecordFile> PartStream;
  RawByteString JobPath;
  bool JobOutsideFolderMasks = false;
  int32_t JobDepth = 0;
  TFolderPath JobAncestors;
  std::atomic<bool> ended_{false};
};

// Reserves an idle extra thread, creating one when the rules allow; nullptr
// when none may take a job.
TExtraThread* GetIdleExtraThread(TMainListingClass& listing);
// Waits until a new thread runs and is idle; SoftException "Thread failed"
// when it ended first.
void WaitForExtraThreadReady(TExtraThread& thread);
bool AllExtraThreadsIdle(TMainListingClass& listing);
// Waits, without a time limit, until every extra thread is idle.
void WaitForExtraThreads(TMainListingClass& listing);
// Ends and frees every extra thread (no new jobs are handed out from now on)
// and sums their part sizes into ExtraPartBytes.
void FreeExtraThreads(TMainListingClass& listing);
// Writes the index file, sorted as TheIndex sorts; SoftException "Invalid
// index" for a slot without position or thread.
void SaveListingIndex(TMainListingClass& listing);

}  // namespace vantorell
