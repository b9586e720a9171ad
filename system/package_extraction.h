#pragma once
// Unpacking a package to disk: the entries of an archive (a ZIP archive or a
// multi-file Vx archive) come through one small reader interface and are
// written by one writer, so that every kind of package gets the same rules.
// It is the only writer of extracted files: the ZIP engine's own extraction
// (ExtractFiles) hands each item to it as well, which is why it sits in the
// system layer, below the engine.
//
// Packages come from outside and the service unpacks them, often as root,
// into a folder its clients can write to. The writer therefore
// - works beneath one folder descriptor that the caller opened: every folder
//   and file is reached from it one component at a time without following
//   a link, and a stored name that would climb above it is refused;
// - writes each file as a final file: without a name (or, where the file
//   system has no unnamed files, under a fresh temporary name beside its
//   target), given the target's name (linked, or renamed over what has it)
//   only after its data was read whole and verified, so a failing entry
//   never costs a good file that was there;
// - never writes more bytes than the entry declares (a bomb is cut off at
//   its stated size and fails), and all entries of a run together no more
//   than the folder's file system allows (its free space less a margin): an
//   entry that would go past that fails before anything of it is written;
// - applies the package's metadata (times, mode, the reader's own records)
//   through the new file's descriptor, never by name;
// - asks its stop query between entries and at every write, so that a stop
//   ends an extraction within moments; the entry in progress is dropped,
//   the files already whole stay;
// - flushes once, at the end, for all the files it wrote (Flush).
//
// In a run of many files (Run), the last step of each file (giving it its
// name, and closing it) is done by a second thread while the next entry is
// read, one file at a time in the entries' order; the run waits for it
// before it makes or enters another folder and before it returns, and
// reports a file that could not take its name as that entry's failure then.
//
// A failing entry is reported (the reader's EntryFailed) and the others are
// still unpacked; a reader may declare a failure the end of the whole
// package (EndsPackage), which then passes on.
//
// One writer serves one run on one thread (its helper thread is its own).
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "foundation/types.h"

namespace vantorell {

class TStream;
class TConfinedFolder;
class TFolderCursor;

// Raised inside an extraction when the stop query asks to stop.
class EExtractionStopped : public std::runtime_error {
 public:
  EExtractionStopped() : std::runtime_error("Extraction stopped") {}
};

// One entry as the writer needs it.
struct TPackageEntry {
  // The stored name, components separated by "/".
  UnicodeString Name;
  bool Folder = false;
  // Passed over on purpose: nothing is written and it is no failure.
  bool Skip = false;
  // The size the entry declares: no more is ever written, and the file must
  // have exactly this size in the end.
  int64_t Size = 0;
  bool HasTimes = false;
  struct timespec Accessed {};
  struct timespec Modified {};
  // The mode of the new file; 0: the mode the file has after the reader's
  // metadata (or 0644 when it gave none).
  mode_t Mode = 0644;
  // The data may end before Size (a reader that keeps damaged entries as
  // they read): the file is then kept with the bytes that came. Never more
  // than Size is written either way.
  bool MayEndShort = false;
};

class TPackageEntryReader {
 public:
  virtual ~TPackageEntryReader() = default;
  virtual int32_t Count() = 0;
  // Describes entry Index; raises when it cannot.
  virtual TPackageEntry Describe(int32_t index) = 0;
  // Writes the entry's data to Out and verifies it (check sums, digests);
  // raises when it cannot be read whole and verified.
  virtual void ReadData(int32_t index, TStream& out) = 0;
  // After the data was verified: the reader's own metadata applied to the
  // new file through its descriptor (Target names it for messages). True
  // when that set the file's mode. A failure here is the reader's to
  // report; it does not fail the entry.
  virtual bool ApplyMetadata(int32_t index, int fd, const UnicodeString& target) {
    (void)index;
    (void)fd;
    (void)target;
    return false;
  }
  // The entry is done with, whole or not.
  virtual void EndEntry(int32_t index, bool whole) {
    (void)index;
    (void)whole;
  }
  // The refusals: raise the exception that reports them.
  [[noreturn]] virtual void RefuseTarget(const UnicodeString& target);
  // Target: the entry's target; Folder: the folder that could not be made.
  [[noreturn]] virtual void RefuseFolder(const UnicodeString& target, const UnicodeString& folder,
                                         int err);
  [[noreturn]] virtual void RefuseFile(const UnicodeString& target, int err);
  // Reports the failure of entry Index (whose stored name is Name).
  virtual void EntryFailed(int32_t index, const UnicodeString& name, const std::exception& e) = 0;
  // True when the failure ends the whole package (it then passes on).
  virtual bool EndsPackage(const std::exception& e) {
    (void)e;
    return false;
  }
  // Log lines of the timestamp step (not a failure).
  virtual void Note(const RawByteString& line) { (void)line; }
};

struct TExtractionResult {
  int32_t Written = 0;  // files written
  int32_t Folders = 0;  // folder entries made or found
  int32_t Skipped = 0;  // entries passed over on purpose
  int32_t Failed = 0;   // entries that failed
};

class TExtractionWriter {
 public:
  // Root: the destination folder, open (any descriptor of it); the writer
  // keeps a duplicate. ShownRoot: its path for messages, ending in "/".
  TExtractionWriter(int root, const UnicodeString& shown_root);
  ~TExtractionWriter();
  TExtractionWriter(const TExtractionWriter&) = delete;
  TExtractionWriter& operator=(const TExtractionWriter&) = delete;

  bool IsOpen() const;
  // Asked between entries and at every write; true stops the run with
  // EExtractionStopped.
  std::function<bool()> StopQuery;

  // Every entry of Reader, in order. EExtractionStopped and the failures a
  // reader declares the end of the package pass on; the figures so far stay
  // in Result().
  void Run(TPackageEntryReader& reader);
  // Entry Index of Reader alone, as Run writes each (for a caller that
  // walks the entries itself); the figures add up over the calls.
  void RunEntry(TPackageEntryReader& reader, int32_t index);
  const TExtractionResult& Result() const { return result_; }
  // Bytes the entries still to come may declare in all (the folder's
  // allowance less what the entries so far declared).
  uint64_t Allowance() const { return allowance_; }
  // Flushes the file system that holds the folder: once, after the run,
  // before anything relies on its files. True when nothing was written.
  bool Flush();

 private:
  class TCommitter;

  void Entry(TPackageEntryReader& reader, int32_t index);
  void CheckStop() const;
  // The failures of the commits the committer has finished (all of them,
  // once it is idle, with Wait), reported as their entries' failures.
  void ReportCommits(TPackageEntryReader& reader, bool wait);

  std::unique_ptr<TConfinedFolder> folder_;
  std::unique_ptr<TFolderCursor> cursor_;
  UnicodeString shown_root_;
  // Bytes the entries still to come may declare in all.
  uint64_t allowance_ = UINT64_MAX;
  TExtractionResult result_;
  bool written_ = false;
  // Read once for the run: files are made with their modes under it.
  mode_t umask_;
  // False once the folder's file system turned out to have no unnamed files.
  bool unnamed_ = true;
  // While Run runs: files may be committed by the committer, made from the
  // kCommitterFrom-th file on.
  bool deferring_ = false;
  int32_t files_ = 0;
  std::unique_ptr<TCommitter> committer_;
  // The folders of the last entry (the committer's files are in it).
  std::vector<RawByteString> last_folder_;
};

}  // namespace vantorell
