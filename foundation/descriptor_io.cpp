/*
 * Moves whole buffers through a descriptor in loops, since one write or read may handle fewer
 * bytes than asked.
 */
#include "foundation/descriptor_io.h"

#include <unistd.h>

namespace vantorell {

bool WriteAll(int fd, const void* data, size_t size) noexcept {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = RetryOnInterrupt([&] { return ::write(fd, p, size); });
    if (n < 0) return false;
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadWholeDescriptor(int fd, RawByteString& text, size_t max_bytes) {
  char buffer[65536];
  // One byte past the limit is let in: with max_bytes 10 up to 11 bytes are appended, and a size
  // of 11 means too long. The default, SIZE_MAX - 1, keeps this sum from wrapping to 0.
  size_t left = max_bytes + 1;
  while (left > 0) {
    const size_t want = left < sizeof buffer ? left : sizeof buffer;
    const ssize_t n = RetryOnInterrupt([&] { return ::read(fd, buffer, want); });
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(buffer, static_cast<size_t>(n));
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace vantorell
