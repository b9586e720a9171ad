#pragma once
// TVxStream: a read-only stream that produces a single Vx stream (format in
// vx_format.h) from a source on demand. Each Read delivers the next bytes of
// header, name, meta block, extra text, crypto header, data blocks and end
// block, pulling and compressing source data only as far as the caller
// reads. GetSize may run a size pre-scan that compresses the whole source
// once just to count; every later pass must then produce exactly that many
// bytes. A backward seek restarts the same output (same salt, same key
// stream, same header).
//
// The stream belongs to one reading thread; with LZMA the compressor's worker
// thread delivers output into the pending buffer under the "VxStreamCS" lock
// while the reader waits in the compressor.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "archive/vx_format.h"
#include "foundation/basic_stream.h"
#include "foundation/critical_section.h"
#include "foundation/digest_hooks.h"

namespace vantorell {

class TAESCryptoTransform;
class TLZMACompressor;

class TVxStream : public TRkBasicStream {
 public:
  // Reads source (not owned) from its start.
  TVxStream(TStream* source, const TVxOptions& options);
  // The same over a source it owns.
  TVxStream(std::unique_ptr<TStream> source, const TVxOptions& options);
  ~TVxStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  // TRkVxStreamException "Cannot write to TVxStream".
  int64_t Write(const void* buffer, int64_t count) override;
  // Records the target; the move happens at the next Read. From the end:
  // "Cannot seek from end in TVxStream".
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  // The total output size (runs the pre-scan when it is not known yet).
  int64_t GetSize() override;
  void SetSize(int64_t new_size) override;
  bool SizeIsKnown() override { return size_ >= 0; }
  bool CanSeek() override { return false; }
  bool AvoidRewind() override { return true; }
  int64_t GetSizeForProgress() override { return size_ >= 0 ? size_ : source_size_; }
  const char* ClassName() const override { return "TVxStream"; }

  // The salt of this stream and of its nested meta stream (empty when not
  // encrypted), for SaltPreset and MetaSaltPreset of a later pass.
  std::vector<uint8_t> CryptoHeader() const;
  std::vector<uint8_t> MetaCryptoHeader() const;

  // Replaces the LZMA compressor the stream borrows (null: it makes its own
  // again). Only before the stream has delivered or compressed anything,
  // since a compressor carries the stream it is coding: TRkVxStreamException
  // "Cannot replace the LZMA compressor of a started TVxStream" after.
  void SetLZMACompressor(TLZMACompressor* compressor);

  // The encryption state, kEncrypterStateSize bytes: for this stream and for
  // its nested meta stream, the salt (its length, then 16 bytes) and how far
  // the key stream has run (64-bit). It holds no key: restoring derives the
  // keys again from the stream's own password and the salt, and runs the key
  // stream forward to the saved place (as costly as encrypting that much).
  // A restored stream goes on encrypting as the saved one would have, so
  // its output continues byte for byte where the saved stream's did.
  // Restore between pieces: compressed bytes already waiting carry the old
  // key stream, so a restore while some wait raises SoftException "Cannot
  // restore the encrypter state while encrypted bytes are pending".
  // SoftException "Incorrect Buffer size passed to RestoreEncrypterState"
  // for a state of another size. A salt is restored only when its length
  // equals the stream's CryptoHeaderSize; an unencrypted stream takes
  // nothing.
  static constexpr size_t kEncrypterStateSize = 56;
  std::vector<uint8_t> SaveEncrypterState() const;
  void RestoreEncrypterState(const std::vector<uint8_t>& state);
  TStream* Source() const { return source_; }
  int64_t SourceSize() const { return source_size_; }
  const TVxHeader& Header() const { return header_; }
  int32_t Passes() const { return passes_; }

  // Optional: the pre-scan asks before each piece (false cancels); the data
  // steps report (position in the source, source size).
  std::function<bool(int64_t position, int64_t size)> PreScanProgress;
  std::function<void(int64_t position, int64_t size)> ReadProgress;

  // The compressor's output method (also in counting mode).
  void OnLZMACompressedWrite(const void* buffer, int64_t count);

 private:
  void SetUp(bool restart);
  void SetUpLZMA();
  void SeekByReading(int64_t target);
  int64_t ReadData(uint8_t* out, int64_t count);
  void CompressPiece(const uint8_t* piece, int64_t n, bool keep);
  void SettleDataEnd();
  void DropPending();
  // Encrypts n bytes in place and counts them on the key stream.
  void Encrypt(uint8_t* p, int64_t n);
  void ReleaseCompressor();
  // One half of the encrypter state (28 bytes).
  void SaveKeyStream(uint8_t* state) const;
  void RestoreKeyStream(const uint8_t* state);

  TVxOptions options_;
  TStream* source_ = nullptr;
  std::unique_ptr<TStream> owned_source_;
  int64_t main_position_ = 0;
  int64_t source_size_ = 0;
  int64_t position_ = 0;
  int64_t size_ = -1;
  int64_t pending_seek_ = -1;
  int64_t name_pos_ = kVxHeaderSize, meta_pos_ = 0, extra_pos_ = 0, crypto_pos_ = -1;
  int64_t data_pos_ = 0, hash_offset_ = -1;
  RawByteString name_, extra_;
  TVxHeader header_;
  uint8_t header_bytes_[kVxHeaderSize] = {};
  int32_t compression_level_ = 0;
  int32_t encryption_ = 0;
  std::unique_ptr<TAESCryptoTransform> transform_;
  int64_t key_stream_position_ = 0;
  TETagContext md5_{};
  uint8_t end_block_[8 + kVxHashSize] = {};
  bool end_block_made_ = false;
  std::vector<uint8_t> pending_;
  int64_t pending_offset_ = 0;
  int32_t passes_ = 0;
  bool counting_ = false;
  bool data_done_ = false;
  bool source_ended_ = false;
  int64_t compressed_size_ = 0;
  int64_t prescan_compressed_size_ = 0;
  std::unique_ptr<TLZMACompressor> own_compressor_;
  TLZMACompressor* compressor_ = nullptr;
  TStream* meta_source_ = nullptr;
  std::unique_ptr<TVxStream> meta_vx_;
  int64_t meta_size_ = 0;
  std::unique_ptr<TRkCriticalSection> lock_;
};

}  // namespace vantorell
