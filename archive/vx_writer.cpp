/*
 * Turns a source stream into a Vx stream while it is being read; nothing is written ahead to a
 * file. SetUp rewinds the source, fixes where each region starts and encodes the header; Read then
 * picks the region from position_ and passes the data region to ReadData, which hashes, compresses
 * and encrypts as bytes are asked for. Compressed blocks wait in pending_ until a caller takes
 * them. SettleDataEnd compares the real end of the data with any size announced before, and the
 * MD5 of the source closes the stream. For compressed data, GetSize has to come before the first
 * data is read, because it scans the source itself.
 */
#include "archive/vx_writer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "archive/lzma_compressor.h"
#include "archive/md5.h"
#include "archive/snappy_blocks.h"
#include "foundation/checkpoints.h"
#include "foundation/checksum32.h"
#include "foundation/last_error.h"
#include "foundation/process.h"
#include "system/stream_diagnostics.h"
#include "zip/aes_transform.h"

namespace vantorell {

namespace {

// MD5Update is given a 32-bit count, so longer input goes in steps of at most 1 << 30 bytes. A
// 64-bit count cast directly could turn negative or lose its upper bits.
void HashPiece(TETagContext& md5, const uint8_t* p, int64_t n) {
  while (n > 0) {
    const int32_t k = static_cast<int32_t>(std::min<int64_t>(n, 1 << 30));
    MD5Update(md5, p, k);
    p += k, n -= k;
  }
}

RawByteString Num(int64_t v) { return std::to_string(v); }

}  // namespace

TVxStream::TVxStream(TStream* source, const TVxOptions& options)
    : options_(options), source_(source) {
  SetUp(false);
}

// Members are initialised in the order of their declaration, not of this list. source_ has to be
// declared before owned_source_, or get() would run on a pointer that was already moved from.
TVxStream::TVxStream(std::unique_ptr<TStream> source, const TVxOptions& options)
    : options_(options), source_(source.get()), owned_source_(std::move(source)) {
  SetUp(false);
}

// The checks here only write trace lines. One pass is expected in debug mode and two otherwise, as
// a size pre-scan and the reading each count as a pass.
TVxStream::~TVxStream() {
  if (GetThreadTrace()) {
    if (DebugMode.load() && size_ >= 0 && position_ != size_) {
      WriteThreadTrace("Strange: stream destroyed but not read completely. Position: " +
                       Num(position_) + ", size: " + Num(size_));
    }
    if (passes_ > (DebugMode.load() ? 1 : 2)) {
      WriteThreadTrace("The Vx compression needed " + Num(passes_) + " passes for " + name_);
    }
  }
  transform_.reset();
  ReleaseCompressor();
}

// A borrowed compressor lives on after this stream, but its write method captures this; the
// callbacks must be taken out before the stream goes. The destructor calls this method, so an
// exception is traced and not passed on. An unusable compressor is not touched at all.
void TVxStream::ReleaseCompressor() {
  if (compressor_ && compressor_ != own_compressor_.get() && !compressor_->Unusable()) {
    try {
      compressor_->ResetForReuse();
      compressor_->SetWriteMethod(nullptr);
      compressor_->SetProgressMethod(nullptr);
    } catch (const std::exception& e) {
      if (GetThreadTrace()) WriteThreadTrace("Vx: " + ExceptionMessage(e));
    }
  }
  compressor_ = nullptr;
  own_compressor_.reset();
}

// Allowed only while no source byte has been taken and no output is waiting. A GetSize that kept
// its single compressed piece has already moved main_position_, so after it the exchange is
// refused too.
void TVxStream::SetLZMACompressor(TLZMACompressor* compressor) {
  if (position_ != 0 || main_position_ != 0 || !pending_.empty() || pending_seek_ > 0) {
    throw TRkVxStreamException("Cannot replace the LZMA compressor of a started TVxStream");
  }
  ReleaseCompressor();
  options_.LZMACompressor = compressor;
  // A size found with the old compressor is found again with the new one.
  prescan_compressed_size_ = 0;
  SetUp(false);
}

// Encrypts in place and counts the bytes in key_stream_position_, the number that SaveKeyStream
// stores. Calls must come in the order the bytes have in the stream, since each one continues the
// key stream where the last one stopped.
void TVxStream::Encrypt(uint8_t* p, int64_t n) {
  if (!transform_ || encryption_ < 1 || n <= 0) return;
  transform_->EncryptBuffer(p, 0, static_cast<int32_t>(n), p, 0, false);
  key_stream_position_ += n;
}

// Layout of one half of the state: salt length at 0, salt at 4, key stream position at 20. Without
// encryption nothing is written and the caller's zeros remain.
void TVxStream::SaveKeyStream(uint8_t* state) const {
  if (!transform_ || encryption_ < 1) return;
  const size_t n = std::min<size_t>(transform_->FSalt.size(), kVxSaltSize);
  VxPut32(state, static_cast<uint32_t>(n));
  std::memcpy(state + 4, transform_->FSalt.data(), n);
  VxPut64(state + 20, static_cast<uint64_t>(key_stream_position_));
}

// Builds a second transform and runs it forward to the saved position. The old one is replaced at
// the very end, so an exception on the way leaves it in place. Bytes still in pending_ were
// encrypted with the old key stream, hence the refusal. A saved salt whose length differs from the
// header's CryptoHeaderSize is ignored and the current salt stays.
void TVxStream::RestoreKeyStream(const uint8_t* state) {
  if (!transform_ || encryption_ < 1) return;
  if (static_cast<int64_t>(pending_.size()) > pending_offset_) {
    throw SoftException("Cannot restore the encrypter state while encrypted bytes are pending");
  }
  const auto position = static_cast<int64_t>(VxLE64(state + 20));
  if (position < 0) throw SoftException("Invalid key stream position in RestoreEncrypterState");
  std::vector<uint8_t> salt = transform_->FSalt;
  if (static_cast<int64_t>(VxLE32(state)) == header_.CryptoHeaderSize) {
    salt.assign(state + 4, state + 4 + kVxSaltSize);
  }
  auto t = std::make_unique<TAESCryptoTransform>(256, 2, 0);
  t->InitTransform(0, nullptr);
  t->FSalt = salt;
  t->FSaltProvided = true;
  t->InitPassword(options_.Password);
  // Must be saved before the loop below: a later restart calls RestoreState and expects the key
  // stream at position 0, not at the restored position.
  t->SaveState();
  // Counter mode: the key stream at a place is reached by running it there.
  std::vector<uint8_t> sink(1 << 16);
  // The effort grows with the position. For 150000 the loop runs 65536, 65536 and then 18928
  // bytes; the output is thrown away.
  for (int64_t left = position; left > 0;) {
    const auto n = static_cast<int32_t>(std::min<int64_t>(left, 1 << 16));
    t->EncryptBuffer(sink.data(), 0, n, sink.data(), 0, false);
    left -= n;
  }
  transform_ = std::move(t);
  options_.SaltPreset = salt;
  key_stream_position_ = position;
}

// The first half of the state belongs to the data, the second to the encrypted meta stream, which
// has its own salt and position. The second half stays zero when there is no such stream.
std::vector<uint8_t> TVxStream::SaveEncrypterState() const {
  std::vector<uint8_t> state(kEncrypterStateSize, 0);
  SaveKeyStream(state.data());
  if (meta_vx_) meta_vx_->SaveKeyStream(state.data() + kEncrypterStateSize / 2);
  return state;
}

// Takes the lock that OnLZMACompressedWrite also takes, so that the transform is not exchanged
// while a block is being appended and encrypted. The lock exists only once SetUpLZMA has run.
void TVxStream::RestoreEncrypterState(const std::vector<uint8_t>& state) {
  if (state.size() != kEncrypterStateSize) {
    throw SoftException("Incorrect Buffer size passed to RestoreEncrypterState");
  }
  std::unique_ptr<TRkLockGuard<TRkCriticalSection>> guard;
  if (lock_) guard = std::make_unique<TRkLockGuard<TRkCriticalSection>>(*lock_);
  RestoreKeyStream(state.data());
  if (meta_vx_) meta_vx_->RestoreKeyStream(state.data() + kEncrypterStateSize / 2);
}

// Brings all state back to position 0. With restart true, hash_offset_ and size_ of compressed
// data survive, and SettleDataEnd can hold the repeated pass to them; with false they become
// unknown again. Levels and texts are taken afresh from options_, which undoes an earlier override
// for an empty source.
void TVxStream::SetUp(bool restart) {
  CP("VxInit");
  source_size_ = source_ ? source_->GetSize() : 0;
  if (source_) source_->SetPosition(0);
  main_position_ = 0;
  encryption_ = options_.Encryption;
  compression_level_ = options_.CompressionLevel;
  // An empty source is always stored and unencrypted.
  if (source_size_ == 0) encryption_ = compression_level_ = 0;
  name_ = Utf8Encode(options_.FileName);
  extra_ = Utf8Encode(options_.ExtraText);
  name_pos_ = kVxHeaderSize;
  meta_pos_ = name_pos_ + static_cast<int64_t>(name_.size());

  CP("VxInit2");
  meta_source_ = nullptr;
  meta_size_ = 0;
  // An unencrypted meta stream is copied as it is. With encryption it is wrapped in a nested
  // TVxStream of its own, stored without compression, so that its full size is known at once and
  // can go into the header before a byte is read.
  if (options_.MetaStream) {
    if (encryption_ <= 0) {
      meta_source_ = options_.MetaStream;
    } else {
      if (!meta_vx_) {
        TVxOptions meta = options_;
        meta.CompressionLevel = 0;
        meta.FileName.clear();
        meta.ExtraText.clear();
        meta.MetaStream = nullptr;
        meta.SaltPreset = options_.MetaSaltPreset;
        meta.MetaSaltPreset.clear();
        meta.LZMACompressor = nullptr;
        meta_vx_ = std::make_unique<TVxStream>(options_.MetaStream, meta);
      } else {
        // The nested stream is kept and rewound, which preserves its salt and makes a repeated
        // pass give the same meta bytes. The seek is only noted here; the nested stream restarts
        // at its next Read.
        meta_vx_->Seek(0, TSeekOrigin::soBeginning);
      }
      meta_source_ = meta_vx_.get();
    }
    meta_size_ = meta_source_->GetSize();
    options_.MetaStream->SetPosition(0);
    if (meta_source_ != meta_vx_.get()) meta_source_->SetPosition(0);
  }
  extra_pos_ = meta_pos_ + meta_size_;
  const int64_t extra_end = extra_pos_ + static_cast<int64_t>(extra_.size());

  CP("VxInit3");
  if (encryption_ >= 1) {
    if (options_.Password.IsEmpty()) {
      throw TRkVxStreamException("Password missing for TVxStream");
    }
    // The state is saved directly after the password was set, with the key stream at its start. A
    // restart goes back to it and keeps the salt, so the same source gives the same encrypted
    // bytes again.
    if (!transform_) {
      transform_ = std::make_unique<TAESCryptoTransform>(256, 2, 0);
      transform_->InitTransform(0, nullptr);
      if (!options_.SaltPreset.empty()) {
        transform_->FSalt = options_.SaltPreset;
        transform_->FSaltProvided = true;
      }
      transform_->InitPassword(options_.Password);
      transform_->SaveState();
    } else {
      transform_->RestoreState();
    }
    key_stream_position_ = 0;
    crypto_pos_ = extra_end;
    data_pos_ = crypto_pos_ + kVxSaltSize;
  } else {
    crypto_pos_ = -1;
    data_pos_ = extra_end;
  }

  CP("VxInit4");
  // Level 0 stores, 1 is Snappy, and from 2 on LZMA runs at one level less, so 6 means LZMA level
  // 5. If LZMA cannot be set up, compression_level_ must drop to 1 together with the algorithm:
  // CompressPiece goes by the level, while the reader goes by the header.
  uint32_t algorithm = kVxCompressionStored;
  if (compression_level_ == 1) {
    algorithm = kVxCompressionSnappy;
  } else if (compression_level_ >= 2) {
    SetUpLZMA();
    algorithm = compressor_ ? kVxCompressionLZMA : kVxCompressionSnappy;
    if (!compressor_) compression_level_ = 1;
  }

  header_ = TVxHeader();
  std::memcpy(header_.Magic, kVxSingleMagic, 8);
  header_.Version = 3;
  header_.PartFlag = options_.PartFlag;
  header_.HeaderSize = kVxHeaderSize;
  header_.CryptoHeaderSize = encryption_ >= 1 ? kVxSaltSize : 0;
  header_.OriginalSize = source_size_;
  header_.HashSize = kVxHashSize;
  header_.CryptoAlgorithm = encryption_ >= 1 ? kVxCryptoAES256 : kVxCryptoNone;
  header_.CompressionAlgorithm = algorithm;
  header_.HashAlgorithm = kVxHashMD5;
  // No check value of a password lies in the clear unless it guards data.
  header_.PasswordCheck = encryption_ >= 1 ? options_.Password.PlainHash() : 0;
  header_.FileNameLength = static_cast<int32_t>(name_.size());
  header_.CreationTime = options_.CreationTime;
  header_.AccessTime = options_.AccessTime;
  header_.ModificationTime = options_.ModificationTime;
  header_.CryptoHeaderOffset = encryption_ >= 1 ? static_cast<int32_t>(crypto_pos_) : -1;
  header_.DataOffset = static_cast<int32_t>(data_pos_);
  header_.SetExtraTextLength(static_cast<int64_t>(extra_.size()));
  header_.FileNameCRC =
      name_.empty() ? 0
                    : CalcChecksum32(name_.data(), static_cast<int64_t>(name_.size()), 0xFFFFFFFF);
  header_.FileAttributes = options_.FileAttributes;
  header_.Extra1 = options_.Extra1;
  header_.Extra2 = options_.Extra2;
  header_.Extra3 = options_.Extra3;
  header_.MetaSize = static_cast<int32_t>(meta_size_);
  // The bytes are not final yet: Read adds the header CRC when it delivers position 0.
  header_.Encode(header_bytes_);

  // Stored data has the length of its source, so the size is known without a scan. With data_pos_
  // 200 and 1000 source bytes the end block starts at 1200.
  if (algorithm == kVxCompressionStored) {
    hash_offset_ = data_pos_ + source_size_;
    size_ = hash_offset_ + kVxHashSize + 8;
    compressed_size_ = source_size_;
  } else {
    if (!restart) {
      hash_offset_ = -1;
      size_ = -1;
    }
    compressed_size_ = 0;
  }
  // The digest covers exactly one pass over the source; without this, a restart would hash the
  // first bytes twice.
  MD5Init(md5_);
  end_block_made_ = false;
  DropPending();
  position_ = 0;
  data_done_ = false;
  source_ended_ = false;
  SetLastError(0);
  CP("VxInitX");
}

// Leaves compressor_ null on failure, which SetUp takes as the sign to use Snappy. An existing
// compressor is reset and used again, then a usable one from the options is tried, and only after
// that is an own one created.
void TVxStream::SetUpLZMA() {
  if (!lock_) {
    lock_ = std::make_unique<TRkCriticalSection>("VxStreamCS");
    lock_->PlainWait.store(true);
  }
  auto write = [this](const void* b, int64_t n) { OnLZMACompressedWrite(b, n); };
  auto progress = [](int64_t) {};
  const int32_t level = compression_level_ - 1;
  try {
    if (compressor_) {
      compressor_->SetWriteMethod(write);
      compressor_->SetLevel(level);
      compressor_->ResetForReuse();
      return;
    }
    if (options_.LZMACompressor && !options_.LZMACompressor->Unusable()) {
      compressor_ = options_.LZMACompressor;
      compressor_->SetWriteMethod(write);
      compressor_->SetProgressMethod(progress);
      compressor_->SetLevel(level);
      compressor_->ResetForReuse();
      return;
    }
    own_compressor_ = std::make_unique<TLZMACompressor>(write, progress, level);
    compressor_ = own_compressor_.get();
  } catch (const std::exception& e) {
    if (GetThreadTrace()) {
      WriteThreadTrace("Could not initialize LZMA, using ultrafast instead: " +
                       ExceptionMessage(e));
    }
    compressor_ = nullptr;
    own_compressor_.reset();
  }
}

void TVxStream::DropPending() {
  pending_.clear();
  pending_offset_ = 0;
}

// Puts the 8 byte block header before each run of LZMA output and counts it as well: 1000 bytes
// add 1008 to compressed_size_. While GetSize is counting, the method stops before encryption, so
// the key stream does not move in that pass.
void TVxStream::OnLZMACompressedWrite(const void* buffer, int64_t count) {
  std::unique_ptr<TRkLockGuard<TRkCriticalSection>> guard;
  if (lock_) guard = std::make_unique<TRkLockGuard<TRkCriticalSection>>(*lock_);
  compressed_size_ += count + 8;
  if (counting_) return;
  // Kept as an index because resize may move the buffer and leave a pointer dangling.
  const size_t at = pending_.size();
  pending_.resize(at + 8 + static_cast<size_t>(count));
  VxPut32(pending_.data() + at, static_cast<uint32_t>(count));
  VxPut32(pending_.data() + at + 4, 0xFFFFFFFF);
  std::memcpy(pending_.data() + at + 8, buffer, static_cast<size_t>(count));
  // Only the payload is encrypted. The block header stays readable, as its length is needed to
  // find the end of the block.
  Encrypt(pending_.data() + at + 8, count);
}

// The keep argument counts only for Snappy; for LZMA the output arrives through the callback,
// which looks at counting_. A caller must set both to agree, as GetSize does.
void TVxStream::CompressPiece(const uint8_t* piece, int64_t n, bool keep) {
  if (compression_level_ == 1) {
    TSnappyBlock block = SnappyCompress(piece, n, kSnappyWithHeader);
    // The size includes the 8 byte block header, the same way the LZMA callback counts. Leaving
    // before Encrypt when the block is not kept preserves the key stream for the real pass.
    compressed_size_ += block.Size;
    if (!keep) return;
    Encrypt(block.Data.get() + 8, block.Size - 8);
    pending_.insert(pending_.end(), block.Data.get(), block.Data.get() + block.Size);
    return;
  }
  // Both flags come from shared state, so main_position_ must still be the start of this piece. A
  // piece of 100 bytes at 200 of 300 is the last one, as 200 + 100 reaches 300; LZMA is then
  // finished to push out its remaining output.
  const bool first = main_position_ == 0;
  const bool last = main_position_ + n >= source_size_;
  compressor_->Compress(piece, n, first, last);
  if (last) compressor_->Finish();
}

// Returns up to count bytes of the data region and moves position_ itself. Fewer come only when
// the data has ended, and then data_done_ is set.
int64_t TVxStream::ReadData(uint8_t* out, int64_t count) {
  int64_t delivered = 0;
  std::unique_ptr<uint8_t[]> piece;
  while (count > 0 && !data_done_) {
    if (header_.CompressionAlgorithm == kVxCompressionStored) {
      const int64_t want = std::min(count, source_size_ - main_position_);
      int64_t got = want > 0 ? source_->Read(out, want) : 0;
      if (got < 0) throw SoftException("VxStream could not read from MainStream, justread<0");
      if (got == 0) {
        if (main_position_ == 0 && want > 0)
          DiagnoseStreamReadFailure(source_, "Vx Determining Size");
        SettleDataEnd();
        break;
      }
      // The digest is over the source bytes, so hashing has to come before the encryption, which
      // overwrites them in the caller's buffer.
      HashPiece(md5_, out, got);
      Encrypt(out, got);
      main_position_ += got;
      position_ += got;
      out += got;
      count -= got;
      delivered += got;
      if (ReadProgress) ReadProgress(main_position_, source_size_);
      continue;
    }
    // Finished output goes out before more source is read, which keeps pending_ to what a single
    // step produced.
    const int64_t available = static_cast<int64_t>(pending_.size()) - pending_offset_;
    if (available > 0) {
      const int64_t n = std::min(count, available);
      std::memcpy(out, pending_.data() + pending_offset_, static_cast<size_t>(n));
      pending_offset_ += n;
      if (pending_offset_ == static_cast<int64_t>(pending_.size())) DropPending();
      position_ += n;
      out += n;
      count -= n;
      delivered += n;
      continue;
    }
    if (main_position_ < source_size_ && !source_ended_) {
      const int64_t want = std::min(kVxPieceSize, source_size_ - main_position_);
      if (!piece) piece.reset(new uint8_t[static_cast<size_t>(kVxPieceSize)]);
      int64_t got = 0;
      // A source may return less than asked without being at its end, so the piece is filled until
      // it is complete or a read gives 0.
      while (got < want) {
        const int64_t r = source_->Read(piece.get() + got, want - got);
        if (r < 0) throw SoftException("VxStream could not read from MainStream, justread<0");
        if (r == 0) break;
        got += r;
      }
      // The source ended exactly between two pieces although its size promised more. No piece
      // carried the last flag, so LZMA must be finished here; its remaining output is then
      // delivered by the next rounds of the loop.
      if (got == 0) {
        if (main_position_ == 0) DiagnoseStreamReadFailure(source_, "Vx Determining Size");
        source_ended_ = true;
        if (compression_level_ >= 2 && main_position_ > 0) compressor_->Finish();
        continue;
      }
      HashPiece(md5_, piece.get(), got);
      // A short source ends the stream with this piece.
      if (got < want) source_size_ = main_position_ + got;
      // source_size_ has to be shortened before this call, because the last flag depends on it: if
      // 600 of 1000 promised bytes arrive at position 0, it becomes 600 and the piece counts as
      // last. main_position_ moves only afterwards.
      CompressPiece(piece.get(), got, true);
      main_position_ += got;
      if (ReadProgress) ReadProgress(main_position_, source_size_);
      continue;
    }
    SettleDataEnd();
  }
  return delivered;
}

// A size may already have been given out by GetSize, SetUp or an earlier pass, and callers may
// rely on it, so any deviation raises. When nothing was announced, the current position becomes
// hash_offset_ and the size follows from it.
void TVxStream::SettleDataEnd() {
  data_done_ = true;
  if (prescan_compressed_size_ > 0 && compressed_size_ != prescan_compressed_size_ &&
      header_.CompressionAlgorithm != kVxCompressionStored) {
    const RawByteString text =
        "Vx Compression Error: Size Deviation, FCompressedSize=" + Num(compressed_size_) +
        ", FPreScanCompressedSize=" + Num(prescan_compressed_size_);
    if (GetThreadTrace()) WriteThreadTrace(text);
    throw TRkVxStreamException(text);
  }
  if (hash_offset_ >= 0 && hash_offset_ != position_) {
    throw TRkVxStreamException("Vx Compression Error: Size Deviation, FFileHashOffset=" +
                               Num(hash_offset_) + ", Position=" + Num(position_));
  }
  hash_offset_ = position_;
  const int64_t total = hash_offset_ + kVxHashSize + 8;
  if (size_ >= 0 && size_ != total) {
    throw TRkVxStreamException(
        "Vx Compression Error: Size Deviation, FFileHashOffset+FHeader.HashSize+8=" + Num(total) +
        ", Size=" + Num(size_));
  }
  size_ = total;
}

int64_t TVxStream::Read(void* buffer, int64_t count) {
  CP("vxrd100");
  if (pending_seek_ >= 0) {
    // The pending seek must be cleared first, since SeekByReading calls Read again and would
    // otherwise come back here without end.
    const int64_t target = pending_seek_;
    pending_seek_ = -1;
    if (target != position_) {
      SeekByReading(target);
      if (position_ != target) {
        throw TRkVxStreamException("Could not seek to position " + Num(target) + " in VxStream");
      }
    }
  }
  counting_ = false;
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t delivered = 0;
  auto copy = [&](const uint8_t* from, int64_t n) {
    std::memcpy(out, from, static_cast<size_t>(n));
    out += n;
    count -= n;
    delivered += n;
    position_ += n;
  };
  // Regions are tested in stream order, and one call can cross several of them. An empty name,
  // meta block or extra text ends where it starts, so its test fails and the next region follows.
  while (count > 0) {
    if (position_ < kVxHeaderSize) {
      // Each pass starts here. The CRC is computed from the encoded bytes, so a second Encode is
      // needed to bring it into them.
      if (position_ == 0) {
        ++passes_;
        header_.HeaderCRC = VxHeaderCRC(header_bytes_);
        header_.Encode(header_bytes_);
      }
      copy(header_bytes_ + position_, std::min(count, kVxHeaderSize - position_));
      continue;
    }
    const int64_t name_end = name_pos_ + static_cast<int64_t>(name_.size());
    if (position_ < name_end) {
      copy(reinterpret_cast<const uint8_t*>(name_.data()) + (position_ - name_pos_),
           std::min(count, name_end - position_));
      continue;
    }
    if (position_ < meta_pos_ + meta_size_) {
      const int64_t want = std::min(count, meta_pos_ + meta_size_ - position_);
      const int64_t got = meta_source_->Read(out, want);
      // The length of the meta block is already in the header, so running dry before that length
      // cannot be passed off as an end.
      if (got <= 0) throw TRkVxStreamException("VxStream could not read the meta block");
      out += got;
      count -= got;
      delivered += got;
      position_ += got;
      continue;
    }
    const int64_t extra_end = extra_pos_ + static_cast<int64_t>(extra_.size());
    if (position_ < extra_end) {
      copy(reinterpret_cast<const uint8_t*>(extra_.data()) + (position_ - extra_pos_),
           std::min(count, extra_end - position_));
      continue;
    }
    if (crypto_pos_ >= 0 && position_ < crypto_pos_ + kVxSaltSize) {
      copy(transform_->FSalt.data() + (position_ - crypto_pos_),
           std::min(count, crypto_pos_ + kVxSaltSize - position_));
      continue;
    }
    if (!data_done_) {
      CP("vxrd200");
      // position_ is not advanced below, because ReadData has already done it; adding n again
      // would skip bytes.
      const int64_t n = ReadData(out, count);
      out += n;
      count -= n;
      delivered += n;
      continue;
    }
    if (position_ < hash_offset_ + kVxHashSize + 8) {
      // A caller may fetch the end block in several small reads. The digest is finalised once and
      // the block kept, as finalising the MD5 context a second time would give another value.
      if (!end_block_made_) {
        TETagDigest digest;
        MD5Final(digest, md5_);
        VxPut32(end_block_, 0xFFFFFFFF);
        VxPut32(end_block_ + 4, kVxEndBlockMark);
        std::memcpy(end_block_ + 8, digest.data(), kVxHashSize);
        end_block_made_ = true;
      }
      copy(end_block_ + (position_ - hash_offset_),
           std::min(count, hash_offset_ + kVxHashSize + 8 - position_));
      continue;
    }
    break;
  }
  if (delivered == 0 && size_ > 0 && position_ != size_) {
    throw TRkVxStreamException("Inconsistent VxStream: end pos=" + Num(position_) +
                               ", but size=" + Num(size_));
  }
  SetLastError(0);
  CP("vxrdX");
  return delivered;
}

int64_t TVxStream::Write(const void*, int64_t) {
  throw TRkVxStreamException("Cannot write to TVxStream");
}

void TVxStream::SetSize(int64_t) { throw TRkVxStreamException("Cannot set size of TVxStream"); }

// Only notes the target; the work is done by the next Read. A seek followed by another before any
// reading therefore costs nothing, and a query with offset 0 from the current position answers
// with the noted target. Whether the target can be reached shows only in Read.
int64_t TVxStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t from = pending_seek_ >= 0 ? pending_seek_ : position_;
  switch (origin) {
    case TSeekOrigin::soBeginning:
      pending_seek_ = offset;
      break;
    case TSeekOrigin::soCurrent:
      if (offset == 0) return from;
      pending_seek_ = from + offset;
      break;
    case TSeekOrigin::soEnd:
      throw TRkVxStreamException("Cannot seek from end in TVxStream");
  }
  return pending_seek_;
}

// Going forward reads and drops bytes; going back has to produce everything from the start. From
// position 5000 to 3000, the stream restarts at 0 and drops 3000 bytes. If the data ends early the
// loop just stops, and Read reports the missed target.
void TVxStream::SeekByReading(int64_t target) {
  const auto start = std::chrono::steady_clock::now();
  if (target < position_) {
    // Restart: the same output again from position 0.
    DropPending();
    if (compressor_ && compression_level_ >= 2) {
      if (compressor_->Unusable()) throw TRkVxStreamException("LZMA compressor unusable");
      compressor_->ResetForReuse();
    }
    SetUp(true);
  }
  std::unique_ptr<uint8_t[]> sink(new uint8_t[static_cast<size_t>(kVxPieceSize)]);
  while (position_ < target) {
    const int64_t n = Read(sink.get(), std::min(kVxPieceSize, target - position_));
    if (n <= 0) break;
  }
  if (GetThreadTrace()) {
    WriteThreadTrace("VxStream seeking took " +
                     Num(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count()) +
                     " ms");
  }
}

// Finds the size of compressed data by compressing the source once, which needs a source that has
// not been read from yet. Larger sources are compressed again for the reading; a source that fits
// into one piece is compressed once and its output kept.
int64_t TVxStream::GetSize() {
  if (size_ >= 0) return size_;
  CP("VxGetSize");
  const auto start = std::chrono::steady_clock::now();
  if (header_.CompressionAlgorithm != kVxCompressionSnappy &&
      header_.CompressionAlgorithm != kVxCompressionLZMA) {
    throw TRkVxStreamException("GetSize not implemented for this compression algorithm");
  }
  if (main_position_ != 0) {
    throw TRkVxStreamException("GetSize called but FMainPosition=" + Num(main_position_));
  }
  ++passes_;
  compressed_size_ = 0;
  int64_t scan = 0;
  std::unique_ptr<uint8_t[]> piece(new uint8_t[static_cast<size_t>(kVxPieceSize)]);
  bool whole = false;
  while (scan < source_size_) {
    if (PreScanProgress && !PreScanProgress(scan, source_size_)) {
      throw TRkVxStreamException("Canceled");
    }
    const int64_t want = std::min(kVxPieceSize, source_size_ - scan);
    int64_t got = 0;
    while (got < want) {
      const int64_t r = source_->Read(piece.get() + got, want - got);
      if (r <= 0) break;
      got += r;
    }
    if (got == 0) {
      if (scan == 0) DiagnoseStreamReadFailure(source_, "Vx Determining Size");
      break;
    }
    // With the whole source in this one piece the output is kept, so it must be hashed now, as
    // ReadData will not see these bytes. In a counting pass hashing is left to ReadData, or the
    // digest would cover them twice.
    whole = scan == 0 && got >= source_size_;
    counting_ = !whole;
    if (whole) HashPiece(md5_, piece.get(), got);
    // The main position stands for this piece while it is compressed (the
    // first and last flags of LZMA), and moves on only when it is kept.
    main_position_ = scan;
    CompressPiece(piece.get(), got, whole);
    scan += got;
    if (got < want) break;
  }
  // A main position at the end makes ReadData deliver the kept output without touching the source.
  // Otherwise counters, output and source go back to the start for the real pass, and only the
  // size found is remembered.
  if (whole) {
    main_position_ = source_size_;
    prescan_compressed_size_ = compressed_size_;
  } else {
    main_position_ = 0;
    prescan_compressed_size_ = compressed_size_;
    compressed_size_ = 0;
    DropPending();
    source_->SetPosition(0);
  }
  counting_ = false;
  // Empty sources are stored and have their size from SetUp, so 0 here means that the source
  // delivered nothing.
  if (prescan_compressed_size_ == 0) throw TRkVxStreamException("PreScanCompressedSize is 0");
  // With data_pos_ 200 and 5000 compressed bytes the end block is expected at 5200; SettleDataEnd
  // holds the real pass to that.
  hash_offset_ = data_pos_ + prescan_compressed_size_;
  size_ = hash_offset_ + kVxHashSize + 8;
  if (GetThreadTrace()) {
    WriteThreadTrace("Vx size pre-scan took " +
                     Num(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count()) +
                     " ms");
  }
  return size_;
}

// The salt in use, or empty when nothing is encrypted, which includes an empty source. Passed as
// SaltPreset to another stream, it makes that stream use the same salt.
std::vector<uint8_t> TVxStream::CryptoHeader() const {
  return transform_ && encryption_ >= 1 ? transform_->FSalt : std::vector<uint8_t>();
}

std::vector<uint8_t> TVxStream::MetaCryptoHeader() const {
  return meta_vx_ ? meta_vx_->CryptoHeader() : std::vector<uint8_t>();
}

}  // namespace vantorell
