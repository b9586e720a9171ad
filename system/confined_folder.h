#pragma once
// The folder handle: a folder opened once, every file and folder below it
// reached beneath its descriptor, final files by temporary + rename.
//
// Paths that others name, kept beneath one folder. A request folder is
// writable by its clients while the service acts in it, often as root: a
// client may swap any name in it between a folder and a link to elsewhere
// at any moment. Checking a path and then using it by name loses that race,
// so the folder is opened once as a descriptor, and every path below it is
// resolved relative to that descriptor, one step at a time, and used only
// through the descriptor of the folder that holds its last component
// (openat, unlinkat, renameat). Nothing outside is ever opened, read,
// written, renamed or deleted, whatever is swapped meanwhile.
//
// Links that stay beneath the folder keep working; a path that leads out
// (by a link, or by ".." above the folder) is refused with EXDEV. The
// kernel's beneath-only resolution (openat2) does the walk where it is
// there; elsewhere a walk of our own opens one component at a time without
// following links, reading each link itself.
//
// Archive entries go a stricter way (OpenFolder): their names are cut into
// whole components first (SplitTargetName), and every folder on the way is
// reached (and made when missing) without following any link at all, so a
// link planted inside the folder, by a client or an earlier entry, fails
// the entry instead of leading it anywhere.
//
// A TConfinedFolder is read-only after construction: any thread may use
// it. Descriptors it hands out belong to the caller (TFileDescriptor), but
// for those of a TFolderCursor, which one thread keeps for its walks.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "foundation/final_file.h"
#include "foundation/types.h"

namespace vantorell {

// An owned file descriptor, closed at the end of its life.
class TFileDescriptor {
 public:
  TFileDescriptor() = default;
  explicit TFileDescriptor(int fd) : fd_(fd) {}
  ~TFileDescriptor() { Reset(); }
  TFileDescriptor(TFileDescriptor&& other) noexcept : fd_(other.Release()) {}
  TFileDescriptor& operator=(TFileDescriptor&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  int Get() const noexcept { return fd_; }
  bool Valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int Release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// The path components of Name below a folder: leading "/" dropped (an
// absolute name lands inside the folder), empty and "." components skipped,
// ".." taking back the component before it. False when a ".." would climb
// above the folder or the name holds U+0000. Display gets the collapsed name
// ("a/b/c"), Components its parts as they go to the file system.
bool SplitTargetName(const UnicodeString& name, std::vector<RawByteString>& components,
                     UnicodeString& display);

// The folder that one thread's walks below a TConfinedFolder opened last
// (most archives list their entries folder by folder), so that the walk is
// not repeated for every file in it. A cursor used with another folder
// handle starts afresh.
class TFolderCursor {
 public:
  TFolderCursor() = default;
  TFolderCursor(const TFolderCursor&) = delete;
  TFolderCursor& operator=(const TFolderCursor&) = delete;

 private:
  friend class TConfinedFolder;
  uint64_t owner_ = 0;  // the handle's serial number
  TFileDescriptor fd_;
  std::vector<RawByteString> components_;
};

class TConfinedFolder {
 public:
  // Opens Folder (UTF-8 name; a link to it is followed: the folder itself is
  // the administrator's choice). IsOpen() tells whether that worked.
  explicit TConfinedFolder(const UnicodeString& folder);
  // Takes the folder open as Handle (a duplicate of it: the caller keeps
  // and closes the original), shown as Folder; IsOpen() false (OpenError)
  // when Handle is not an open folder.
  TConfinedFolder(int handle, const UnicodeString& folder);
  TConfinedFolder(const TConfinedFolder&) = delete;
  TConfinedFolder& operator=(const TConfinedFolder&) = delete;

  bool IsOpen() const noexcept { return fd_.Valid(); }
  // The errno of a failed open of the folder.
  int OpenError() const noexcept { return open_error_; }
  int Handle() const noexcept { return fd_.Get(); }
  const UnicodeString& Path() const noexcept { return path_; }

  // Relative paths: components separated by "/", below this folder (no
  // leading "/" needed; "." and empty components are skipped; ".." steps up
  // but never above the folder). An empty path is the folder itself.

  // Opens the folder that holds Relative's last component (a descriptor
  // usable with the *at calls; opened O_PATH), and gives that component's
  // name in Name (bytes). Fails (-1 descriptor, errno) with EXDEV when the
  // way leads out, EISDIR for the folder itself (it has no parent here),
  // ENOENT, ENOTDIR, ELOOP, EAGAIN (the names kept changing under the walk).
  TFileDescriptor OpenParent(std::u16string_view relative, RawByteString& name) const;
  // Opens the entry Relative names with Flags (O_CREAT is not allowed), a
  // last component that is a link followed while it stays beneath; with
  // O_NOFOLLOW in Flags such a link is refused (ELOOP), the way to open a
  // file there for reading (O_RDONLY | O_NOFOLLOW | O_NONBLOCK, so that a
  // named pipe is not waited on either).
  TFileDescriptor Open(std::u16string_view relative, int flags) const;
  // Creates the file Relative names as a new one: never through a link
  // under its name, never over anything already there (EEXIST); opened
  // with Flags besides, Mode before the umask.
  TFileDescriptor CreateNew(std::u16string_view relative, int flags, mode_t mode) const;
  // The status of the entry Relative names (a link's own; the folder's own
  // for an empty path); false with errno.
  bool Stat(std::u16string_view relative, struct stat& status) const;
  // The names in the folder Relative names (empty: this folder), without
  // "." and ".."; false with errno.
  bool ReadFolder(std::u16string_view relative, std::vector<RawByteString>& names) const;

  // Deletes the file (not a folder) Relative names; the link itself when it
  // is a link. False with errno.
  bool DeleteFile(std::u16string_view relative) const;
  // Renames From to To (both below this folder), replacing what To names.
  // False with errno.
  bool RenameFile(std::u16string_view from, std::u16string_view to) const;
  // The same, but never replacing: false with errno EEXIST when something
  // has the name To (see RenameNoReplaceAt).
  bool RenameFileNoReplace(std::u16string_view from, std::u16string_view to) const;

  // A final file (see TFinalFile) for Relative: its folder reached as
  // OpenParent does. Raises EFCreateError with errno set (EXDEV for a way
  // that leads out). ReclaimLeftOver as TFinalFile's.
  std::unique_ptr<TFinalFile> CreateFinalFile(std::u16string_view relative, mode_t mode,
                                              bool reclaim_left_over = true) const;

  // The folder named by the first Count of Components (see SplitTargetName),
  // each level reached without following a link and made (mode 0755) when
  // missing and Create is set; -1 with errno (ELOOP or ENOTDIR for a link or
  // a file in the way). Count 0 is the folder itself (Handle()). The
  // descriptor belongs to the handle or to Cursor, valid until Cursor's next
  // walk.
  int OpenFolder(const std::vector<RawByteString>& components, size_t count, bool create,
                 TFolderCursor& cursor) const;

  // Status of the entry Name in the folder Folder, a link's own (never its
  // target's); false with errno.
  static bool StatEntry(int folder, const RawByteString& name, struct stat& status);

  // Flushes the file system that holds the folder: one flush for all the
  // files of a batch, before anything relies on them. False with errno.
  bool Flush() const;

  // What an extraction into the folder may write in all: the free space of
  // its file system less a margin (5 % of the file system, at least 64 MiB
  // and at most 1 GiB, but never more than 10 % of it), so that no archive,
  // however its entries are made, fills the disk that the service and the
  // next packages need. False with errno when the file system cannot be
  // asked.
  bool SpaceAllowance(uint64_t& allowed) const;
  // The same from figures already known.
  static uint64_t SpaceAllowance(uint64_t available, uint64_t fs_size);

  // ---- Entries a client makes and removes beneath the folder ----
  // Opens the file Relative names with Flags, creating it (Mode before the
  // umask) when it is not there; a link under its name is never followed
  // (ELOOP), so the caller decides whether to open it as Open does.
  TFileDescriptor OpenOrCreate(std::u16string_view relative, int flags, mode_t mode) const;
  // Makes the one folder Relative names (Mode before the umask; the folders
  // above it must be there). False with errno (EEXIST when the name is
  // taken, a link included).
  bool MakeFolder(std::u16string_view relative, mode_t mode) const;
  // Removes the empty folder Relative names (never a link's target: a link
  // is refused with ENOTDIR). False with errno.
  bool RemoveFolder(std::u16string_view relative) const;

  // ---- Entries of a folder the caller holds open (a descriptor from this
  // handle, a cursor or OpenParent) ----
  // Opens the entry Name of Folder, never following a link as its last
  // component ("." opens the folder itself again, for calls that refuse
  // the handle's O_PATH descriptor); invalid with errno.
  static TFileDescriptor OpenEntry(int folder, const RawByteString& name, int flags);
  // Removes the entry Name of Folder: a file or a link itself, never a
  // folder; false with errno.
  static bool DeleteEntry(int folder, const RawByteString& name);

 private:
  void TakeOpened(int fd);

  TFileDescriptor fd_;
  uint64_t serial_;  // tells the handles apart for TFolderCursor
  int open_error_ = 0;
  UnicodeString path_;
  RawByteString real_path_;  // for absolute links that lead back beneath
};

// True for the errno of a path that leads out of its folder.
inline bool IsOutsideError(int err) { return err == EXDEV; }

// ---- Open files and folders ----

// The names in an open folder, read one at a time, so that a large folder
// is never held at once ("." and ".." included, as the folder gives them).
// It owns the folder's descriptor. One thread at a time.
class TFolderStream {
 public:
  TFolderStream() = default;
  ~TFolderStream() { Close(); }
  TFolderStream(const TFolderStream&) = delete;
  TFolderStream& operator=(const TFolderStream&) = delete;

  // Starts reading Folder (opened for reading, O_DIRECTORY), which the
  // stream takes, also when this fails. False with errno.
  bool Open(TFileDescriptor folder);
  bool IsOpen() const noexcept { return dir_ != nullptr; }
  // The folder's descriptor (for StatEntry and the like), -1 when closed.
  int Handle() const noexcept;
  // The next name; false at the end (errno 0) or on a failure (errno).
  bool Next(RawByteString& name);
  void Close() noexcept;

 private:
  DIR* dir_ = nullptr;
};

// Changes the mode of the open file Fd (which may be opened O_PATH only:
// it is then reached through its own entry in /proc, which names exactly
// the file it was opened on). False with errno.
bool ChangeFileMode(int fd, mode_t mode);
// Sets the access and modification times of the open file Fd (seconds;
// O_PATH as for ChangeFileMode). False with errno.
bool ChangeFileTimes(int fd, time_t access, time_t modification);

}  // namespace vantorell
