#pragma once
// The Snappy block wrappers of the Vx streams. SnappyCompress turns one
// buffer into one block, optionally with the 8-byte Vx block header
// {i32 compressed length, i32 length before compression} in front and, unless
// told otherwise, compressing the compressed bytes a second time (the Vx form
// is flags 1: header, two passes). SnappyDecompress undoes either form into
// the caller's buffer and can check the restored size.
//
// Lengths read from a block are checked before they drive an allocation: an
// outer layer may not claim more than the Snappy bound (32 + n + n / 6) of
// the piece it holds, and every layer must be accepted by the library and
// restore exactly the length it states. Every error is a SnappyException.
// Pure functions; any thread.
#include <cstdint>
#include <memory>

#include "foundation/exceptions.h"

namespace vantorell {

VANTORELL_EXCEPTION(SnappyException, EBaseException);

// Bits of SnappyCompress's flags.
enum : uint32_t {
  kSnappyWithHeader = 1,  // the 8-byte Vx block header in front
  kSnappyOnce = 2,        // one pass only
};

// The piece size of the Vx format (4 MiB) and the library's bound.
constexpr int64_t kSnappyPieceSize = 4194304;
constexpr int64_t SnappyBound(int64_t n) { return 32 + n + n / 6; }

struct TSnappyBlock {
  std::unique_ptr<uint8_t[]> Data;
  int64_t Size = 0;
};

// One block of count bytes at source. Nested is false for callers.
TSnappyBlock SnappyCompress(const void* source, int64_t count, uint32_t flags, bool nested = false);

// Restores one block (without its 8-byte header) into destination, which
// holds destination_length bytes. With check_size the restored length must
// equal destination_length. Nested true decodes one layer only.
void SnappyDecompress(const void* source, int64_t count, void* destination,
                      int64_t destination_length, bool check_size, bool nested = false);

}  // namespace vantorell
