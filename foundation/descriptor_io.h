#pragma once
// The small pieces of work on file descriptors that every module needs:
// repeating a system call that a signal interrupted, writing a whole buffer,
// reading a descriptor to its end, and keeping errno across code that may
// change it. Everything but ReadWholeDescriptor (which allocates) may be
// used inside a signal handler. Any thread.
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "foundation/types.h"

namespace vantorell {

// Puts errno back as it was when the scope ends.
class TErrnoKeeper {
 public:
  TErrnoKeeper() noexcept : saved_(errno) {}
  ~TErrnoKeeper() { errno = saved_; }
  TErrnoKeeper(const TErrnoKeeper&) = delete;
  TErrnoKeeper& operator=(const TErrnoKeeper&) = delete;

 private:
  int saved_;
};

// Calls Call again while it fails with EINTR (a result of -1); its last
// result, with errno as that call left it.
template <typename Call>
auto RetryOnInterrupt(Call&& call) noexcept(noexcept(call())) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (!(result == -1 && errno == EINTR)) return result;
  }
}

// Writes all Size bytes (in as many writes as it takes). False when a write
// fails (errno says why) or takes nothing (errno ENOSPC).
bool WriteAll(int fd, const void* data, size_t size) noexcept;

// Appends everything up to the end of the descriptor to Text, but no more
// than Max_bytes + 1 bytes (so a caller with a limit sees that the input went
// beyond it without reading the rest). False when a read fails (errno says
// why; Text holds what came before).
bool ReadWholeDescriptor(int fd, RawByteString& text, size_t max_bytes = SIZE_MAX - 1);

}  // namespace vantorell
