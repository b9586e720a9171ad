#pragma once
// Small containers that keep I/O in large pieces.
//
// TReadCombiner caches one contiguous range of a file so that many small
// reads at nearby positions cost one large read: the owner (a file object)
// prepares a range, reads the file into GetDataBuffer, records how many bytes
// it got, and serves reads from the cache while they fall inside the range.
//
// No combiner has a lock; each is used by one thread at a time.
#include <cstdint>
#include <vector>

namespace vantorell {

class TReadCombiner {
 public:
  // A cache of cache_size bytes for a file of total_size bytes (0 or less:
  // size unknown).
  TReadCombiner(int64_t cache_size, int64_t total_size);

  void SetCacheSize(int64_t size);
  int64_t GetCacheSize() const { return static_cast<int64_t>(cache_.size()); }
  int64_t GetTotalSize() const { return total_size_; }
  int64_t GetRangeStart() const { return range_start_; }
  int64_t GetRangeLength() const { return range_length_; }

  // True when [position, position + len) is wholly cached.
  bool IsInCache(int64_t position, int64_t len) const;
  // Starts a new range at position for at least size bytes: grows the cache
  // when needed and returns in len (and as the result) how many bytes the
  // caller should read into GetDataBuffer: the cache's length, cut at the end
  // of the file when its size is known.
  int64_t PrepareRead(int64_t position, int64_t size, int64_t& len);
  // Records how many bytes the caller actually read into the new range.
  void SetRangeLength(int64_t len);
  // The cache's address; throws SoftException when the cache is empty.
  uint8_t* GetDataBuffer();
  // Copies len cached bytes at position into buffer; throws SoftException
  // when they are not all cached.
  void ReadFromCache(int64_t position, void* buffer, int64_t len) const;

 private:
  std::vector<uint8_t> cache_;
  int64_t total_size_;
  int64_t range_start_ = 0;
  int64_t range_length_ = 0;
};

}  // namespace vantorell
