/*
 * Restores a Vx stream that is written to it in pieces of any size. Write gathers small pieces,
 * and MainWrite walks them by position through header, name, metadata, extra text, salt, data and
 * end block. Compressed blocks collect in combiner_ until a flush decompresses them; stored data
 * goes straight on. Both end in Restore, which writes to the target and feeds the digest that
 * CheckDigest compares with the stored one. A flush limit can hold output back for Drain to fetch.
 * Callers that need a verdict call EnsureETagVerified or Finish before destruction.
 */
#include "archive/vx_reader.h"

#include <algorithm>
#include <cstring>

#include "archive/lzma_decompressor.h"
#include "archive/md5.h"
#include "archive/snappy_blocks.h"
#include "foundation/checkpoints.h"
#include "foundation/checksum32.h"
#include "foundation/last_error.h"
#include "foundation/utf8_file_stream.h"
#include "system/file_object.h"
#include "zip/aes_transform.h"

namespace vantorell {

namespace {

constexpr int64_t kCombinerSize = 1048576;
// Smaller writes are gathered up to this size; larger ones are decoded straight from the caller's
// buffer.
constexpr int64_t kPendingSize = 1048576;
// The most one LZMA call may return, and so the step at which its flush limit is noticed.
constexpr int64_t kOutputSize = 1048576;

// "a/b/c.vx" gives "c.vx"; a name without a slash comes back whole, and one ending in a slash
// gives an empty text.
RawByteString NameTail(const RawByteString& name) {
  const size_t slash = name.rfind('/');
  return slash == RawByteString::npos ? name : name.substr(slash + 1);
}

bool SameTextIgnoringCase(const RawByteString& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    // The casts keep std::toupper defined for bytes above 127, which may be negative as plain
    // char.
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

void HashPiece(TETagContext& md5, const uint8_t* p, int64_t n) {
  CP("ETagU:" + std::to_string(n));
  while (n > 0) {
    // The piece length has to fit int32_t, so 2684354560 bytes are hashed as two pieces of
    // 1073741824 and one of 536870912.
    const int32_t k = static_cast<int32_t>(std::min<int64_t>(n, 1 << 30));
    MD5Update(md5, p, k);
    p += k, n -= k;
  }
}

// Being a free function, it cannot set failed_. Callers in the data region set it first;
// ParseHeader need not, because TakeHeaderBytes catches its exceptions and marks the failure.
[[noreturn]] void FormatError(const RawByteString& what, int64_t value) {
  throw TRkVxStreamException("Vx format error: " + what + std::to_string(value));
}

}  // namespace

// ------------------------------------------------------------- TDeVxStream

TDeVxStream::TDeVxStream(TStream* destination, const TPasswordString& password,
                         TVxCancelQuery cancel, TVxPasswordQuery password_query)
    : TBufferedWriteOnlyStream(destination, kCombinerSize),
      password_(password),
      cancel_(std::move(cancel)),
      password_query_(std::move(password_query)),
      pending_(new uint8_t[kPendingSize]) {
  ResetState();
}

TDeVxStream::TDeVxStream(const UnicodeString& destination_file_name,
                         const TPasswordString& password, TVxCancelQuery cancel,
                         TVxPasswordQuery password_query)
    : TBufferedWriteOnlyStream(destination_file_name, kCombinerSize),
      password_(password),
      cancel_(std::move(cancel)),
      password_query_(std::move(password_query)),
      pending_(new uint8_t[kPendingSize]) {
  ResetState();
}

TDeVxStream::TDeVxStream(tRkFile* destination, const TPasswordString& password,
                         TVxCancelQuery cancel, TVxPasswordQuery password_query)
    : TBufferedWriteOnlyStream(nullptr, kCombinerSize),
      password_(password),
      cancel_(std::move(cancel)),
      password_query_(std::move(password_query)),
      pending_(new uint8_t[kPendingSize]) {
  if (!destination || !destination->IsOpen()) {
    throw SoftException("Destination not open when trying to create TDeVxStream");
  }
  // The base was given no target, since the file may be wrapped only after the check above.
  owned_target_ = std::make_unique<TRkFileStream>(destination);
  target_ = owned_target_.get();
  ResetState();
}

// The check comes before the close, so a digest error leaves through here and Close is not
// reached.
void TDeVxStream::Finish() {
  EnsureETagVerified();
  if (auto* file = dynamic_cast<TUtf8FileStreamBase*>(owned_target_.get())) file->Close();
}

TDeVxStream::~TDeVxStream() {
  try {
    // Runs first because it still needs the transform and the decompressor, which are freed below.
    // A failed or finished decoder has nothing more to restore.
    if (flush_on_destroy_ && !failed_ && !finished_) FlushBuffer(true);
  } catch (const std::exception& e) {
    if (GetThreadTrace())
      WriteThreadTrace("Exception flushing TDeVxStream: " + ExceptionMessage(e));
  }
  transform_.reset();
  if (decrypted_meta_owned_) {
    try {
      if (auto* reader = dynamic_cast<TDeVxReadStream*>(decrypted_meta_owned_.get())) {
        // Marked finished, the metadata reader does not decode the rest of the metadata just to
        // check its digest.
        reader->SetFinished(true);
      }
      decrypted_meta_owned_.reset();
    } catch (const std::exception& e) {
      if (GetThreadTrace()) {
        WriteThreadTrace("Exception freeing DecryptedMetaStream: " + ExceptionMessage(e));
      }
    }
  }
  // Freed only after the metadata reader, which reads from it.
  meta_stream_.reset();
  decompressor_.reset();
  // The final check of a destructor cannot raise: a caller that needs its
  // verdict calls EnsureETagVerified first.
  if (!finished_ && !failed_) {
    try {
      EnsureETagVerified();
    } catch (const std::exception& e) {
      if (GetThreadTrace()) WriteThreadTrace("TDeVxStream: " + ExceptionMessage(e));
    }
  }
  // Kept until here because the check above also passes the verdict on to the nested decoder.
  nested_.reset();
}

// Serves the constructors and the full restart in Seek, so a new per-stream field needs its
// starting value here. The password, callbacks, nesting and check settings and the flush limit are
// left alone and survive a restart; a password obtained from the query is thus not asked for
// again.
void TDeVxStream::ResetState() {
  InitBuffer();
  combiner_->MoveThreshold = 65536;
  header_ = TVxHeader();
  std::memset(header_bytes_, 0, sizeof header_bytes_);
  our_position_ = 0;
  // A position of -1 means that the region is absent or not yet known; InRegion then matches
  // nothing.
  name_pos_ = meta_pos_ = extra_pos_ = crypto_pos_ = data_offset_ = hash_offset_ = -1;
  name_len_ = meta_size_ = extra_len_ = crypto_size_ = 0;
  compressed_ = lzma_ = encrypted_ = false;
  name_.clear();
  extra_.clear();
  meta_stream_.reset();
  decrypted_meta_owned_.reset();
  decrypted_meta_ = nullptr;
  salt_.clear();
  transform_.reset();
  decompressor_.reset();
  current_block_ = TVxBlockHeader();
  waiting_for_block_header_ = block_header_ready_ = false;
  block_start_ = 0;
  remaining_within_block_ = 0;
  buf_position_ = 0;
  waiting_for_bytes_ = 0;
  lzma_block_left_ = 0;
  decrypted_block_at_ = -1;
  lzma_starved_ = false;
  MD5Init(md5_);
  digest_got_ = 0;
  digest_final_ = false;
  flushed_now_ = 0;
  more_output_ = false;
  pending_fill_ = 0;
  skip_target_ = -1;
  written_total_ = 0;
  restored_ = 0;
  header_parsed_ = false;
  header_error_.clear();
  header_password_error_ = false;
  failed_ = false;
  etag_verified_ = false;
  finished_ = false;
}

UnicodeString TDeVxStream::GetFileName() { return Utf8Decode(name_); }

// Empty until the digest has matched, and therefore also whenever checks are skipped.
RawByteString TDeVxStream::VerifiedDigestHex() const {
  return etag_verified_ ? MD5DigestToHex(computed_digest_) : RawByteString();
}

// The flag is set before the throw, so a caller that catches the exception and writes on is
// refused by Write.
void TDeVxStream::FailWith(const RawByteString& message) {
  failed_ = true;
  throw TRkVxStreamException(message);
}

// Returned bytes may only have been gathered, not decoded: an error in them can surface in a later
// Write or in SubmitPending. After a failure every further call throws, even one with a count of
// 0.
int64_t TDeVxStream::Write(const void* buffer, int64_t count) {
  if (failed_) throw ESeriousError("DeVxStream is in error state - cannot continue");
  if (count <= 0) return 0;
  const auto* p = static_cast<const uint8_t*>(buffer);
  // A first write that holds the whole header bypasses the pending buffer, so the caller learns at
  // once whether the header is accepted. Shorter first writes are gathered and the header is
  // parsed when they are submitted.
  if (!header_parsed_ && our_position_ == 0 && pending_fill_ == 0 && skip_target_ < 0 &&
      count >= kVxHeaderSize) {
    const int64_t n = MainWrite(p, kVxHeaderSize);
    if (n != kVxHeaderSize) {
      // A refused header sets a nonzero last error and gives 0 here; the reason stays in
      // header_error_. A short count without such an error is raised instead.
      if (GetLastError() != 0) return 0;
      throw SoftException("MainWrite failure");
    }
    p += kVxHeaderSize;
    count -= kVxHeaderSize;
    written_total_ += kVxHeaderSize;
    if (count == 0) return kVxHeaderSize;
    // The position is past 0 now, so the recursive call cannot enter this branch again.
    const int64_t rest = Write(p, count);
    return rest == 0 && failed_ ? 0 : kVxHeaderSize + rest;
  }
  const int64_t total = count;
  if (skip_target_ >= 0) {
    // Bytes already decoded once, sent again after a backward seek.
    const int64_t end = our_position_ + pending_fill_;
    if (skip_target_ > end) throw TRkVxStreamException("DeVxStream positioning error");
    // With end 5000, skip_target_ 3000 and 2500 bytes sent, the first 2000 are dropped, the skip
    // ends, and the last 500 are decoded as new data.
    const int64_t drop = std::min(count, end - skip_target_);
    skip_target_ += drop;
    if (skip_target_ == end) skip_target_ = -1;
    p += drop;
    count -= drop;
    if (count == 0) {
      written_total_ += total;
      return total;
    }
  }
  // Tops the buffer up to exactly kPendingSize before submitting it: with 1000000 bytes pending
  // and 100000 new ones, 48576 complete it and 51424 are left for the steps below.
  if (pending_fill_ > 0 && pending_fill_ + count > kPendingSize) {
    const int64_t k = kPendingSize - pending_fill_;
    std::memcpy(pending_.get() + pending_fill_, p, static_cast<size_t>(k));
    pending_fill_ += k;
    p += k;
    count -= k;
    SubmitPending();
  }
  if (count < kPendingSize) {
    std::memcpy(pending_.get() + pending_fill_, p, static_cast<size_t>(count));
    pending_fill_ += count;
    if (pending_fill_ == kPendingSize) SubmitPending();
  } else {
    if (pending_fill_ > 0) SubmitPending();
    const int64_t n = MainWrite(p, count);
    if (n != count) {
      if (GetLastError() != 0) return 0;
      throw SoftException("MainWrite failure");
    }
  }
  written_total_ += total;
  return total;
}

void TDeVxStream::SubmitPending() {
  if (failed_) throw ESeriousError("DeVxStream is in error state - cannot continue");
  if (pending_fill_ == 0) return;
  const int64_t n = pending_fill_;
  // Cleared before the call because MainWrite can reach FlushBuffer(true) at the end block, which
  // calls SubmitPending again; that inner call must find nothing to submit.
  pending_fill_ = 0;
  if (MainWrite(pending_.get(), n) != n) {
    // MainWrite reports a bad header by its return value only, so the stored reason is raised
    // here, with the password case kept as a type of its own.
    if (failed_ && !header_error_.empty()) {
      if (header_password_error_) throw TRkVxStreamPasswordException(header_error_);
      throw TRkVxStreamException(header_error_);
    }
    throw SoftException("MainWrite failure");
  }
}

// Gives how many of the bytes at hand belong to the region, or 0 when the position is outside it.
// For start 100, length 50, position 120 and left 100 the answer is 30. An empty region never
// matches.
int64_t TDeVxStream::InRegion(int64_t start, int64_t length, int64_t left) const {
  if (start < 0 || our_position_ < start || our_position_ >= start + length) return 0;
  return std::min(left, start + length - our_position_);
}

void TDeVxStream::Advance(const uint8_t*& p, int64_t& left, int64_t n) {
  // While no block is expected, block_start_ moves along with the position. Once it has been set
  // ahead to data_offset_ the two differ, and it must stay there while the preamble passes.
  if (block_start_ == our_position_ && our_position_ >= kVxHeaderSize) block_start_ += n;
  our_position_ += n;
  p += n;
  left -= n;
}

// The header may arrive in pieces; true means go on, false that parsing failed. Exceptions are
// turned into stored state here, because Write answers a bad header with 0.
bool TDeVxStream::TakeHeaderBytes(const uint8_t*& p, int64_t& left) {
  const int64_t n = std::min(left, kVxHeaderSize - our_position_);
  std::memcpy(header_bytes_ + our_position_, p, static_cast<size_t>(n));
  our_position_ += n;
  p += n;
  left -= n;
  block_start_ = our_position_;
  if (our_position_ < kVxHeaderSize) return true;
  try {
    ParseHeader();
  } catch (const std::exception& e) {
    header_error_ = ExceptionMessage(e);
    header_password_error_ = dynamic_cast<const TRkVxStreamPasswordException*>(&e) != nullptr;
    if (GetThreadTrace()) WriteThreadTrace("Vx Exception: " + header_error_);
    failed_ = true;
    // Both codes are nonzero, which is how Write tells a refused header from an unexplained short
    // count.
    SetLastError(header_password_error_ ? 86 : 13);
    return false;
  }
  header_parsed_ = true;
  block_start_ = our_position_;
  // Compressed data opens with a block header and an empty file goes straight to its end block.
  // Encrypted compressed data has to wait for the salt, so TakeSaltBytes sets this state for it.
  // Stored data has no block header before the end block.
  if (header_.OriginalSize == 0 || (compressed_ && !encrypted_)) {
    waiting_for_block_header_ = true;
    block_start_ = data_offset_;
  }
  return true;
}

void TDeVxStream::TakeMetaBytes(const uint8_t*& p, int64_t& left, int64_t n) {
  if (our_position_ == meta_pos_) meta_stream_ = std::make_unique<TMemoryStream>();
  if (meta_stream_->Write(p, n) != n) throw TRkVxStreamException("FMetaStream.Write error");
  Advance(p, left, n);
  // Nothing is offered as metadata until its last byte has arrived.
  if (our_position_ != meta_pos_ + meta_size_) return;
  meta_stream_->SetPosition(0);
  if (!encrypted_) {
    decrypted_meta_ = meta_stream_.get();
  } else {
    // Encrypted metadata is a Vx stream of its own, read with the same password. The reader only
    // borrows meta_stream_, and its constructor already parses the inner header, so a bad one
    // throws here.
    auto reader = std::make_unique<TDeVxReadStream>(meta_stream_.get(), password_, cancel_,
                                                    password_query_, skip_checks_);
    // Still in time: the constructor decoded only the header, and nesting is decided at the first
    // restored bytes.
    reader->Decoder()->SetAllowNesting(false);
    decrypted_meta_ = reader.get();
    decrypted_meta_owned_ = std::move(reader);
  }
}

void TDeVxStream::TakeSaltBytes(const uint8_t*& p, int64_t& left, int64_t n) {
  // ParseHeader has already sized salt_, so pieces can be placed by their offset.
  std::memcpy(salt_.data() + (our_position_ - crypto_pos_), p, static_cast<size_t>(n));
  our_position_ += n;
  p += n;
  left -= n;
  block_start_ = our_position_;
  if (our_position_ != crypto_pos_ + crypto_size_) return;
  // The salt is in place before InitPassword runs, and no data byte can reach the transform before
  // this point.
  transform_->FSalt = salt_;
  transform_->FSaltProvided = true;
  transform_->InitPassword(password_);
  if (compressed_ || header_.OriginalSize == 0) {
    waiting_for_block_header_ = true;
    block_start_ = data_offset_;
  }
}

// Collects the eight bytes of a block header across writes. If five have come, waiting_for_bytes_
// becomes 3, which tells a reader how much to fetch next.
void TDeVxStream::TakeBlockHeaderBytes(const uint8_t*& p, int64_t& left) {
  const int64_t missing = block_start_ + 8 - our_position_;
  if (missing < 1) throw SoftException("Invalid VxStream, Ltowritenow=" + std::to_string(missing));
  const int64_t n = std::min(left, missing);
  std::memcpy(block_header_ + (our_position_ - block_start_), p, static_cast<size_t>(n));
  our_position_ += n;
  p += n;
  left -= n;
  if (our_position_ != block_start_ + 8) {
    waiting_for_bytes_ = block_start_ + 8 - our_position_;
    return;
  }
  current_block_.Val1 = static_cast<int32_t>(VxLE32(block_header_));
  current_block_.Val2 = static_cast<int32_t>(VxLE32(block_header_ + 4));
  block_header_ready_ = true;
  waiting_for_block_header_ = false;
  waiting_for_bytes_ = 0;
  // Data blocks must have a positive first value, so -1 cannot be mistaken for a length. The
  // digest follows directly after these eight bytes.
  if (current_block_.Val1 == -1 && static_cast<uint32_t>(current_block_.Val2) == kVxEndBlockMark) {
    hash_offset_ = block_start_;
    waiting_for_bytes_ = kVxHashSize;
  } else if (!compressed_) {
    FailWith("Vx format error: end block expected at " + std::to_string(block_start_));
  } else {
    const int64_t v1 = current_block_.Val1;
    if (v1 < 1 || v1 > kMaxBlockLength) {
      failed_ = true;
      FormatError("chunk size of ", v1);
    }
    // For LZMA the second value is not used as a size, so it is not bounded here.
    if (!lzma_ && (current_block_.Val2 < 0 || current_block_.Val2 > kMaxPieceLength)) {
      failed_ = true;
      FormatError("decompressed chunk size of ", current_block_.Val2);
    }
    // The header goes into the combiner with its payload, because the flush methods read the
    // lengths again from there. buf_position_ counts just these bytes, not the position in the
    // packed stream.
    combiner_->AddData(buf_position_, block_header_, 8);
    buf_position_ += 8;
    remaining_within_block_ = v1;
  }
}

void TDeVxStream::TakeCompressedBytes(const uint8_t*& p, int64_t& left) {
  // Data bytes are acceptable only inside a block whose header has been read and whose payload is
  // not yet complete.
  if (!block_header_ready_ || remaining_within_block_ <= 0) {
    failed_ = true;
    throw TRkVxStreamException("TDeVxStream: could not write all bytes");
  }
  const int64_t n = std::min(left, remaining_within_block_);
  combiner_->AddData(buf_position_, p, n);
  buf_position_ += n;
  remaining_within_block_ -= n;
  our_position_ += n;
  p += n;
  left -= n;
  if (remaining_within_block_ == 0) {
    waiting_for_block_header_ = true;
    block_header_ready_ = false;
    block_start_ = our_position_;
    waiting_for_bytes_ = 8;
    // Val1 leaves out the header, hence the 8: a block with Val1 of 300 takes 308 bytes in the
    // combiner.
    if (combiner_->GetDataSize() >= current_block_.Val1 + 8) FlushBuffer(false);
  }
}

void TDeVxStream::TakeStoredBytes(const uint8_t*& p, int64_t& left) {
  // Stops at the end of the stored data. With data_offset_ 200, OriginalSize 1000, position 1100
  // and 500 bytes left, 100 are data and 400 are left for the end block.
  const int64_t n = std::min(left, header_.OriginalSize + data_offset_ - our_position_);
  if (n > 0) {
    // Decrypted in a copy: the caller's buffer stays as it was.
    std::unique_ptr<uint8_t[]> copy;
    const uint8_t* data = p;
    if (encrypted_) {
      copy.reset(new uint8_t[static_cast<size_t>(n)]);
      std::memcpy(copy.get(), p, static_cast<size_t>(n));
      transform_->DecryptBuffer(copy.get(), 0, static_cast<int32_t>(n), copy.get(), 0, false);
      data = copy.get();
    }
    Restore(data, n, false);
    our_position_ += n;
    p += n;
    left -= n;
  }
  // All stored data has passed, so the next eight bytes must be the end block's header.
  if (our_position_ >= hash_offset_) {
    waiting_for_block_header_ = true;
    block_header_ready_ = false;
    block_start_ = our_position_;
    waiting_for_bytes_ = 8;
  }
}

int64_t TDeVxStream::MainWrite(const uint8_t* buffer, int64_t count) {
  if (failed_) {
    SetLastError(13);
    return 0;
  }
  // Cleared so that a nonzero value after this call belongs to this call; Write and its error
  // handling depend on that.
  SetLastError(0);
  const uint8_t* p = buffer;
  int64_t left = count;
  // Each step takes the bytes of the region the position is in, up to its
  // end.
  while (left > 0) {
    // The digest is the last thing in a stream, so a byte that follows it is an error.
    if (digest_got_ == kVxHashSize) {
      failed_ = true;
      throw TRkVxStreamException("TDeVxStream: could not write all bytes");
    }
    if (our_position_ < kVxHeaderSize) {
      if (!TakeHeaderBytes(p, left)) return 0;
      continue;
    }
    if (const int64_t n = InRegion(name_pos_, name_len_, left)) {
      if (our_position_ == name_pos_) name_.clear();
      name_.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
      Advance(p, left, n);
      continue;
    }
    if (const int64_t n = InRegion(meta_pos_, meta_size_, left)) {
      TakeMetaBytes(p, left, n);
      continue;
    }
    if (const int64_t n = InRegion(extra_pos_, extra_len_, left)) {
      if (our_position_ == extra_pos_) extra_.clear();
      extra_.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
      Advance(p, left, n);
      continue;
    }
    // Passes over bytes no earlier region claimed: a gap before a salt placed further on, or
    // metadata in versions below 3, whose position is never set.
    if (encrypted_ && our_position_ < crypto_pos_) {
      Advance(p, left, std::min(left, crypto_pos_ - our_position_));
      continue;
    }
    if (const int64_t n = InRegion(crypto_pos_, crypto_size_, left)) {
      TakeSaltBytes(p, left, n);
      continue;
    }
    // The same for a gap between the preamble or salt and a data offset stated further on.
    if (our_position_ < data_offset_) {
      Advance(p, left, std::min(left, data_offset_ - our_position_));
      continue;
    }
    // The data region and the end block.
    if (waiting_for_block_header_) {
      TakeBlockHeaderBytes(p, left);
      continue;
    }
    // For stored data hash_offset_ is known from the start, so block_header_ready_ is needed as
    // well to show that the end block's header has really been read.
    if (block_header_ready_ && hash_offset_ >= 0 && our_position_ >= hash_offset_ + 8) {
      EndBlock(p, left);
      if (left > 0) {
        failed_ = true;
        throw TRkVxStreamException("TDeVxStream: could not write all bytes");
      }
      break;
    }
    if (compressed_) {
      TakeCompressedBytes(p, left);
    } else {
      TakeStoredBytes(p, left);
    }
  }
  return count - left;
}

void TDeVxStream::EndBlock(const uint8_t*& p, int64_t& left) {
  // The first digest byte proves that all data has come, so the last output is restored before the
  // comparison. Output already held back is left to Drain. Stored data has left nothing in the
  // combiner, and the flush returns early.
  if (digest_got_ == 0 && left > 0 && !more_output_) FlushBuffer(true);
  // The digest may also be split over several writes.
  const int64_t n = std::min(left, kVxHashSize - digest_got_);
  std::memcpy(stored_digest_.data() + digest_got_, p, static_cast<size_t>(n));
  digest_got_ += n;
  our_position_ += n;
  p += n;
  left -= n;
  waiting_for_bytes_ = kVxHashSize - digest_got_;
  if (digest_got_ < kVxHashSize) return;
  waiting_for_bytes_ = 0;
  block_header_ready_ = false;
  // Output still held back: the digest is checked when it is drained.
  if (!more_output_) CheckDigest();
}

// Called from both EndBlock and Drain, whichever finishes last. It does nothing until the stored
// digest is complete, and digest_final_ keeps the MD5 context from being finalized twice.
void TDeVxStream::CheckDigest() {
  if (digest_final_ || digest_got_ < kVxHashSize) return;
  CP("ETagFinal");
  MD5Final(computed_digest_, md5_);
  digest_final_ = true;
  CP("ETagFDONE");
  // etag_verified_ stays false here: skipping the check is not the same as passing it.
  if (skip_checks_) return;
  if (!MD5DigestsEqual(stored_digest_, computed_digest_)) {
    if (GetThreadTrace()) {
      WriteThreadTrace("Restored file hash INCORRECT: " + MD5DigestToHex(computed_digest_) +
                       ", should be: " + MD5DigestToHex(stored_digest_) + " " + name_);
    }
    failed_ = true;
    throw TRkVxStreamException("File restore failure: Hash Incorrect.");
  }
  etag_verified_ = true;
  if (GetThreadTrace()) {
    WriteThreadTrace("Restored file hash verified: " + MD5DigestToHex(computed_digest_) + " for " +
                     name_);
  }
}

// Restores the next portion of held-back output and returns its size. With a limit of 4194304,
// 10485760 bytes waiting and full LZMA pieces, successive calls give 4194304, 4194304 and 2097152.
int64_t TDeVxStream::Drain() {
  if (failed_ || !more_output_) return 0;
  const int64_t before = restored_;
  // Cleared first, since the flush sets it again if it stops at the limit once more.
  more_output_ = false;
  // Once the end block has been seen no input will follow, so the flush must empty the
  // decompressor too.
  FlushBuffer(final_flush_ || hash_offset_ >= 0);
  if (!more_output_) CheckDigest();
  return restored_ - before;
}

void TDeVxStream::ParseHeader() {
  header_ = TVxHeader::Decode(header_bytes_);
  const TVxHeader& h = header_;
  // Has its own exception type so that callers can tell an archive from data that is not Vx at
  // all.
  if (h.HasMagic(kVxMultiMagic)) {
    throw TRkThisIsAMultiVxStreamException("This is a multi-stream Vx file");
  }
  if (!h.HasMagic(kVxSingleMagic)) throw TRkVxStreamException("File is not an Vx file");
  if (h.HeaderSize != kVxHeaderSize) throw TRkVxStreamException("Invalid Vx header size");
  if (h.Version == 0 || h.Version > 3) throw TRkVxStreamException("Unsupported Vx Version");
  // Headers of version 1 are accepted without a CRC comparison.
  if (h.Version >= 2 && h.HeaderCRC != VxHeaderCRC(header_bytes_)) {
    throw TRkVxStreamException("Corrupted Vx file header (CRC check failed)");
  }
  // Every length the header states is bounded before it is used.
  if (h.FileNameLength < 0 || h.FileNameLength > kMaxNameLength) {
    FormatError("file name length of ", h.FileNameLength);
  }
  if (h.MetaSize < 0 || h.MetaSize > kMaxMetaSize) FormatError("meta size of ", h.MetaSize);
  if (h.OriginalSize < 0) FormatError("original size of ", h.OriginalSize);
  if (h.HashSize != kVxHashSize) FormatError("hash size of ", h.HashSize);
  name_len_ = h.FileNameLength;
  meta_size_ = h.MetaSize;
  extra_len_ = h.Version >= 3 ? h.ExtraTextLength() : 0;
  if (extra_len_ > kMaxExtraTextLength) FormatError("extra text length of ", extra_len_);
  // The end of the parts that follow the header directly; offsets stated in the header may lie
  // beyond it but not before it.
  const int64_t preamble_end = kVxHeaderSize + name_len_ + meta_size_ + extra_len_;
  encrypted_ = h.CryptoAlgorithm != kVxCryptoNone;
  if (encrypted_) {
    if (h.CryptoAlgorithm != kVxCryptoAES256) {
      throw TRkVxStreamException("Unsupported Crypto Algorithm");
    }
    // Settled before any data is decrypted, so a wrong password stops at the header. With checks
    // skipped, nobody is asked and a wrong one is not noticed here.
    if (!skip_checks_) PasswordDialogue();
    if (h.CryptoHeaderSize != kVxSaltSize)
      FormatError("crypto header size of ", h.CryptoHeaderSize);
    transform_ = std::make_unique<TAESCryptoTransform>(256, 2, 0);
    transform_->InitTransform(0, nullptr);
    crypto_size_ = h.CryptoHeaderSize;
    salt_.assign(static_cast<size_t>(crypto_size_), 0);
    crypto_pos_ = preamble_end;
    data_offset_ = crypto_pos_ + crypto_size_;
  } else {
    data_offset_ = preamble_end;
  }
  compressed_ = h.CompressionAlgorithm != kVxCompressionStored;
  if (compressed_ && h.CompressionAlgorithm != kVxCompressionSnappy &&
      h.CompressionAlgorithm != kVxCompressionLZMA) {
    throw TRkVxStreamException("Unsupported Compression Algorithm");
  }
  lzma_ = h.CompressionAlgorithm == kVxCompressionLZMA;
  if (name_len_ > 0) name_pos_ = kVxHeaderSize;
  if (h.Version >= 3) {
    // Version 3 may move the salt; the data then follows it unless a data offset of its own is
    // given.
    if (encrypted_ && h.CryptoHeaderOffset > 0) {
      if (h.CryptoHeaderOffset < preamble_end)
        FormatError("crypto header offset of ", h.CryptoHeaderOffset);
      crypto_pos_ = h.CryptoHeaderOffset;
      data_offset_ = crypto_pos_ + crypto_size_;
    }
    if (h.DataOffset > 0) {
      // Keeps the data from overlapping what precedes it. In an unencrypted file whose preamble
      // ends at 200, DataOffset 256 is accepted and MainWrite passes over 56 bytes, while 150 is
      // refused.
      const int64_t minimum = encrypted_ ? crypto_pos_ + crypto_size_ : preamble_end;
      if (h.DataOffset < minimum) FormatError("data offset of ", h.DataOffset);
      data_offset_ = h.DataOffset;
    }
    if (meta_size_ > 0) meta_pos_ = kVxHeaderSize + name_len_;
    if (extra_len_ > 0) extra_pos_ = kVxHeaderSize + name_len_ + meta_size_;
  }
  // Stored data, encrypted or not, takes exactly OriginalSize bytes, so the end block's place is
  // known now. For compressed data it is known only when the end mark arrives.
  if (!compressed_) hash_offset_ = data_offset_ + h.OriginalSize;
  if (lzma_) {
    // The decompressor pulls its input through LZMAInput. The lambda holds this object's address,
    // so the decoder must stay where it is in memory.
    decompressor_ = std::make_unique<TLZMA1Decompressor>(
        [this](void* b, int64_t n) { return LZMAInput(static_cast<uint8_t*>(b), n); });
    decompressor_->SetOutputLimit(h.OriginalSize);
  }
}

void TDeVxStream::PasswordDialogue() {
  bool first = true;
  if (password_.IsEmpty()) {
    if (!password_query_ || !password_query_(first, password_) || password_.IsEmpty()) {
      throw TRkVxStreamPasswordException("Password missing for Vx file");
    }
  }
  // Asks until the hash matches or the query gives up by returning false. The query changes
  // password_ in place, so the accepted password is the one later used for the key.
  while (header_.PasswordCheck != password_.PlainHash()) {
    if (!password_query_) break;
    if (!password_query_(first, password_)) break;
    first = false;
  }
  if (header_.PasswordCheck != password_.PlainHash()) {
    throw TRkVxStreamPasswordException("Password incorrect for Vx file");
  }
}

void TDeVxStream::NestedCheck(const uint8_t* data, int64_t count) {
  // Looks at the first restored piece only; if that piece has fewer than eight bytes, no nesting
  // is detected.
  if (!allow_nesting_ || count < 8 || std::memcmp(data, kVxSingleMagic, 8) != 0) return;
  if (SameTextIgnoringCase(NameTail(name_), ".VX")) return;
  // The inner decoder writes to the same target, so the target receives the innermost data, while
  // this decoder's digest still covers the bytes handed to the inner one.
  nested_ = std::make_unique<TDeVxStream>(target_, password_, cancel_, password_query_);
  // Limits the unpacking to one further level.
  nested_->SetAllowNesting(false);
  nested_->SetSkipChecks(skip_checks_);
}

void TDeVxStream::Restore(const uint8_t* data, int64_t count, bool must_take_all) {
  if (count <= 0) return;
  // Tested before writing, so no excess byte reaches the target: with OriginalSize 1000 and 900
  // restored, a piece of 200 is refused whole.
  if (restored_ + count > header_.OriginalSize) {
    failed_ = true;
    FormatError("restored data beyond the stated size of ", header_.OriginalSize);
  }
  flushed_now_ += count;
  if (restored_ == 0) NestedCheck(data, count);
  TStream* out = nested_ ? static_cast<TStream*>(nested_.get()) : target_;
  const int64_t n = out->Write(data, count);
  if (must_take_all && n != count) {
    throw TRkVxStreamException("Stream write error in TDeVxStream.FlushBuffer");
  }
  if (n > 0) {
    // The digest covers the restored plain bytes that the output accepted, not the packed ones.
    HashPiece(md5_, data, n);
    restored_ += n;
  }
}

void TDeVxStream::FlushBuffer(bool final) {
  CP("DVxFB");
  final_flush_ = final;
  // The limit applies to each flush separately, not to the stream as a whole.
  flushed_now_ = 0;
  // Input still waiting must reach the combiner before a final flush looks at it.
  if (final) SubmitPending();
  // In a final flush LZMA may still owe output although its input is used up, so an empty combiner
  // does not end it.
  if (!combiner_->HasData() && !(lzma_ && final && decompressor_)) {
    CP("DVxFBX");
    return;
  }
  // Stored data goes from TakeStoredBytes directly to Restore, so bytes in the combiner are
  // unexpected here.
  if (!compressed_) {
    failed_ = true;
    throw TRkVxStreamException("FlushBuffer called but no compression algo");
  }
  if (lzma_) {
    FlushLZMA(final);
  } else {
    FlushSnappy();
  }
  CP("DVxFBX");
}

void TDeVxStream::FlushSnappy() {
  std::unique_ptr<uint8_t[]> out;
  int64_t out_size = 0;
  while (combiner_->GetDataSize() > 8) {
    uint8_t* block = combiner_->GetDataBuffer();
    const int64_t v1 = static_cast<int32_t>(VxLE32(block));
    const int64_t v2 = static_cast<int32_t>(VxLE32(block + 4));
    if (v1 < 1 || v1 > kMaxBlockLength) {
      failed_ = true;
      FormatError("compressed chunk size of ", v1);
    }
    if (v2 < 0 || v2 > kMaxPieceLength) {
      failed_ = true;
      FormatError("decompressed chunk size of ", v2);
    }
    // Checked before the block is touched, so a held-back block stays in the combiner still
    // encrypted. A flush may exceed the limit by part of one piece.
    if (flush_output_limit_ > 0 && flushed_now_ >= flush_output_limit_) {
      more_output_ = true;
      break;
    }
    // An incomplete block waits for more input.
    if (combiner_->GetDataSize() < v1 + 8) break;
    if (encrypted_) {
      transform_->DecryptBuffer(block + 8, 0, static_cast<int32_t>(v1), block + 8, 0, false);
    }
    // The output buffer is reused and only grows; a length of 0 still gets one byte, so the
    // pointer is valid.
    if (out_size < std::max<int64_t>(v2, 1)) {
      out_size = std::max<int64_t>(v2, 1);
      out.reset(new uint8_t[static_cast<size_t>(out_size)]);
    }
    try {
      SnappyDecompress(block + 8, v1, out.get(), v2, true);
    } catch (...) {
      failed_ = true;
      throw;
    }
    // Drops the block with its header, so 1000 buffered bytes and v1 of 300 leave 692. The
    // restored bytes are in out and do not depend on it.
    combiner_->KeepOnlyLastBytes(combiner_->GetDataSize() - v1 - 8);
    Restore(out.get(), v2, true);
  }
  combiner_->KeepOnlyLastBytes(combiner_->GetDataSize());
}

// Removes the block headers and gives the decompressor one continuous input. For payloads of 300
// and 500 and a request of 600, it copies 300, steps over the next header, copies 300 more and
// keeps 200 in lzma_block_left_. A result of 0 can just mean that the next block is incomplete.
int64_t TDeVxStream::LZMAInput(uint8_t* buffer, int64_t count) {
  int64_t got = 0;
  lzma_starved_ = false;
  while (got < count) {
    if (lzma_block_left_ == 0) {
      const int64_t avail = combiner_->GetDataSize();
      if (avail < 8) {
        if (got == 0) lzma_starved_ = true;
        break;
      }
      uint8_t* block = combiner_->GetDataBuffer();
      const int64_t v1 = static_cast<int32_t>(VxLE32(block));
      if (v1 < 1 || v1 > kMaxBlockLength) {
        failed_ = true;
        FormatError("compressed chunk size of ", v1);
      }
      // A block is opened only when whole, since its payload is decrypted in a single call.
      if (avail < v1 + 8) {
        if (got == 0) lzma_starved_ = true;
        break;
      }
      // Each payload is decrypted exactly once, in stream order.
      const int64_t at = combiner_->GetDataPosition();
      if (encrypted_ && decrypted_block_at_ != at) {
        transform_->DecryptBuffer(block + 8, 0, static_cast<int32_t>(v1), block + 8, 0, false);
        decrypted_block_at_ = at;
      }
      combiner_->KeepOnlyLastBytes(avail - 8);
      lzma_block_left_ = v1;
    }
    const int64_t n = std::min(count - got, lzma_block_left_);
    std::memcpy(buffer + got, combiner_->GetDataBuffer(), static_cast<size_t>(n));
    combiner_->KeepOnlyLastBytes(combiner_->GetDataSize() - n);
    lzma_block_left_ -= n;
    got += n;
  }
  return got;
}

void TDeVxStream::FlushLZMA(bool final) {
  std::unique_ptr<uint8_t[]> out(new uint8_t[kOutputSize]);
  int32_t retries = 0;
  // Without final, decoding waits until more than 65535 bytes are buffered; with it, the loop runs
  // until no output comes or the limit is reached.
  while (combiner_->GetDataSize() > 65535 || final) {
    int64_t n;
    try {
      n = decompressor_->DecompressInto(out.get(), kOutputSize, final);
    } catch (...) {
      failed_ = true;
      throw;
    }
    if (n == 0) {
      if (final) break;
      if (cancel_ && cancel_()) throw TRkVxStreamException("Canceled");
      if (lzma_starved_) break;  // the next block is not complete yet
      // Counts calls in a row that had input but gave no output; any output sets it back to 0.
      // This keeps damaged data from looping forever.
      if (++retries > 1000) {
        failed_ = true;
        throw TRkVxStreamException("Stalled in TDeVxStream.FlushBuffer");
      }
      continue;
    }
    retries = 0;
    Restore(out.get(), n, true);
    // Tested after each piece, so more_output_ can be set when nothing is left; the next Drain
    // then returns 0 and clears it.
    if (flush_output_limit_ > 0 && flushed_now_ >= flush_output_limit_) {
      more_output_ = true;
      break;
    }
  }
}

void TDeVxStream::EnsureETagVerified() {
  // Returning without an exception is no proof of a match in these two cases; ETagVerified tells.
  if (failed_ || skip_checks_) return;
  SubmitPending();
  if (!more_output_) FlushBuffer(true);
  // Drain does the work and also compares the digest once nothing is held back.
  while (Drain() > 0) {
  }
  // Set before the checks below can throw, so the destructor does not repeat them.
  finished_ = true;
  if (nested_) nested_->EnsureETagVerified();
  if (header_parsed_ && header_.OriginalSize > 0 && restored_ >= header_.OriginalSize &&
      !etag_verified_) {
    throw TRkVxStreamException("TDeVxStream: Hash not found for this file.");
  }
  if (written_total_ == 0 && our_position_ == 0) throw TRkVxStreamException("Error: Empty Vx File");
}

int64_t TDeVxStream::Seek(int64_t offset, TSeekOrigin origin) {
  // Counts bytes that were accepted but are still pending, so callers see the position they have
  // written up to.
  const int64_t end = our_position_ + pending_fill_;
  switch (origin) {
    case TSeekOrigin::soBeginning:
      // Once the digest has matched, going to 0 restarts nothing: it falls through to the skip
      // below, and bytes sent again are dropped.
      if (offset == 0 && end != 0 && !etag_verified_) {
        // Full restart: the destination starts empty again.
        target_->SetPosition(0);
        target_->SetSize(0);
        nested_.reset();
        ResetState();
        return 0;
      }
      if (offset > end) throw TRkVxStreamException("DeVxStream cannot skip");
      // Going back undoes no decoding. It only marks where the repeated bytes begin, and Write
      // drops them up to end.
      skip_target_ = offset == end ? -1 : offset;
      return offset;
    case TSeekOrigin::soCurrent:
      if (offset != 0) throw TRkVxStreamException("DeVxStream cannot seek");
      return skip_target_ >= 0 ? skip_target_ : end;
    case TSeekOrigin::soEnd:
      if (offset != 0) throw TRkVxStreamException("This stream cannot seek");
      skip_target_ = -1;
      return end;
  }
  throw TRkVxStreamException("TDeVxStream.Seek invalid argument");
}

}  // namespace vantorell
