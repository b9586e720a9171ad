#include "foundation/safe_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/descriptor_io.h"

namespace vantorell {

int OpenOwnedFileForAppend(const char* path, bool create, mode_t mode) noexcept {
  // O_NONBLOCK: opening a named pipe for writing would otherwise wait for a
  // reader before the type check could refuse it.
  const int flags =
      O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0);
  int fd;
  fd = RetryOnInterrupt([&] { return open(path, flags, mode); });
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  const int status = fcntl(fd, F_GETFL);
  if (status == -1 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace vantorell
