#include "foundation/combiners.h"

#include <algorithm>
#include <cstring>

#include "foundation/exceptions.h"

namespace vantorell {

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
  len = GetCacheSize();
  if (total_size_ > 0 && position < total_size_) len = std::min(len, total_size_ - position);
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
  if (len < 0 || !IsInCache(position, len)) {
    throw SoftException("TReadCombiner: Data is not in cache");
  }
  if (len > 0) std::memcpy(buffer, cache_.data() + (position - range_start_), len);
}

}  // namespace vantorell
