#pragma once
// The typed-record streams that listing files and file metadata streams are
// made of.
//
// Record format (all integers little-endian): a 4-byte total length L
// (payload + 5; written signed, read unsigned), one type byte (valid: "5" or
// any byte from "A" up), then L - 5 payload bytes; records follow one
// another with no gaps and no file header. Payloads: text as UTF-8; bytes as
// they are; a search record as the 44-byte TPortableSearchRec block and the
// entry's name in UTF-8; a stream's bytes; a digest record ("5") as the 32
// upper-case hex digits of the MD5 of every byte before it. Short records
// (listing index files) have no record header: a 2-byte length n, a signed
// 32-bit value, a flag byte, then n bytes.
//
// Writers (TBufferedWriteOnlyStream, TFormattedOutputStream) collect writes
// in memory and hand them to their target in pieces of at least two thirds
// of the buffer size. A writer's output is complete only after Finish, which
// raises when the last bytes cannot be written or the file cannot be closed;
// destroying a writer without Finish drops what is still buffered. A writer
// belongs to one thread.
//
// Readers (TBufferedReadOnlyFileStream, TFormattedInputStream) may be shared:
// every access to the source holds the stream's lock, and each consumer
// reads through its own TReadBufferState. The running digest lives in the
// stream, so digest checking is meaningful only with one consumer.
//
// The MD5 digests go through the digest hooks (foundation/digest_hooks.h),
// which the archive module fills at start-up.
#include <cstdint>
#include <memory>

#include "foundation/basic_stream.h"
#include "foundation/combiners.h"
#include "foundation/digest_hooks.h"
#include "foundation/exceptions.h"
#include "foundation/shared_streams.h"

namespace vantorell {

VANTORELL_EXCEPTION(EStreamFormatError, SoftException);
VANTORELL_EXCEPTION(EStreamWriteError, SoftException);
VANTORELL_EXCEPTION(EStreamVerifyError, SoftException);

// The 44-byte block at the start of a search-record payload. Times are
// FILETIMEs (100-ns ticks since 1601-01-01 UTC). Last write comes before
// last access here, unlike the find data the block is made from.
struct TPortableSearchRec {
  static constexpr uint32_t kSize = 44;
  uint32_t BlockSize = kSize;
  uint32_t Attributes = 0;
  int64_t Size = 0;
  int64_t CreationTime = 0;
  int64_t LastWriteTime = 0;
  int64_t LastAccessTime = 0;
  uint32_t Reserved = 0;

  void Encode(uint8_t (&block)[kSize]) const;
  static TPortableSearchRec Decode(const uint8_t (&block)[kSize]);
};

class TBufferedWriteOnlyStream : public TRkBasicStream {
 public:
  // Creates the file (replacing an existing one; other opens for writing
  // refused), or with an empty name writes into memory. The stream owns it.
  TBufferedWriteOnlyStream(const UnicodeString& file_name, int64_t buffer_size);
  // Writes into a stream that the caller owns.
  TBufferedWriteOnlyStream(TStream* target, int64_t buffer_size);
  // Frees the buffer and an owned target; writes nothing (see Finish).
  ~TBufferedWriteOnlyStream() override;
  TBufferedWriteOnlyStream(const TBufferedWriteOnlyStream&) = delete;
  TBufferedWriteOnlyStream& operator=(const TBufferedWriteOnlyStream&) = delete;

  // SoftException "This stream is write-only".
  int64_t Read(void* buffer, int64_t count) override;
  // Always takes all count bytes.
  int64_t Write(const void* buffer, int64_t count) override;
  // Only reports the position (Seek(Position, beginning), Seek(0, current),
  // Seek(0, end)); anything else raises SoftException "This stream cannot
  // seek".
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  // The bytes accepted so far.
  int64_t GetSize() override { return position_; }
  bool CanRead() override { return false; }
  // False for derived classes too (the name test only knows this class).
  bool CanSeek() override { return false; }
  const char* ClassName() const override { return "TBufferedWriteOnlyStream"; }

  // The name of the file the stream writes into; empty for other targets.
  virtual UnicodeString GetFileName();
  // Hands every buffered byte to the target. EStreamWriteError "Stream write
  // error in TBufferedWriteOnlyStream.FlushBuffer" when the target takes
  // fewer (what it did not take stays buffered). Final marks the last call,
  // for derived classes.
  virtual void FlushBuffer(bool final);
  void Flush() { FlushBuffer(false); }
  // Completes the output: FlushBuffer(true), then closes a file the stream
  // created. Raises when either fails; the output is then incomplete.
  virtual void Finish();
  bool Finished() const { return finished_; }

  // Switching on starts a fresh MD5 of the bytes written from then on.
  void SetCalcHash(bool value);
  bool GetCalcHash() const { return calc_hash_; }
  // The 32 upper-case hex digits of that MD5 so far (it runs on unchanged).
  RawByteString GetHashHex();

  // A short record: 2-byte length, value, flag, then the bytes of s.
  // SoftException "string too long" for more than 65,535 bytes.
  void WriteShortRecord(const RawByteString& s, int32_t value, uint8_t flag);

 protected:
  // A fresh combiner of the buffer size; position 0. Derived classes that
  // replace the target call it from their constructors.
  void InitBuffer();

  int64_t position_ = 0;
  int64_t buffer_size_;
  int64_t flush_at_ = 0;
  TStream* target_ = nullptr;
  std::unique_ptr<TStream> owned_target_;
  bool calc_hash_ = false;
  TETagContext digest_{};
  std::unique_ptr<TWriteCombiner> combiner_;
  bool finished_ = false;
};

class TFormattedOutputStream : public TBufferedWriteOnlyStream {
 public:
  using TBufferedWriteOnlyStream::TBufferedWriteOnlyStream;
  const char* ClassName() const override { return "TFormattedOutputStream"; }

  // The 5-byte record header. A payload that does not fit the length field
  // raises EStreamFormatError.
  void WriteHeader(uint8_t rec_type, int64_t payload_len);
  void WriteRawBytes(const RawByteString& s);
  // A text record (UTF-8 payload).
  void WriteString(uint8_t rec_type, const UnicodeString& text);
  // A record whose payload is the bytes of s.
  void WriteRawRecord(uint8_t rec_type, const RawByteString& s);
  // A search record: the block, then the name in UTF-8.
  void WriteSearchRec(uint8_t rec_type, const TPortableSearchRec& rec, const UnicodeString& name);
  // A record holding all of source, from its first byte. Nothing for a
  // source that cannot tell its size; EStreamFormatError
  // "TFormattedOutputStream.WriteStream: Stream Size Mismatch" when it
  // delivers another number of bytes than its size.
  void WriteStream(uint8_t rec_type, TStream* source);
  // A "5" record with the running digest; meaningful only when the digest
  // was switched on before the stream's first byte.
  void WriteDigestRecord();

 private:
  RawByteString scratch_;  // the UTF-8 of the text at hand, its capacity reused
};

// One consumer's read buffer and position in a shared reader.
struct TReadBufferState {
  std::unique_ptr<uint8_t[]> Buffer;
  int64_t BufferSize = 0;  // the length of Buffer
  int64_t BufferStart = 0;
  int64_t BufferLen = 0;
  int64_t Position = 0;
};
// Gives the state a buffer of size bytes and position 0, unless it has one.
void InitReadBufferState(TReadBufferState& state, int64_t size);
// Empties every field.
void ClearReadBufferState(TReadBufferState& state);

// A record header as read: total length (unsigned) and type.
struct TRecordHeader {
  uint32_t Length = 0;
  uint8_t RecType = 0;
  int64_t PayloadSize() const { return static_cast<int64_t>(Length) - 5; }
};

class TBufferedReadOnlyFileStream : public TThreadsafeStream {
 public:
  // Opens the file for reading (other opens for writing refused).
  explicit TBufferedReadOnlyFileStream(const UnicodeString& file_name);
  ~TBufferedReadOnlyFileStream() override;
  TBufferedReadOnlyFileStream(const TBufferedReadOnlyFileStream&) = delete;
  TBufferedReadOnlyFileStream& operator=(const TBufferedReadOnlyFileStream&) = delete;

  // The source's size, taken once at creation.
  int64_t GetSize() override { return source_size_; }
  // SoftException "This stream is read-only".
  int64_t Write(const void* buffer, int64_t count) override;
  const char* ClassName() const override { return "TBufferedReadOnlyFileStream"; }

  // Delivers up to count bytes at the state's position (fewer only at the
  // end of the data), through the state's buffer; a request larger than
  // the buffer is read straight into the caller's buffer.
  int64_t ReadBuffered(void* buffer, int64_t count, TReadBufferState& state);
  // s := the next len bytes (cut to what was delivered); the count.
  int64_t ReadRawString(RawByteString& s, int64_t len, TReadBufferState& state);
  // Passes over len bytes (they still count in the digest); the count.
  int64_t SkipBytes(int64_t len, TReadBufferState& state);

  // Switching on starts a fresh MD5 of the bytes delivered from then on.
  void SetCalcHash(bool value);
  bool GetCalcHash() const { return calc_hash_; }
  // The 32 upper-case hex digits of that MD5 so far. With keep_state the
  // running digest goes on unchanged; without it is used up.
  RawByteString GetHashHex(bool keep_state);

 protected:
  // Reads a stream that the caller owns.
  explicit TBufferedReadOnlyFileStream(TStream* source);

  TStream* source_;
  std::unique_ptr<TStream> owned_source_;
  int64_t source_size_;
  bool calc_hash_ = false;
  TETagContext digest_{};

 private:
  TBufferedReadOnlyFileStream(std::unique_ptr<TStream> source);
  static std::unique_ptr<TStream> OpenSource(const UnicodeString& file_name);
};

class TFormattedInputStream : public TBufferedReadOnlyFileStream {
 public:
  using TBufferedReadOnlyFileStream::TBufferedReadOnlyFileStream;
  // Reads a stream that the caller owns.
  explicit TFormattedInputStream(TStream* stream) : TBufferedReadOnlyFileStream(stream) {}
  const char* ClassName() const override { return "TFormattedInputStream"; }

  // The next record's header; false at the end of the records (a header cut
  // short included). An invalid header (type, length, or a payload past the
  // end) raises EStreamFormatError "Invalid stream record type: <type>" with
  // raise_on_error, else returns false. With digest checking on, "5" records
  // are verified against the bytes before them and consumed (a mismatch
  // raises EStreamVerifyError). After true the caller consumes exactly the
  // payload before the next call.
  bool ReadHeader(TRecordHeader& header, TReadBufferState& state, bool raise_on_error);
  // A text payload; EStreamFormatError "Invalid formatted input stream" for
  // a length below 5.
  void ReadString(UnicodeString& text, const TRecordHeader& header, TReadBufferState& state);
  // A bytes payload.
  void ReadRawPayload(RawByteString& s, const TRecordHeader& header, TReadBufferState& state);
  // Passes over the payload.
  void SkipPayload(const TRecordHeader& header, TReadBufferState& state);
  // Copies a stream payload into dest; the byte count.
  int64_t ReadStream(const TRecordHeader& header, TStream* dest, TReadBufferState& state);
  // A search-record payload. False (payload passed over) when it is too
  // short to hold the block, or when the block is cut; EStreamFormatError
  // "Invalid TPortableSearchRec Size" for a block size below 44.
  bool ReadSearchRec(const TRecordHeader& header, TPortableSearchRec& rec, UnicodeString& name,
                     TReadBufferState& state);
  // The next short record; the bytes of s read, or -1 at the end of the data
  // (a header cut short included).
  int64_t ReadShortRecord(RawByteString& s, int32_t& value, uint8_t& flag, TReadBufferState& state);

 private:
  // Text payloads on their way to UTF-16, per thread: a shared reader has
  // one consumer per thread.
  static thread_local RawByteString scratch_;
};

}  // namespace vantorell
