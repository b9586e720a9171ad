/*
 * Reads one folder through a descriptor and yields its entries one at a time with their status.
 * Open takes the descriptor and the folder's identity; Next serves records from the buffer,
 * refilling it when used up, and takes each status relative to the descriptor. Reaching the end
 * closes the folder, and Close keeps the buffer for the next Open.
 */
#include "system/folder_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/descriptor_io.h"
#include "foundation/last_error.h"
#include "system/file_api.h"
#include "system/file_times.h"

namespace vantorell {

namespace {

// The entry buffer: glibc's readdir reads in pieces of this size too.
constexpr size_t kEntryBufferSize = 32768;

}  // namespace

TFolderScan::~TFolderScan() { Close(); }

int32_t TFolderScan::Open(const RawByteString& path) {
  Close();
  int fd;
  fd = RetryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return ErrnoToWinError(errno, ERROR_ACCESS_DENIED);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(fd);
    return ErrnoToWinError(err, ERROR_ACCESS_DENIED);
  }
  // Left uninitialised: the zero counters below make the first Next fill it before anything is
  // read.
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kEntryBufferSize);
  fd_ = fd;
  buffer_used_ = buffer_position_ = 0;
  device_ = static_cast<uint64_t>(st.st_dev);
  inode_ = static_cast<uint64_t>(st.st_ino);
  return 0;
}

int32_t TFolderScan::Next(TFolderEntry& entry) {
  if (fd_ < 0) return ERROR_NO_MORE_FILES;
  if (buffer_position_ >= buffer_used_) {
    ssize_t n;
    do {
      n = ::getdents64(fd_, buffer_.get(), kEntryBufferSize);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return ErrnoToWinError(errno, ERROR_ACCESS_DENIED);
    if (n == 0) {
      // With the descriptor gone, further calls keep giving the same end code until the next Open.
      Close();
      return ERROR_NO_MORE_FILES;
    }
    buffer_used_ = n;
    buffer_position_ = 0;
  }
  const auto* e = reinterpret_cast<const dirent64*>(buffer_.get() + buffer_position_);
  // Records differ in length, so the step is the record's own. The pointer e stays good, as the
  // buffer is refilled only by a later call.
  buffer_position_ += e->d_reclen;
  entry.Name.assign(e->d_name);
  entry.Attr = 0;
  entry.Size = -1;
  entry.CreationTime = entry.LastWriteTime = entry.LastAccessTime = 0;
  entry.FolderDevice = entry.FolderInode = 0;
  if (!DotEntryStatus && (entry.Name == "." || entry.Name == "..")) {
    entry.Attr = faDirectory;
    return 0;
  }
  const int dir_fd = fd_;
  struct stat st {};
  // An entry that vanished since the buffer was filled is still returned by name, with the
  // defaults set above.
  if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  bool link_to_folder = false;
  if (S_ISDIR(st.st_mode)) {
    entry.FolderDevice = static_cast<uint64_t>(st.st_dev);
    entry.FolderInode = static_cast<uint64_t>(st.st_ino);
  } else if (S_ISLNK(st.st_mode)) {
    // The second status follows the link. If that fails, as for a dangling link, the entry keeps
    // the link's own status and is not marked as leading to a folder.
    struct stat target {};
    if (::fstatat(dir_fd, e->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode)) {
      link_to_folder = true;
      entry.FolderDevice = static_cast<uint64_t>(target.st_dev);
      entry.FolderInode = static_cast<uint64_t>(target.st_ino);
    }
  }
  entry.Attr = WinAttrFromStat(st, entry.Name, link_to_folder) | FileTypeAttributes(st.st_mode);
  entry.Size = st.st_size;
  entry.CreationTime = UnixTimeToFileTime(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  entry.LastWriteTime = UnixTimeToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  entry.LastAccessTime = UnixTimeToFileTime(st.st_atim.tv_sec, st.st_atim.tv_nsec);
  return 0;
}

void TFolderScan::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_used_ = buffer_position_ = 0;
}

}  // namespace vantorell
