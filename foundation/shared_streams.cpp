/*
 * Lets several consumers share one stream and keeps objects tied to their thread. A
 * TThreadsafeStream transfer takes the lock, looks up the calling thread's position, seeks the
 * inner stream there, moves the data and stores where the inner stream ended up. A TSubStream adds
 * its window's offset to its own position and works on the stream it was given, under that
 * stream's lock when it is a TThreadsafeStream. Capability queries go to the wrapped stream if it
 * is a TRkBasicStream and otherwise get a fixed answer. ClassThreadVars gives null until
 * InitializeStreams has run.
 */
#include "foundation/shared_streams.h"

#include <algorithm>

#include "foundation/checkpoints.h"
#include "foundation/exceptions.h"
#include "foundation/process.h"

namespace vantorell {
namespace {

TRkBasicStream* AsOwn(TStream* stream) { return dynamic_cast<TRkBasicStream*>(stream); }

}  // namespace

// ----------------------------------------------------------- TThreadsafeStream

TThreadsafeStream::TThreadsafeStream(TStream* stream)
    : inner_(stream), lock_(std::make_unique<TRkCriticalSection>("ThreadSafeStream")) {
  // Readers of a shared archive may wait long behind a large read: no hang
  // reports for this lock.
  lock_->PlainWait = true;
}

TThreadsafeStream::~TThreadsafeStream() = default;

// The result refers into positions_, and adding another thread's entry can move the vector's
// storage. Callers therefore hold the lock for as long as they use the reference.
int64_t& TThreadsafeStream::ThreadPosition() {
  const uint64_t id = CurrentThreadID();
  for (auto& entry : positions_) {
    if (entry.first == id) return entry.second;
  }
  positions_.emplace_back(id, 0);
  return positions_.back().second;
}

void TThreadsafeStream::GrowSize(int64_t position) {
  // A size_ of -1 means the inner stream has not been asked yet and must stay so: otherwise
  // reading 10 bytes of a 100-byte stream would fix the size at 10.
  if (size_ >= 0 && position > size_) size_ = position;
}

int64_t TThreadsafeStream::Read(void* buffer, int64_t count) {
  TRkLockGuard hold(*this);
  int64_t& position = ThreadPosition();
  // Another thread may have moved the inner stream since this thread's last call.
  inner_->Seek(position, TSeekOrigin::soBeginning);
  const int64_t n = inner_->Read(buffer, count);
  // Asking the inner stream, rather than adding n, keeps the position right after a short or
  // failed transfer.
  position = inner_->Seek(0, TSeekOrigin::soCurrent);
  GrowSize(position);
  return n;
}

int64_t TThreadsafeStream::Write(const void* buffer, int64_t count) {
  TRkLockGuard hold(*this);
  int64_t& position = ThreadPosition();
  inner_->Seek(position, TSeekOrigin::soBeginning);
  const int64_t n = inner_->Write(buffer, count);
  position = inner_->Seek(0, TSeekOrigin::soCurrent);
  GrowSize(position);
  return n;
}

int64_t TThreadsafeStream::Seek(int64_t offset, TSeekOrigin origin) {
  TRkLockGuard hold(*this);
  int64_t& position = ThreadPosition();
  int64_t target;
  switch (origin) {
    case TSeekOrigin::soBeginning:
      target = offset;
      break;
    case TSeekOrigin::soCurrent:
      target = position + offset;
      break;
    case TSeekOrigin::soEnd:
      // GetSize takes the lock a second time, which works because it is recursive. With size 100,
      // an offset of -10 gives 90.
      target = GetSize() + offset;
      break;
    default:
      throw SoftException("TThreadsafeStream.Seek invalid argument");
  }
  if (target < 0) {
    position = inner_->Seek(0, TSeekOrigin::soCurrent);
  } else {
    position = target;
    GrowSize(position);
  }
  return position;
}

int64_t TThreadsafeStream::GetSize() {
  if (size_ == -1) {
    TRkLockGuard hold(*this);
    // Checked again under the lock, since another thread may have filled in the size while this
    // one waited.
    if (size_ == -1) size_ = inner_->GetSize();
  }
  return size_;
}

void TThreadsafeStream::SetSize(int64_t new_size) {
  TRkLockGuard hold(*this);
  inner_->SetSize(new_size);
  // Set after the inner call, so the kept size still stands if that call raises. Thread positions
  // beyond a smaller size are left alone.
  size_ = new_size;
}

bool TThreadsafeStream::SizeIsKnown() {
  auto* own = AsOwn(inner_);
  return own ? own->SizeIsKnown() : true;
}

bool TThreadsafeStream::CanSeek() {
  auto* own = AsOwn(inner_);
  return own ? own->CanSeek() : true;
}

bool TThreadsafeStream::CanRead() {
  auto* own = AsOwn(inner_);
  return own ? own->CanRead() : true;
}

bool TThreadsafeStream::AvoidRewind() {
  auto* own = AsOwn(inner_);
  return own && own->AvoidRewind();
}

int64_t TThreadsafeStream::GetSizeForProgress() {
  auto* own = AsOwn(inner_);
  return own ? own->GetSizeForProgress() : GetSize();
}

// ------------------------------------------------------------------ TSubStream

TSubStream::TSubStream(TStream* stream, int64_t offset, int64_t length)
    : inner_(stream),
      offset_(offset),
      length_(length),
      inner_threadsafe_(dynamic_cast<TThreadsafeStream*>(stream)) {}

int64_t TSubStream::Read(void* buffer, int64_t count) {
  TRkLockGuard hold(inner_threadsafe_);
  // Windows over the same stream can share its position, so each transfer first returns to this
  // window's own place.
  inner_->Seek(offset_ + position_, TSeekOrigin::soBeginning);
  // With length 100 and position 90, a count of 20 becomes 10; at position 120 it becomes 0 and
  // nothing is read.
  if (position_ + count > length_) count = std::max<int64_t>(length_ - position_, 0);
  if (count < 1) return 0;
  const int64_t n = inner_->Read(buffer, count);
  if (n > 0) position_ += n;
  return n;
}

int64_t TSubStream::Write(const void* buffer, int64_t count) {
  TRkLockGuard hold(inner_threadsafe_);
  inner_->Seek(offset_ + position_, TSeekOrigin::soBeginning);
  const int64_t n = inner_->Write(buffer, count);
  // A negative result from the inner stream is returned but must not move the position back.
  if (n > 0) position_ += n;
  if (position_ > length_) length_ = position_;
  return n;
}

int64_t TSubStream::Seek(int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case TSeekOrigin::soBeginning:
      position_ = offset;
      break;
    case TSeekOrigin::soCurrent:
      position_ += offset;
      break;
    case TSeekOrigin::soEnd:
      position_ = length_ + offset;
      break;
    default:
      break;
  }
  return position_;
}

int64_t TSubStream::GetSize() {
  const int64_t rest = inner_->GetSize() - offset_;
  // With offset 10 and an inner size of 100, rest is 90: a length of 50 gives 50, while a length
  // of 200 or 0 gives 90.
  return length_ > 0 && length_ < rest ? length_ : rest;
}

void TSubStream::SetSize(int64_t new_size) { length_ = new_size; }

bool TSubStream::SizeIsKnown() {
  auto* own = AsOwn(inner_);
  return own ? own->SizeIsKnown() : true;
}

bool TSubStream::CanSeek() {
  auto* own = AsOwn(inner_);
  return own ? own->CanSeek() : true;
}

bool TSubStream::CanRead() {
  auto* own = AsOwn(inner_);
  return own ? own->CanRead() : true;
}

bool TSubStream::AvoidRewind() {
  auto* own = AsOwn(inner_);
  return own && own->AvoidRewind();
}

bool TSubStream::DisturbedBySeek() {
  auto* own = AsOwn(inner_);
  return own && own->DisturbedBySeek();
}

// ------------------------------------------------------------ TClassThreadVars

namespace {
// Every thread has its own table, so using it takes no lock.
thread_local std::vector<TClassThreadVars::TObjectList> tls_thread_table;
// Set and cleared by the main thread during start-up and shut-down only.
std::unique_ptr<TClassThreadVars> class_thread_vars;
}  // namespace

TClassThreadVars::TClassThreadVars()
    : lock_(std::make_unique<TRkCriticalSection>("TClassThreadVars")) {}

// The table is thread-local, not a member, so only the destroying thread's objects can be reached
// from here; other threads have to clean up their own.
TClassThreadVars::~TClassThreadVars() { CleanUpThisThread(); }

std::vector<TClassThreadVars::TObjectList>& TClassThreadVars::ThisThreadTable() {
  return tls_thread_table;
}

void TClassThreadVars::CleanUpThisThread() {
  for (auto& list : tls_thread_table) {
    for (auto& entry : list) {
      try {
        entry.second.reset();
      } catch (const std::exception& e) {
        if (GetThreadTrace()) {
          WriteThreadTrace(" Exception in CleanUpThisThread: " + ExceptionMessage(e));
        }
      }
    }
    list.clear();
  }
  tls_thread_table.clear();
}

TClassThreadVars* ClassThreadVars() { return class_thread_vars.get(); }

void InitializeStreams() {
  // A repeated call keeps the existing instance.
  if (!class_thread_vars) class_thread_vars = std::make_unique<TClassThreadVars>();
}

// reset clears the pointer before it runs the destructor, so an object freed by that clean-up
// already gets null from ClassThreadVars.
void FinalizeStreams() { class_thread_vars.reset(); }

}  // namespace vantorell
