/*
 * Wraps the Snappy library for blocks with one or two layers of compression. Compression handles
 * the second layer by calling itself with nested set; decompression peels the outer layer into a
 * buffer kept per thread and then restores the inner one into the caller's memory. The length a
 * layer states is read and checked before that layer is unpacked.
 */
#include "archive/snappy_blocks.h"

#include <snappy.h>

#include <algorithm>
#include <cstring>

namespace vantorell {

namespace {

// Stores the low byte first on any host: 0x01020304 becomes 04 03 02 01.
void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The length a raw Snappy layer says it restores; -1 when it cannot be read.
int64_t StoredLength(const uint8_t* source, int64_t count) {
  size_t n = 0;
  if (count <= 0 || !snappy::GetUncompressedLength(reinterpret_cast<const char*>(source),
                                                   static_cast<size_t>(count), &n)) {
    return -1;
  }
  return static_cast<int64_t>(n);
}

void Uncompress(const uint8_t* source, int64_t count, uint8_t* destination) {
  if (!snappy::RawUncompress(reinterpret_cast<const char*>(source), static_cast<size_t>(count),
                             reinterpret_cast<char*>(destination))) {
    throw SnappyException("SnappyDecompress: corrupt compressed data");
  }
}

}  // namespace

TSnappyBlock SnappyCompress(const void* source, int64_t count, uint32_t flags, bool nested) {
  if (count < 0 || count > INT32_MAX) throw SnappyException("UncompressedSize<0 in SnappyCompress");
  const bool two_passes = !nested && (flags & kSnappyOnce) == 0;
  // With two passes the header belongs to the nested call, so the first pass's output goes into
  // the second without one.
  const bool header = (flags & kSnappyWithHeader) != 0 && !two_passes;
  const int64_t head = header ? 8 : 0;
  // The worst case to allocate for: 600 bytes give 32 + 600 + 100 = 732.
  const int64_t bound = SnappyBound(count);
  TSnappyBlock block;
  block.Data.reset(new uint8_t[static_cast<size_t>(bound + head)]);
  size_t length = 0;
  snappy::RawCompress(static_cast<const char*>(source), static_cast<size_t>(count),
                      reinterpret_cast<char*>(block.Data.get() + head), &length);
  if (static_cast<int64_t>(length) > bound) {
    throw SnappyException("Snappy Compressed Used Too Much Memory");
  }
  block.Size = head + static_cast<int64_t>(length);
  if (header) {
    PutLE32(block.Data.get(), static_cast<uint32_t>(length));
    PutLE32(block.Data.get() + 4, static_cast<uint32_t>(count));
  }
  if (!two_passes) return block;
  TSnappyBlock second = SnappyCompress(block.Data.get(), block.Size, flags, true);
  // The nested call took the first pass's output for its input and stored that length. If 1000
  // bytes shrink to 400 and then to 380, the header reads {380, 400} until this line makes it
  // {380, 1000}.
  if (flags & kSnappyWithHeader) PutLE32(second.Data.get() + 4, static_cast<uint32_t>(count));
  return second;
}

void SnappyDecompress(const void* source, int64_t count, void* destination,
                      int64_t destination_length, bool check_size, bool nested) {
  if (count < 0) throw SnappyException("Decompression error: inSize<0");
  const auto* src = static_cast<const uint8_t*>(source);
  // The outer layer's output, kept per thread: one block after another
  // reuses it instead of allocating fresh pages each time.
  thread_local std::unique_ptr<uint8_t[]> inner;
  thread_local int64_t inner_size = 0;
  if (!nested) {
    // The outer layer holds the first pass's output, which the bound of the
    // piece limits.
    const int64_t outer = StoredLength(src, count);
    // The piece size is the floor, so a small destination still allows an outer layer of up to 32
    // + 4194304 + 699050 = 4893386 bytes.
    const int64_t limit = SnappyBound(std::max<int64_t>(destination_length, kSnappyPieceSize));
    if (outer < 0) throw SnappyException("SnappyDecompress: invalid compressed data");
    if (outer > limit) throw SnappyException("SnappyDecompress: stored length exceeds its bound");
    // Reallocates when the buffer is too small, and also when it has grown past twice a piece's
    // bound, so that one huge block does not stay allocated for the life of the thread.
    if (inner_size < outer || inner_size > 2 * SnappyBound(kSnappyPieceSize)) {
      inner.reset();
      // Zeroed before the allocation: if new throws, the next call must not take the old size for
      // a buffer that is gone.
      inner_size = 0;
      inner.reset(new uint8_t[static_cast<size_t>(std::max<int64_t>(outer, 1))]);
      inner_size = std::max<int64_t>(outer, 1);
    }
    Uncompress(src, count, inner.get());
    src = inner.get();
    count = outer;
  }
  const int64_t stored = StoredLength(src, count);
  if (stored < 0) throw SnappyException("SnappyDecompress: invalid compressed data");
  // Without check_size a shorter result is accepted, but the caller is not told its length. In
  // both modes a length beyond the destination is refused before anything is written there.
  if (check_size ? stored != destination_length : stored > destination_length) {
    throw SnappyException("SnappyDecompress: invalid decompressed size");
  }
  Uncompress(src, count, static_cast<uint8_t*>(destination));
}

}  // namespace vantorell
