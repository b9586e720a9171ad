/*
 * Writes and reads streams of typed records, with an optional MD5 digest over the bytes passed
 * through. A record is a 5-byte header, the little-endian total length and the type, followed by
 * the payload. The writer collects bytes in a combiner and hands them to its target at a
 * threshold, so Finish must push out the rest. A reader's position and buffer live in a
 * TReadBufferState given by the caller, who calls ReadHeader and then reads or skips the payload
 * before the next header. While hashing is on, ReadHeader checks digest records itself.
 */
#include "foundation/record_streams.h"

#include <algorithm>
#include <cstring>

#include "foundation/checkpoints.h"
#include "foundation/critical_section.h"
#include "foundation/utf8_file_stream.h"

namespace vantorell {
namespace {

// The largest payload whose total length still fits the signed length field.
constexpr int64_t kMaxPayload = 0x7FFFFFFF - 5;
// Caps the copy buffer of ReadStream, so that memory use does not grow with the payload.
constexpr int64_t kMaxPiece = 1048576;

// Shifts make the stored order independent of the machine: 0x01020304 is written as 04 03 02 01.
void PutLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

void PutLE64(uint8_t* p, int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  PutLE32(p, static_cast<uint32_t>(u));
  PutLE32(p + 4, static_cast<uint32_t>(u >> 32));
}

uint32_t GetLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

int64_t GetLE64(const uint8_t* p) {
  return static_cast<int64_t>(static_cast<uint64_t>(GetLE32(p)) |
                              static_cast<uint64_t>(GetLE32(p + 4)) << 32);
}

// Takes the context by value: MD5Final works on the copy, and the caller's running digest can go
// on.
RawByteString FinishedHex(TETagContext context) {
  TETagDigest digest;
  digests::MD5Final(digest, context);
  return digests::MD5DigestToHex(digest);
}

// Types start at "A" (0x41); the one exception is "5" (0x35), the digest record.
bool ValidRecordType(uint8_t type) { return type >= 0x41 || type == 0x35; }

}  // namespace

// --------------------------------------------------------- TPortableSearchRec

void TPortableSearchRec::Encode(uint8_t (&block)[kSize]) const {
  // Fields go to fixed offsets rather than being copied as a struct, so padding never reaches the
  // stream. The last one ends at 40 + 4 = 44 bytes.
  PutLE32(block, BlockSize);
  PutLE32(block + 4, Attributes);
  PutLE64(block + 8, Size);
  PutLE64(block + 16, CreationTime);
  PutLE64(block + 24, LastWriteTime);
  PutLE64(block + 32, LastAccessTime);
  PutLE32(block + 40, Reserved);
}

TPortableSearchRec TPortableSearchRec::Decode(const uint8_t (&block)[kSize]) {
  TPortableSearchRec rec;
  rec.BlockSize = GetLE32(block);
  rec.Attributes = GetLE32(block + 4);
  rec.Size = GetLE64(block + 8);
  rec.CreationTime = GetLE64(block + 16);
  rec.LastWriteTime = GetLE64(block + 24);
  rec.LastAccessTime = GetLE64(block + 32);
  rec.Reserved = GetLE32(block + 40);
  return rec;
}

// --------------------------------------------------- TBufferedWriteOnlyStream

TBufferedWriteOnlyStream::TBufferedWriteOnlyStream(const UnicodeString& file_name,
                                                   int64_t buffer_size)
    : buffer_size_(buffer_size) {
  // Without a file name the output collects in an owned memory stream.
  if (file_name.empty()) {
    owned_target_ = std::make_unique<TMemoryStream>();
  } else {
    owned_target_ = std::make_unique<TUtf8FileStream>(file_name, fmCreate | fmShareDenyWrite);
  }
  target_ = owned_target_.get();
  InitBuffer();
}

TBufferedWriteOnlyStream::TBufferedWriteOnlyStream(TStream* target, int64_t buffer_size)
    : buffer_size_(buffer_size), target_(target) {
  // The target is borrowed here: it must outlive this stream, and Finish flushes to it but does
  // not close it.
  InitBuffer();
}

// Does not flush; bytes still in the combiner are dropped unless Finish ran before.
TBufferedWriteOnlyStream::~TBufferedWriteOnlyStream() = default;

void TBufferedWriteOnlyStream::InitBuffer() {
  combiner_ = std::make_unique<TWriteCombiner>(buffer_size_);
  // Flushing starts at two thirds of the buffer size: with 3000 bytes, the write that brings the
  // data to 2000 or more triggers it.
  flush_at_ = buffer_size_ * 2 / 3;
  position_ = 0;
}

int64_t TBufferedWriteOnlyStream::Read(void*, int64_t) {
  throw SoftException("This stream is write-only");
}

int64_t TBufferedWriteOnlyStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  combiner_->AddData(position_, buffer, count);
  if (calc_hash_) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    for (int64_t left = count; left > 0;) {
      // MD5Update takes a 32-bit length, so larger writes are hashed in pieces of at most 1 GiB.
      const int32_t piece = static_cast<int32_t>(std::min<int64_t>(left, 0x40000000));
      digests::MD5Update(digest_, p, piece);
      p += piece, left -= piece;
    }
  }
  // Advanced before the flush. If the flush throws, these bytes are already counted, hashed and
  // held in the combiner, so the caller must not write them again.
  position_ += count;
  if (combiner_->GetDataSize() >= flush_at_) FlushBuffer(false);
  return count;
}

int64_t TBufferedWriteOnlyStream::Seek(int64_t offset, TSeekOrigin origin) {
  // Only seeks that would not move are accepted, which keeps position and size queries working.
  // After 10 bytes, offset 10 from the beginning returns 10 and offset 9 throws.
  const bool report = (origin == TSeekOrigin::soBeginning && offset == position_) ||
                      (origin == TSeekOrigin::soCurrent && offset == 0) ||
                      (origin == TSeekOrigin::soEnd && offset == 0);
  if (!report) throw SoftException("This stream cannot seek");
  return position_;
}

UnicodeString TBufferedWriteOnlyStream::GetFileName() {
  if (auto* file = dynamic_cast<TUtf8FileStream*>(target_)) return Utf8Decode(file->FileName());
  return UnicodeString();
}

void TBufferedWriteOnlyStream::FlushBuffer(bool) {
  CP("BWOS.FB");
  if (combiner_ && combiner_->HasData()) {
    CP("BWOS.FB1");
    // The target may take a large piece in several writes; whatever it took
    // leaves the buffer, so that a retry never writes a byte twice.
    while (combiner_->HasData()) {
      const int64_t size = combiner_->GetDataSize();
      const int64_t n = target_->Write(combiner_->GetDataBuffer(), size);
      if (n <= 0) {
        throw EStreamWriteError("Stream write error in TBufferedWriteOnlyStream.FlushBuffer");
      }
      // Of 100 bytes with 60 taken, the last 40 stay for the next round. If that round throws,
      // they are still here for a later flush.
      combiner_->KeepOnlyLastBytes(size - n);
    }
    CP("BWOS.FB2");
    combiner_->Clear();
  }
  CP("BWOS.FBX");
}

void TBufferedWriteOnlyStream::Finish() {
  if (finished_) return;
  FlushBuffer(true);
  // A borrowed target leaves owned_target_ null, so the cast gives null and nothing is closed.
  if (auto* file = dynamic_cast<TUtf8FileStreamBase*>(owned_target_.get())) file->Close();
  // Set last, so a Finish that threw can be called again; after success further calls do nothing.
  finished_ = true;
}

void TBufferedWriteOnlyStream::SetCalcHash(bool value) {
  // Switching on twice must not restart a running digest. Switching off leaves the digest as it
  // is, so GetHashHex can still be called.
  if (value == calc_hash_) return;
  calc_hash_ = value;
  if (value) digests::MD5Init(digest_);
}

RawByteString TBufferedWriteOnlyStream::GetHashHex() { return FinishedHex(digest_); }

void TBufferedWriteOnlyStream::WriteShortRecord(const RawByteString& s, int32_t value,
                                                uint8_t flag) {
  // The length field has two bytes. The layout is length, value, flag, then the text: "abc" with
  // value 1 and flag 0 gives 03 00 01 00 00 00 00 and the three letters. ReadShortRecord is the
  // counterpart; ReadHeader cannot parse this form.
  if (s.size() > 65535) throw SoftException("string too long");
  uint8_t header[7];
  header[0] = static_cast<uint8_t>(s.size());
  header[1] = static_cast<uint8_t>(s.size() >> 8);
  PutLE32(header + 2, static_cast<uint32_t>(value));
  header[6] = flag;
  Write(header, sizeof header);
  if (!s.empty()) Write(s.data(), static_cast<int64_t>(s.size()));
}

// ----------------------------------------------------- TFormattedOutputStream

void TFormattedOutputStream::WriteHeader(uint8_t rec_type, int64_t payload_len) {
  CP("FOS.WRH");
  // Checked before anything is written, so a refused record leaves the stream unchanged.
  if (payload_len < 0 || payload_len > kMaxPayload) {
    throw EStreamFormatError("Record payload of " + std::to_string(payload_len) +
                             " bytes does not fit a record");
  }
  uint8_t header[5];
  // The stored length counts the header too: a payload of 10 bytes is stored as 15. The caller
  // must then write exactly payload_len bytes, because the reader finds the next record by this
  // length.
  PutLE32(header, static_cast<uint32_t>(payload_len + 5));
  header[4] = rec_type;
  Write(header, sizeof header);
  CP("FOS.WRHX");
}

void TFormattedOutputStream::WriteRawBytes(const RawByteString& s) {
  if (!s.empty()) Write(s.data(), static_cast<int64_t>(s.size()));
}

void TFormattedOutputStream::WriteString(uint8_t rec_type, const UnicodeString& text) {
  // Encoded first, since the header needs the length in UTF-8 bytes, not in characters.
  Utf8EncodeTo(text, scratch_);
  WriteRawRecord(rec_type, scratch_);
}

void TFormattedOutputStream::WriteRawRecord(uint8_t rec_type, const RawByteString& s) {
  WriteHeader(rec_type, static_cast<int64_t>(s.size()));
  WriteRawBytes(s);
}

void TFormattedOutputStream::WriteSearchRec(uint8_t rec_type, const TPortableSearchRec& rec,
                                            const UnicodeString& name) {
  Utf8EncodeTo(name, scratch_);
  uint8_t block[TPortableSearchRec::kSize];
  TPortableSearchRec out = rec;
  // Set here whatever the caller's rec holds, because ReadSearchRec rejects a smaller block size.
  out.BlockSize = TPortableSearchRec::kSize;
  out.Encode(block);
  // The name has no length of its own; it is what remains after the block. A name of 2 bytes gives
  // a total of 5 + 44 + 2 = 51.
  WriteHeader(rec_type, TPortableSearchRec::kSize + static_cast<int64_t>(scratch_.size()));
  Write(block, sizeof block);
  WriteRawBytes(scratch_);
}

void TFormattedOutputStream::WriteStream(uint8_t rec_type, TStream* source) {
  CP("FOS.WS");
  // The whole source is written, whatever its position was.
  source->SetPosition(0);
  const int64_t size = source->GetSize();
  if (size >= 0) {
    CP("FOS.WS1");
    WriteHeader(rec_type, size);
    CP("FOS.WS2");
    // The header with the full size is already out, so a shorter copy would make the reader take
    // following bytes as payload; hence the throw.
    if (RkCopyStream(source, this, size) != size) {
      CP("FOS.WS3");
      throw EStreamFormatError("TFormattedOutputStream.WriteStream: Stream Size Mismatch");
    }
  }
  CP("FOS.WSX");
}

// The hash is taken before this record's header is written, so it covers what precedes the record.
// The record itself then enters the running digest, and ReadHeader follows the same order.
void TFormattedOutputStream::WriteDigestRecord() { WriteRawRecord('5', GetHashHex()); }

// ------------------------------------------------------------ TReadBufferState

void InitReadBufferState(TReadBufferState& state, int64_t size) {
  // A state that already has a buffer keeps its size, contents and position; the new size is
  // ignored.
  if (state.Buffer && state.BufferSize > 0) return;
  size = std::max<int64_t>(size, 0);
  // With no buffer, BufferSize is 0 and ReadBuffered reads straight from the source.
  state.Buffer = size > 0 ? std::make_unique_for_overwrite<uint8_t[]>(size) : nullptr;
  state.BufferSize = size;
  state.BufferStart = state.BufferLen = state.Position = 0;
}

void ClearReadBufferState(TReadBufferState& state) {
  state.Buffer.reset();
  // Position returns to 0 as well, so a state cleared in the middle of a stream starts over.
  state.BufferSize = state.BufferStart = state.BufferLen = state.Position = 0;
}

// ------------------------------------------------- TBufferedReadOnlyFileStream

std::unique_ptr<TStream> TBufferedReadOnlyFileStream::OpenSource(const UnicodeString& file_name) {
  CP("BROFS.CR");
  auto source = std::make_unique<TUtf8FileStream>(file_name, fmOpenRead | fmShareDenyWrite);
  CP("BROFS.CR1");
  return source;
}

TBufferedReadOnlyFileStream::TBufferedReadOnlyFileStream(const UnicodeString& file_name)
    : TBufferedReadOnlyFileStream(OpenSource(file_name)) {
  CP("BROFS.CRX");
}

TBufferedReadOnlyFileStream::TBufferedReadOnlyFileStream(std::unique_ptr<TStream> source)
    : TBufferedReadOnlyFileStream(source.get()) {
  // Ownership is taken after the delegated constructor has used the raw pointer; if that one
  // throws, the parameter still frees the source.
  owned_source_ = std::move(source);
}

TBufferedReadOnlyFileStream::TBufferedReadOnlyFileStream(TStream* source)
    : TThreadsafeStream(source), source_(source) {
  CP("BROFS.CR2");
  // Taken once: ReadHeader and SkipBytes measure the remaining bytes against this value, so later
  // growth of the source is not seen.
  source_size_ = source->GetSize();
  CP("BROFS.CR3");
}

TBufferedReadOnlyFileStream::~TBufferedReadOnlyFileStream() = default;

int64_t TBufferedReadOnlyFileStream::Write(const void*, int64_t) {
  throw SoftException("This stream is read-only");
}

int64_t TBufferedReadOnlyFileStream::ReadBuffered(void* buffer, int64_t count,
                                                  TReadBufferState& state) {
  if (count <= 0) return 0;
  int64_t n;
  // A request larger than the buffer bypasses it and leaves its contents alone.
  if (state.BufferSize < count) {
    {
      // Seek and Read must share one lock, or a reader with another state could move the source
      // between them.
      TRkLockGuard guard(*this);
      Seek(state.Position, TSeekOrigin::soBeginning);
      n = Read(buffer, count);
    }
    n = std::max<int64_t>(n, 0);
  } else {
    // The buffer serves a request only when it holds all of it; otherwise it is refilled from
    // Position. With bytes 0 to 99 buffered, 20 bytes at 90 cause a refill starting at 90.
    if (!(state.BufferStart <= state.Position &&
          state.BufferStart + state.BufferLen >= state.Position + count)) {
      state.BufferLen = 0;  // nothing stays buffered when the read fails
      {
        TRkLockGuard guard(*this);
        Seek(state.Position, TSeekOrigin::soBeginning);
        state.BufferLen = std::max<int64_t>(Read(state.Buffer.get(), state.BufferSize), 0);
      }
      state.BufferStart = state.Position;
    }
    // Near the end of the source fewer bytes may be there: 5 buffered for a request of 20 gives 5,
    // and at the end 0.
    n = std::clamp<int64_t>(state.BufferLen - (state.Position - state.BufferStart), 0, count);
    std::memcpy(buffer, state.Buffer.get() + (state.Position - state.BufferStart),
                static_cast<size_t>(n));
  }
  // Only delivered bytes are hashed, not those read ahead. The digest belongs to the stream, not
  // to the state, so hashing needs one reader going through in order.
  if (calc_hash_ && n > 0) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    for (int64_t left = n; left > 0;) {
      const int32_t piece = static_cast<int32_t>(std::min<int64_t>(left, 0x40000000));
      digests::MD5Update(digest_, p, piece);
      p += piece, left -= piece;
    }
  }
  state.Position += n;
  return n;
}

int64_t TBufferedReadOnlyFileStream::ReadRawString(RawByteString& s, int64_t len,
                                                   TReadBufferState& state) {
  if (len <= 0) {
    s.clear();
    return 0;
  }
  s.resize(static_cast<size_t>(len));
  const int64_t n = ReadBuffered(s.data(), len, state);
  // After a short read the string is cut to the bytes that arrived; callers see the end only from
  // the length.
  if (n < len) s.resize(static_cast<size_t>(n));
  return n;
}

int64_t TBufferedReadOnlyFileStream::SkipBytes(int64_t len, TReadBufferState& state) {
  if (len <= 0) return 0;
  // Without hashing, skipping just moves the position, up to the end: at 90 of 100 bytes, skipping
  // 20 gives 10. With hashing, the bytes must be read so that the digest includes them.
  if (!calc_hash_) {
    const int64_t n = std::clamp<int64_t>(source_size_ - state.Position, 0, len);
    state.Position += n;
    return n;
  }
  uint8_t piece[4096];
  int64_t done = 0;
  while (done < len) {
    const int64_t n = ReadBuffered(
        piece, std::min<int64_t>(len - done, static_cast<int64_t>(sizeof piece)), state);
    if (n <= 0) break;
    done += n;
  }
  return done;
}

void TBufferedReadOnlyFileStream::SetCalcHash(bool value) {
  if (value == calc_hash_) return;
  calc_hash_ = value;
  if (value) digests::MD5Init(digest_);
}

RawByteString TBufferedReadOnlyFileStream::GetHashHex(bool keep_state) {
  if (keep_state) return FinishedHex(digest_);
  TETagDigest digest;
  // Finishes the running digest itself. To hash again, switch SetCalcHash off and on, since
  // setting the same value does nothing.
  digests::MD5Final(digest, digest_);
  return digests::MD5DigestToHex(digest);
}

// ------------------------------------------------------ TFormattedInputStream

bool TFormattedInputStream::ReadHeader(TRecordHeader& header, TReadBufferState& state,
                                       bool raise_on_error) {
  // A loop, not a call per digest record: a stream may hold any number.
  for (;;) {
    TETagContext before{};
    // Kept from before the header, because ReadBuffered adds the header bytes to the digest while
    // the writer's hash excludes them.
    if (calc_hash_) before = digest_;
    uint8_t raw[5];
    // The end of the stream and a cut-off header both give false, even with raise_on_error.
    if (ReadBuffered(raw, 5, state) < 5) return false;
    const uint32_t length = GetLE32(raw);
    const uint8_t type = raw[4];
    // Position is already past the header. With a header at 80 in a source of 100 bytes, 15
    // remain, so the largest valid length is 20.
    const bool valid = ValidRecordType(type) && length >= 5 &&
                       static_cast<int64_t>(length) - 5 <= source_size_ - state.Position;
    if (!valid) {
      if (raise_on_error) {
        throw EStreamFormatError("Invalid stream record type: " +
                                 RawByteString(1, static_cast<char>(type)));
      }
      return false;
    }
    header.Length = length;
    header.RecType = type;
    // With hashing off, digest records are returned like others and the caller must read or skip
    // them.
    if (!(calc_hash_ && type == '5')) return true;
    const RawByteString computed = FinishedHex(before);
    RawByteString stored;
    // Read through the digest on purpose: the writer's running hash includes its digest records,
    // so a later one would not match otherwise.
    ReadRawString(stored, header.PayloadSize(), state);
    if (stored != computed) {
      throw EStreamVerifyError("FormattedInputStream Hash Mismatch: " + stored + "<>" + computed);
    }
  }
}

// One buffer per thread, reused between calls, so threads reading with their own states do not
// overwrite each other's text.
thread_local RawByteString TFormattedInputStream::scratch_;

void TFormattedInputStream::ReadString(UnicodeString& text, const TRecordHeader& header,
                                       TReadBufferState& state) {
  ReadRawPayload(scratch_, header, state);
  Utf8DecodeTo(scratch_, text);
}

void TFormattedInputStream::ReadRawPayload(RawByteString& s, const TRecordHeader& header,
                                           TReadBufferState& state) {
  if (header.Length < 5) throw EStreamFormatError("Invalid formatted input stream");
  // A short read is not reported here; s is then shorter than the payload size.
  ReadRawString(s, header.PayloadSize(), state);
}

void TFormattedInputStream::SkipPayload(const TRecordHeader& header, TReadBufferState& state) {
  // ReadHeader starts at the state's position, so a payload that is not read must be skipped.
  SkipBytes(header.PayloadSize(), state);
}

int64_t TFormattedInputStream::ReadStream(const TRecordHeader& header, TStream* dest,
                                          TReadBufferState& state) {
  int64_t rest = header.PayloadSize();
  if (rest <= 0) return 0;
  const int64_t piece = std::min(rest, kMaxPiece);
  const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(piece));
  int64_t total = 0;
  while (rest > 0) {
    // The data goes to dest at its current position. Unlike ReadRawPayload, a source that ends
    // early throws, though dest has then received part of the payload.
    const int64_t n = ReadBuffered(buffer.get(), std::min(piece, rest), state);
    if (n < 1) throw EStreamFormatError("Stream Read Error in TFormattedInputStream.ReadStream");
    if (dest->Write(buffer.get(), n) < n) {
      throw EStreamWriteError("Stream Write Error in TFormattedInputStream.ReadStream");
    }
    rest -= n;
    total += n;
  }
  return total;
}

bool TFormattedInputStream::ReadSearchRec(const TRecordHeader& header, TPortableSearchRec& rec,
                                          UnicodeString& name, TReadBufferState& state) {
  // Too short for a block: passed over, so the next record is found.
  if (header.Length <= 48) {
    // Header and block take 5 + 44 = 49 bytes, so a length of 49 is the smallest accepted and
    // means an empty name.
    SkipPayload(header, state);
    return false;
  }
  uint8_t block[TPortableSearchRec::kSize];
  if (ReadBuffered(block, sizeof block, state) < static_cast<int64_t>(sizeof block)) return false;
  const TPortableSearchRec read = TPortableSearchRec::Decode(block);
  if (read.BlockSize < TPortableSearchRec::kSize) {
    throw EStreamFormatError("Invalid TPortableSearchRec Size");
  }
  // Assigned only after the size check, so a failed call leaves the caller's rec unchanged.
  rec = read;
  ReadRawString(scratch_, static_cast<int64_t>(header.Length) - 49, state);
  Utf8DecodeTo(scratch_, name);
  return true;
}

int64_t TFormattedInputStream::ReadShortRecord(RawByteString& s, int32_t& value, uint8_t& flag,
                                               TReadBufferState& state) {
  uint8_t header[7];
  if (ReadBuffered(header, sizeof header, state) < static_cast<int64_t>(sizeof header)) {
    // -1 means no complete header was left, as at the end of the stream, while 0 is a record with
    // an empty text; value and flag stay untouched.
    s.clear();
    return -1;
  }
  const int64_t n = static_cast<int64_t>(header[0]) | static_cast<int64_t>(header[1]) << 8;
  value = static_cast<int32_t>(GetLE32(header + 2));
  flag = header[6];
  // May be less than the stored length when the source ends inside the text.
  return ReadRawString(s, n, state);
}

}  // namespace vantorell
