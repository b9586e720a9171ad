#include "system/confined_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "foundation/descriptor_io.h"
#include "foundation/exceptions.h"
#include "system/system_test_seam.h"

namespace vantorell {

void TFileDescriptor::Reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

// False only in a test program that asks for the walk of our own, as on a
// kernel without openat2.
bool UseOpenat2() {
  const TSystemSeam* seam = SystemSeamIfAny();
  return seam == nullptr || !seam->confined_without_openat2.load(std::memory_order_relaxed);
}

// Links expanded in one resolution, as the kernel allows.
constexpr int kMaxLinks = 40;
// Tries of one step whose entry changed kind between looking and opening.
constexpr int kMaxRaces = 1000;

std::atomic<bool> openat2_missing{false};
std::atomic<uint64_t> handle_serials{0};

// The kernel's walk: -1 with errno ENOSYS when it is not there.
int OpenBeneath(int dir, const char* path, int flags) {
#ifdef SYS_openat2
  if (!openat2_missing.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd =
        RetryOnInterrupt([&] { return ::syscall(SYS_openat2, dir, path, &how, sizeof how); });
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == ENOSYS || errno == EPERM) {
      // Not there, or refused by a sandbox: the walk of our own serves.
      openat2_missing.store(true, std::memory_order_relaxed);
      errno = ENOSYS;
    }
    return -1;
  }
#endif
  (void)dir;
  (void)path;
  (void)flags;
  errno = ENOSYS;
  return -1;
}

void SplitInto(std::string_view path, std::deque<std::string>& parts, bool front) {
  std::vector<std::string> found;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) found.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (front) {
    parts.insert(parts.begin(), found.begin(), found.end());
  } else {
    parts.insert(parts.end(), found.begin(), found.end());
  }
}

RawByteString ReadLinkAt(int dir, const std::string& name, bool& is_link) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), buffer.data(), buffer.size());
    if (n < 0) {
      is_link = false;
      return RawByteString();
    }
    if (static_cast<size_t>(n) < buffer.size()) {
      is_link = true;
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// The walk of our own: every component is opened relative to the folder
// before it, without following links; a link is read and its target walked
// in its place. The descriptors of the folders on the way are kept, so ".."
// goes back to the folder the walk came from, never above the first.
class TWalk {
 public:
  TWalk(int root, const RawByteString& real_root) : real_root_(real_root) {
    stack_.push_back(root);
  }
  ~TWalk() {
    for (size_t i = 1; i < stack_.size(); ++i) ::close(stack_[i]);
  }
  TWalk(const TWalk&) = delete;
  TWalk& operator=(const TWalk&) = delete;

  // Walks Parts; the last one is opened with Flags (following a link) when
  // Open, else the walk stops before it and its name goes to Last (a link
  // there is not followed). -1 with errno on failure; with !Open the
  // descriptor of the folder holding Last.
  int Run(std::deque<std::string> parts, bool open, int flags, std::string& last) {
    if (!open) {
      while (!parts.empty() && (parts.back() == "." || parts.back().empty())) parts.pop_back();
      if (parts.empty()) return Fail(EISDIR);
      last = parts.back();
      parts.pop_back();
      if (last == "..") return Fail(EINVAL);
    }
    int links = 0;
    while (!parts.empty()) {
      const std::string part = std::move(parts.front());
      parts.pop_front();
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (stack_.size() == 1) return Fail(EXDEV);
        ::close(stack_.back());
        stack_.pop_back();
        continue;
      }
      const bool final_part = open && parts.empty();
      int result = -1;
      bool expanded = false;
      for (int race = 0;; ++race) {
        if (race >= kMaxRaces) return Fail(EAGAIN);
        struct stat st {};
        if (::fstatat(stack_.back(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
        if (S_ISLNK(st.st_mode)) {
          bool is_link = false;
          const RawByteString target = ReadLinkAt(stack_.back(), part, is_link);
          if (!is_link) continue;  // no longer a link: look again
          if (final_part && (flags & O_NOFOLLOW) != 0) return Fail(ELOOP);
          if (++links > kMaxLinks) return Fail(ELOOP);
          if (!target.empty() && target[0] == '/') {
            // An absolute link counts only when it leads back beneath.
            const std::string_view t(target);
            if (real_root_.empty() || t.compare(0, real_root_.size(), real_root_) != 0 ||
                (t.size() > real_root_.size() && real_root_ != "/" &&
                 t[real_root_.size()] != '/')) {
              return Fail(EXDEV);
            }
            while (stack_.size() > 1) {
              ::close(stack_.back());
              stack_.pop_back();
            }
            SplitInto(t.substr(real_root_.size()), parts, true);
          } else {
            SplitInto(target, parts, true);
          }
          expanded = true;
          break;
        }
        if (final_part) {
          result = ::openat(stack_.back(), part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
          if (result >= 0) return result;
          if (errno == ELOOP) continue;  // became a link meanwhile
          return -1;
        }
        if (!S_ISDIR(st.st_mode)) return Fail(ENOTDIR);
        result =
            ::openat(stack_.back(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (result >= 0) break;
        if (errno == ENOTDIR || errno == ELOOP || errno == ENOENT) continue;  // swapped meanwhile
        return -1;
      }
      if (expanded) {
        if (open && parts.empty()) {
          // The link was the last part and pointed at the folder itself
          // (or "."): open where the walk stands.
          return ::openat(stack_.back(), ".", flags | O_CLOEXEC);
        }
        continue;
      }
      stack_.push_back(result);
    }
    if (open) return ::openat(stack_.back(), ".", flags | O_CLOEXEC);
    // The folder that holds Last: handed over (the root is duplicated).
    if (stack_.size() == 1) return ::fcntl(stack_[0], F_DUPFD_CLOEXEC, 0);
    const int fd = stack_.back();
    stack_.pop_back();
    return fd;
  }

 private:
  static int Fail(int err) {
    errno = err;
    return -1;
  }

  const RawByteString& real_root_;
  std::vector<int> stack_;
};

std::deque<std::string> Parts(std::u16string_view relative) {
  std::deque<std::string> parts;
  SplitInto(FileNameEncode(relative), parts, false);
  return parts;
}

// No name holds U+0000: the system would read such a path only up to it.
bool HoldsNul(std::u16string_view relative) {
  if (relative.find(u'\0') == std::u16string_view::npos) return false;
  errno = EINVAL;
  return true;
}

std::string Joined(const std::deque<std::string>& parts) {
  std::string path;
  for (const std::string& part : parts) {
    if (!path.empty()) path += '/';
    path += part;
  }
  return path;
}

}  // namespace

TConfinedFolder::TConfinedFolder(const UnicodeString& folder)
    : serial_(++handle_serials), path_(folder) {
  const RawByteString name = FileNameEncode(folder);
  const int fd = ::open(name.empty() ? "." : name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    open_error_ = errno;
    return;
  }
  TakeOpened(fd);
}

TConfinedFolder::TConfinedFolder(int handle, const UnicodeString& folder)
    : serial_(++handle_serials), path_(folder) {
  TFileDescriptor fd(::fcntl(handle, F_DUPFD_CLOEXEC, 0));
  struct stat st {};
  if (!fd || ::fstat(fd.Get(), &st) != 0) {
    open_error_ = errno;
  } else if (!S_ISDIR(st.st_mode)) {
    open_error_ = ENOTDIR;
  } else {
    TakeOpened(fd.Release());
  }
}

void TConfinedFolder::TakeOpened(int fd) {
  fd_.Reset(fd);
  // The real path of the descriptor itself, not of the name, which a client
  // above the folder might change.
  char* real = ::realpath(("/proc/self/fd/" + std::to_string(fd)).c_str(), nullptr);
  if (real != nullptr) {
    real_path_ = real;
    ::free(real);
  }
}

TFileDescriptor TConfinedFolder::OpenParent(std::u16string_view relative,
                                            RawByteString& name) const {
  if (!IsOpen()) {
    errno = EBADF;
    return TFileDescriptor();
  }
  if (HoldsNul(relative)) return TFileDescriptor();
  std::deque<std::string> parts = Parts(relative);
  while (!parts.empty() && parts.back() == ".") parts.pop_back();
  if (parts.empty()) {
    errno = EISDIR;
    return TFileDescriptor();
  }
  if (parts.back() == "..") {
    errno = EINVAL;
    return TFileDescriptor();
  }
  if (UseOpenat2()) {
    std::deque<std::string> folder_parts = parts;
    folder_parts.pop_back();
    const std::string folder = folder_parts.empty() ? "." : Joined(folder_parts);
    const int fd = OpenBeneath(fd_.Get(), folder.c_str(), O_PATH | O_DIRECTORY);
    if (fd >= 0) {
      name = parts.back();
      return TFileDescriptor(fd);
    }
    // The kernel refuses every absolute link and gives up when a rename
    // races its ".."; the walk of our own decides those.
    if (errno != ENOSYS && errno != EXDEV && errno != EAGAIN) return TFileDescriptor();
  }
  std::string last;
  TWalk walk(fd_.Get(), real_path_);
  const int fd = walk.Run(std::move(parts), false, 0, last);
  if (fd < 0) return TFileDescriptor();
  name = last;
  return TFileDescriptor(fd);
}

TFileDescriptor TConfinedFolder::Open(std::u16string_view relative, int flags) const {
  if (!IsOpen() || (flags & O_CREAT) != 0) {
    errno = IsOpen() ? EINVAL : EBADF;
    return TFileDescriptor();
  }
  if (HoldsNul(relative)) return TFileDescriptor();
  std::deque<std::string> parts = Parts(relative);
  if (UseOpenat2()) {
    const std::string path = parts.empty() ? "." : Joined(parts);
    const int fd = OpenBeneath(fd_.Get(), path.c_str(), flags);
    if (fd >= 0) return TFileDescriptor(fd);
    if (errno != ENOSYS && errno != EXDEV && errno != EAGAIN) return TFileDescriptor();
  }
  std::string unused;
  TWalk walk(fd_.Get(), real_path_);
  return TFileDescriptor(walk.Run(std::move(parts), true, flags, unused));
}

TFileDescriptor TConfinedFolder::CreateNew(std::u16string_view relative, int flags,
                                           mode_t mode) const {
  RawByteString name;
  const TFileDescriptor parent = OpenParent(relative, name);
  if (!parent) return TFileDescriptor();
  return TFileDescriptor(RetryOnInterrupt([&] {
    return ::openat(parent.Get(), name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    mode);
  }));
}

bool TConfinedFolder::Stat(std::u16string_view relative, struct stat& status) const {
  RawByteString name;
  const TFileDescriptor parent = OpenParent(relative, name);
  if (!parent) {
    // The folder itself has no parent here: its own status.
    return errno == EISDIR && ::fstat(fd_.Get(), &status) == 0;
  }
  return StatEntry(parent.Get(), name, status);
}

bool TConfinedFolder::ReadFolder(std::u16string_view relative,
                                 std::vector<RawByteString>& names) const {
  names.clear();
  TFolderStream stream;
  if (!stream.Open(Open(relative, O_RDONLY | O_DIRECTORY))) return false;
  RawByteString name;
  while (stream.Next(name)) {
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  const int err = errno;
  stream.Close();
  errno = err;
  return err == 0;
}

bool TConfinedFolder::DeleteFile(std::u16string_view relative) const {
  RawByteString name;
  const TFileDescriptor parent = OpenParent(relative, name);
  if (!parent) return false;
  // Without AT_REMOVEDIR a folder is refused (EISDIR), as deleting a file
  // should.
  return ::unlinkat(parent.Get(), name.c_str(), 0) == 0;
}

namespace {

// A rename between two entries of one confined folder: both parents are
// reached as OpenParent does, and Rename (the kernel's call, or the one that
// never replaces) acts on them. False with errno.
bool RenameBelow(const TConfinedFolder& folder, std::u16string_view from, std::u16string_view to,
                 bool (*rename)(int, const char*, int, const char*)) {
  RawByteString from_name, to_name;
  const TFileDescriptor from_parent = folder.OpenParent(from, from_name);
  if (!from_parent) return false;
  const TFileDescriptor to_parent = folder.OpenParent(to, to_name);
  if (!to_parent) return false;
  return rename(from_parent.Get(), from_name.c_str(), to_parent.Get(), to_name.c_str());
}

}  // namespace

bool TConfinedFolder::RenameFile(std::u16string_view from, std::u16string_view to) const {
  return RenameBelow(
      *this, from, to,
      [](int from_folder, const char* from_name, int to_folder, const char* to_name) {
        return ::renameat(from_folder, from_name, to_folder, to_name) == 0;
      });
}

bool TConfinedFolder::RenameFileNoReplace(std::u16string_view from, std::u16string_view to) const {
  return RenameBelow(
      *this, from, to,
      [](int from_folder, const char* from_name, int to_folder, const char* to_name) {
        return RenameNoReplaceAt(from_folder, from_name, to_folder, to_name);
      });
}

std::unique_ptr<TFinalFile> TConfinedFolder::CreateFinalFile(std::u16string_view relative,
                                                             mode_t mode,
                                                             bool reclaim_left_over) const {
  RawByteString name;
  const TFileDescriptor parent = OpenParent(relative, name);
  if (!parent) {
    const int err = errno;
    std::string text =
        "Cannot create file \"" + FileNameEncode(relative) + "\". " + std::strerror(err);
    errno = err;
    throw EFCreateError(std::move(text));
  }
  return std::make_unique<TFinalFile>(parent.Get(), name, mode, reclaim_left_over);
}

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int OpenFolderAt(int folder, const RawByteString& name) {
  return RetryOnInterrupt([&] { return ::openat(folder, name.c_str(), kFolderFlags); });
}

bool SameStart(const std::vector<RawByteString>& a, const std::vector<RawByteString>& b,
               size_t count) {
  return a.size() >= count && b.size() >= count &&
         std::equal(a.begin(), a.begin() + static_cast<ptrdiff_t>(count), b.begin());
}

}  // namespace

int TConfinedFolder::OpenFolder(const std::vector<RawByteString>& components, size_t count,
                                bool create, TFolderCursor& cursor) const {
  if (!IsOpen()) {
    errno = EBADF;
    return -1;
  }
  count = std::min(count, components.size());
  if (count == 0) return fd_.Get();
  std::vector<RawByteString>& cached = cursor.components_;
  if (cursor.owner_ != serial_) {
    cursor.fd_.Reset();
    cached.clear();
    cursor.owner_ = serial_;
  }
  if (cursor.fd_ && cached.size() == count && SameStart(cached, components, count)) {
    return cursor.fd_.Get();
  }
  // A walk below the folder opened last starts there.
  size_t i = 0;
  int current = fd_.Get();
  if (cursor.fd_ && cached.size() < count && SameStart(cached, components, cached.size())) {
    i = cached.size();
    current = cursor.fd_.Get();
  }
  TFileDescriptor owned;
  for (; i < count; ++i) {
    const RawByteString& name = components[i];
    int next = OpenFolderAt(current, name);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(current, name.c_str(), 0755) == 0 || errno == EEXIST) {
        next = OpenFolderAt(current, name);
      }
    }
    if (next < 0) return -1;  // errno kept: closing a descriptor does not change it
    owned.Reset(next);
    current = next;
  }
  cursor.fd_ = std::move(owned);
  cached.assign(components.begin(), components.begin() + static_cast<ptrdiff_t>(count));
  return cursor.fd_.Get();
}

bool TConfinedFolder::StatEntry(int folder, const RawByteString& name, struct stat& status) {
  return ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

bool TConfinedFolder::Flush() const {
  if (!IsOpen()) {
    errno = EBADF;
    return false;
  }
  // The folder is held for lookups only (O_PATH); the flush needs it open
  // for reading, reached through itself, never by name.
  const TFileDescriptor readable(RetryOnInterrupt(
      [&] { return ::openat(fd_.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!readable) return false;
  return ::syncfs(readable.Get()) == 0;
}

uint64_t TConfinedFolder::SpaceAllowance(uint64_t available, uint64_t fs_size) {
  constexpr uint64_t kMinMargin = 64ull << 20;
  constexpr uint64_t kMaxMargin = 1ull << 30;
  // On a small file system the floor alone would take all there is: the
  // margin never exceeds a tenth of it, so small disks still take small
  // packages.
  const uint64_t margin = std::min(std::clamp(fs_size / 20, kMinMargin, kMaxMargin), fs_size / 10);
  return available > margin ? available - margin : 0;
}

bool TConfinedFolder::SpaceAllowance(uint64_t& allowed) const {
  struct statvfs fs {};
  if (!IsOpen()) {
    errno = EBADF;
    return false;
  }
  const TSystemSeam* seam = SystemSeamIfAny();
  if (const FolderSpaceFunc space = seam ? seam->folder_space.load() : nullptr) {
    uint64_t available = 0;
    uint64_t fs_size = 0;
    if (!space(fd_.Get(), available, fs_size)) return false;
    allowed = SpaceAllowance(available, fs_size);
    return true;
  }
  if (::fstatvfs(fd_.Get(), &fs) != 0) return false;
  allowed = SpaceAllowance(static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize,
                           static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize);
  return true;
}

bool SplitTargetName(const UnicodeString& name, std::vector<RawByteString>& components,
                     UnicodeString& display) {
  components.clear();
  display.clear();
  if (name.find(u'\0') != UnicodeString::npos) return false;
  std::vector<UnicodeString> parts;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t slash = name.find(u'/', pos);
    if (slash == UnicodeString::npos) slash = name.size();
    UnicodeString part = name.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == u".") continue;
    if (part == u"..") {
      // Never above the folder, not even on the way to a name inside it.
      if (parts.empty()) return false;
      parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
  }
  for (const UnicodeString& part : parts) {
    RawByteString bytes = FileNameEncode(part);
    // What reaches the file system must still be one whole component.
    if (bytes.empty() || bytes == "." || bytes == ".." ||
        bytes.find_first_of(std::string_view("/\0", 2)) != RawByteString::npos) {
      components.clear();
      display.clear();
      return false;
    }
    if (!display.empty()) display += u'/';
    display += part;
    components.push_back(std::move(bytes));
  }
  return true;
}

// ---- Entries a client makes and removes; open files and folders ----

TFileDescriptor TConfinedFolder::OpenOrCreate(std::u16string_view relative, int flags,
                                              mode_t mode) const {
  RawByteString name;
  const TFileDescriptor parent = OpenParent(relative, name);
  if (!parent) return TFileDescriptor();
  return TFileDescriptor(RetryOnInterrupt([&] {
    return ::openat(parent.Get(), name.c_str(), flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  }));
}

bool TConfinedFolder::MakeFolder(std::u16string_view relative, mode_t mode) const {
  RawByteString name;
  const TFileDescriptor parent = OpenParent(relative, name);
  return parent && ::mkdirat(parent.Get(), name.c_str(), mode) == 0;
}

bool TConfinedFolder::RemoveFolder(std::u16string_view relative) const {
  RawByteString name;
  const TFileDescriptor parent = OpenParent(relative, name);
  return parent && ::unlinkat(parent.Get(), name.c_str(), AT_REMOVEDIR) == 0;
}

bool TFolderStream::Open(TFileDescriptor folder) {
  const int err = errno;  // of a failed open of Folder
  Close();
  errno = err;
  if (!folder) return false;
  dir_ = ::fdopendir(folder.Get());
  if (dir_ == nullptr) return false;
  folder.Release();  // the stream owns it now
  return true;
}

int TFolderStream::Handle() const noexcept { return dir_ != nullptr ? ::dirfd(dir_) : -1; }

bool TFolderStream::Next(RawByteString& name) {
  if (dir_ == nullptr) {
    errno = EBADF;
    return false;
  }
  errno = 0;
  const dirent* entry = ::readdir(dir_);
  if (entry == nullptr) return false;
  name.assign(entry->d_name);
  return true;
}

void TFolderStream::Close() noexcept {
  if (dir_ != nullptr) ::closedir(dir_);
  dir_ = nullptr;
}

namespace {

// A descriptor opened O_PATH serves lookups only: the calls that change
// the file refuse it (EBADF), and its entry in /proc reaches the file.
bool OpenedForPathOnly(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_PATH) != 0;
}

std::string ProcEntry(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

bool ChangeFileMode(int fd, mode_t mode) {
  if (::fchmod(fd, mode) == 0) return true;
  if (errno != EBADF || !OpenedForPathOnly(fd)) return false;
  return ::fchmodat(AT_FDCWD, ProcEntry(fd).c_str(), mode, 0) == 0;
}

bool ChangeFileTimes(int fd, time_t access, time_t modification) {
  const timespec times[2] = {{access, 0}, {modification, 0}};
  if (::futimens(fd, times) == 0) return true;
  if (errno != EBADF || !OpenedForPathOnly(fd)) return false;
  return ::utimensat(AT_FDCWD, ProcEntry(fd).c_str(), times, 0) == 0;
}

TFileDescriptor TConfinedFolder::OpenEntry(int folder, const RawByteString& name, int flags) {
  return TFileDescriptor(RetryOnInterrupt(
      [&] { return ::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC); }));
}

bool TConfinedFolder::DeleteEntry(int folder, const RawByteString& name) {
  return ::unlinkat(folder, name.c_str(), 0) == 0;
}

}  // namespace vantorell
