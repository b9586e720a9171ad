#pragma once
// One folder's entries for walks over whole trees (the listing): each entry's
// name as the bytes on disk, with the Windows attribute bits, size and
// FILETIMEs that FindFirstW/FindNextW give for the same entry.
//
// Unlike the find functions, the folder is read through one descriptor and
// each entry's status is taken relative to it: a name is never decoded,
// joined into a path or resolved again from the root, so names that are not
// valid UTF-8 come through unchanged and each entry costs one status call
// (two for a symbolic link, whose target decides the folder bit). The
// entries are read with getdents64 into a buffer of the scan's own, so that
// opening a folder costs the open and one status call of the folder.
//
// Errors are Windows codes, as the find functions give them (2 missing, 5
// access denied, 4 too many open files, 267 not a folder, 18 no more
// entries). One object reads one folder at a time, in one thread.
#include <cstdint>
#include <memory>
#include <string_view>

#include "foundation/types.h"

namespace vantorell {

struct TFolderEntry {
  RawByteString Name;
  // Attributes as the find record's Attr; 0 when the status is unreadable.
  uint32_t Attr = 0;
  // Bytes; -1 when the status could not be read (a link's own size for a
  // link).
  int64_t Size = -1;
  // FILETIMEs made from the status-change, modification and access times;
  // 0 when the status could not be read.
  int64_t CreationTime = 0;
  int64_t LastWriteTime = 0;
  int64_t LastAccessTime = 0;
  // The folder the entry leads to (itself, or a link's target) when Attr has
  // the folder bit: its device and inode.
  uint64_t FolderDevice = 0;
  uint64_t FolderInode = 0;
};

class TFolderScan {
 public:
  TFolderScan() = default;
  ~TFolderScan();
  TFolderScan(const TFolderScan&) = delete;
  TFolderScan& operator=(const TFolderScan&) = delete;

  // Opens the folder at Path (UTF-8; links followed): 0, or the Windows code
  // of the failure. A folder open before is closed first.
  int32_t Open(const RawByteString& path);
  // The open folder's device and inode.
  uint64_t Device() const { return device_; }
  uint64_t Inode() const { return inode_; }
  // 0 and the next entry ("." and ".." included, in the order the system
  // gives); 18 at the end, when the folder is also closed; otherwise the
  // Windows code of the failure.
  int32_t Next(TFolderEntry& entry);
  void Close();

  // False: "." and ".." come with the folder bit alone and no status (size
  // -1, times 0), for a walk that skips them anyway: two status calls fewer
  // per folder.
  bool DotEntryStatus = true;

 private:
  int fd_ = -1;
  std::unique_ptr<char[]> buffer_;
  int64_t buffer_used_ = 0;
  int64_t buffer_position_ = 0;
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
};

}  // namespace vantorell
