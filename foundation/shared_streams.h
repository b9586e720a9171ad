#pragma once
// Stream wrappers that let several consumers read one underlying stream:
//
// TThreadsafeStream runs every operation under its own lock and keeps one
// position per thread, so threads never disturb each other's place in the
// data. Lock/Unlock make a sequence (seek, then read) atomic.
//
// TSubStream shows a window (offset, length) of another stream as a stream
// of its own, positions counted from the window's start. Over a
// TThreadsafeStream every read and write holds that stream's lock, so
// windows of one stream may be read from different threads; over any other
// stream a window belongs to one thread at a time.
//
// Neither owns the stream it wraps: the creator frees it after the wrapper.
//
// TClassThreadVars keeps objects that belong to one thread until that thread
// cleans up; the module keeps one process-wide instance (InitializeStreams).
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/basic_stream.h"
#include "foundation/critical_section.h"
#include "foundation/object.h"

namespace vantorell {

class TThreadsafeStream : public TRkBasicStream {
 public:
  explicit TThreadsafeStream(TStream* stream);
  ~TThreadsafeStream() override;

  // Recursive: a holder may call every operation below.
  void Lock() { lock_->Acquire(); }
  void Unlock() { lock_->Release(); }

  // At the calling thread's position; the thread's position then is where
  // the inner stream stands. The size grows with data past its end.
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  // Moves only the calling thread's position (the inner stream stays). An
  // origin outside the three raises SoftException "TThreadsafeStream.Seek
  // invalid argument". A negative target is not taken: the thread's
  // position becomes the inner stream's.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  // Taken from the inner stream once; afterwards only this wrapper's own
  // writes and seeks change it.
  int64_t GetSize() override;
  void SetSize(int64_t new_size) override;

  bool SizeIsKnown() override;
  bool CanSeek() override;
  bool CanRead() override;
  bool AvoidRewind() override;
  int64_t GetSizeForProgress() override;
  const char* ClassName() const override { return "TThreadsafeStream"; }

  TStream* Inner() const { return inner_; }

 protected:
  // The calling thread's position (added at 0 on its first use); under the
  // lock only.
  int64_t& ThreadPosition();
  void GrowSize(int64_t position);

  TStream* inner_;
  std::unique_ptr<TRkCriticalSection> lock_;
  std::vector<std::pair<uint64_t, int64_t>> positions_;
  int64_t size_ = -1;
};

class TSubStream : public TRkBasicStream {
 public:
  TSubStream(TStream* stream, int64_t offset, int64_t length);

  // Clipped to the window.
  int64_t Read(void* buffer, int64_t count) override;
  // Not clipped: writing past the window's end lengthens it.
  int64_t Write(const void* buffer, int64_t count) override;
  // Positions outside the window are taken as they are; an origin outside
  // the three leaves the position unchanged.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  // The window's length, or what the inner stream holds past the offset
  // when that is less (or the length is 0).
  int64_t GetSize() override;
  // Sets the window's length only; the inner stream is not changed.
  void SetSize(int64_t new_size) override;

  bool SizeIsKnown() override;
  bool CanSeek() override;
  bool CanRead() override;
  bool AvoidRewind() override;
  bool DisturbedBySeek() override;
  int64_t GetSizeForProgress() override { return length_; }
  const char* ClassName() const override { return "TSubStream"; }

 private:
  TStream* inner_;
  int64_t position_ = 0;
  int64_t offset_;
  int64_t length_;
  TThreadsafeStream* inner_threadsafe_;
};

class TClassThreadVars {
 public:
  TClassThreadVars();
  // Cleans up the destroying thread's objects.
  ~TClassThreadVars();
  TClassThreadVars(const TClassThreadVars&) = delete;
  TClassThreadVars& operator=(const TClassThreadVars&) = delete;

  using TObjectList = std::vector<std::pair<RawByteString, std::unique_ptr<TObject>>>;
  // The calling thread's table of object lists; the table owns the objects.
  std::vector<TObjectList>& ThisThreadTable();
  // Frees every object of the calling thread's table, one at a time (an
  // exception while freeing one goes to the thread's trace and the rest are
  // still freed), then empties the table.
  void CleanUpThisThread();

 private:
  std::unique_ptr<TRkCriticalSection> lock_;
};

// The process-wide instance; null outside InitializeStreams/FinalizeStreams.
TClassThreadVars* ClassThreadVars();
// Start-up and shut-down of the stream unit (main thread).
void InitializeStreams();
void FinalizeStreams();

}  // namespace vantorell
