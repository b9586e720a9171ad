#pragma once
// Deflating the data of one large item on several threads at the item's
// level. The data is cut into pieces; each piece is deflated on a raw
// deflate stream of its own that starts with the 32 KiB before the piece as
// its dictionary and ends with a sync flush (the item's last piece with the
// stream's end). Joined in order, the pieces' outputs are one valid raw
// deflate stream, within a fraction of a percent of one stream over all of
// the data. Each piece's CRC-32 is computed beside it (zlib's, combined by
// the caller with crc32_combine).
//
// One object per item, driven by the item writer's thread; it owns its
// worker threads (TRkThreads), which end when it is freed.
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

namespace vantorell {

class TZFParallelDeflater {
 public:
  struct TPiece {
    const uint8_t* data = nullptr;
    int64_t size = 0;
    bool last = false;  // the item's last piece: the stream ends with it
    std::vector<uint8_t> output;
    uint32_t crc = 0;  // the standard CRC-32 of the piece
  };

  // The piece an item is cut into (at most its read block).
  static constexpr int64_t kPieceSize = 512 * 1024;

  TZFParallelDeflater(int32_t level, int32_t threads);
  ~TZFParallelDeflater();
  TZFParallelDeflater(const TZFParallelDeflater&) = delete;
  TZFParallelDeflater& operator=(const TZFParallelDeflater&) = delete;

  // Deflates Pieces, which continue the data of the previous call (each
  // piece continues the one before it; their memory stays valid during the
  // call). Raises the first failure of a piece (ECompressionError).
  void Run(std::vector<TPiece>& pieces);

  // How many threads an item of Size bytes, cut into pieces of Block bytes,
  // is deflated on: 1 (one stream, no pieces) for an item of one piece, else
  // up to the processors there are and at most 8.
  static int32_t ThreadsFor(int64_t size, int64_t block);

 private:
  class TWorker;
  void Stop();
  struct TShared;
  std::unique_ptr<TShared> shared_;
  std::vector<std::unique_ptr<TWorker>> workers_;
};

}  // namespace vantorell
