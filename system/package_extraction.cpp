#include "system/package_extraction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/checkpoints.h"
#include "foundation/critical_section.h"
#include "foundation/exceptions.h"
#include "foundation/final_file.h"
#include "foundation/stream.h"
#include "foundation/threads.h"
#include "system/confined_folder.h"

namespace vantorell {
namespace {

RawByteString Number(int64_t value) { return RawByteString(std::to_string(value)); }

// The new file's data as the reader writes it: never more than the entry
// declares, and a stop asked for is obeyed at the next write.
class TEntryOutput : public THandleStream {
 public:
  TEntryOutput(int fd, int64_t limit, const std::function<bool()>& stop)
      : THandleStream(fd), limit_(limit), stop_(stop) {}
  int64_t Write(const void* buffer, int64_t count) override {
    if (stop_ && stop_()) throw EExtractionStopped();
    if (count > 0 && (position_ > limit_ || count > limit_ - position_)) {
      throw EWriteError("Entry restores more than its stated size of " + Number(limit_) + " bytes");
    }
    const int64_t n = THandleStream::Write(buffer, count);
    if (n > 0) {
      position_ += n;
      extent_ = std::max(extent_, position_);
    }
    return n;
  }
  // The position is kept here, so that neither a write nor a question for
  // the position costs a look at the file.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    if (origin == TSeekOrigin::soCurrent && offset == 0) return position_;
    position_ = THandleStream::Seek(offset, origin);
    moved_ = true;
    return position_;
  }
  // The size of the file: the file is new and written through this stream
  // alone, so the bytes written tell it, unless a seek went somewhere else
  // (then the file is asked). -1 when that fails.
  int64_t WrittenSize() {
    if (!moved_) return extent_;
    struct stat status {};
    return ::fstat(handle_, &status) == 0 ? status.st_size : -1;
  }

 private:
  int64_t position_ = 0;
  int64_t extent_ = 0;
  bool moved_ = false;
  int64_t limit_;
  const std::function<bool()>& stop_;
};

// A file whose last step (its name, then closing it) is left to the
// committer.
struct TPendingCommit {
  std::unique_ptr<TFinalFile> out;
  int32_t index = 0;
  UnicodeString name;    // the stored name
  UnicodeString target;  // for messages
  // Set by the committer when the commit failed.
  bool failed = false;
  int error = 0;                 // of a refused name
  std::exception_ptr failure;    // anything else
};

// Packages of fewer files than this are written on the run's thread alone.
constexpr int32_t kCommitterFrom = 32;
// Files waiting for the committer, at most (each holds a descriptor); it
// is woken once this many wait, or when the run waits for it, so that it
// commits them in one go rather than being woken for each.
constexpr size_t kMaxPendingCommits = 64;
constexpr size_t kCommitBatch = 16;

}  // namespace

// The thread that commits a run's files, in the order they come.
class TExtractionWriter::TCommitter final : public TRkThread {
 public:
  TCommitter() : TRkThread(false, "ExtractionCommit") {}
  ~TCommitter() override {
    {
      TRkLockGuard guard(lock_);
      stop_ = true;
    }
    changed_.notify_all();
    WaitFor();  // after every file queued
  }
  TCommitter(const TCommitter&) = delete;
  TCommitter& operator=(const TCommitter&) = delete;

  void Add(TPendingCommit commit) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return queue_.size() < kMaxPendingCommits; });
    queue_.push_back(std::move(commit));
    if (queue_.size() >= kCommitBatch) changed_.notify_all();
  }
  // Until every file queued is committed.
  void WaitIdle() {
    std::unique_lock<std::mutex> guard(lock_);
    Drain(guard);
  }
  // The failed commits so far (Wait: once every file queued is committed).
  std::vector<TPendingCommit> TakeFailures(bool wait) {
    std::unique_lock<std::mutex> guard(lock_);
    if (wait) Drain(guard);
    std::vector<TPendingCommit> failed;
    failed.swap(failed_);
    return failed;
  }

 protected:
  void Execute() override {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      changed_.wait(guard, [&] {
        return queue_.size() >= kCommitBatch || (!queue_.empty() && draining_ > 0) || stop_;
      });
      if (queue_.empty()) return;  // stopped, and nothing left
      while (!queue_.empty()) {
        TPendingCommit commit = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        guard.unlock();
        try {
          commit.out->Commit();
        } catch (const EStreamError&) {
          commit.failed = true;
          commit.error = commit.out->LastError() != 0 ? commit.out->LastError() : EIO;
        } catch (...) {
          commit.failed = true;
          commit.failure = std::current_exception();
        }
        commit.out.reset();  // closed (a failed one deleted) here too
        guard.lock();
        busy_ = false;
        if (commit.failed) failed_.push_back(std::move(commit));
        // A run that waits for room or for the end.
        changed_.notify_all();
      }
    }
  }

 private:
  void Drain(std::unique_lock<std::mutex>& guard) {
    ++draining_;
    changed_.notify_all();
    changed_.wait(guard, [&] { return queue_.empty() && !busy_; });
    --draining_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<TPendingCommit> queue_;
  std::vector<TPendingCommit> failed_;
  int draining_ = 0;  // waits for the queue's end
  bool busy_ = false;
  bool stop_ = false;
};

namespace {
}  // namespace

void TPackageEntryReader::RefuseTarget(const UnicodeString& target) {
  throw EWriteError("Refused extraction target \"" + Utf8Encode(target) +
                    "\" (it leads out of the folder)");
}

void TPackageEntryReader::RefuseFolder(const UnicodeString& target, const UnicodeString&, int err) {
  throw EWriteError("Unable to create folder for " + Utf8Encode(target) + ": " +
                    std::strerror(err));
}

void TPackageEntryReader::RefuseFile(const UnicodeString& target, int err) {
  throw EFCreateError("Cannot create file \"" + Utf8Encode(target) + "\". " + std::strerror(err));
}

TExtractionWriter::TExtractionWriter(int root, const UnicodeString& shown_root)
    : shown_root_(shown_root), umask_(ProcessUmask()) {
  if (shown_root_.empty() || shown_root_.back() != u'/') shown_root_ += u'/';
  folder_ = std::make_unique<TConfinedFolder>(root, shown_root_);
  cursor_ = std::make_unique<TFolderCursor>();
  if (!folder_->IsOpen()) {
    folder_.reset();
  } else if (!folder_->SpaceAllowance(allowance_)) {
    allowance_ = UINT64_MAX;  // nothing to measure: the per-entry limits still hold
  }
}

TExtractionWriter::~TExtractionWriter() = default;

bool TExtractionWriter::IsOpen() const { return folder_ != nullptr; }

void TExtractionWriter::CheckStop() const {
  if (StopQuery && StopQuery()) throw EExtractionStopped();
}

void TExtractionWriter::Run(TPackageEntryReader& reader) {
  CP("PkgWriterRun");
  if (!folder_) throw EFOpenError("The destination folder is not open");
  const int32_t count = reader.Count();
  deferring_ = true;
  try {
    for (int32_t i = 0; i < count; ++i) {
      CheckStop();
      if (committer_) ReportCommits(reader, false);
      Entry(reader, i);
    }
  } catch (...) {
    // The files already whole still take their names; what ends the run
    // passes on.
    deferring_ = false;
    try {
      if (committer_) ReportCommits(reader, true);
    } catch (...) {
    }
    throw;
  }
  deferring_ = false;
  if (committer_) ReportCommits(reader, true);
  CP("PkgWriterRunX");
}

void TExtractionWriter::ReportCommits(TPackageEntryReader& reader, bool wait) {
  for (TPendingCommit& commit : committer_->TakeFailures(wait)) {
    --result_.Written;
    try {
      if (commit.failure) std::rethrow_exception(commit.failure);
      reader.RefuseFile(commit.target, commit.error);
    } catch (const std::exception& e) {
      if (reader.EndsPackage(e)) throw;
      ++result_.Failed;
      reader.EntryFailed(commit.index, commit.name, e);
    }
  }
}

void TExtractionWriter::RunEntry(TPackageEntryReader& reader, int32_t index) {
  if (!folder_) throw EFOpenError("The destination folder is not open");
  CheckStop();
  Entry(reader, index);
}

void TExtractionWriter::Entry(TPackageEntryReader& reader, int32_t index) {
  UnicodeString name;
  bool whole = false;
  try {
    const TPackageEntry entry = reader.Describe(index);
    name = entry.Name;
    if (entry.Skip) {
      ++result_.Skipped;
      whole = true;
      reader.EndEntry(index, true);
      return;
    }
    // The target: whole components inside the folder, whatever the name
    // says (a leading "/" lands inside).
    std::vector<RawByteString> parts;
    UnicodeString shown;
    if (!SplitTargetName(entry.Name, parts, shown) || (!entry.Folder && parts.empty())) {
      reader.RefuseTarget(shown_root_ + entry.Name);
    }
    const UnicodeString target = shown_root_ + shown;
    const size_t folders = entry.Folder ? parts.size() : parts.size() - 1;
    // The committer's files are in the last entry's folder, open as the
    // cursor's: they take their names before any folder is made or
    // another one entered.
    if (committer_ &&
        (entry.Folder || !std::equal(parts.begin(), parts.begin() + static_cast<ptrdiff_t>(folders),
                                     last_folder_.begin(), last_folder_.end()))) {
      committer_->WaitIdle();
    }
    last_folder_.assign(parts.begin(), parts.begin() + static_cast<ptrdiff_t>(folders));
    const int parent = folder_->OpenFolder(parts, folders, true, *cursor_);
    if (parent < 0) {
      const int err = errno;
      const size_t slash = shown.rfind(u'/');
      reader.RefuseFolder(target,
                          entry.Folder || slash == UnicodeString::npos
                              ? target
                              : shown_root_ + shown.substr(0, slash),
                          err);
    }
    if (entry.Folder) {
      ++result_.Folders;
      whole = true;
      reader.EndEntry(index, true);
      return;
    }
    if (entry.Size < 0) {
      throw EReadError("Invalid size " + Number(entry.Size) + " of " + Utf8Encode(entry.Name));
    }
    if (static_cast<uint64_t>(entry.Size) > allowance_) {
      throw EWriteError("Not enough free space for " + Utf8Encode(target) + " (" +
                        Number(entry.Size) + " bytes stated, " +
                        Number(static_cast<int64_t>(std::min<uint64_t>(allowance_, INT64_MAX))) +
                        " left for this package)");
    }
    allowance_ -= static_cast<uint64_t>(entry.Size);

    // Whatever has the name is replaced by the rename at the end (a link
    // included, never followed); a folder there makes the rename fail.
    struct stat status {};
    std::unique_ptr<TFinalFile> out;
    try {
      // Nothing already in the folder is taken for a left-over temporary
      // file: the folder holds others' files. The file has no name until it
      // is whole (where the file system allows), is made with its mode, and
      // its folder stays the cursor's for the whole entry; the run flushes
      // once at the end.
      TFinalFile::TOptions options;
      options.ReclaimLeftOver = false;
      options.FlushOnCommit = false;
      options.BorrowFolder = true;
      options.Unnamed = unnamed_;
      options.Umask = static_cast<int>(umask_);
      out = std::make_unique<TFinalFile>(parent, parts.back(), entry.Mode != 0 ? entry.Mode : 0644,
                                         options);
    } catch (const EStreamError&) {
      reader.RefuseFile(target, errno != 0 ? errno : EIO);
    }
    // A file system without unnamed files is not asked again in this run.
    if (!out->Unnamed()) unnamed_ = false;
    int64_t written = -1;
    {
      TEntryOutput data(out->Handle(), entry.Size, StopQuery);
      reader.ReadData(index, data);
      written = data.WrittenSize();
    }
    CheckStop();
    if (written != entry.Size && !(entry.MayEndShort && written >= 0 && written < entry.Size)) {
      throw EWriteError("File size for " + Utf8Encode(target) +
                        " could not be verified (should be " + Number(entry.Size) + ")");
    }
    const bool mode_set = reader.ApplyMetadata(index, out->Handle(), target);
    if (entry.HasTimes) {
      const struct timespec times[2] = {entry.Accessed, entry.Modified};
      if (::futimens(out->Handle(), times) != 0) {
        reader.Note("Could not set timestamps for " + Utf8Encode(target) + ": " +
                    std::strerror(errno));
      }
    }
    mode_t mode = entry.Mode;
    if (mode == 0) {
      mode = 0644;
      if (mode_set && ::fstat(out->Handle(), &status) == 0) mode = status.st_mode & 07777;
    }
    out->SetFinalMode(mode);
    if (deferring_ && !committer_ && ++files_ >= kCommitterFrom) {
      try {
        committer_ = CreateRkThread<TCommitter>();
      } catch (const std::exception&) {
        deferring_ = false;  // no thread: every file is committed here
      }
    }
    if (committer_ && deferring_) {
      // Whole and verified: only its name is left, which the committer
      // gives it (a failure is reported as this entry's, later).
      TPendingCommit commit;
      commit.out = std::move(out);
      commit.index = index;
      commit.name = name;
      commit.target = target;
      committer_->Add(std::move(commit));
      written_ = true;
      whole = true;
      ++result_.Written;
      reader.EndEntry(index, true);
      return;
    }
    try {
      out->Commit();
    } catch (const EStreamError&) {
      reader.RefuseFile(target, out->LastError());
    }
    written_ = true;
    whole = true;
    ++result_.Written;
    reader.EndEntry(index, true);
  } catch (const EExtractionStopped&) {
    reader.EndEntry(index, false);
    throw;
  } catch (const std::exception& e) {
    if (!whole) reader.EndEntry(index, false);
    // A reader may turn the refused write of a stop into an error of its
    // own: a stop is a stop whatever it was reported as.
    if (StopQuery && StopQuery()) throw EExtractionStopped();
    if (reader.EndsPackage(e)) throw;
    ++result_.Failed;
    reader.EntryFailed(index, name, e);
  }
}

bool TExtractionWriter::Flush() {
  if (committer_) committer_->WaitIdle();
  return !written_ || (folder_ && folder_->Flush());
}

}  // namespace vantorell
