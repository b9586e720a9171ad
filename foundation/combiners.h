#pragma once
// Small containers that keep I/O in large pieces and memory bounded.
//
// TWriteCombiner collects consecutive written pieces in one growing buffer,
// so that a writer can hand them on in one large write.
//
// TReadCombiner caches one contiguous range of a file so that many small
// reads at nearby positions cost one large read: the owner (a file object)
// prepares a range, reads the file into GetDataBuffer, records how many bytes
// it got, and serves reads from the cache while they fall inside the range.
//
// TDBByteArray is a byte array of any size that keeps one window of it in
// memory and spills the rest, in units of 524,288 bytes, to a temporary file
// (created exclusively, never through a link, deleted when the array is
// resized or destroyed).
//
// None of them has a lock; each is used by one thread at a time.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/types.h"

namespace vantorell {

class TWriteCombiner {
 public:
  explicit TWriteCombiner(int64_t capacity);
  ~TWriteCombiner();
  TWriteCombiner(const TWriteCombiner&) = delete;
  TWriteCombiner& operator=(const TWriteCombiner&) = delete;

  // Appends count bytes that belong at stream position `position`. The first
  // piece after an empty buffer fixes the start position; every later one
  // must follow the held bytes, else SoftException "TWriteCombiner.AddData:
  // Positioning Error" (nothing is added). A buffer that is too small grows
  // to what is needed plus 102,400 bytes.
  void AddData(int64_t position, const void* buffer, int64_t count);
  // Bytes not consumed yet.
  int64_t GetDataSize() const { return length_ - consumed_; }
  bool HasData() const { return GetDataSize() > 0; }
  // The first unconsumed byte. SoftException "TWriteCombiner.GetDataBuffer:
  // no data" for a buffer without capacity, "...: data smaller than read
  // position" when everything up to the capacity is consumed.
  uint8_t* GetDataBuffer();
  // The stream position of the first unconsumed byte.
  int64_t GetDataPosition() const { return start_position_ + consumed_; }
  int64_t GetCapacity() const { return capacity_; }
  // Forgets the held bytes; the capacity stays.
  void Clear();
  // Keeps the last n held bytes as the unconsumed data: 0 clears, more than
  // held raises SoftException "KeepOnlyLastBytes too many Bytes". When n is
  // below MoveThreshold they move to the buffer's start (so that a buffer
  // that keeps a tail for a long time does not keep growing); otherwise
  // they stay where they are.
  void KeepOnlyLastBytes(int64_t n);

  // 0: never move (the default).
  int64_t MoveThreshold = 0;

 private:
  std::unique_ptr<uint8_t[]> buffer_;
  int64_t capacity_ = 0;
  int64_t consumed_ = 0;
  int64_t length_ = 0;
  int64_t start_position_ = 0;
};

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

class TDBByteArray {
 public:
  static constexpr int64_t kUnitSize = 524288;
  static constexpr int64_t kMinWindow = 1048576;

  explicit TDBByteArray(const UnicodeString& name);
  ~TDBByteArray();
  TDBByteArray(const TDBByteArray&) = delete;
  TDBByteArray& operator=(const TDBByteArray&) = delete;

  // Starts over with `total` zero bytes: the window is released and the
  // temporary file deleted.
  void SetTotal(int64_t total);
  int64_t GetTotal() const { return total_; }
  // The address of len bytes at offset, valid until the next call on the
  // array; the caller reads or writes through it. SoftException
  // "TDBByteArray offset/len error" for a range outside the array, "Temp
  // File Write Problem" / "Temp File Read Problem" when the temporary file
  // fails (the window then stays as it was), "TDBByteArray.AccessData is
  // nil" for zero bytes of an empty array.
  uint8_t* AccessData(int64_t offset, int64_t len);

  const UnicodeString& Name() const { return name_; }
  // The temporary file's name (empty while the array has not spilled).
  const RawByteString& TempFileName() const { return temp_name_; }

 private:
  void ReleaseTempFile();
  void CreateTempFile();
  void WriteBackWindow();
  void LoadWindow();

  int64_t total_ = 0;
  int64_t window_offset_ = 0;
  int64_t window_length_ = 0;
  std::unique_ptr<uint8_t[]> window_;
  std::vector<uint8_t> unit_stored_;
  int temp_fd_ = -1;
  RawByteString temp_name_;
  int64_t temp_file_size_ = 0;
  UnicodeString name_;
};

}  // namespace vantorell
