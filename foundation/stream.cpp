/*
 * Builds sizing, full-length transfers and copying on the virtual Read, Write and Seek, and
 * implements those for memory and for a file descriptor. ReadBuffer and WriteBuffer repeat short
 * transfers until the whole count is done or raise, and CopyFrom moves its data through them piece
 * by piece.
 */
#include "foundation/stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/descriptor_io.h"

namespace vantorell {

int64_t TStream::GetSize() {
  // The size is found by moving to the end and back, so this version needs a stream that can seek.
  const int64_t pos = Seek(0, TSeekOrigin::soCurrent);
  const int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(pos, TSeekOrigin::soBeginning);
  return size;
}

void TStream::SetSize(int64_t) { throw EStreamError("Stream size cannot be changed"); }

void TStream::ReadBuffer(void* buffer, int64_t count) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    const int64_t n = Read(p, count);
    // Zero counts as failure too: the data ended early, and repeating the call might never finish.
    if (n <= 0) throw EReadError("Stream read error");
    p += n, count -= n;
  }
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  while (count > 0) {
    const int64_t n = Write(p, count);
    if (n <= 0) throw EWriteError("Stream write error");
    p += n, count -= n;
  }
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  // A count of 0 means the whole source from its first byte; other counts start at the source's
  // current position.
  if (count == 0) {
    source.SetPosition(0);
    count = source.GetSize();
  }
  // Limits each piece to 1 MiB plus one byte, so a 3 MiB copy takes three rounds.
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(count, 1 << 20)) + 1);
  int64_t done = 0;
  while (done < count) {
    const int64_t n = std::min<int64_t>(count - done, static_cast<int64_t>(buf.size()));
    // Raises if the source runs short; pieces written before that remain in this stream.
    source.ReadBuffer(buf.data(), n);
    WriteBuffer(buf.data(), n);
    done += n;
  }
  return done;
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  const int64_t size = GetSize();
  if (count <= 0 || pos_ >= size) return 0;
  const int64_t n = std::min(count, size - pos_);
  std::memcpy(buffer, data_.data() + pos_, static_cast<size_t>(n));
  pos_ += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  if (pos_ == GetSize()) {
    // Appending: no zero fill before the copy.
    const auto* p = static_cast<const uint8_t*>(buffer);
    data_.insert(data_.end(), p, p + count);
    pos_ += count;
    return count;
  }
  // Seek may have gone past the end: with 10 bytes held and position 15, writing 5 gives 20, and
  // resize zeroes bytes 10 to 14.
  if (pos_ + count > GetSize()) data_.resize(static_cast<size_t>(pos_ + count));
  std::memcpy(data_.data() + pos_, buffer, static_cast<size_t>(count));
  pos_ += count;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = 0;
  if (origin == TSeekOrigin::soCurrent) base = pos_;
  if (origin == TSeekOrigin::soEnd) base = GetSize();
  pos_ = std::max<int64_t>(0, base + offset);
  return pos_;
}

void TMemoryStream::SetSize(int64_t new_size) {
  data_.resize(static_cast<size_t>(std::max<int64_t>(0, new_size)));
  pos_ = std::min(pos_, GetSize());
}

int64_t THandleStream::Read(void* buffer, int64_t count) {
  return RetryOnInterrupt([&] { return ::read(handle_, buffer, static_cast<size_t>(count)); });
}

int64_t THandleStream::Write(const void* buffer, int64_t count) {
  return RetryOnInterrupt([&] { return ::write(handle_, buffer, static_cast<size_t>(count)); });
}

int64_t THandleStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET
                     : origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                        : SEEK_END;
  return ::lseek(handle_, offset, whence);
}

void THandleStream::SetSize(int64_t new_size) {
  if (::ftruncate(handle_, new_size) != 0) throw EStreamError("Unable to set the stream size");
  // ftruncate does not move the descriptor's offset, and a later write beyond the new end would
  // leave a gap.
  if (GetPosition() > new_size) Seek(new_size, TSeekOrigin::soBeginning);
}

}  // namespace vantorell
