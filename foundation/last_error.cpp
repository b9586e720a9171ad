/*
 * Translates between Windows-style error codes and errno through two switch tables, with the
 * thread's errno as the only state. SetLastError sends a code through the first table into errno,
 * and GetLastError sends errno through the second. The tables are not exact inverses, so a change
 * to one needs a look at the other.
 */
#include "foundation/last_error.h"

#include <cerrno>

namespace vantorell {

// The 64-bit parameter keeps large values distinct: 0x100000002 takes the default instead of being
// cut down to 2.
int32_t WinErrorToErrno(int64_t code, int32_t default_errno) noexcept {
  switch (code) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_FILE_NOT_FOUND:
      return ENOENT;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_ACCESS_DENIED:
      return EPERM;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    // The Vx decoder's refusals (invalid data, a missing or wrong password)
    // must reach the copy routine that reports them.
    case ERROR_INVALID_DATA:
      return EBADMSG;
    case ERROR_INVALID_PASSWORD:
      return EKEYREJECTED;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_BAD_NET_NAME:
      return EREMOTE;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_NAME:
      return ENAMETOOLONG;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_BUSY:
      return EAGAIN;
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    // ECANCELED has no case in ErrnoToWinError, so GetLastError reports this code as 5.
    case ERROR_IO_INVALID_ARGUMENT:
      return ECANCELED;
    // Shares ENOENT with ERROR_FILE_NOT_FOUND, so 267 reads back as 2.
    case ERROR_DIRECTORY:
      return ENOENT;
    default:
      return default_errno;
  }
}

int32_t ErrnoToWinError(int64_t errno_value, int32_t default_code) noexcept {
  switch (errno_value) {
    case 0:
      return ERROR_SUCCESS;
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EBADMSG:
      return ERROR_INVALID_DATA;
    case EKEYREJECTED:
      return ERROR_INVALID_PASSWORD;
    case EAGAIN:
      return ERROR_BUSY;
    // Joins EPERM under one code; translating 5 back gives EPERM, so the distinction is lost.
    case EACCES:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case ENOTDIR:
      return ERROR_DIRECTORY;
    case EISDIR:
      return ERROR_INVALID_PARAMETER;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENOTTY:
      return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG:
      return ERROR_INVALID_NAME;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case ELOOP:
      return ERROR_INVALID_NAME;
    case 102:
      return ERROR_ACCESS_DENIED;
    case EREMOTE:  // a path on another machine (a URL where a local folder is needed)
      return ERROR_BAD_NET_NAME;
    // A full disk or quota must not read as "access denied", nor running out
    // of descriptors.
    case ENOSPC:
      return ERROR_DISK_FULL;
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EMFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    default:
      return default_code;
  }
}

// Code 0 clears errno. An unlisted code such as ERROR_CRC (23) is stored as EPERM and reads back
// as 5.
void SetLastError(uint32_t code) noexcept { errno = WinErrorToErrno(code, EPERM); }

// Leaves errno as it is, so repeated calls agree until something else sets it. An errno without a
// case, such as EIO, gives 5.
uint32_t GetLastError() noexcept {
  return static_cast<uint32_t>(ErrnoToWinError(errno, ERROR_ACCESS_DENIED));
}

}  // namespace vantorell
