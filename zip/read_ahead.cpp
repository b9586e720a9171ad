/*
 * Serves reads at a logical position from one in-memory window of the source stream, refilling it
 * when the position falls outside. Seek moves only the logical position, so the source itself is
 * moved lazily, when ReadSource finds it standing elsewhere. ReadSource leaves pos_ alone: a
 * direct read advances it afterwards, while a refill leaves it for the copy step.
 */
#include "zip/read_ahead.h"

#include <algorithm>
#include <cstring>

#include "foundation/exceptions.h"

namespace vantorell {

TZFReadAhead::TZFReadAhead(TStream& source, int64_t buffer_size)
    : source_(source),
      buffer_(static_cast<size_t>(std::max<int64_t>(buffer_size, 4096))),
      pos_(source.GetPosition()),
      size_(source.GetSize()) {
  source_pos_ = pos_;
}

int64_t TZFReadAhead::ReadSource(void* buffer, int64_t count) {
  if (source_pos_ != pos_) {
    if (source_.Seek(pos_, TSeekOrigin::soBeginning) != pos_) {
      source_pos_ = -1;
      return 0;
    }
    source_pos_ = pos_;
  }
  const int64_t n = std::max<int64_t>(source_.Read(buffer, count), 0);
  source_pos_ += n;
  return n;
}

int64_t TZFReadAhead::Read(void* buffer, int64_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    if (pos_ >= buffer_start_ && pos_ < buffer_start_ + buffer_length_) {
      const int64_t n = std::min(count - done, buffer_start_ + buffer_length_ - pos_);
      std::memcpy(out + done, buffer_.data() + (pos_ - buffer_start_), static_cast<size_t>(n));
      pos_ += n;
      done += n;
      continue;
    }
    // A 200-byte read at 4000 with a 4096-byte window starting at 0 copies 96 bytes, refills at
    // 4096 and copies the other 104.
    const int64_t rest = count - done;
    if (rest >= static_cast<int64_t>(buffer_.size())) {
      const int64_t n = ReadSource(out + done, rest);
      pos_ += n;
      done += n;
      break;
    }
    buffer_start_ = pos_;
    buffer_length_ = ReadSource(buffer_.data(), static_cast<int64_t>(buffer_.size()));
    if (buffer_length_ == 0) break;
  }
  return done;
}

int64_t TZFReadAhead::Write(const void*, int64_t) { return 0; }

int64_t TZFReadAhead::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t base = origin == TSeekOrigin::soBeginning ? 0
                       : origin == TSeekOrigin::soCurrent ? pos_
                                                          : size_;
  // The sum is tested before it is formed, because signed overflow is undefined. A refused seek
  // leaves pos_ as it was.
  if (offset > 0 && base > INT64_MAX - offset) return -1;
  const int64_t target = base + offset;
  if (target < 0) return -1;
  pos_ = target;
  return pos_;
}

void TZFReadAhead::SetSize(int64_t) { throw EStreamError("The archive is read only here"); }

}  // namespace vantorell
