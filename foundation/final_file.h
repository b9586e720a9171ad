#pragma once
// Writing a final file: a file that another program or a client reads under
// its final name. Nothing is ever written under that name directly. The data
// goes into a fresh temporary file beside it (".<name>.tmp", or a name with
// a random part while another writer holds that one), created exclusively
// without following links, readable by the owner only and locked while it
// is written; Commit flushes it to the disk, gives it its final mode,
// renames it over the final name and flushes the folder. A temporary file
// left by a writer that died (nobody holds it) is removed by the next
// writer of the same final file. A reader therefore sees the old file or the whole new one, a
// crash leaves no half file under the final name, and a link planted under
// either name is replaced, never written through.
//
// CommitNoReplace puts the file into place only while nothing has the final
// name (a file that must be kept, or one another writer saved first, stays
// as it is). Adopt takes over a file that another writer (the ZIP engine,
// say) made whole under a temporary name of the caller's choosing in the
// same folder, and TryCommit puts it into place, again and again until it
// works if the caller wants to wait.
//
// An unnamed final file (TOptions::Unnamed) is written where nobody can
// reach it: a file without a name in the folder (O_TMPFILE), given its final
// name by a link once whole. It needs no lock, no temporary name and no
// rename, and a crash leaves nothing of it. A name already taken is replaced
// the ordinary way (linked under a temporary name, renamed over it). Where
// the file system has no unnamed files, or the process cannot link one, the
// file is an ordinary final file.
//
// One object writes one file, from one thread. Destroying it without a
// successful Commit deletes the temporary file (never an adopted one).
// Failures throw EFCreateError (the temporary file cannot be made) or
// EWriteError (writing, flushing, renaming), with errno set to the failure's;
// LastError() keeps it too.
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace vantorell {

class TFinalFile {
 public:
  // The final file Name (one path component, no "/") in the folder open as
  // FolderHandle (a descriptor of a folder, also one opened O_PATH; the
  // object keeps its own, the caller keeps and closes the original). Every step acts
  // relative to that folder, so nothing a client renames above it can move
  // the file elsewhere.
  // ReclaimLeftOver false: a file found under the shared temporary name is
  // never removed (a name with a random part is taken instead), for folders
  // that hold others' files, where a file of that name may be real data (an
  // archive's extraction target).
  TFinalFile(int FolderHandle, const std::string& Name, mode_t FinalMode = 0644,
             bool ReclaimLeftOver = true);
  // How a final file is made, for writers of many files.
  struct TOptions {
    bool ReclaimLeftOver = true;  // as the constructor's
    bool FlushOnCommit = true;    // as SetFlushOnCommit
    // FolderHandle is used as it is, not duplicated: the caller keeps it open
    // until the object is gone.
    bool BorrowFolder = false;
    // Written as an unnamed file where the file system has them (see above).
    bool Unnamed = false;
    // The process's umask when the caller has read it (ProcessUmask), else
    // -1: an unnamed file is then made with its final mode at once, so that
    // the commit need not change it.
    int Umask = -1;
  };
  TFinalFile(int FolderHandle, const std::string& Name, mode_t FinalMode, const TOptions& Options);
  // The final file at Path (UTF-8 bytes); its folder is opened once here and
  // every later step acts relative to it. An empty folder part is ".".
  explicit TFinalFile(const std::string& Path, mode_t FinalMode = 0644);
  // The same, written under TempName (one path component, in the same
  // folder): for files whose format prescribes the temporary name. Only
  // that name is tried: EFCreateError with EEXIST when something has it
  // (nothing found there is removed; the caller picks another name).
  TFinalFile(const std::string& Path, const std::string& TempName, mode_t FinalMode);
  ~TFinalFile();
  TFinalFile(const TFinalFile&) = delete;
  TFinalFile& operator=(const TFinalFile&) = delete;

  // The temporary file's descriptor, open for writing (and reading) at the
  // current end; -1 after Commit or Discard.
  int Handle() const noexcept { return fd_; }
  // Writes all of the bytes at the current position (retrying short writes).
  void Write(const void* Data, size_t Count);
  void Write(std::string_view Data) { Write(Data.data(), Data.size()); }

  // The mode Commit gives the file. KeepExistingMode takes the mode of a
  // regular file now under the final name, when there is one, so that
  // replacing a file keeps who may read it.
  void SetFinalMode(mode_t Mode) noexcept { final_mode_ = Mode; }
  void KeepExistingMode();
  mode_t FinalMode() const noexcept { return final_mode_; }
  // True when a regular file now under the final name is held by a writer
  // (an exclusive lock): a caller that honours share modes leaves it alone
  // rather than replace it under the writer.
  bool FinalNameHeld() const;

  // Off: Commit flushes neither the file nor the folder. For a writer of many
  // files in a row, which flushes them all at once (syncfs) before anything
  // relies on them; readers still see the old file or the whole new one.
  void SetFlushOnCommit(bool Flush) noexcept { flush_ = Flush; }

  // Flushes the data (see SetFlushOnCommit), sets the final mode, renames the temporary file over
  // the final name and flushes the folder. On failure the temporary file is
  // deleted and the final name keeps what it held before (a failure of the
  // folder's flush, after the rename, is still reported).
  void Commit();
  // As Commit, but the rename never replaces anything: when the final name
  // is taken (a file, a link, a folder) the temporary file is deleted and
  // EWriteError raised with LastError() EEXIST.
  void CommitNoReplace();
  // One try of the commit (replacing) that may be repeated: false with
  // LastError() when the rename failed, the temporary file kept for the
  // next try.
  bool TryCommit();
  // Deletes the temporary file now (also done by the destructor); an
  // adopted one is only let go.
  void Discard() noexcept;

  // The file TempPath, made whole by another writer, to go into place as
  // Path (both UTF-8, in the same folder). Nothing is checked or opened
  // yet: TryCommit does that, so that a folder that is briefly missing is
  // only a failed try. Its mode stays the one its writer gave it, and the
  // object never deletes it.
  static std::unique_ptr<TFinalFile> Adopt(const std::string& TempPath, const std::string& Path);

  bool Committed() const noexcept { return committed_; }
  // True while the data goes to an unnamed file (it has no TempName yet).
  bool Unnamed() const noexcept { return unnamed_; }
  const std::string& FinalName() const noexcept { return name_; }
  const std::string& TempName() const noexcept { return temp_name_; }
  // The folder descriptor the object acts in (its own duplicate).
  int FolderHandle() const noexcept { return dir_fd_; }
  int LastError() const noexcept { return last_error_; }

 private:
  TFinalFile() = default;
  void Create();
  void CreateNamed(const std::string& TempName);
  void OpenFolderOf(const std::string& Path);
  [[noreturn]] void Fail(const char* what, int err, bool create);
  // Flush, mode, rename (no replacing unless Replace): 0 or the errno of
  // the step that failed, the temporary file still there.
  int PutInPlace(bool replace);
  // After the rename: the file let go, the folder flushed.
  void Finish();
  void FailCommit(int err);
  // The unnamed file: made (false: the file system has none), linked under
  // Target (0 or errno; kCannotLink when the process cannot link it), put
  // into place (0 or errno), or turned into a named temporary file.
  bool CreateUnnamed(const TOptions& options);
  int LinkUnnamed(const std::string& target);
  int PutUnnamedInPlace(bool replace);
  int NameUnnamed();
  int CopyIntoNamed();

  int dir_fd_ = -1;
  int fd_ = -1;
  std::string display_;  // path or name for messages
  std::string name_;
  std::string temp_name_;
  mode_t final_mode_ = 0644;
  bool committed_ = false;
  bool adopted_ = false;
  std::string folder_path_;  // an adopted file's folder, opened at the first try
  bool flush_ = true;
  bool reclaim_ = true;
  int last_error_ = 0;
  bool borrowed_folder_ = false;
  bool unnamed_ = false;
  mode_t created_mode_ = 0;  // an unnamed file's mode as it was made
};

// The process's file mode creation mask (022 when it cannot be read), for
// final modes that follow it as a plain create would.
mode_t ProcessUmask();

// Renames From (in FromFolder) to To (in ToFolder) unless something has the
// name To already (false, errno EEXIST). Where the file system lacks the
// kernel's no-replace rename, a hard link (which fails on an existing name
// just the same) and the removal of the old name do it. What cannot be
// linked there (a folder, or anything on a file system without hard links)
// fails, unless CheckedFallback: then it is renamed after a check that To is
// free, and a name made in between those two steps is replaced. False with
// errno.
bool RenameNoReplaceAt(int FromFolder, const char* From, int ToFolder, const char* To,
                       bool CheckedFallback = false);

// ---- Test seam ----

// The kernel's renameat2 as a test program puts it in place (to play a file
// system without the no-replace rename). A test program defines FileSeam
// (tests/seams); the service program does not, so its weak reference stays
// null there. A null member means the system's own.
using RenameAt2Func = int (*)(int, const char*, int, const char*, unsigned int);
// The lock a writer takes on its fresh temporary file (flock), to play a
// file system that has no locks.
using FlockFunc = int (*)(int, int);
struct TFileSeam {
  std::atomic<RenameAt2Func> rename_at2{nullptr};
  std::atomic<FlockFunc> flock_new{nullptr};
};
// The links and the unnamed files of final files as a test program plays
// them (a file system without unnamed files, a process that cannot link
// them); null or false means the system's own.
using LinkAtFunc = int (*)(int, const char*, int, const char*, int);
struct TUnnamedFileSeam {
  std::atomic<LinkAtFunc> link_at{nullptr};
  std::atomic<bool> no_unnamed_files{false};
};
const TUnnamedFileSeam* UnnamedFileSeam() __attribute__((weak));
const TFileSeam* FileSeam() __attribute__((weak));

// Writes Data as the final file Path in one go (see TFinalFile).
void WriteFinalFile(const std::string& Path, std::string_view Data, mode_t FinalMode = 0644);

}  // namespace vantorell
