#pragma once
// Restoring the data of a single Vx stream.
//
// TDeVxStream is a write-only stream: whoever holds the Vx bytes writes them
// into it in any chunking; it decodes header, name, meta block, extra text,
// crypto header, data blocks and end block as they arrive, writes the
// restored data to its destination, keeps a running MD5 of it and compares
// the stored digest at the end block. A refused header is a refused write
// (Write returns 0) with the thread's last error 13 (86 for a missing or
// wrong password). Every length the stream states is bounded before it is
// used, so hostile input costs no large allocation. Encrypted data carries no
// authentication code (see vx_format.h).
//
// TDeVxReadStream turns that around: a read-only stream over a source that
// holds a Vx stream; its reads pull source bytes through an inner
// TDeVxStream.
//
// Both belong to one thread; nothing is locked. Neither owns the source or
// destination it is given (except where a constructor says so).
#include <cstdint>
#include <functional>
#include <memory>

#include "archive/vx_format.h"
#include "foundation/digest_hooks.h"
#include "foundation/record_streams.h"

namespace vantorell {

class TAESCryptoTransform;
class TLZMA1Decompressor;
class tRkFile;

// Asked for a password: first is true on the first request; true when it
// put one into password.
using TVxPasswordQuery = std::function<bool(bool first, TPasswordString& password)>;
// True cancels.
using TVxCancelQuery = std::function<bool()>;

class TDeVxStream : public TBufferedWriteOnlyStream {
 public:
  // Bounds of what a stream may state (refused as a format error beyond).
  static constexpr int64_t kMaxBlockLength = 64 << 20;
  // A Snappy block restores one piece of the source (at most 4 MiB).
  static constexpr int64_t kMaxPieceLength = 4194304;
  static constexpr int64_t kMaxNameLength = 65536;
  static constexpr int64_t kMaxExtraTextLength = 1 << 20;
  static constexpr int64_t kMaxMetaSize = 8 << 20;

  TDeVxStream(TStream* destination, const TPasswordString& password,
              TVxCancelQuery cancel = nullptr, TVxPasswordQuery password_query = nullptr);
  // Into a file that the decoder creates (replacing an existing one) and
  // owns; Finish closes it, so that a failed close is seen.
  TDeVxStream(const UnicodeString& destination_file_name, const TPasswordString& password,
              TVxCancelQuery cancel = nullptr, TVxPasswordQuery password_query = nullptr);
  // Into an open file (not owned; it stays open), written through a file
  // stream that the decoder owns. SoftException "Destination not open when
  // trying to create TDeVxStream" for a file that is not open.
  TDeVxStream(tRkFile* destination, const TPasswordString& password,
              TVxCancelQuery cancel = nullptr, TVxPasswordQuery password_query = nullptr);
  ~TDeVxStream() override;

  // Takes any chunk of the Vx stream; count, or 0 when the header was
  // refused (last error 13 or 86).
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  const char* ClassName() const override { return "TDeVxStream"; }
  bool AvoidRewind() override { return true; }
  UnicodeString GetFileName() override;
  void FlushBuffer(bool final) override;
  // The final flush and checks (FlushBuffer alone does not check), then
  // the close of a destination file the decoder created.
  void Finish() override;

  // The decoding state machine: bytes consumed.
  int64_t MainWrite(const uint8_t* buffer, int64_t count);
  // Submits what is pending, flushes finally and checks that the digest was
  // seen: "TDeVxStream: Hash not found for this file." when all data was
  // restored but no digest verified, "Error: Empty Vx File" when nothing was
  // written at all. Nothing for a failed decoder or with skip-checks.
  void EnsureETagVerified();
  void SubmitPending();

  int64_t WaitingForBytes() const { return waiting_for_bytes_; }
  bool WaitingForBlockHeader() const { return waiting_for_block_header_; }
  bool ETagVerified() const { return etag_verified_; }
  bool Failed() const { return failed_; }
  bool HeaderParsed() const { return header_parsed_; }
  const TVxHeader& Header() const { return header_; }
  // The decoded metadata block; null when the stream has none.
  TStream* DecryptedMetaStream() const { return decrypted_meta_; }
  RawByteString StoredName() const { return name_; }
  RawByteString ExtraText() const { return extra_; }
  // The verified digest as hex (empty while not verified).
  RawByteString VerifiedDigestHex() const;
  int64_t RestoredBytes() const { return restored_; }
  // Why the header was refused (empty when it was not), and whether for a
  // password.
  const RawByteString& HeaderError() const { return header_error_; }
  bool HeaderPasswordError() const { return header_password_error_; }

  void SetSkipChecks(bool value) { skip_checks_ = value; }
  void SetFlushOnDestroy(bool value) { flush_on_destroy_ = value; }
  void SetFinished(bool value) { finished_ = value; }
  // A decoder placed in front of the destination for nested data may not
  // nest again.
  void SetAllowNesting(bool value) { allow_nesting_ = value; }
  // Bounds the bytes one flush restores (0: no bound). A destination that
  // keeps what it receives in memory sets it: the rest waits in the
  // compressed input until Drain, so highly compressed data never arrives
  // in one burst. The digest is checked once the last output is drained.
  void SetFlushOutputLimit(int64_t bytes) { flush_output_limit_ = bytes; }
  // Restores the next bounded share of output still held back; the bytes
  // restored (0: nothing was held back). Checks the digest when that was
  // the last of it.
  int64_t Drain();
  bool HasHeldBackOutput() const { return more_output_; }

 private:
  void ResetState();
  void ParseHeader();
  void PasswordDialogue();
  [[noreturn]] void FailWith(const RawByteString& message);
  void Restore(const uint8_t* data, int64_t count, bool must_take_all);
  void NestedCheck(const uint8_t* data, int64_t count);
  void FlushSnappy();
  void FlushLZMA(bool final);
  int64_t LZMAInput(uint8_t* buffer, int64_t count);
  // The steps of MainWrite: each takes bytes of one region of the stream
  // (P and Left move past what it took).
  // The bytes of this chunk inside the region at Start (0: not in it).
  int64_t InRegion(int64_t start, int64_t length, int64_t left) const;
  void Advance(const uint8_t*& p, int64_t& left, int64_t n);
  // False when the complete header was refused (the stream has failed).
  bool TakeHeaderBytes(const uint8_t*& p, int64_t& left);
  void TakeMetaBytes(const uint8_t*& p, int64_t& left, int64_t n);
  void TakeSaltBytes(const uint8_t*& p, int64_t& left, int64_t n);
  void TakeBlockHeaderBytes(const uint8_t*& p, int64_t& left);
  void TakeCompressedBytes(const uint8_t*& p, int64_t& left);
  void TakeStoredBytes(const uint8_t*& p, int64_t& left);
  void EndBlock(const uint8_t*& p, int64_t& left);
  void CheckDigest();
  int64_t MainWriteTaken(const uint8_t* buffer, int64_t count);

  TVxHeader header_;
  uint8_t header_bytes_[kVxHeaderSize] = {};
  TPasswordString password_;
  TVxCancelQuery cancel_;
  TVxPasswordQuery password_query_;
  bool skip_checks_ = false;
  bool allow_nesting_ = true;

  int64_t our_position_ = 0;
  int64_t name_pos_ = -1, meta_pos_ = -1, extra_pos_ = -1, crypto_pos_ = -1;
  int64_t data_offset_ = -1, hash_offset_ = -1;
  int64_t name_len_ = 0, meta_size_ = 0, extra_len_ = 0, crypto_size_ = 0;
  bool compressed_ = false, lzma_ = false, encrypted_ = false;
  RawByteString name_, extra_;
  std::unique_ptr<TMemoryStream> meta_stream_;
  std::unique_ptr<TStream> decrypted_meta_owned_;
  TStream* decrypted_meta_ = nullptr;
  std::vector<uint8_t> salt_;
  std::unique_ptr<TAESCryptoTransform> transform_;
  std::unique_ptr<TLZMA1Decompressor> decompressor_;

  uint8_t block_header_[8] = {};
  TVxBlockHeader current_block_;
  bool waiting_for_block_header_ = false;
  bool block_header_ready_ = false;
  int64_t block_start_ = 0;
  int64_t remaining_within_block_ = 0;  // payload bytes still to append
  int64_t buf_position_ = 0;
  int64_t waiting_for_bytes_ = 0;
  // The LZMA input: payload bytes of the block in progress not yet handed
  // to the decoder, and the combiner position of the last decrypted block.
  int64_t lzma_block_left_ = 0;
  int64_t decrypted_block_at_ = -1;
  bool lzma_starved_ = false;

  TETagContext md5_{};
  TETagDigest stored_digest_{}, computed_digest_{};
  int64_t digest_got_ = 0;
  bool digest_final_ = false;
  int64_t flush_output_limit_ = 0;
  int64_t flushed_now_ = 0;
  bool more_output_ = false;

  std::unique_ptr<uint8_t[]> pending_;
  int64_t pending_fill_ = 0;
  int64_t skip_target_ = -1;
  int64_t written_total_ = 0;
  int64_t restored_ = 0;

  bool header_parsed_ = false;
  RawByteString header_error_;
  bool header_password_error_ = false;
  bool failed_ = false;
  bool final_flush_ = false;
  bool flush_on_destroy_ = true;
  bool etag_verified_ = false;
  bool finished_ = false;

  std::unique_ptr<TDeVxStream> nested_;
};

class TDeVxReadStream : public TRkBasicStream {
 public:
  // Reads the Vx stream in source (rewound first; not owned; null: a stream
  // without data). Raises TRkVxStreamException "Vx file too small" when
  // fewer than 128 bytes come, "Vx file header not parsed" when the header
  // was refused (with the reason after it).
  TDeVxReadStream(TStream* source, const TPasswordString& password, TVxCancelQuery cancel = nullptr,
                  TVxPasswordQuery password_query = nullptr, bool skip_checks = false);
  // The same over a source it owns.
  TDeVxReadStream(std::unique_ptr<TStream> source, const TPasswordString& password,
                  TVxCancelQuery cancel = nullptr, TVxPasswordQuery password_query = nullptr,
                  bool skip_checks = false);
  // Reads the rest and checks the digest unless the decoder is verified,
  // finished or failed; an error there is dropped (call EnsureETagVerified
  // to see it).
  ~TDeVxReadStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  // "Cannot write to TDeVxReadStream" for callers; the decoder's output
  // arrives through Receive.
  int64_t Write(const void* buffer, int64_t count) override;
  // Position queries; a seek to 0 restarts from the source's start; anything
  // else raises "Cannot seek in TDeVxStream".
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return size_; }
  void SetSize(int64_t) override;
  bool SizeIsKnown() override { return true; }
  bool CanSeek() override { return false; }
  bool AvoidRewind() override { return true; }
  int64_t GetSizeForProgress() override { return size_; }
  const char* ClassName() const override { return "TDeVxReadStream"; }

  // Moves up to n bytes (0: a default amount) from the source into the
  // decoder; the number moved.
  int64_t ReadBytesIntoDeVxStream(int64_t n);
  // Reads until the end block was seen, then the decoder's final check.
  // Restored bytes not read yet are dropped.
  void EnsureETagVerified();
  void SetFlushOnDestroy(bool value);
  void SetFinished(bool value);

  TStream* Source() const { return source_; }
  // The size of the buffer of restored bytes (bounded whatever the data).
  int64_t BufferCapacity() const { return capacity_; }
  TDeVxStream* Decoder() const { return decoder_.get(); }
  // The restored metadata block; null without one.
  TStream* DecryptedMetaStream() const;

 private:
  class TSink;
  void Start();
  void Receive(const void* buffer, int64_t count);

  TStream* source_;
  std::unique_ptr<TStream> owned_source_;
  TPasswordString password_;
  TVxCancelQuery cancel_;
  TVxPasswordQuery password_query_;
  bool skip_checks_;
  int64_t position_ = 0;
  int64_t size_ = 0;
  std::unique_ptr<TStream> sink_;
  std::unique_ptr<TDeVxStream> decoder_;
  std::unique_ptr<uint8_t[]> buffer_;
  int64_t capacity_ = 0, fill_ = 0, read_offset_ = 0;
};

}  // namespace vantorell
