#include "system/folder_scan.h"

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

TFolderScan::~TFolderScan() { Close(); }

int32_t TFolderScan::Open(const RawByteString& path) {
  Close();
  int fd;
  fd = RetryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return ErrnoToWinError(errno, ERROR_ACCESS_DENIED);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return ErrnoToWinError(err, ERROR_ACCESS_DENIED);
  }
  dir_ = ::fdopendir(fd);
  if (dir_ == nullptr) {
    const int err = errno;
    ::close(fd);
    return ErrnoToWinError(err, ERROR_ACCESS_DENIED);
  }
  device_ = static_cast<uint64_t>(st.st_dev);
  inode_ = static_cast<uint64_t>(st.st_ino);
  return 0;
}

int32_t TFolderScan::Next(TFolderEntry& entry) {
  if (dir_ == nullptr) return ERROR_NO_MORE_FILES;
  errno = 0;
  const dirent* e = ::readdir(dir_);
  if (e == nullptr) {
    const int err = errno;
    if (err != 0) return ErrnoToWinError(err, ERROR_ACCESS_DENIED);
    Close();
    return ERROR_NO_MORE_FILES;
  }
  entry.Name.assign(e->d_name);
  entry.Attr = 0;
  entry.Size = -1;
  entry.CreationTime = entry.LastWriteTime = entry.LastAccessTime = 0;
  entry.FolderDevice = entry.FolderInode = 0;
  const int dir_fd = ::dirfd(dir_);
  struct stat st {};
  if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  bool link_to_folder = false;
  if (S_ISDIR(st.st_mode)) {
    entry.FolderDevice = static_cast<uint64_t>(st.st_dev);
    entry.FolderInode = static_cast<uint64_t>(st.st_ino);
  } else if (S_ISLNK(st.st_mode)) {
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
  if (dir_ != nullptr) ::closedir(dir_);
  dir_ = nullptr;
}

}  // namespace vantorell
