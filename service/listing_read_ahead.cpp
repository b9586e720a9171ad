#include "service/listing_read_ahead.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "foundation/checkpoints.h"
#include "foundation/critical_section.h"
#include "foundation/last_error.h"
#include "service/remote_service.h"

namespace vantorell {

namespace {

// Readers only read: a small stack is plenty.
constexpr size_t kReaderStackSize = 256 * 1024;
constexpr int32_t kMostReaders = 8;
// How long the walk waits for a reader to hand over the folder it is on.
constexpr int64_t kHandOverWaitUs = 1000;
// Waking a thread costs the waker about as much as writing a small folder:
// sleeping readers are woken when this many folders wait for them, or when
// the walk's next folder waits and no reader is at work.
constexpr int32_t kWakeBacklog = 8;

bool IsDotEntry(const RawByteString& name) {
  return name.size() <= 2 && name[0] == '.' && (name.size() == 1 || name[1] == '.');
}

// What an entry held in memory costs: the record and a name too long to
// live inside the string.
int64_t EntryBytes(const TFolderEntry& entry) {
  const size_t capacity = entry.Name.capacity();
  return static_cast<int64_t>(sizeof(TFolderEntry) + (capacity > 15 ? capacity + 1 : 0));
}

}  // namespace

class TFolderReadAhead::TReader : public TRkThread {
 public:
  explicit TReader(TFolderReadAhead& owner)
      : TRkThread(false, "TFolderReader", false, kReaderStackSize), owner_(owner) {}
  ~TReader() override { TerminateAndWait(); }

 protected:
  void Execute() override {
    ActivateThreadCheckpoints();
    CP("FRA.Exec");
    auto scan = std::make_unique<TFolderScan>();
    for (;;) {
      const std::shared_ptr<TFolderRead> folder = owner_.NextForReader();
      if (!folder) break;
      CP("FRA.Read");
      TOutcome outcome = TOutcome::GiveBack;
      try {
        outcome = owner_.Read(*folder, scan);
      } catch (...) {
        // Out of memory or the like: the walk reads the folder itself.
        scan = std::make_unique<TFolderScan>();
      }
      owner_.Finish(folder, outcome);
      CP("FRA.Idle");
    }
    CP("FRA.End");
  }

 private:
  TFolderReadAhead& owner_;
};

TFolderReadAhead::TFolderReadAhead(int32_t readers, int64_t byte_limit, int32_t folder_window,
                                   bool walk_waits)
    : max_readers_(std::max(readers, 0)),
      walk_waits_(walk_waits),
      byte_limit_(std::max<int64_t>(byte_limit, 1)),
      folder_window_(std::max(folder_window, 1)) {}

TFolderReadAhead::~TFolderReadAhead() {
  {
    TRkLockGuard guard(lock_);
    ending_ = true;
  }
  work_.notify_all();
  done_.notify_all();
  // Each reader's destructor waits for its end; a reader stops reading a
  // folder at its next entry once ending_ is set.
  readers_.clear();
  TRkLockGuard guard(lock_);
  ListingFoldersReadAhead.fetch_add(folders_taken_);
  for (const std::shared_ptr<TFolderRead>& folder : pending_) folder->listed_ = false;
  pending_.clear();
}

int32_t TFolderReadAhead::DefaultReaders() {
  return std::clamp(UsableProcessors() - 1, 0, kMostReaders);
}

void TFolderReadAhead::Submit(const std::vector<std::shared_ptr<TFolderRead>>& folders) {
  if (folders.empty() || max_readers_ == 0) return;
  if (!readers_tried_) {
    // Started with the first folders: a walk of a folder without
    // subfolders starts no thread. A thread that cannot be created leaves
    // fewer readers (none: the walk reads everything itself).
    readers_tried_ = true;
    try {
      while (static_cast<int32_t>(readers_.size()) < max_readers_) {
        readers_.push_back(CreateRkThread<TReader>(*this));
      }
    } catch (const std::exception&) {
    }
    TRkLockGuard guard(lock_);
    started_readers_ = static_cast<int32_t>(readers_.size());
  }
  if (readers_.empty()) return;
  bool wake;
  {
    TRkLockGuard guard(lock_);
    if (no_more_reads_ || ending_) return;
    const auto before = pending_.begin();
    for (const std::shared_ptr<TFolderRead>& folder : folders) {
      folder->where_ = pending_.insert(before, folder);
      folder->listed_ = true;
    }
    wake = ShouldWake();
  }
  if (wake) work_.notify_one();
}

bool TFolderReadAhead::ShouldWake() const {
  if (waiting_readers_ == 0 || no_more_reads_ || ending_) return false;
  if (held_bytes_.load(std::memory_order_relaxed) < byte_limit_) {
    int32_t startable = 0;
    int32_t rank = 0;
    for (const std::shared_ptr<TFolderRead>& folder : pending_) {
      if (rank++ >= folder_window_) break;
      if (folder->state_ == TFolderRead::TState::Queued) ++startable;
    }
    if (startable >= kWakeBacklog) return true;
  }
  const bool next_waits =
      !pending_.empty() && pending_.front()->state_ == TFolderRead::TState::Queued;
  return next_waits && waiting_readers_ == started_readers_;
}

std::shared_ptr<TFolderRead> TFolderReadAhead::Take(const std::shared_ptr<TFolderRead>& folder) {
  if (!folder) return nullptr;
  std::unique_lock<std::mutex> guard(lock_);
  if (!folder->listed_) return nullptr;
  if (walk_waits_ && folder->state_ == TFolderRead::TState::Queued && pending_.front() == folder) {
    // Every folder as a reader reads it (tests): the walk's next folder is
    // one a reader may always start.
    if (waiting_readers_ > 0) work_.notify_all();
    done_.wait(guard, [&] {
      return folder->state_ != TFolderRead::TState::Queued || no_more_reads_ || ending_;
    });
  }
  if (folder->state_ == TFolderRead::TState::Reading) {
    // The reader hands over what it has read at its next entry.
    const auto read = [&] { return folder->state_ != TFolderRead::TState::Reading; };
    if (walk_waits_) {
      done_.wait(guard, read);
    } else {
      folder->wanted_ = true;
      if (!done_.wait_for(guard, std::chrono::microseconds(kHandOverWaitUs), read)) {
        // The reader is not running (processors are short): the walk reads
        // the folder itself, and the reader drops it.
        folder->cancelled_ = true;
        pending_.erase(folder->where_);
        folder->listed_ = false;
        return nullptr;
      }
    }
  }
  pending_.erase(folder->where_);
  folder->listed_ = false;
  const bool done = folder->state_ == TFolderRead::TState::Done;
  if (done) {
    Release(*folder);
    ++folders_taken_;
  }
  folder->state_ = TFolderRead::TState::GivenBack;
  const bool wake = ShouldWake();
  guard.unlock();
  if (wake) work_.notify_one();
  return done ? folder : nullptr;
}

void TFolderReadAhead::Cancel(const std::shared_ptr<TFolderRead>& folder) {
  if (!folder) return;
  std::unique_lock<std::mutex> guard(lock_);
  if (!folder->listed_) return;
  pending_.erase(folder->where_);
  folder->listed_ = false;
  switch (folder->state_) {
    case TFolderRead::TState::Reading:
      folder->cancelled_ = true;  // the reader drops it when it ends
      break;
    case TFolderRead::TState::Done:
      Release(*folder);
      folder->Rest.reset();
      break;
    default:
      break;
  }
  folder->state_ = folder->state_ == TFolderRead::TState::Reading ? TFolderRead::TState::Reading
                                                                   : TFolderRead::TState::GivenBack;
  const bool wake = ShouldWake();
  guard.unlock();
  if (wake) work_.notify_one();
}

int64_t TFolderReadAhead::FoldersTaken() const {
  TRkLockGuard guard(lock_);
  return folders_taken_;
}

std::shared_ptr<TFolderRead> TFolderReadAhead::NextForReader() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    if (ending_) return nullptr;
    if (!no_more_reads_) {
      // The walk's next folder may be read whatever is held: it is taken
      // at once.
      const int32_t window =
          held_bytes_.load(std::memory_order_relaxed) < byte_limit_ ? folder_window_ : 1;
      int32_t rank = 0;
      for (const std::shared_ptr<TFolderRead>& folder : pending_) {
        if (rank++ >= window) break;
        if (folder->state_ == TFolderRead::TState::Queued) {
          folder->state_ = TFolderRead::TState::Reading;
          // More waiting than this reader can take: another one helps.
          if (ShouldWake()) work_.notify_one();
          return folder;
        }
      }
    }
    ++waiting_readers_;
    work_.wait(guard);
    --waiting_readers_;
  }
}

bool TFolderReadAhead::StopReading(const TFolderRead& folder, int64_t bytes) {
  return ending_.load(std::memory_order_relaxed) ||
         folder.cancelled_.load(std::memory_order_relaxed) ||
         folder.wanted_.load(std::memory_order_relaxed) ||
         ServiceStopping.load(std::memory_order_relaxed) ||
         held_bytes_.load(std::memory_order_relaxed) + bytes >= byte_limit_;
}

TFolderReadAhead::TOutcome TFolderReadAhead::Read(TFolderRead& folder,
                                                  std::unique_ptr<TFolderScan>& scan) {
  // As the walk opens a folder: "." and ".." need no status.
  scan->DotEntryStatus = false;
  int32_t code = scan->Open(folder.Path);
  if (code == ERROR_TOO_MANY_OPEN_FILES) return TOutcome::TooManyOpenFiles;
  folder.OpenCode = code;
  if (code != 0) return TOutcome::Done;
  folder.Device = scan->Device();
  folder.Inode = scan->Inode();
  TFolderEntry entry;
  code = scan->Next(entry);
  folder.FirstCode = code;
  if (code != 0) {
    scan->Close();
    return TOutcome::Done;
  }
  int64_t bytes = 0;
  for (;;) {
    if (!IsDotEntry(entry.Name)) {
      folder.Entries.push_back(std::move(entry));
      bytes += EntryBytes(folder.Entries.back());
    }
    if (StopReading(folder, bytes)) break;
    code = scan->Next(entry);
    if (code != 0) {
      folder.EndCode = code;
      scan->Close();
      folder.bytes_ = bytes;
      return TOutcome::Done;
    }
  }
  // Stopped early. A folder the walk wants now, or one that filled the
  // memory allowed, goes to the walk with its open descriptor (a few at a
  // time, as each holds a descriptor); else the walk reads it again.
  folder.bytes_ = bytes;
  const bool hand_over = [&] {
    if (ending_ || folder.cancelled_ || ServiceStopping.load(std::memory_order_relaxed)) {
      return false;
    }
    TRkLockGuard guard(lock_);
    if (!folder.wanted_ && partials_ >= max_readers_) return false;
    ++partials_;
    return true;
  }();
  if (!hand_over) {
    scan->Close();
    return TOutcome::GiveBack;
  }
  folder.Rest = std::move(scan);
  scan = std::make_unique<TFolderScan>();
  return TOutcome::Partial;
}

void TFolderReadAhead::Finish(const std::shared_ptr<TFolderRead>& folder, TOutcome outcome) {
  {
    TRkLockGuard guard(lock_);
    if (outcome == TOutcome::TooManyOpenFiles) no_more_reads_ = true;
    if (outcome == TOutcome::Done || outcome == TOutcome::Partial) {
      folder->state_ = TFolderRead::TState::Done;
      held_bytes_ += folder->bytes_;
    } else {
      folder->state_ = TFolderRead::TState::GivenBack;
      folder->bytes_ = 0;
      folder->Entries.clear();
    }
    if (folder->cancelled_ && folder->state_ == TFolderRead::TState::Done) {
      Release(*folder);
      folder->Rest.reset();
      folder->state_ = TFolderRead::TState::GivenBack;
    }
  }
  done_.notify_all();
}

void TFolderReadAhead::Release(TFolderRead& folder) {
  held_bytes_ -= folder.bytes_;
  folder.bytes_ = 0;
  if (folder.Rest) --partials_;
}

}  // namespace vantorell
