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
// LinkUnnamed's answer when the process cannot give an unnamed file a name
// at all (errno values are positive).
constexpr int kCannotLink = -1;
// A mode not made by any create: the commit sets the final one.
constexpr mode_t kUnknownMode = static_cast<mode_t>(-1);

// How this process links its unnamed files: through the descriptor (which
// needs a right the process may lack), through /proc, or not at all (then
// final files are named ones).
enum TLinkWay : int { kLinkByDescriptor, kLinkByProc, kNoLink };
std::atomic<int> link_way{kLinkByDescriptor};

const TUnnamedFileSeam* UnnamedSeamIfAny() {
  return UnnamedFileSeam != nullptr ? UnnamedFileSeam() : nullptr;
}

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

// The lock on a fresh temporary file (through the test seam when set).
int LockNew(int fd) {
  FlockFunc lock = nullptr;
  if (FileSeam != nullptr && FileSeam() != nullptr) lock = FileSeam()->flock_new.load();
  return lock != nullptr ? lock(fd, LOCK_EX | LOCK_NB) : flock(fd, LOCK_EX | LOCK_NB);
}

// Removes Name when it is still the file open as Fd (a file made by this
// writer that it cannot hold).
void RemoveOwn(int folder, const std::string& name, int fd) {
  struct stat mine {};
  struct stat now {};
  if (fstat(fd, &mine) == 0 && fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      mine.st_ino == now.st_ino && mine.st_dev == now.st_dev) {
    unlinkat(folder, name.c_str(), 0);
  }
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

// The folder ("." for none, "/" for the root) and the last component of Path.
void SplitPath(const std::string& path, std::string& folder, std::string& name) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    folder = ".";
    name = path;
  } else {
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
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

TFinalFile::TFinalFile(int FolderHandle, const std::string& Name, mode_t FinalMode,
                       const TOptions& Options)
    : display_(Name),
      name_(Name),
      final_mode_(FinalMode),
      flush_(Options.FlushOnCommit),
      reclaim_(Options.ReclaimLeftOver) {
  if (!SingleComponent(Name)) Fail("Cannot create file", EINVAL, true);
  // A flush of the folder needs a readable descriptor of its own.
  if (Options.BorrowFolder && !flush_) {
    dir_fd_ = FolderHandle;
    borrowed_folder_ = true;
  } else {
    dir_fd_ = DuplicateFolder(FolderHandle);
    if (dir_fd_ < 0) Fail("Cannot create file", errno, true);
  }
  if (Options.Unnamed && CreateUnnamed(Options)) return;
  Create();
}

TFinalFile::TFinalFile(const std::string& Path, mode_t FinalMode)
    : display_(Path), final_mode_(FinalMode) {
  OpenFolderOf(Path);
  Create();
}

TFinalFile::TFinalFile(const std::string& Path, const std::string& TempName, mode_t FinalMode)
    : display_(Path), final_mode_(FinalMode) {
  OpenFolderOf(Path);
  CreateNamed(TempName);
}

void TFinalFile::OpenFolderOf(const std::string& Path) {
  std::string folder;
  SplitPath(Path, folder, name_);
  if (!SingleComponent(name_)) Fail("Cannot create file", EINVAL, true);
  const int fd =
      RetryOnInterrupt([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) Fail("Cannot create file", errno, true);
  dir_fd_ = fd;
}

void TFinalFile::CreateNamed(const std::string& TempName) {
  if (!SingleComponent(TempName) || TempName == name_) Fail("Cannot create file", EINVAL, true);
  const int fd = RetryOnInterrupt([&] {
    return ::openat(dir_fd_, TempName.c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  });
  if (fd < 0) Fail("Cannot create file", errno, true);
  // Held while it is written, as every temporary file is.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::unlinkat(dir_fd_, TempName.c_str(), 0);
    ::close(fd);
    Fail("Cannot create file", err, true);
  }
  fd_ = fd;
  temp_name_ = TempName;
}

TFinalFile::~TFinalFile() {
  Discard();
  if (dir_fd_ >= 0 && !borrowed_folder_) ::close(dir_fd_);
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
      if (LockNew(fd) != 0) {
        const int err = errno;
        // Held by another writer's clean-up, which removes it: a name of
        // our own is tried next.
        if (err == EWOULDBLOCK || err == EINTR) {
          ::close(fd);
          continue;
        }
        // The file system cannot lock it (no locks there, ENOLCK): every
        // further file would fail the same way. This one goes, and the
        // writer fails.
        RemoveOwn(dir_fd_, temp_name_, fd);
        ::close(fd);
        temp_name_.clear();
        Fail("Cannot lock the temporary file of", err, true);
      }
      struct stat st {};
      if (fstat(fd, &st) != 0 || st.st_nlink == 0) {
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
  if (create) {
    // Only a constructor fails so, and no destructor runs after it: the
    // folder it opened is let go here.
    if (dir_fd_ >= 0 && !borrowed_folder_) ::close(dir_fd_);
    dir_fd_ = -1;
    // Callers that map the failure to a code of their own read errno.
    errno = err;
    throw EFCreateError(std::move(text));
  }
  errno = err;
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

int TFinalFile::PutInPlace(bool replace) {
  if (unnamed_) return PutUnnamedInPlace(replace);
  if (adopted_) {
    if (temp_name_.empty()) return EINVAL;  // not a name in the final file's folder
    if (dir_fd_ < 0) {
      dir_fd_ = RetryOnInterrupt(
          [&] { return ::open(folder_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
      if (dir_fd_ < 0) return errno;
    }
    if (flush_) {
      // Its writer has closed it; the flush is a service to its readers and
      // the rename decides. Non-blocking: a pipe put under the name is never
      // waited on.
      const int fd = ::openat(dir_fd_, temp_name_.c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
      }
    }
  } else {
    if (fd_ < 0) return EBADF;
    if (flush_ && fsync(fd_) != 0) return errno;
    if (fchmod(fd_, final_mode_) != 0) return errno;
  }
  // Renamed while it is still held (nobody takes it for a left-over).
  const bool renamed = replace
                           ? renameat(dir_fd_, temp_name_.c_str(), dir_fd_, name_.c_str()) == 0
                           : RenameNoReplaceAt(dir_fd_, temp_name_.c_str(), dir_fd_, name_.c_str());
  return renamed ? 0 : errno;
}

void TFinalFile::FailCommit(int err) {
  Discard();
  Fail("Cannot write file", err, false);
}

void TFinalFile::Finish() {
  committed_ = true;
  temp_name_.clear();
  // Closed only now; a close can report a late write error (network file
  // systems).
  if (fd_ >= 0) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) Fail("Cannot write file", errno, false);
  }
  // Makes the rename itself durable. Some file systems cannot flush a
  // folder (EINVAL) and need not; a folder held without read access cannot
  // be flushed through its descriptor (EBADF). An adopted file's writer
  // reports its own failures: its folder's flush is a service only.
  if (flush_ && fsync(dir_fd_) != 0 && !adopted_ && errno != EINVAL && errno != EROFS &&
      errno != EBADF) {
    Fail("Cannot write file", errno, false);
  }
}

void TFinalFile::Commit() {
  if (committed_) return;
  const int err = PutInPlace(true);
  if (err != 0) FailCommit(err);
  Finish();
}

void TFinalFile::CommitNoReplace() {
  if (committed_) return;
  const int err = PutInPlace(false);
  if (err != 0) FailCommit(err);
  Finish();
}

bool TFinalFile::TryCommit() {
  if (committed_) return true;
  const int err = PutInPlace(true);
  if (err != 0) {
    last_error_ = err;
    errno = err;
    return false;
  }
  Finish();
  return true;
}

void TFinalFile::Discard() noexcept {
  // Removed while it is still held, so that the name removed is ours; an
  // adopted file is its writer's and stays.
  if (!temp_name_.empty() && dir_fd_ >= 0 && !adopted_) {
    unlinkat(dir_fd_, temp_name_.c_str(), 0);
  }
  temp_name_.clear();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::unique_ptr<TFinalFile> TFinalFile::Adopt(const std::string& TempPath,
                                              const std::string& Path) {
  std::unique_ptr<TFinalFile> file(new TFinalFile());
  file->adopted_ = true;
  file->display_ = Path;
  std::string temp_folder, temp_name;
  SplitPath(TempPath, temp_folder, temp_name);
  SplitPath(Path, file->folder_path_, file->name_);
  // Only a rename inside one folder keeps the file where its writer made it
  // and is atomic; anything else fails every try with EINVAL.
  if (temp_folder == file->folder_path_ && SingleComponent(temp_name) &&
      SingleComponent(file->name_)) {
    file->temp_name_ = temp_name;
  }
  return file;
}

bool TFinalFile::CreateUnnamed(const TOptions& options) {
  const TUnnamedFileSeam* seam = UnnamedSeamIfAny();
  if (link_way.load(std::memory_order_relaxed) == kNoLink ||
      (seam != nullptr && seam->no_unnamed_files.load())) {
    return false;
  }
  // Made with its final mode when the umask is known, so that the commit
  // need not change it; set-id bits are given only by the commit, once the
  // data is written.
  const bool known = options.Umask >= 0 && (final_mode_ & ~mode_t{0777}) == 0;
  const mode_t mode = known ? final_mode_ : 0600;
  const int fd = RetryOnInterrupt(
      [&] { return ::openat(dir_fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode); });
  // No unnamed files on this file system: a named temporary file serves.
  if (fd < 0) return false;
  fd_ = fd;
  unnamed_ = true;
  created_mode_ = known ? mode & ~static_cast<mode_t>(options.Umask) : kUnknownMode;
  return true;
}

int TFinalFile::LinkUnnamed(const std::string& target) {
  const TUnnamedFileSeam* seam = UnnamedSeamIfAny();
  LinkAtFunc link_at = seam != nullptr ? seam->link_at.load() : nullptr;
  // What a test plays is not remembered for the process.
  const bool remember = link_at == nullptr;
  if (link_at == nullptr) link_at = ::linkat;
  const int way = remember ? link_way.load(std::memory_order_relaxed) : kLinkByDescriptor;
  if (way == kLinkByDescriptor) {
    if (link_at(fd_, "", dir_fd_, target.c_str(), AT_EMPTY_PATH) == 0) return 0;
    // Without the right to link by descriptor (ENOENT); the way through
    // /proc needs none.
    if (errno != ENOENT) return errno == EPERM || errno == EOPNOTSUPP ? kCannotLink : errno;
  }
  char path[48];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd_);
  if (link_at(AT_FDCWD, path, dir_fd_, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    if (remember && way == kLinkByDescriptor) link_way.store(kLinkByProc);
    return 0;
  }
  const int err = errno;
  // A file system without hard links.
  if (err == EPERM || err == EOPNOTSUPP) return kCannotLink;
  if (err != ENOENT) return err;
  // With /proc there, the folder itself is gone.
  if (::faccessat(AT_FDCWD, path, F_OK, AT_SYMLINK_NOFOLLOW) == 0) return err;
  if (remember) link_way.store(kNoLink);
  return kCannotLink;
}

int TFinalFile::NameUnnamed() {
  // Visible from now on: held, so that nobody takes it for a left-over (a
  // file system without locks has nobody who would).
  (void)flock(fd_, LOCK_EX | LOCK_NB);
  bool reclaimed = false;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    const std::string temp = TempNameFor(name_, attempt > 0);
    const int err = LinkUnnamed(temp);
    if (err == 0) {
      temp_name_ = temp;
      unnamed_ = false;
      return 0;
    }
    if (err != EEXIST) return err;
    if (attempt == 0 && reclaim_ && !reclaimed && RemoveLeftOver(dir_fd_, temp)) {
      reclaimed = true;
      --attempt;
    }
  }
  return EEXIST;
}

int TFinalFile::CopyIntoNamed() {
  int fd = -1;
  std::string temp;
  for (int attempt = 0; attempt < kCreateAttempts && fd < 0; ++attempt) {
    temp = TempNameFor(name_, true);
    fd = ::openat(dir_fd_, temp.c_str(),
                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST && errno != EINTR) return errno;
  }
  if (fd < 0) return EEXIST;
  (void)flock(fd, LOCK_EX | LOCK_NB);
  char buffer[65536];
  int err = 0;
  for (off_t offset = 0;;) {
    const ssize_t n = RetryOnInterrupt([&] { return ::pread(fd_, buffer, sizeof buffer, offset); });
    if (n < 0) err = errno;
    if (n <= 0) break;
    if (!WriteAll(fd, buffer, static_cast<size_t>(n))) {
      err = errno;
      break;
    }
    offset += n;
  }
  if (err != 0) {
    ::unlinkat(dir_fd_, temp.c_str(), 0);
    ::close(fd);
    return err;
  }
  ::close(fd_);
  fd_ = fd;
  temp_name_ = temp;
  unnamed_ = false;
  return 0;
}

int TFinalFile::PutUnnamedInPlace(bool replace) {
  if (fd_ < 0) return EBADF;
  if (flush_ && fsync(fd_) != 0) return errno;
  if (final_mode_ != created_mode_ && fchmod(fd_, final_mode_) != 0) return errno;
  // Nothing is under the name: the link puts the whole file there at once.
  int err = LinkUnnamed(name_);
  if (err == 0) {
    unnamed_ = false;
    return 0;
  }
  // The name is taken: replaced as always, by a rename from a temporary name.
  if (err == EEXIST && replace) {
    err = NameUnnamed();
    if (err == 0) {
      return renameat(dir_fd_, temp_name_.c_str(), dir_fd_, name_.c_str()) == 0 ? 0 : errno;
    }
  }
  if (err != kCannotLink) return err;
  // A named temporary file from now on, put into place as any other.
  err = CopyIntoNamed();
  return err != 0 ? err : PutInPlace(replace);
}

bool RenameNoReplaceAt(int FromFolder, const char* From, int ToFolder, const char* To,
                       bool CheckedFallback) {
  RenameAt2Func rename_at2 = nullptr;
  if (FileSeam != nullptr && FileSeam() != nullptr) rename_at2 = FileSeam()->rename_at2.load();
  const int rc = rename_at2 != nullptr
                     ? rename_at2(FromFolder, From, ToFolder, To, RENAME_NOREPLACE)
                     : ::renameat2(FromFolder, From, ToFolder, To, RENAME_NOREPLACE);
  if (rc == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::linkat(FromFolder, From, ToFolder, To, 0) == 0) {
    ::unlinkat(FromFolder, From, 0);
    return true;
  }
  // Folders cannot be linked (EPERM), nor can anything on a file system
  // without hard links (EPERM or EOPNOTSUPP).
  if (!CheckedFallback || (errno != EPERM && errno != EOPNOTSUPP)) return false;
  struct stat st {};
  if (::fstatat(ToFolder, To, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  if (errno != ENOENT) return false;
  return ::renameat(FromFolder, From, ToFolder, To) == 0;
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
