/*
 * Opens files by UTF-8 name as streams and imitates Win32 share modes with flock. An open runs in
 * a fixed order: open, refuse directories, take the lock, and only then empty a file being
 * created. OpenHandle reports failure as -1 with errno set; its callers turn that into an
 * exception, and TUtf8FileStream first retries while the lock is held elsewhere. The lock lives as
 * long as the open descriptor, so closing the stream gives it up.
 */
#include "foundation/utf8_file_stream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "foundation/clocks.h"
#include "foundation/descriptor_io.h"
#include "foundation/exceptions.h"

namespace vantorell {
namespace {

void SleepMs(int64_t ms) {
  // A sleep function installed in the clock seam replaces the real wait.
  if (const TClockSeam* seam = ClockSeamIfAny()) {
    if (SleepMsFunc sleep = seam->file_retry_sleep.load()) return sleep(ms);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int FlockRetrying(int fd, int op) {
  int rc;
  rc = RetryOnInterrupt([&] { return ::flock(fd, op); });
  return rc;
}

// The lock a mode asks for: 0 for none. "Deny write" shares the file with
// other readers only: an open that writes (or creates) must then exclude
// every open that denies writing, so it takes the exclusive lock.
int ShareLock(uint16_t mode) {
  const uint16_t share = mode & 0x70;
  if (share & fmShareDenyNone) return 0;
  // fmCreate counts as writing whatever the low two bits say, because OpenHandle then opens the
  // file for reading and writing.
  const bool writes = (mode & fmCreate) != 0 || (mode & 3) != fmOpenRead;
  if (share == fmShareDenyWrite && !writes) return LOCK_SH;
  // Reached by writers under "deny write" and by the remaining share modes. flock is advisory, so
  // it holds back only opens that ask for a lock too.
  return LOCK_EX;
}

}  // namespace

// ------------------------------------------------------------ TUtf8HandleStream

int64_t TUtf8HandleStream::Read(void* buffer, int64_t count) {
  const int64_t n = THandleStream::Read(buffer, count);
  // A failed read is reported as 0 bytes, so the caller cannot tell it from the end of the file.
  return n < 0 ? 0 : n;
}

int64_t TUtf8HandleStream::Write(const void* buffer, int64_t count) {
  const int64_t n = THandleStream::Write(buffer, count);
  return n < 0 ? 0 : n;
}

void TUtf8HandleStream::SetSize(int64_t new_size) {
  int rc;
  rc = RetryOnInterrupt([&] { return ::ftruncate(handle_, new_size); });
  if (rc != 0) throw EInOutError("Error setting stream size");
  // ftruncate leaves the file position alone, so it is moved to the new end explicitly.
  Seek(new_size, TSeekOrigin::soBeginning);
}

// ---------------------------------------------------------- TUtf8FileStreamBase

int TUtf8FileStreamBase::OpenHandle(const RawByteString& file_name, uint16_t mode,
                                    uint32_t rights) {
  const bool create = (mode & fmCreate) != 0;
  // Keeps the descriptor out of programs started by this process, where an inherited copy would
  // also keep the lock alive.
  int flags = O_CLOEXEC;
  if (create) {
    // O_TRUNC is left out on purpose: it would empty a file that another stream still has locked.
    flags |= O_RDWR | O_CREAT;
  } else {
    switch (mode & 3) {
      case fmOpenRead:
        flags |= O_RDONLY;
        break;
      case fmOpenWrite:
        flags |= O_WRONLY;
        break;
      default:
        flags |= O_RDWR;
        break;
    }
  }
  int fd;
  fd = RetryOnInterrupt(
      [&] { return ::open(file_name.c_str(), flags, static_cast<mode_t>(rights)); });
  if (fd < 0) return -1;
  struct stat st {};
  // Linux lets a directory be opened read-only, so the kind of file has to be checked afterwards.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return -1;
  }
  if (const int lock = ShareLock(mode); lock != 0) {
    if (FlockRetrying(fd, lock | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) {
      ::close(fd);
      // Set after close, which may change errno; OpenWithRetries recognises a lock conflict by
      // this value.
      errno = EAGAIN;
      return -1;
    }
    // Any other failure: a file system without locks; the file stays open.
  }
  // Emptied only once the lock is held.
  if (create) {
    int rc;
    rc = RetryOnInterrupt([&] { return ::ftruncate(fd, 0); });
    if (rc != 0) {
      // Saved because close may overwrite the reason for the failed truncation.
      const int err = errno;
      ::close(fd);
      errno = err;
      return -1;
    }
  }
  errno = 0;
  return fd;
}

void TUtf8FileStreamBase::RaiseOpenError(const RawByteString& file_name, uint16_t mode, int err) {
  const RawByteString reason = std::strerror(err);
  if (mode & fmCreate) {
    throw EFCreateError("Unable to create file \"" + file_name + "\": " + reason);
  }
  throw EFOpenError("Unable to open file \"" + file_name + "\": " + reason);
}

TUtf8FileStreamBase::TUtf8FileStreamBase(const RawByteString& file_name, uint16_t mode,
                                         uint32_t rights)
    : TUtf8FileStreamBase(OpenOrRaise(file_name, mode, rights), file_name) {}

int TUtf8FileStreamBase::OpenOrRaise(const RawByteString& file_name, uint16_t mode,
                                     uint32_t rights) {
  const int fd = OpenHandle(file_name, mode, rights);
  if (fd < 0) RaiseOpenError(file_name, mode, errno);
  return fd;
}

TUtf8FileStreamBase::TUtf8FileStreamBase(int handle, const RawByteString& file_name)
    : TUtf8HandleStream(handle), file_name_(file_name) {}

TUtf8FileStreamBase::~TUtf8FileStreamBase() {
  // A close error is dropped here, since a destructor should not throw; call Close first to learn
  // of one.
  if (handle_ >= 0) ::close(handle_);
}

void TUtf8FileStreamBase::Close() {
  if (handle_ < 0) return;
  const int rc = ::close(handle_);
  // Cleared before the possible throw, so the destructor cannot close the same number again after
  // another open has reused it.
  handle_ = -1;
  // EINTR: Linux has released the descriptor all the same.
  if (rc != 0 && errno != EINTR) {
    throw EInOutError("Error closing file \"" + file_name_ + "\": " + std::strerror(errno));
  }
}

// -------------------------------------------------------------- TUtf8FileStream

TUtf8FileStream::Opened TUtf8FileStream::OpenWithRetries(const UnicodeString& file_name,
                                                         uint16_t mode) {
  // Restores escaped bytes, so a name read from the disk reaches the same file even if it is not
  // valid UTF-8.
  const RawByteString name = FileNameEncode(file_name);
  for (int attempt = 1;; ++attempt) {
    const int fd = OpenHandle(name, mode, 0666);
    if (fd >= 0) return Opened{fd, name};
    const int err = errno;
    // Only a lock conflict is retried. The waits are 250, 500, 750 and 1000 ms, so the fifth
    // failure raises the error after about 2.5 seconds.
    if (err != EAGAIN || attempt >= 5) RaiseOpenError(name, mode, err);
    SleepMs(attempt * 250);
  }
}

TUtf8FileStream::TUtf8FileStream(const UnicodeString& file_name, uint16_t mode)
    : TUtf8FileStream(OpenWithRetries(file_name, mode)) {}

// Opened carries the descriptor together with the encoded name, so the base takes both from a
// single open.
TUtf8FileStream::TUtf8FileStream(Opened opened) : TUtf8FileStreamBase(opened.handle, opened.name) {}

}  // namespace vantorell
