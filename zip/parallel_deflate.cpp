#include "zip/parallel_deflate.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "foundation/critical_section.h"
#include "foundation/threads.h"
#include "zip/zlib_glue.h"

namespace vantorell {

namespace {

constexpr int64_t kDictionarySize = 32768;
constexpr int32_t kMaxThreads = 8;

}  // namespace

// What the workers and the driving thread share: the pieces of the current
// round, the next piece to take, and how many are still being deflated.
struct TZFParallelDeflater::TShared {
  std::mutex lock;
  std::condition_variable work;
  std::condition_variable done;
  std::vector<TPiece>* pieces = nullptr;
  // The 32 KiB before the first piece (the end of the previous round).
  std::vector<uint8_t> carry;
  size_t next = 0;
  size_t unfinished = 0;
  bool ending = false;
  std::exception_ptr failure;
  int32_t level = 9;
};

class TZFParallelDeflater::TWorker : public TRkThread {
 public:
  explicit TWorker(TShared& shared) : TRkThread(false, "TZFDeflateWorker"), shared_(shared) {}
  ~TWorker() override {
    TerminateAndWait();
    if (open_) deflateEnd(&stream_);
  }

 protected:
  void Execute() override {
    for (;;) {
      std::vector<TPiece>* pieces;
      size_t index;
      {
        std::unique_lock<std::mutex> guard(shared_.lock);
        shared_.work.wait(guard, [&] {
          return shared_.ending || (shared_.pieces && shared_.next < shared_.pieces->size());
        });
        if (shared_.ending) return;
        pieces = shared_.pieces;
        index = shared_.next++;
      }
      std::exception_ptr failure;
      try {
        Deflate(*pieces, index);
      } catch (...) {
        failure = std::current_exception();
      }
      TRkLockGuard<std::mutex> guard(shared_.lock);
      if (failure && !shared_.failure) shared_.failure = failure;
      if (--shared_.unfinished == 0) shared_.done.notify_all();
    }
  }

 private:
  void Deflate(std::vector<TPiece>& pieces, size_t index) {
    TPiece& piece = pieces[index];
    if (open_) {
      ZlibCheckCompress(deflateReset(&stream_));
    } else {
      stream_ = z_stream{};
      ZlibCheckCompress(deflateInit2(&stream_, shared_.level, Z_DEFLATED, -MAX_WBITS, MAX_MEM_LEVEL,
                                     Z_DEFAULT_STRATEGY));
      open_ = true;
    }
    // At the highest level the match search follows at most 512 earlier
    // places instead of 4,096 (the rest of the level as it is): on the
    // repetitive text of real listings the long searches took almost four
    // times the time for no smaller output; on generated listings, source
    // text, prose and binaries the output grew by 0.2 % at most. (A reset
    // restores the level's own values, so this follows every reset.)
    if (shared_.level == Z_BEST_COMPRESSION) {
      ZlibCheckCompress(deflateTune(&stream_, 32, 258, 258, 512));
    }
    // The dictionary: the end of the data before this piece, which the
    // reader has in its window when it reaches the piece.
    const uint8_t* before = nullptr;
    int64_t before_size = 0;
    if (index > 0) {
      const TPiece& previous = pieces[index - 1];
      before_size = std::min(kDictionarySize, previous.size);
      before = previous.data + previous.size - before_size;
    } else if (!shared_.carry.empty()) {
      before = shared_.carry.data();
      before_size = static_cast<int64_t>(shared_.carry.size());
    }
    if (before_size > 0) {
      ZlibCheckCompress(deflateSetDictionary(&stream_, before, static_cast<uInt>(before_size)));
    }
    piece.crc = static_cast<uint32_t>(
        crc32_z(crc32_z(0L, Z_NULL, 0), piece.data, static_cast<z_size_t>(piece.size)));
    // Room for a piece that shrinks to a quarter (listings shrink far more);
    // less compressible data doubles it as it goes. Starting at the worst
    // case would clear and touch as many fresh bytes as the piece has.
    piece.output.resize(
        std::min<size_t>(deflateBound(&stream_, static_cast<uLong>(piece.size)) + 64,
                         static_cast<size_t>(piece.size / 4) + 65536));
    stream_.next_in = const_cast<Bytef*>(piece.data);
    stream_.avail_in = static_cast<uInt>(piece.size);
    size_t produced = 0;
    const int flush = piece.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      if (produced == piece.output.size()) piece.output.resize(piece.output.size() * 2);
      stream_.next_out = piece.output.data() + produced;
      stream_.avail_out = static_cast<uInt>(piece.output.size() - produced);
      const int32_t result = ZlibCheckCompress(deflate(&stream_, flush));
      produced = piece.output.size() - stream_.avail_out;
      if (piece.last ? result == Z_STREAM_END : (stream_.avail_in == 0 && stream_.avail_out != 0)) {
        break;
      }
    }
    piece.output.resize(produced);
  }

  TShared& shared_;
  z_stream stream_{};
  bool open_ = false;
};

TZFParallelDeflater::TZFParallelDeflater(int32_t level, int32_t threads)
    : shared_(std::make_unique<TShared>()) {
  shared_->level = level;
  try {
    for (int32_t i = 0; i < threads; ++i) {
      workers_.push_back(CreateRkThread<TWorker>(*shared_));
    }
  } catch (...) {
    // The workers already started wait on shared_: end them before it goes.
    Stop();
    throw;
  }
}

TZFParallelDeflater::~TZFParallelDeflater() { Stop(); }

void TZFParallelDeflater::Stop() {
  {
    TRkLockGuard<std::mutex> guard(shared_->lock);
    shared_->ending = true;
  }
  shared_->work.notify_all();
  for (auto& worker : workers_) worker->WaitFor();
  workers_.clear();
}

void TZFParallelDeflater::Run(std::vector<TPiece>& pieces) {
  if (pieces.empty()) return;
  {
    TRkLockGuard<std::mutex> guard(shared_->lock);
    shared_->pieces = &pieces;
    shared_->next = 0;
    shared_->unfinished = pieces.size();
    shared_->failure = nullptr;
  }
  shared_->work.notify_all();
  std::exception_ptr failure;
  {
    std::unique_lock<std::mutex> guard(shared_->lock);
    shared_->done.wait(guard, [&] { return shared_->unfinished == 0; });
    shared_->pieces = nullptr;
    failure = shared_->failure;
  }
  if (failure) std::rethrow_exception(failure);
  const TPiece& last = pieces.back();
  const int64_t keep = std::min(kDictionarySize, last.size);
  shared_->carry.assign(last.data + last.size - keep, last.data + last.size);
}

int32_t TZFParallelDeflater::ThreadsFor(int64_t size, int64_t block) {
  if (block <= 0 || size <= block) return 1;
  const int64_t blocks = (size + block - 1) / block;
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  const int64_t threads = std::min<int64_t>({blocks, processors > 0 ? processors : 1, kMaxThreads});
  return static_cast<int32_t>(std::max<int64_t>(threads, 1));
}

}  // namespace vantorell
