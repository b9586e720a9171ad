#include "foundation/final_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/descriptor_io.h"
#include "foundation/exceptions.h"

namespace vantorell {
namespace {

// Long final names leave room for the prefix and the random part, so the
// temporary name stays within the 255 bytes a name may have.
constexpr size_t kMaxNameStem = 200;
constexpr int kCreateAttempts = 100;

uint64_t RandomNumber() {
  uint64_t value = 0;
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) {
    return value;
  }
  // Without the kernel's generator the names need only differ: the counter
  // does that within the process, the process id and the address across.
  static std::atomic<uint64_t> counter{0};
  return (static_cast<uint64_t>(getpid()) << 32) ^ (++counter * 0x9E3779B97F4A7C15ull) ^
         reinterpret_cast<uintptr_t>(&value);
}

// The temporary name of a final file: hidden and with its own extension, so
// that nothing waiting for files of the final name's kind picks up the
// half-written one. The first choice is the same for every writer of that
// final file, so that one left behind by a writer that died is taken over
// by the next; Random gives a name of its own.
std::string TempNameFor(const std::string& name, bool random) {
  if (!random) return "." + name.substr(0, kMaxNameStem) + ".tmp";
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%016llx.tmp",
                static_cast<unsigned long long>(RandomNumber()));
  return "." + name.substr(0, kMaxNameStem) + suffix;
}

// Removes a temporary file that a writer left behind when it died: a
// regular file of this process's user that nobody holds locked (a live
// writer holds its temporary file locked until it is renamed or removed).
// True when Name is free again.
bool RemoveLeftOver(int folder, const std::string& name) {
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool removed = false;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
      flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Still the same file under the name, now that it is held.
    struct stat now {};
    if (fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == st.st_ino &&
        now.st_dev == st.st_dev) {
      removed = unlinkat(folder, name.c_str(), 0) == 0;
    }
  }
  ::close(fd);
  return removed;
}

// A descriptor of the same folder that can be flushed: a folder reached
// without read access to it (an O_PATH descriptor) is reopened through
// itself, never by name.
int DuplicateFolder(int folder) {
  int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fd = fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = ENOTDIR;
    return -1;
  }
  return fd;
}

bool SingleComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

TFinalFile::TFinalFile(int FolderHandle, const std::string& Name, mode_t FinalMode,
                       bool ReclaimLeftOver)
    : display_(Name), name_(Name), final_mode_(FinalMode), reclaim_(ReclaimLeftOver) {
  if (!SingleComponent(Name)) Fail("Cannot create file", EINVAL, true);
  dir_fd_ = DuplicateFolder(FolderHandle);
  if (dir_fd_ < 0) Fail("Cannot create file", errno, true);
  Create();
}

TFinalFile::TFinalFile(const std::string& Path, mode_t FinalMode)
    : display_(Path), final_mode_(FinalMode) {
  const size_t slash = Path.rfind('/');
  std::string folder;
  if (slash == std::string::npos) {
    folder = ".";
    name_ = Path;
  } else {
    folder = slash == 0 ? "/" : Path.substr(0, slash);
    name_ = Path.substr(slash + 1);
  }
  if (!SingleComponent(name_)) Fail("Cannot create file", EINVAL, true);
  int fd;
  fd = RetryOnInterrupt([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) Fail("Cannot create file", errno, true);
  dir_fd_ = fd;
  Create();
}

TFinalFile::~TFinalFile() {
  Discard();
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

void TFinalFile::Create() {
  bool reclaimed = false;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    temp_name_ = TempNameFor(name_, attempt > 0);
    // O_NOFOLLOW beside O_EXCL: a link planted under the fresh name is
    // refused, never followed.
    const int fd = ::openat(dir_fd_, temp_name_.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // Held while it is written, so that nobody takes it for a left-over;
      // one taken away before the lock was held is given up.
      struct stat st {};
      if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &st) != 0 || st.st_nlink == 0) {
        ::close(fd);
        continue;
      }
      fd_ = fd;
      return;
    }
    if (errno != EEXIST && errno != EINTR) break;
    // The shared name is taken: by a writer that died (its file goes, and
    // the name is tried once more), else by a live one (a name of our own).
    if (attempt == 0 && reclaim_ && !reclaimed && RemoveLeftOver(dir_fd_, temp_name_)) {
      reclaimed = true;
      --attempt;
    }
  }
  const int err = errno;
  temp_name_.clear();
  Fail("Cannot create file", err, true);
}

void TFinalFile::Fail(const char* what, int err, bool create) {
  last_error_ = err;
  std::string text = std::string(what) + " \"" + display_ + "\". " + std::strerror(err);
  if (create) throw EFCreateError(std::move(text));
  throw EWriteError(std::move(text));
}

void TFinalFile::Write(const void* Data, size_t Count) {
  if (fd_ < 0) Fail("Cannot write file", EBADF, false);
  if (!WriteAll(fd_, Data, Count)) Fail("Cannot write file", errno, false);
}

void TFinalFile::KeepExistingMode() {
  struct stat st {};
  if (fstatat(dir_fd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    final_mode_ = st.st_mode & 07777;
  }
}

bool TFinalFile::FinalNameHeld() const {
  const int fd =
      ::openat(dir_fd_, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool held = false;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_SH | LOCK_NB) != 0) {
    held = errno == EWOULDBLOCK;
  }
  ::close(fd);
  return held;
}

void TFinalFile::Commit() {
  if (committed_) return;
  if (fd_ < 0) Fail("Cannot write file", EBADF, false);
  int err = 0;
  if (flush_ && fsync(fd_) != 0) {
    err = errno;
  } else if (fchmod(fd_, final_mode_) != 0) {
    err = errno;
  }
  // Renamed while it is still held (nobody takes it for a left-over), then
  // closed; a close can report a late write error (network file systems).
  if (err == 0 && renameat(dir_fd_, temp_name_.c_str(), dir_fd_, name_.c_str()) != 0) {
    err = errno;
  }
  if (err != 0) {
    unlinkat(dir_fd_, temp_name_.c_str(), 0);
    ::close(fd_);
    fd_ = -1;
    temp_name_.clear();
    Fail("Cannot write file", err, false);
  }
  const int fd = fd_;
  fd_ = -1;
  temp_name_.clear();
  if (::close(fd) != 0 && errno != EINTR) {
    committed_ = true;
    Fail("Cannot write file", errno, false);
  }
  committed_ = true;
  temp_name_.clear();
  // Makes the rename itself durable. Some file systems cannot flush a
  // folder (EINVAL) and need not; a folder held without read access cannot
  // be flushed through its descriptor (EBADF).
  if (flush_ && fsync(dir_fd_) != 0 && errno != EINVAL && errno != EROFS && errno != EBADF) {
    Fail("Cannot write file", errno, false);
  }
}

void TFinalFile::Discard() noexcept {
  // Removed while it is still held, so that the name removed is ours.
  if (!temp_name_.empty() && dir_fd_ >= 0) {
    unlinkat(dir_fd_, temp_name_.c_str(), 0);
    temp_name_.clear();
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

mode_t ProcessUmask() {
  // Read, not set and set back: umask() changes it for every thread.
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n > 0) {
      buffer[n] = '\0';
      if (const char* line = std::strstr(buffer, "\nUmask:")) {
        return static_cast<mode_t>(std::strtoul(line + 8, nullptr, 8) & 0777);
      }
    }
  }
  return 022;
}

void WriteFinalFile(const std::string& Path, std::string_view Data, mode_t FinalMode) {
  TFinalFile file(Path, FinalMode);
  file.Write(Data);
  file.Commit();
}

}  // namespace vantorell
