/*
 * Opens, locks, reads, writes and closes a file by descriptor, reads and applies its status (mode,
 * owner, times, ACLs, extended attributes), and offers an open file as a stream. Opens by path end
 * in TakeOpened or OpenLockFile, which check the descriptor, lock it and only then store it in
 * handle_; a confined open joins at TakeOpened. Failures return false or -1, with the reason in
 * LastError. handle_ is -1 while nothing is open, and Position mirrors the kernel's offset so that
 * sequential reads can skip the seek. SetAttr settles its target once and then applies the parts
 * in a fixed order.
 */
#include "system/file_object.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "foundation/checkpoints.h"
#include "foundation/descriptor_io.h"
#include "foundation/exceptions.h"
#include "foundation/last_error.h"
#include "system/daemon.h"
#include "system/file_api.h"
#include "system/file_times.h"
#include "system/host_utils.h"

namespace vantorell {

namespace {

// O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, and with it the
// lock. The rights count only with O_CREAT.
int OpenRetrying(const char* path, int flags, mode_t rights) {
  int fd;
  fd = RetryOnInterrupt([&] { return ::open(path, flags | O_CLOEXEC, rights); });
  return fd;
}

// A flock lock belongs to the open file, not to the process, so two opens of one file within this
// process also conflict.
int FlockRetrying(int fd, int op) {
  int rc;
  rc = RetryOnInterrupt([&] { return ::flock(fd, op); });
  return rc;
}

int64_t WinCode(int err) { return ErrnoToWinError(err, ERROR_ACCESS_DENIED); }

}  // namespace

// ---------------------------------------------------------------- tRkFile

void tRkFile::EnableReadCombiner(int64_t cache_size, int64_t total_size) {
  // A later call only changes the cache size; its total_size is then ignored.
  if (read_combiner_) {
    read_combiner_->SetCacheSize(cache_size);
  } else {
    read_combiner_ = std::make_unique<TReadCombiner>(cache_size, total_size);
  }
}

// Without a combiner this is one Read, preceded by a seek unless Position already fits. With one,
// a miss first fills the combiner's buffer and the answer is copied from there. The result may be
// less than count, is 0 at the end of the file, and negative on failure.
int32_t tRkFile::ReadAt(int64_t position, void* buffer, int32_t count) {
  if (!read_combiner_) {
    if (Position != position && !Seek(position)) return -1;
    return Read(buffer, count);
  }
  TReadCombiner& rc = *read_combiner_;
  if (!rc.IsInCache(position, count)) {
    int64_t len = 0;
    rc.PrepareRead(position, count, len);
    if (Position != position && !Seek(position)) {
      // PrepareRead has already set up the range; emptying it keeps bytes that were never read
      // from being served later.
      rc.SetRangeLength(0);
      return -1;
    }
    const int32_t got =
        Read(rc.GetDataBuffer(), static_cast<int32_t>(std::min<int64_t>(len, INT32_MAX)));
    // A short read shrinks the range to what arrived, and a failure (-1) empties it.
    rc.SetRangeLength(std::max(got, 0));
    if (got < 0) return got;
  }
  // With a range from 1000 of length 500, position 1400 and count 200, available is 100 and so is
  // n. A position past the range gives a negative value, which the clamp turns into 0.
  const int64_t available = rc.GetRangeStart() + rc.GetRangeLength() - position;
  const int64_t n = std::clamp<int64_t>(std::min<int64_t>(count, available), 0, INT32_MAX);
  rc.ReadFromCache(position, buffer, n);
  return static_cast<int32_t>(n);
}

// --------------------------------------------------------- tMacintoshFile

std::unique_ptr<tRkFile> CreatePlatformFile() { return std::make_unique<tMacintoshFile>(); }

tMacintoshFile::~tMacintoshFile() { Close(); }

bool tMacintoshFile::isReadOnly() {
  // Root is not held back by permission bits. For others a missing file counts as writable, while
  // any other refusal counts as read-only.
  if (geteuid() == 0) return false;
  if (access(FileNameEncode(GetName()).c_str(), W_OK) == 0) return false;
  return errno != ENOENT;
}

void tMacintoshFile::FailOpen() {
  // Works from the errno of the failed call, so callers set or restore errno right before. Code 0
  // becomes access denied, so a failed open never leaves a success code.
  const uint32_t code = GetLastError();
  LastError = code == 0 ? ERROR_ACCESS_DENIED : code;
}

bool tMacintoshFile::OpenLocked(int flags, mode_t rights, bool exclusive,
                                bool truncate_when_locked) {
  // The old descriptor goes first: its lock would otherwise block a new open of the same file.
  // After a failure the object is therefore closed.
  Close();
  const RawByteString path = FileNameEncode(GetName());
  // Without waiting for a writer when the name is a named pipe; the flag is
  // cleared again once the file is open.
  const int fd = OpenRetrying(path.c_str(), flags | O_NONBLOCK, rights);
  if (fd < 0) {
    FailOpen();
    return false;
  }
  return TakeOpened(fd, exclusive, truncate_when_locked);
}

// Owns fd from the start: it is closed on each failing path and reaches handle_ only on success.
bool tMacintoshFile::TakeOpened(int fd, bool exclusive, bool truncate_when_locked) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    // A directory can be opened for reading, so it is turned away here; errno 0 makes FailOpen
    // report access denied.
    errno = 0;
    FailOpen();
    return false;
  }
  // LOCK_NB makes a conflict fail at once; waiting and retrying are left to the caller. Shared
  // locks coexist, an exclusive one tolerates no other.
  if (FlockRetrying(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK || errno == EDEADLK) {
      ::close(fd);
      // Set after the close, which may change errno; both conflict codes are reported as one.
      errno = EAGAIN;
      FailOpen();
      return false;
    }
    // A file system without locks: the file stays open without one.
  }
  // Emptied only once the lock is held, so that a file that another open
  // holds never loses its data.
  if (truncate_when_locked && ftruncate(fd, 0) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    FailOpen();
    return false;
  }
  handle_ = fd;
  Position = 0;
  errno = 0;
  return true;
}

bool tMacintoshFile::OpenReadBeneath(const TConfinedFolder& folder, std::u16string_view relative,
                                     bool* outside) {
  Close();
  // Lets the caller tell a path that leads out of the folder from an ordinary refusal, as both end
  // as access denied.
  if (outside) *outside = false;
  TFileDescriptor fd = folder.Open(relative, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    // A way that leads out is refused as access is.
    if (IsOutsideError(errno)) {
      if (outside) *outside = true;
      errno = EACCES;
    }
    FailOpen();
    return false;
  }
  // Release hands the descriptor over, since TakeOpened closes it on failure. The lock is shared,
  // as in OpenRead.
  return TakeOpened(fd.Release(), false, false);
}

// The argument has no effect: the open asks for the shared lock either way.
bool tMacintoshFile::OpenRead(bool) { return OpenLocked(O_RDONLY, 0, false, false); }

bool tMacintoshFile::OpenWrite() { return OpenLocked(O_RDWR, 0, true, false); }

bool tMacintoshFile::Rewrite() {
  // O_TRUNC is left out on purpose, as it would empty the file before the lock is held. O_NOFOLLOW
  // makes the open fail when the name itself is a symbolic link.
  return OpenLocked(O_RDWR | O_CREAT | O_NOFOLLOW, 0666, true, true);
}

bool tMacintoshFile::CreateNew(mode_t rights) {
  // O_EXCL fails on an existing name, so there is nothing to truncate.
  return OpenLocked(O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, rights, true, false);
}

// Unlike TakeOpened, this fails on any flock error, even on a file system without locks, because
// the lock is the whole point of the file. It is held until the descriptor is closed.
bool tMacintoshFile::OpenLockFile(mode_t rights) {
  Close();
  const RawByteString path = FileNameEncode(GetName());
  const int fd = OpenRetrying(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, rights);
  if (fd < 0) {
    FailOpen();
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    FailOpen();
    return false;
  }
  // The umask trims the rights at creation, and an existing file keeps its old mode. With rights
  // 0666 and umask 022 the file starts as 0644 and becomes 0666 here.
  fchmod(fd, rights);  // a failure is harmless: the lock is what counts
  if (FlockRetrying(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = (errno == EWOULDBLOCK || errno == EDEADLK) ? EAGAIN : errno;
    ::close(fd);
    errno = err;
    FailOpen();
    return false;
  }
  handle_ = fd;
  Position = 0;
  errno = 0;
  return true;
}

bool tMacintoshFile::Close() {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
  Position = 0;
  return true;
}

// Takes ownership of fd without checking or locking it. Position becomes 0 without asking the
// descriptor, so fd should stand at its beginning.
void tMacintoshFile::AdoptHandle(int fd) {
  Close();
  handle_ = fd;
}

bool tMacintoshFile::Delete() {
  Position = 0;
  // Only the name goes; an open descriptor keeps the file's data alive until it is closed.
  if (unlink(FileNameEncode(GetName()).c_str()) == 0) return true;
  LastError = WinCode(errno);
  return false;
}

bool tMacintoshFile::Rename(const UnicodeString& new_name) {
  // The stored name changes only after success, so a failed rename leaves the object naming the
  // existing file.
  if (!RenameFileW(GetName(), new_name)) return false;
  SetName(new_name);
  return true;
}

// Makes one read, which may return fewer bytes than asked; 0 means the end of the file when count
// was not 0.
int32_t tMacintoshFile::Read(void* buffer, int32_t count) {
  if (count == 0) return 0;
  if (count < 0) {
    LastError = ERROR_INVALID_PARAMETER;
    return -1;
  }
  ssize_t n;
  n = RetryOnInterrupt([&] { return ::read(handle_, buffer, static_cast<size_t>(count)); });
  if (n < 0) {
    LastError = WinCode(errno);
    return -1;
  }
  Position += n;
  return static_cast<int32_t>(n);
}

int32_t tMacintoshFile::Write(const void* buffer, int32_t count) {
  if (count < 0) {
    LastError = ERROR_INVALID_PARAMETER;
    return -1;
  }
  ssize_t n;
  // A short write that succeeds leaves errno untouched, so an old value would be taken for its
  // cause. If 1000 of 4096 bytes are written, errno is still 0 and the disk counts as full.
  errno = 0;
  n = RetryOnInterrupt([&] { return ::write(handle_, buffer, static_cast<size_t>(count)); });
  if (n < count) {
    // A short write without an error code means the disk (or the file size
    // limit) is full.
    LastError = errno == 0 ? int64_t{ERROR_DISK_FULL} : WinCode(errno);
    return static_cast<int32_t>(n);
  }
  Position += count;
  return count;
}

bool tMacintoshFile::Seek(int64_t position) {
  const off_t r = lseek(handle_, position, SEEK_SET);
  // A failed lseek stores -1, which matches no valid offset, so the next ReadAt seeks again.
  Position = r;
  if (r >= 0 && r == position) return true;
  LastError = WinCode(errno);
  return false;
}

int64_t tMacintoshFile::GetSize() {
  // Without an open file the size is looked up by name.
  if (handle_ < 0) return GetFileSizeAndInfo(GetName(), nullptr, nullptr, nullptr, nullptr, true);
  // Measures by moving the shared offset to the end and back, so no other thread may read or write
  // through this descriptor meanwhile.
  const off_t end = lseek(handle_, 0, SEEK_END);
  Position = lseek(handle_, Position, SEEK_SET);
  return end;
}

bool tMacintoshFile::SetEndOfFile() {
  // Cuts the file at Position or extends it with zeros up to there; nothing is done when the size
  // already fits.
  if (GetSize() == Position) return true;
  if (ftruncate(handle_, Position) == 0) return true;
  LastError = WinCode(errno);
  return false;
}

// Returns an object even when the status cannot be read; StatBuf is then all zero. Asking for ACLs
// or extended attributes switches to the path, even for an open file.
std::unique_ptr<tRkFileStat> tMacintoshFile::GetStat(bool with_acls, bool, bool with_xattrs) {
  auto stat = std::make_unique<tMacFileStat>();
  RawByteString path = FileNameEncode(GetName());
  bool is_dir = false;
  // An open file is the file whose status counts, whatever its name now
  // leads to.
  const bool by_handle = handle_ >= 0 && !with_acls && !with_xattrs;
  if (by_handle ? fstat(handle_, &stat->StatBuf) == 0 : lstat(path.c_str(), &stat->StatBuf) == 0) {
    // Follows links by hand, at most 10 steps, moving path and StatBuf together so that the
    // attributes and ACLs below come from the same entry. A dangling link stops at the last entry
    // that could be read.
    for (int followed = 0; !DontFollowLinks && followed < 10 && S_ISLNK(stat->StatBuf.st_mode);
         ++followed) {
      const UnicodeString target = ReadSymbolicLink(FileNameDecode(path), true);
      if (target.empty()) break;
      struct stat next {};
      const RawByteString next_path = FileNameEncode(target);
      if (lstat(next_path.c_str(), &next) != 0) break;
      path = next_path;
      stat->StatBuf = next;
    }
    const struct stat& st = stat->StatBuf;
    stat->ModifyTime = UnixTimeToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    stat->ChangeTime = UnixTimeToFileTime(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    stat->AccessTime = UnixTimeToFileTime(st.st_atim.tv_sec, st.st_atim.tv_nsec);
    // A real entry has file type bits in its mode, so three zeros mean no usable data, and the
    // valid flags are not set.
    if (st.st_mode != 0 || st.st_uid != 0 || st.st_gid != 0) {
      stat->ModeValid = stat->OwnerValid = true;
      stat->Attributes = UnixModeToAttributes(st.st_mode);
    }
    is_dir = S_ISDIR(st.st_mode);
  } else {
    stat->StatBuf = {};
  }
  if (with_xattrs) ReadXAttrs(stat->XAttrs, path);
  if (with_acls && AclAvailable()) {
    auto read_acl = [&](uint32_t type, TAclHandle& acl, bool& none) {
      // Cleared so that an old error is not mistaken for this call's result.
      errno = 0;
      acl.reset(AclLib().acl_get_file(path.c_str(), type));
      if (acl && AclEntryCount(acl) <= 0) acl.reset();
      // Keeps "has none" apart from "could not be read": an error such as EACCES leaves the flag
      // false.
      none = acl ? false : (errno == 0 || errno == ENOENT);
    };
    read_acl(kAclTypeAccess, stat->AccessAcl, stat->NoAccessAcl);
    // Only directories can have a default ACL.
    if (is_dir) {
      read_acl(kAclTypeDefault, stat->DefaultAcl, stat->NoDefaultAcl);
    } else {
      stat->DefaultAcl.reset();
      stat->NoDefaultAcl = true;
    }
  }
  return stat;
}

bool tMacintoshFile::RefreshStat(std::unique_ptr<tRkFileStat>& stat) {
  stat.reset();
  // Asks for neither ACLs nor extended attributes, so an open file is examined through its
  // descriptor.
  stat = GetStat(false, true, false);
  return static_cast<tMacFileStat&>(*stat).ModeValid;
}

bool tMacintoshFile::SetTimes(tRkFileStat* stat_in) {
  auto* stat = dynamic_cast<tMacFileStat*>(stat_in);
  if (!stat) return false;
  CP("SetTimes");
  // A link's own times when links are not to be followed: archive data never
  // reaches a file outside through a link.
  const bool ok = ApplyTimes(*stat, -1, DontFollowLinks);
  CP("SetTimesX");
  return ok;
}

bool tMacintoshFile::ApplyTimes(const tMacFileStat& stat, int fd, bool no_follow) {
  // The system expects access time first, then modification time. Fractions of a second are
  // dropped.
  const struct timespec times[2] = {{FileTimeToUnixSeconds(stat.AccessTime), 0},
                                    {FileTimeToUnixSeconds(stat.ModifyTime), 0}};
  if (fd >= 0) return futimens(fd, times) == 0;
  return utimensat(AT_FDCWD, FileNameEncode(GetName()).c_str(), times,
                   no_follow ? AT_SYMLINK_NOFOLLOW : 0) == 0;
}

namespace {

// Where SetAttr applies metadata: a descriptor when one is at hand, else the
// path (followed, or the entry itself).
struct ApplyTarget {
  RawByteString path;
  int fd = -1;      // the file's descriptor, or -1
  int own_fd = -1;  // a descriptor opened here (closed at the end)
  bool no_follow = false;
  bool can_modify = true;  // false for a link or special file reached without following

  ~ApplyTarget() {
    if (own_fd >= 0) ::close(own_fd);
  }
  // For calls that take only a path: descriptor 7 gives "/proc/self/fd/7", which leads to the
  // opened file even if its name has since been moved or replaced.
  RawByteString FdPath() const { return "/proc/self/fd/" + std::to_string(fd); }

  int Chmod(mode_t mode) const {
    if (fd >= 0) return fchmod(fd, mode);
    // Reports success, so skipping a link or special file does not count as an error.
    if (!can_modify) return 0;
    return chmod(path.c_str(), mode);
  }
  int Chown(int64_t uid, int64_t gid) const {
    if (fd >= 0) return fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
    // lchown changes the link itself, so unlike the mode, the owner can be applied even where
    // can_modify is false.
    if (no_follow) return lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid));
    return ChownLogged(path, uid, gid);
  }
  void SetAcl(uint32_t type, void* acl) const {
    if (fd >= 0) {
      // acl_set_fd handles only the access ACL and may be absent from the loaded library; the
      // default ACL goes through the /proc path.
      if (type == kAclTypeAccess && AclLib().acl_set_fd) {
        AclLib().acl_set_fd(fd, acl);
      } else {
        AclLib().acl_set_file(FdPath().c_str(), type, acl);
      }
    } else if (can_modify) {
      AclLib().acl_set_file(path.c_str(), type, acl);
    }
  }
};

}  // namespace

// The bits in what choose the parts, mode_flags the manner. The result is false only for a null
// stat_in or failed extended attributes; a failed chmod or chown just leaves its code in
// LastError.
bool tMacintoshFile::SetAttr(tRkFileStat* stat_in, uint32_t what, bool apply_times,
                             uint32_t mode_flags) {
  CP("SetAttr");
  if (!stat_in) {
    CP("SetAttrXnoT");
    return false;
  }
  auto& stat = dynamic_cast<tMacFileStat&>(*stat_in);  // another class throws std::bad_cast
  bool result = true;
  LastError = 0;
  CP("SetAttr1");

  ApplyTarget target;
  target.path = FileNameEncode(GetName());
  target.no_follow = (mode_flags & amNoFollow) != 0;
  if (handle_ >= 0) {
    target.fd = handle_;
  } else if (target.no_follow) {
    struct stat st {};
    // The type is checked before opening, since opening a device or pipe can have effects of its
    // own. O_NOFOLLOW and O_NONBLOCK cover a name that is exchanged between the two calls.
    if (lstat(target.path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
      target.own_fd = OpenRetrying(target.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
      target.fd = target.own_fd;
    }
    // Without a descriptor, chmod and ACL calls would go through the name and follow a link, so
    // they are skipped, also for a file that could not be opened.
    target.can_modify = target.fd >= 0;
  }
  mode_t mode = stat.StatBuf.st_mode;
  // Mode 04755 becomes 0755. Clearing the local copy also covers the second chmod below.
  if (mode_flags & amDropSetId) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);

  // Done before the mode, because a mode such as 0444 would take from an ordinary owner the write
  // permission that setting user attributes needs.
  if (what & saXAttrs) {
    CP("SetAttr6");
    result = ApplyXAttrs(stat.XAttrs, target.path, target.fd,
                         (mode_flags & amSkipPrivilegedXAttrs) != 0);
    CP("SetAttr7");
  }
  CP("SetAttr8");
  if ((what & saMode) && mode != 0 && stat.ModeValid) {
    CP("SetAttr10");
    if (target.Chmod(mode & 07777) != 0) LastError = errno;
    CP("SetAttr11");
  }
  if ((what & saOwner) && stat.OwnerValid) {
    CP("SetAttr20");
    // chown reads -1 as "leave unchanged". The unsigned 4,294,967,295 is turned into a true -1
    // before it widens to 64 bits.
    const int64_t uid = stat.StatBuf.st_uid == static_cast<uid_t>(-1) ? -1 : stat.StatBuf.st_uid;
    const int64_t gid = stat.StatBuf.st_gid == static_cast<gid_t>(-1) ? -1 : stat.StatBuf.st_gid;
    CP("SetAttr21");
    if (target.Chown(uid, gid) != 0) LastError = errno;
    CP("SetAttr22");
  }
  if ((what & saAcls) && AclAvailable()) {
    CP("SetAttr23");
    if (stat.AccessAcl) {
      CP("SetAttr24");
      target.SetAcl(kAclTypeAccess, stat.AccessAcl.get());
      CP("SetAttr25");
    }
    if (stat.DefaultAcl) {
      CP("SetAttr26");
      target.SetAcl(kAclTypeDefault, stat.DefaultAcl.get());
      CP("SetAttr27");
    }
    CP("SetAttr28");
  }
  // An owner change clears the special bits: apply them once more after it.
  if ((what & saMode) && stat.ModeValid && (mode & (S_ISUID | S_ISGID | S_ISVTX))) {
    CP("SetAttr30");
    if (target.Chmod(mode & 07777) != 0) LastError = errno;
    CP("SetAttr31");
  }
  if (apply_times) {
    CP("SetTimes");
    // With a descriptor the link setting plays no part; by name, either the flag or
    // DontFollowLinks makes the link's own times change.
    ApplyTimes(stat, target.fd, target.no_follow || DontFollowLinks);
    CP("SetTimesX");
  }
  if (!result) LastError = WinCode(static_cast<int>(LastError));
  CP("SetAttrX");
  return result;
}

bool tMacintoshFile::UndoSetReadWriteAttr(tRkFileStat* stat) {
  if (!stat) return false;
  return tRkFile::UndoSetReadWriteAttr(stat);
}

// ----------------------------------------------------------- TRkFileStream

int64_t TRkFileStream::Read(void* buffer, int64_t count) {
  // A request above 2,147,483,647 bytes is cut to that, so callers must go by the returned count.
  // A failure looks like the end of the data; the reason is in the file's LastError.
  const int32_t n =
      file_->Read(buffer, static_cast<int32_t>(std::clamp<int64_t>(count, 0, INT32_MAX)));
  return n < 0 ? 0 : n;
}

int64_t TRkFileStream::Write(const void* buffer, int64_t count) {
  // A failure returns 0, and a full disk may return part of count, so the caller must compare the
  // result.
  const int32_t n =
      file_->Write(buffer, static_cast<int32_t>(std::clamp<int64_t>(count, 0, INT32_MAX)));
  return n < 0 ? 0 : n;
}

int64_t TRkFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case TSeekOrigin::soBeginning:
      file_->Seek(offset);
      break;
    case TSeekOrigin::soCurrent:
      // Offset 0 only asks for the position and needs no system call.
      if (offset != 0) file_->Seek(offset + file_->Position);
      break;
    case TSeekOrigin::soEnd:
      // Offsets from the end are normally 0 or negative: size 100 and offset -10 give 90.
      file_->Seek(offset + file_->GetSize());
      break;
  }
  return file_->Position;
}

void TRkFileStream::SetSize(int64_t new_size) {
  // A failed seek leaves the position at -1: SetSize(-1) must not pass.
  if (!file_->Seek(new_size) || file_->Position != new_size)
    throw SoftException("TRkFileStream.SetSize unsuccessful");
  // Cuts or extends at the position just set, so the stream stands at its new end.
  file_->SetEndOfFile();
}

}  // namespace vantorell
