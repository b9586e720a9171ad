/*
 * Buffers file data in memory in three ways. TWriteCombiner joins adjoining pieces in one growing
 * buffer, and TReadCombiner serves reads from one cached file range, whose bytes the caller puts
 * in after PrepareRead. TDBByteArray shows a large array through a movable window: an access
 * outside it writes the window to a temporary file and loads the wanted units in its place. Wrong
 * positions and failed transfers are reported as SoftException.
 */
#include "foundation/combiners.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "foundation/descriptor_io.h"
#include "foundation/exceptions.h"
#include "foundation/foundation_hooks.h"

namespace vantorell {

// ------------------------------------------------------------ TWriteCombiner

TWriteCombiner::TWriteCombiner(int64_t capacity)
    : buffer_(capacity > 0 ? std::make_unique_for_overwrite<uint8_t[]>(capacity) : nullptr),
      capacity_(std::max<int64_t>(capacity, 0)) {}

TWriteCombiner::~TWriteCombiner() {
  CP("WrCmbDes");
  CP("WrCmbDes1");
  buffer_.reset();
  CP("WrCmbDesX");
}

// The first piece added while the buffer is empty fixes the start position, and later ones must
// adjoin: with start 100 and 50 bytes held, 150 is the one position accepted.
void TWriteCombiner::AddData(int64_t position, const void* buffer, int64_t count) {
  if (count < 0) return;
  if (length_ == 0) {
    start_position_ = position;
  } else if (position != start_position_ + length_) {
    throw SoftException("TWriteCombiner.AddData: Positioning Error");
  }
  if (length_ + count > capacity_) {
    // The spare 102400 bytes let many small pieces follow without another copy. Growing replaces
    // the buffer, so pointers from GetDataBuffer become stale.
    const int64_t grown = length_ + count + 102400;
    auto bigger = std::make_unique_for_overwrite<uint8_t[]>(grown);
    if (length_ > 0) std::memcpy(bigger.get(), buffer_.get(), length_);
    buffer_ = std::move(bigger);
    capacity_ = grown;
  }
  if (count > 0) std::memcpy(buffer_.get() + length_, buffer, count);
  length_ += count;
}

uint8_t* TWriteCombiner::GetDataBuffer() {
  if (capacity_ == 0) throw SoftException("TWriteCombiner.GetDataBuffer: no data");
  if (consumed_ >= capacity_) {
    throw SoftException("TWriteCombiner.GetDataBuffer: data smaller than read position");
  }
  return buffer_.get() + consumed_;
}

// The buffer and its capacity stay allocated for the next run of pieces.
void TWriteCombiner::Clear() { length_ = consumed_ = start_position_ = 0; }

void TWriteCombiner::KeepOnlyLastBytes(int64_t n) {
  if (n == 0) {
    Clear();
    return;
  }
  if (n == length_) return;
  if (n > length_ || n < 0) throw SoftException("KeepOnlyLastBytes too many Bytes");
  // A short tail is moved to the front: keeping 200 of 1000 bytes advances the start position by
  // 800. A longer one stays in place and just the read offset moves, leaving length_ and
  // start_position_ as they were. The move may overlap, hence memmove.
  if (n < MoveThreshold) {
    std::memmove(buffer_.get(), buffer_.get() + (length_ - n), n);
    start_position_ += length_ - n;
    length_ = n;
    consumed_ = 0;
  } else {
    consumed_ = length_ - n;
  }
}

// ------------------------------------------------------------- TReadCombiner

TReadCombiner::TReadCombiner(int64_t cache_size, int64_t total_size)
    : cache_(static_cast<size_t>(std::max<int64_t>(cache_size, 0))), total_size_(total_size) {}

void TReadCombiner::SetCacheSize(int64_t size) {
  cache_.resize(static_cast<size_t>(std::max<int64_t>(size, 0)));
  // The cached range never reaches past the cache itself.
  range_length_ = std::min(range_length_, GetCacheSize());
}

bool TReadCombiner::IsInCache(int64_t position, int64_t len) const {
  return range_start_ <= position && position + len <= range_start_ + range_length_;
}

int64_t TReadCombiner::PrepareRead(int64_t position, int64_t size, int64_t& len) {
  range_start_ = position;
  range_length_ = 0;
  if (GetCacheSize() < size) cache_.resize(static_cast<size_t>(size));
  // Offers the whole cache, not just the requested size, so that the caller can read ahead. With a
  // total of 1000, position 900 and a cache of 256 bytes the next line cuts this to 100.
  len = GetCacheSize();
  if (total_size_ > 0 && position < total_size_) len = std::min(len, total_size_ - position);
  // The range counts as cached before its bytes arrive, so after a short read the caller must
  // lower it with SetRangeLength, or ReadFromCache would hand out old bytes.
  range_length_ = len;
  return len;
}

void TReadCombiner::SetRangeLength(int64_t len) {
  range_length_ = std::clamp<int64_t>(len, 0, GetCacheSize());
}

uint8_t* TReadCombiner::GetDataBuffer() {
  if (cache_.empty()) throw SoftException("TReadCombiner.GetDataBuffer: no data");
  return cache_.data();
}

void TReadCombiner::ReadFromCache(int64_t position, void* buffer, int64_t len) const {
  // The sign is tested separately because a negative length can pass the range comparison in
  // IsInCache.
  if (len < 0 || !IsInCache(position, len)) {
    throw SoftException("TReadCombiner: Data is not in cache");
  }
  if (len > 0) std::memcpy(buffer, cache_.data() + (position - range_start_), len);
}

// -------------------------------------------------------------- TDBByteArray

namespace {

void DbSleep(int64_t ms) {
  if (const TClockSeam* seam = ClockSeamIfAny()) {
    if (SleepMsFunc sleep = seam->temp_file_sleep.load()) return sleep(ms);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Whole transfers at fixed offsets; false when the file gives or takes less.
bool WriteAllAt(int fd, const uint8_t* data, int64_t len, int64_t offset) {
  while (len > 0) {
    const ssize_t n =
        RetryOnInterrupt([&] { return ::pwrite(fd, data, static_cast<size_t>(len), offset); });
    if (n <= 0) return false;
    data += n, len -= n, offset += n;
  }
  return true;
}

bool ReadAllAt(int fd, uint8_t* data, int64_t len, int64_t offset) {
  while (len > 0) {
    const ssize_t n =
        RetryOnInterrupt([&] { return ::pread(fd, data, static_cast<size_t>(len), offset); });
    // At the end of the file pread returns 0; going on would loop forever.
    if (n <= 0) return false;
    data += n, len -= n, offset += n;
  }
  return true;
}

}  // namespace

TDBByteArray::TDBByteArray(const UnicodeString& name) : name_(name) {}

TDBByteArray::~TDBByteArray() { ReleaseTempFile(); }

// May be called repeatedly: -1 and the empty name mark what is already released. The destructor
// and SetTotal both rely on it.
void TDBByteArray::ReleaseTempFile() {
  if (temp_fd_ >= 0) {
    ::close(temp_fd_);
    temp_fd_ = -1;
  }
  if (!temp_name_.empty()) {
    ::unlink(temp_name_.c_str());
    temp_name_.clear();
  }
  temp_file_size_ = 0;
}

void TDBByteArray::SetTotal(int64_t total) {
  window_.reset();
  window_offset_ = window_length_ = 0;
  ReleaseTempFile();
  total_ = std::max<int64_t>(total, 0);
  // Rounded up, so a partial last unit has its own flag; 0 means the unit was never written to the
  // file.
  unit_stored_.assign(static_cast<size_t>((total_ + kUnitSize - 1) / kUnitSize), 0);
}

void TDBByteArray::CreateTempFile() {
  Promise(FoundationHooks.TempFileName.load());
  for (int attempt = 1;; ++attempt) {
    // Each attempt asks for a new name. After 100 failed opens, with 99 pauses of 50 ms or about 5
    // seconds, the loop gives up.
    const RawByteString name = Utf8Encode(FoundationHooks.TempFileName.load()(false, u".$$$", u""));
    if (attempt > 100) throw SoftException("Unable to create temp file " + name);
    if (attempt > 1) DbSleep(50);
    // Exclusively and never through a link: the temporary folder is shared.
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      temp_fd_ = fd;
      temp_name_ = name;
      temp_file_size_ = 0;
      return;
    }
  }
}

void TDBByteArray::WriteBackWindow() {
  if (window_length_ == 0) return;
  if (temp_fd_ < 0) CreateTempFile();
  // Gaps before the window stay holes of the file and read as zeros.
  if (!WriteAllAt(temp_fd_, window_.get(), window_length_, window_offset_)) {
    throw SoftException("Temp File Write Problem");
  }
  temp_file_size_ = std::max(temp_file_size_, window_offset_ + window_length_);
  const int64_t last = (window_offset_ + window_length_ - 1) / kUnitSize;
  for (int64_t unit = window_offset_ / kUnitSize; unit <= last; ++unit) unit_stored_[unit] = 1;
}

void TDBByteArray::LoadWindow() {
  std::memset(window_.get(), 0, static_cast<size_t>(window_length_));
  const int64_t last = (window_offset_ + window_length_ - 1) / kUnitSize;
  for (int64_t unit = window_offset_ / kUnitSize; unit <= last; ++unit) {
    // Units never written keep the zeros set above and cost no read.
    if (!unit_stored_[unit]) continue;
    const int64_t start = unit * kUnitSize;
    // The last unit may be cut short by the end of the array or by the end of the file.
    const int64_t len = std::min({kUnitSize, total_ - start, temp_file_size_ - start});
    if (len <= 0) continue;
    if (!ReadAllAt(temp_fd_, window_.get() + (start - window_offset_), len, start)) {
      throw SoftException("Temp File Read Problem");
    }
  }
}

// The returned pointer lasts until an access that moves the window, or until SetTotal.
uint8_t* TDBByteArray::AccessData(int64_t offset, int64_t len) {
  if (!(offset >= window_offset_ && len >= 0 && offset + len <= window_offset_ + window_length_)) {
    if (offset < 0 || len < 0 || offset + len > total_) {
      throw SoftException("TDBByteArray offset/len error");
    }
    int64_t new_offset = 0;
    int64_t new_length = total_;
    // A smaller array is held whole, so its window never moves and needs no temporary file.
    if (total_ >= kMinWindow) {
      // Callers may have changed bytes through earlier pointers and no change flag exists, so the
      // window is saved before its offset is replaced.
      WriteBackWindow();
      // The window must start on a unit boundary, because LoadWindow copies whole units relative
      // to it.
      new_offset = offset / kUnitSize * kUnitSize;
      new_length = (offset + len - new_offset + kUnitSize - 1) / kUnitSize * kUnitSize;
      new_length = std::min(std::max(new_length, kMinWindow), total_ - new_offset);
    }
    if (new_length != window_length_ || !window_) {
      // Freed before the new allocation so that two windows never exist together; with length 0, a
      // failed allocation leaves no range claimed.
      window_.reset();
      window_length_ = 0;
      window_ = std::make_unique_for_overwrite<uint8_t[]>(std::max<int64_t>(new_length, 1));
    }
    window_offset_ = new_offset;
    window_length_ = new_length;
    try {
      LoadWindow();
    } catch (...) {
      // A half-loaded window must not be served: the next access loads again.
      window_.reset();
      window_length_ = 0;
      throw;
    }
  }
  if (!window_) throw SoftException("TDBByteArray.AccessData is nil");
  return window_.get() + (offset - window_offset_);
}

}  // namespace vantorell
