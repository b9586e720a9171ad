#pragma once
// Folders read ahead of the text listing's walk. The text format has one
// walking thread, and most of its time goes into the system calls that
// read a folder (getdents64, a status call per entry). The walk hands the
// subfolders it is going to walk to a few reader threads, which read each
// folder completely (its own device and inode, every entry with its status
// data, the code the read ended with) into memory while the walk writes
// what came before. When the walk reaches a folder it takes the prepared
// result (a reader on it hands over what it has read, with the open
// folder) and writes from it exactly what it would have written from its
// own read; a folder that no reader has started, or that a reader gave
// back, the walk reads itself.
//
// Memory is bounded: readers start only folders among the first
// FolderWindow ones the walk has yet to reach (so the folders the walk
// needs first are read first) and only while the results held stay under
// ByteLimit; a reader that reaches the limit in a large folder hands the
// walk what it read with the open folder, and the walk reads on from there.
// A reader that meets too many open files gives its folder back and no
// folder is read ahead from then on (the walk's own pause handles it).
//
// One object belongs to one walk (one thread calls Submit, Take and
// Cancel); its destructor ends and frees the readers, also when the walk
// ends with an exception.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/last_error.h"
#include "foundation/threads.h"
#include "foundation/types.h"
#include "system/folder_scan.h"

namespace vantorell {

// One folder handed to the readers, and what its read found.
class TFolderRead {
 public:
  explicit TFolderRead(RawByteString path_on_disk) : Path(std::move(path_on_disk)) {}

  const RawByteString Path;
  // What the walk reads once it has taken the folder (TFolderReadAhead::Take):
  // Open's code; then, when 0, the folder's device and inode and the code of
  // the first entry (0: the folder had one).
  int32_t OpenCode = 0;
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int32_t FirstCode = 0;
  // The entries in the system's order, "." and ".." left out.
  std::vector<TFolderEntry> Entries;
  // The code after the last entry (18 at the end), when Rest is empty.
  int32_t EndCode = ERROR_NO_MORE_FILES;
  // Still open after Entries when the reader stopped early: the walk reads
  // the rest of the folder from it.
  std::unique_ptr<TFolderScan> Rest;

 private:
  friend class TFolderReadAhead;
  enum class TState { Queued, Reading, Done, GivenBack };
  TState state_ = TState::Queued;
  std::atomic<bool> cancelled_{false};  // the walk passed it: the reader drops it
  std::atomic<bool> wanted_{false};     // the walk waits for it: handed over as it stands
  bool listed_ = false;                 // in pending_, at where_
  std::list<std::shared_ptr<TFolderRead>>::iterator where_;
  int64_t bytes_ = 0;
};

// Folders that text walks wrote from a reader's result, since the start.
inline std::atomic<int64_t> ListingFoldersReadAhead{0};

class TFolderReadAhead {
 public:
  // Readers: threads at most, started when the first folders come.
  // WalkWaits (tests): Take waits for a reader to read a folder none has
  // started yet, so that every folder goes through the readers.
  TFolderReadAhead(int32_t readers, int64_t byte_limit, int32_t folder_window,
                   bool walk_waits = false);
  ~TFolderReadAhead();
  TFolderReadAhead(const TFolderReadAhead&) = delete;
  TFolderReadAhead& operator=(const TFolderReadAhead&) = delete;

  // Reader threads for a text walk: one less than the processors this
  // process may run on, at most 8; 0 (no read-ahead) on one processor.
  static int32_t DefaultReaders();

  // Queues Folders, in the order the walk will reach them, before every
  // folder queued earlier: they are the subfolders of the folder the walk
  // has just read, so it reaches them before the rest.
  void Submit(const std::vector<std::shared_ptr<TFolderRead>>& folders);
  // The walk has reached Folder: its result, or nullptr when the walk is
  // to read it itself. A reader on it hands over what it has read so far; a
  // reader that does not within a millisecond (it is not running) drops it.
  std::shared_ptr<TFolderRead> Take(const std::shared_ptr<TFolderRead>& folder);
  // The walk will not reach Folder (a part ended, a stop): it is dropped.
  void Cancel(const std::shared_ptr<TFolderRead>& folder);

  // Folders the walk took as a reader read them (in full or in part).
  int64_t FoldersTaken() const;

 private:
  class TReader;
  enum class TOutcome { Done, Partial, GiveBack, TooManyOpenFiles };

  // The next folder for a reader (nullptr: end), marked Reading.
  std::shared_ptr<TFolderRead> NextForReader();
  // Reads Folder with Scan (which it may hand over to the folder, putting a
  // new one in its place); Folder's bytes_ is what its entries cost.
  TOutcome Read(TFolderRead& folder, std::unique_ptr<TFolderScan>& scan);
  void Finish(const std::shared_ptr<TFolderRead>& folder, TOutcome outcome);
  void Release(TFolderRead& folder);  // under lock_
  // Whether a sleeping reader is to be woken (under lock_).
  bool ShouldWake() const;
  bool StopReading(const TFolderRead& folder, int64_t bytes);

  const int32_t max_readers_;
  const bool walk_waits_;
  const int64_t byte_limit_;
  const int32_t folder_window_;

  mutable std::mutex lock_;
  std::condition_variable work_;  // readers wait for a folder
  std::condition_variable done_;  // the walk waits for a folder being read
  // Every folder queued and neither taken nor cancelled, in walk order.
  std::list<std::shared_ptr<TFolderRead>> pending_;
  std::atomic<int64_t> held_bytes_{0};
  int32_t partials_ = 0;  // results holding an open folder
  int32_t waiting_readers_ = 0;
  int32_t started_readers_ = 0;
  int64_t folders_taken_ = 0;
  std::atomic<bool> ending_{false};
  bool no_more_reads_ = false;
  bool readers_tried_ = false;  // the walk's thread alone
  std::vector<std::unique_ptr<TReader>> readers_;
};

}  // namespace vantorell
