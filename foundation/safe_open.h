#pragma once
// Opening log files that live in shared folders (the temporary folder, the
// request folders). The service often runs as root in folders that others
// may write to, so a log is never opened through a planted link or as
// someone else's file: one routine for every such log, usable inside a
// signal handler (it only calls open, fstat, fcntl and close).
#include <sys/types.h>

namespace vantorell {

// Opens path for appending without following a symbolic link; with create a
// missing file is made with mode (before the umask). Anything that is not a
// regular file owned by the process's effective user is refused with errno
// EACCES; a named pipe is never waited on. The descriptor (close-on-exec,
// blocking) or -1 with errno set.
int OpenOwnedFileForAppend(const char* path, bool create, mode_t mode) noexcept;

}  // namespace vantorell
