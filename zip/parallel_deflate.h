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
// Both ways of deflating in pieces here (an item's data that is there, and
// data still being made) hand their pieces to a pool, and every pool of the
// process hands them to one shared set of worker threads (TRkThreads, one
// per processor at most, never more than 8), made by the first pool and
// ended with the last: listings zipped at once share the processors rather
// than start threads each.
#include <zlib.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace vantorell {

class TZFDeflateWorkers;

// One raw deflate stream that deflates one piece at a time (kept between
// pieces, reset for each).
class TZFPieceDeflater {
 public:
  TZFPieceDeflater() = default;
  ~TZFPieceDeflater();
  TZFPieceDeflater(const TZFPieceDeflater&) = delete;
  TZFPieceDeflater& operator=(const TZFPieceDeflater&) = delete;

  // Replaces Output with the deflated piece (Size bytes at Data), which
  // follows the Before_size bytes at Before (the dictionary, at most 32 KiB)
  // and ends with a sync flush, or with the stream's end when Last. Returns
  // the piece's standard CRC-32. Raises ECompressionError when zlib fails.
  uint32_t Deflate(int32_t level, const uint8_t* before, int64_t before_size, const uint8_t* data,
                   int64_t size, bool last, std::vector<uint8_t>& output);

 private:
  z_stream stream_{};
  bool open_ = false;
};

// One piece of an item's data to deflate: the piece, the dictionary before
// it (at most 32 KiB) and, after the deflating, its output and CRC-32. The
// memory Before and Data point into is the giver's, or held by Keep, which
// the worker lets go as soon as the piece is deflated.
struct TZFDeflateJob {
  const uint8_t* before = nullptr;
  int64_t before_size = 0;
  const uint8_t* data = nullptr;
  int64_t size = 0;
  bool last = false;  // the item's last piece: the stream ends with it
  std::shared_ptr<const void> keep;
  std::vector<uint8_t> output;
  uint32_t crc = 0;  // the standard CRC-32 of the piece
};

// One user's pool of deflating: pieces handed out in order to the shared
// workers (each with a deflate stream of its own), counting on up to
// MaxThreads of them (its share, grown as pieces come); results taken back
// in the order the pieces were given. The first failure of a piece is kept;
// Stop drops the pieces no worker holds, waits for those held and frees
// every piece not taken, after which the pool can be used again. Driven by
// one thread; freeing it stops it.
class TZFDeflatePool {
 public:
  TZFDeflatePool(int32_t level, int32_t max_threads);
  ~TZFDeflatePool();
  TZFDeflatePool(const TZFDeflatePool&) = delete;
  TZFDeflatePool& operator=(const TZFDeflatePool&) = delete;

  // Counts on Count workers from now (at most MaxThreads); they start as
  // pieces come.
  void StartWorkers(int32_t count);
  int32_t Workers() const { return workers_; }

  // Hands Job out after the pieces given before, counting on one more
  // worker while fewer than MaxThreads; a shared worker starts when no idle
  // one will take it. With WaitForRoom it first waits while two pieces per
  // worker counted on are not yet deflated (or until a piece failed), so
  // that the memory the pieces hold stays bounded. Raises when no worker
  // runs and none can be started (Job is then not handed out).
  void Submit(std::unique_ptr<TZFDeflateJob> job, bool wait_for_room);
  // The deflated pieces at the front, in order, without waiting.
  std::vector<std::unique_ptr<TZFDeflateJob>> TakeDone();
  // Waits until every piece given is deflated, or one failed; false when
  // one failed.
  bool WaitAll();
  // The first failure of a piece since the last Stop (none: empty).
  std::exception_ptr Failure() const;
  void Stop();

 private:
  friend class TZFDeflateWorkers;
  struct TShared;
  // Raises this pool's share of the workers to Share; under the workers'
  // lock.
  void SetShare(int32_t share);
  const int32_t max_threads_;
  std::unique_ptr<TShared> shared_;
  int32_t workers_ = 0;  // this pool's share of the workers
};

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
  TZFDeflatePool pool_;
  // The 32 KiB before the next call's first piece (the end of this call's).
  std::vector<uint8_t> carry_;
};

// The deflating of one item's data while the data is still being made (a
// listing's text while its walk goes on): the producer appends the data in
// order; every full piece is deflated on worker threads as the parallel
// deflater does it (the same pieces, dictionaries and flushes), and when the
// data ends the whole raw deflate stream, its CRC-32 and its size are ready
// for the item writer to store as they are. Only the rest after the last
// full piece is cut finer, one cut per worker, so that the wait after the
// data's end is short.
//
// It never raises to the producer: a failure of zlib or of a thread, or
// deflated output beyond the limit given (data that hardly shrinks), makes
// it give up and free what it holds; the item is then deflated from its
// source as any other. Threads start as pieces come, so a small item costs
// no thread (its one piece is deflated at Finish). The producer waits when
// more pieces than the workers can take are pending, so memory stays
// bounded (a few pieces per thread and the deflated output).
//
// One producer thread drives an object (Append, AppendPiece, Finish,
// Abandon); the results are read by that thread, or by another after Finish
// returned.
class TZFDeflateAhead {
 public:
  // The piece the data is cut into.
  static constexpr int64_t kPieceSize = TZFParallelDeflater::kPieceSize;

  // Level: the item's deflate level (1..9); Threads: workers at most (0:
  // one less than the processors this process may run on, at most 8, at
  // least 1); OutputLimit: deflated bytes held at most.
  TZFDeflateAhead(int32_t level, int32_t threads, int64_t output_limit);
  ~TZFDeflateAhead();
  TZFDeflateAhead(const TZFDeflateAhead&) = delete;
  TZFDeflateAhead& operator=(const TZFDeflateAhead&) = delete;

  // Appends Size bytes of the item's data (copied).
  void Append(const void* data, size_t size);
  // Appends Data, given away: when the data so far ends on a piece border,
  // a whole piece (kPieceSize bytes) goes to the workers as it is, and a
  // shorter one is kept as it is as the start of the next piece; otherwise
  // it is copied as by Append.
  void AppendPiece(std::string&& data);
  // Ends the data and waits for every piece; true when the whole stream is
  // ready (false after giving up).
  bool Finish();
  // Gives up: the workers end, what is held is freed.
  void Abandon();
  bool Ready() const;

  // After a Finish that returned true:
  int32_t Level() const { return level_; }
  // The data's size and standard CRC-32.
  int64_t Size() const { return size_; }
  uint32_t Crc() const { return crc_; }
  // The raw deflate stream: these buffers joined in order.
  const std::vector<std::vector<uint8_t>>& Output() const { return output_; }
  int64_t DeflatedSize() const { return deflated_size_; }

 private:
  void SubmitCurrent(bool last);
  void Collect();
  void GiveUp();

  const int32_t level_;
  const int64_t output_limit_;
  TZFDeflatePool pool_;
  bool started_ = false;  // a piece went to the pool
  std::string current_;   // the piece being filled
  std::string tail_;      // the last 32 KiB before it
  bool failed_ = false;
  bool finished_ = false;
  int64_t size_ = 0;
  uint32_t crc_ = 0;
  std::vector<std::vector<uint8_t>> output_;
  int64_t deflated_size_ = 0;
};

}  // namespace vantorell
