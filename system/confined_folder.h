#pragma once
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
// A TConfinedFolder is read-only after construction: any thread may use
// it. Descriptors it hands out belong to the caller (TFileDescriptor).
#include <atomic>
#include <cerrno>
#include <string_view>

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

// Test seam: false makes every resolution take the walk of our own, as on
// a kernel without openat2.
inline std::atomic<bool> ConfinedFolderUseOpenat2{true};

class TConfinedFolder {
 public:
  // Opens Folder (UTF-8 name; a link to it is followed: the folder itself is
  // the administrator's choice). IsOpen() tells whether that worked.
  explicit TConfinedFolder(const UnicodeString& folder);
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
  // last component that is a link followed while it stays beneath.
  TFileDescriptor Open(std::u16string_view relative, int flags) const;

  // Deletes the file (not a folder) Relative names; the link itself when it
  // is a link. False with errno.
  bool DeleteFile(std::u16string_view relative) const;
  // Renames From to To (both below this folder), replacing what To names.
  // False with errno.
  bool RenameFile(std::u16string_view from, std::u16string_view to) const;

 private:
  TFileDescriptor fd_;
  int open_error_ = 0;
  UnicodeString path_;
  RawByteString real_path_;  // for absolute links that lead back beneath
};

// True for the errno of a path that leads out of its folder.
inline bool IsOutsideError(int err) { return err == EXDEV; }

}  // namespace vantorell
