/*
 * Turns the push-style decoder into a stream one can read from. Read pulls packed bytes from the
 * source and writes them to a TDeVxStream, whose output comes back through TSink into Receive and
 * waits in a buffer until it is copied out. The unread bytes lie between read_offset_ and fill_.
 * Start sets this chain up and parses the header, both at construction and after a rewind to 0.
 * EnsureETagVerified runs the rest of the source through for the digest, so bytes not yet read are
 * lost to later reads.
 */
#include <algorithm>
#include <cstring>

#include "archive/vx_reader.h"
#include "foundation/checkpoints.h"

namespace vantorell {

namespace {
// The most a read stream's decoder restores in one flush.
constexpr int64_t kReadStreamFlushLimit = 4194304;
}  // namespace

// Hands the decoder's output to the reader's buffer.
class TDeVxReadStream::TSink : public TStream {
 public:
  explicit TSink(TDeVxReadStream* owner) : owner_(owner) {}
  int64_t Read(void*, int64_t) override { return 0; }
  // The full count is reported because Receive grows the buffer as needed, so the decoder sees no
  // short write.
  int64_t Write(const void* buffer, int64_t count) override {
    owner_->Receive(buffer, count);
    return count;
  }
  int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
  void SetSize(int64_t) override {}

 private:
  TDeVxReadStream* owner_;
};

TDeVxReadStream::TDeVxReadStream(TStream* source, const TPasswordString& password,
                                 TVxCancelQuery cancel, TVxPasswordQuery password_query,
                                 bool skip_checks)
    : source_(source),
      password_(password),
      cancel_(std::move(cancel)),
      password_query_(std::move(password_query)),
      skip_checks_(skip_checks) {
  if (source_) source_->SetPosition(0);
  Start();
}

TDeVxReadStream::TDeVxReadStream(std::unique_ptr<TStream> source, const TPasswordString& password,
                                 TVxCancelQuery cancel, TVxPasswordQuery password_query,
                                 bool skip_checks)
    : TDeVxReadStream(source.get(), password, std::move(cancel), std::move(password_query),
                      skip_checks) {
  // Ownership is taken last; if the header is refused, the parameter still frees the source.
  owned_source_ = std::move(source);
}

TDeVxReadStream::~TDeVxReadStream() {
  if (decoder_ && !decoder_->ETagVerified() && !decoder_->Finished() && !decoder_->Failed()) {
    try {
      EnsureETagVerified();
    } catch (const std::exception& e) {
      if (GetThreadTrace()) WriteThreadTrace("TDeVxReadStream: " + ExceptionMessage(e));
    }
  }
  if (decoder_) {
    // Finished and without a flush, the decoder does no further decoding in its own destructor, so
    // nothing more reaches the sink.
    decoder_->SetFinished(true);
    decoder_->SetFlushOnDestroy(false);
  }
  decoder_.reset();
}

void TDeVxReadStream::Start() {
  position_ = 0;
  fill_ = read_offset_ = 0;
  size_ = 0;
  if (!source_) return;  // an empty file stored without a stream
  sink_ = std::make_unique<TSink>(this);
  decoder_ = std::make_unique<TDeVxStream>(sink_.get(), password_, cancel_, password_query_);
  decoder_->SetSkipChecks(skip_checks_);
  // What the reader buffers stays bounded, however well the data packs.
  decoder_->SetFlushOutputLimit(kReadStreamFlushLimit);
  uint8_t head[kVxHeaderSize];
  int64_t got = 0;
  // A source may return short reads, so the header is gathered until it is complete or the source
  // ends.
  while (got < kVxHeaderSize) {
    const int64_t n = source_->Read(head + got, kVxHeaderSize - got);
    if (n <= 0) break;
    got += n;
  }
  if (got < kVxHeaderSize) throw TRkVxStreamException("Vx file too small");
  // A whole header in one Write is parsed at once instead of waiting in the decoder's pending
  // buffer, so its verdict is known here.
  if (decoder_->Write(head, kVxHeaderSize) != kVxHeaderSize || !decoder_->HeaderParsed()) {
    const RawByteString& why = decoder_->HeaderError();
    if (decoder_->HeaderPasswordError()) throw TRkVxStreamPasswordException(why);
    throw TRkVxStreamException(why.empty() ? RawByteString("Vx file header not parsed") : why);
  }
  size_ = decoder_->Header().OriginalSize;
}

void TDeVxReadStream::Receive(const void* buffer, int64_t count) {
  if (count <= 0) return;
  if (capacity_ - fill_ < count) {
    const int64_t unread = fill_ - read_offset_;
    // Unread bytes move to the front when that makes room, or when at least half the buffer is
    // already read. With capacity 1048576, fill_ 1000000, read_offset_ 900000 and count 100000,
    // the 100000 unread bytes move and no allocation is needed.
    if (capacity_ - unread >= count || read_offset_ >= capacity_ / 2) {
      if (read_offset_ > 0)
        std::memmove(buffer_.get(), buffer_.get() + read_offset_, static_cast<size_t>(unread));
      fill_ = unread;
      read_offset_ = 0;
    }
    if (capacity_ - fill_ < count) {
      const int64_t grown = std::max<int64_t>(1048576, fill_ + count);
      std::unique_ptr<uint8_t[]> bigger(new uint8_t[static_cast<size_t>(grown)]);
      if (fill_ > 0) std::memcpy(bigger.get(), buffer_.get(), static_cast<size_t>(fill_));
      buffer_ = std::move(bigger);
      capacity_ = grown;
    }
  }
  std::memcpy(buffer_.get() + fill_, buffer, static_cast<size_t>(count));
  fill_ += count;
}

// Returns the number of source bytes moved; 0 means nothing could be fetched. With n of 0 the
// decoder's state picks a small amount.
int64_t TDeVxReadStream::ReadBytesIntoDeVxStream(int64_t n) {
  if (!source_ || !decoder_) return 0;
  if (n == 0) {
    n = decoder_->ETagVerified() ? 100 : decoder_->WaitingForBlockHeader() ? 24 : 16;
  }
  std::unique_ptr<uint8_t[]> piece(new uint8_t[static_cast<size_t>(std::min<int64_t>(n, 1048576))]);
  int64_t moved = 0;
  while (moved < n) {
    const int64_t want = std::min<int64_t>(n - moved, 1048576);
    const int64_t got = source_->Read(piece.get(), want);
    if (got <= 0) break;
    if (decoder_->Write(piece.get(), got) != got) {
      throw TRkVxStreamException("Vx data refused: " + decoder_->HeaderError());
    }
    moved += got;
    if (got < want) break;
  }
  // Without this, small pieces would sit in the decoder's pending buffer and the caller would see
  // neither output nor a changed waiting state.
  decoder_->SubmitPending();
  return moved;
}

int64_t TDeVxReadStream::Read(void* buffer, int64_t count) {
  if (!source_ || !decoder_ || count <= 0) return 0;
  while (fill_ - read_offset_ < count) {
    // Output the decoder held back comes first; then more of the source.
    if (decoder_->HasHeldBackOutput() && decoder_->Drain() > 0) continue;
    const int64_t missing = count - (fill_ - read_offset_);
    // Asks for a quarter of what is missing, but at least 262144 bytes: 4194304 missing asks for
    // 1048576.
    if (ReadBytesIntoDeVxStream(std::max<int64_t>(262144, missing / 4)) == 0 &&
        !decoder_->HasHeldBackOutput()) {
      break;
    }
  }
  const int64_t n = std::min(count, fill_ - read_offset_);
  if (n > 0) std::memcpy(buffer, buffer_.get() + read_offset_, static_cast<size_t>(n));
  read_offset_ += n;
  position_ += n;
  if (read_offset_ == fill_) fill_ = read_offset_ = 0;
  // Consume the end block as soon as it arrives.
  while (decoder_->WaitingForBytes() > 0 || decoder_->WaitingForBlockHeader()) {
    // The first pass brings a block header; if it marks the end, the next brings the digest. A
    // mismatch can therefore be raised by the Read that has just copied out the last data.
    if (ReadBytesIntoDeVxStream(decoder_->WaitingForBytes()) == 0) break;
  }
  return n;
}

int64_t TDeVxReadStream::Write(const void*, int64_t) {
  throw TRkVxStreamException("Cannot write to TDeVxReadStream");
}

void TDeVxReadStream::EnsureETagVerified() {
  if (!decoder_) return;
  // Restored bytes nobody read are dropped on the way (they only feed the
  // digest now), so the rest of a large stream costs no memory.
  auto drop = [this] { fill_ = read_offset_ = 0; };
  while (decoder_->WaitingForBytes() > 0 || decoder_->WaitingForBlockHeader() ||
         !decoder_->ETagVerified()) {
    drop();
    if (decoder_->HasHeldBackOutput() && decoder_->Drain() > 0) continue;
    if (ReadBytesIntoDeVxStream(std::max<int64_t>(decoder_->WaitingForBytes(), 65536)) == 0 &&
        !decoder_->HasHeldBackOutput()) {
      break;
    }
  }
  while (decoder_->HasHeldBackOutput()) {
    drop();
    decoder_->Drain();
  }
  drop();
  decoder_->EnsureETagVerified();
}

void TDeVxReadStream::SetFlushOnDestroy(bool value) {
  if (decoder_) decoder_->SetFlushOnDestroy(value);
}

void TDeVxReadStream::SetFinished(bool value) {
  if (decoder_) decoder_->SetFinished(value);
}

TStream* TDeVxReadStream::DecryptedMetaStream() const {
  return decoder_ ? decoder_->DecryptedMetaStream() : nullptr;
}

int64_t TDeVxReadStream::Seek(int64_t offset, TSeekOrigin origin) {
  if ((origin == TSeekOrigin::soBeginning && offset == position_) ||
      (origin == TSeekOrigin::soCurrent && offset == 0)) {
    return position_;
  }
  if (origin == TSeekOrigin::soBeginning && offset == 0) {
    // The old decoder may still flush into the sink while it is destroyed, so it goes before the
    // buffer and before Start replaces the sink.
    decoder_.reset();
    buffer_.reset();
    capacity_ = 0;
    if (source_) source_->SetPosition(0);
    Start();
    return 0;
  }
  throw TRkVxStreamException("Cannot seek in TDeVxStream");
}

void TDeVxReadStream::SetSize(int64_t) {
  throw TRkVxStreamException("Cannot SetSize of TDeVxReadStream");
}

}  // namespace vantorell
