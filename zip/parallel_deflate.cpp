#include "zip/parallel_deflate.h"

#include <sched.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "foundation/critical_section.h"
#include "foundation/threads.h"
#include "zip/zlib_glue.h"

namespace vantorell {

namespace {

constexpr int64_t kDictionarySize = 32768;
constexpr int32_t kMaxThreads = 8;

}  // namespace

TZFPieceDeflater::~TZFPieceDeflater() {
  if (open_) deflateEnd(&stream_);
}

uint32_t TZFPieceDeflater::Deflate(int32_t level, const uint8_t* before, int64_t before_size,
                                   const uint8_t* data, int64_t size, bool last,
                                   std::vector<uint8_t>& output) {
  if (open_) {
    ZlibCheckCompress(deflateReset(&stream_));
  } else {
    stream_ = z_stream{};
    ZlibCheckCompress(
        deflateInit2(&stream_, level, Z_DEFLATED, -MAX_WBITS, MAX_MEM_LEVEL, Z_DEFAULT_STRATEGY));
    open_ = true;
  }
  // At the highest level the match search follows at most 512 earlier
  // places instead of 4,096 (the rest of the level as it is): on the
  // repetitive text of real listings the long searches took almost four
  // times the time for no smaller output; on generated listings, source
  // text, prose and binaries the output grew by 0.2 % at most. (A reset
  // restores the level's own values, so this follows every reset.)
  if (level == Z_BEST_COMPRESSION) ZlibCheckCompress(deflateTune(&stream_, 32, 258, 258, 512));
  if (before_size > 0) {
    ZlibCheckCompress(deflateSetDictionary(&stream_, before, static_cast<uInt>(before_size)));
  }
  const uint32_t crc =
      static_cast<uint32_t>(crc32_z(crc32_z(0L, Z_NULL, 0), data, static_cast<z_size_t>(size)));
  // Room for a piece that shrinks to a quarter (listings shrink far more);
  // less compressible data doubles it as it goes. Starting at the worst
  // case would clear and touch as many fresh bytes as the piece has.
  output.resize(std::min<size_t>(deflateBound(&stream_, static_cast<uLong>(size)) + 64,
                                 static_cast<size_t>(size / 4) + 65536));
  stream_.next_in = const_cast<Bytef*>(data);
  stream_.avail_in = static_cast<uInt>(size);
  size_t produced = 0;
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    if (produced == output.size()) output.resize(output.size() * 2);
    stream_.next_out = output.data() + produced;
    stream_.avail_out = static_cast<uInt>(output.size() - produced);
    const int32_t result = ZlibCheckCompress(deflate(&stream_, flush));
    produced = output.size() - stream_.avail_out;
    if (last ? result == Z_STREAM_END : (stream_.avail_in == 0 && stream_.avail_out != 0)) break;
  }
  output.resize(produced);
  return crc;
}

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
  ~TWorker() override { TerminateAndWait(); }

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
    piece.crc = deflater_.Deflate(shared_.level, before, before_size, piece.data, piece.size,
                                  piece.last, piece.output);
  }

  TShared& shared_;
  TZFPieceDeflater deflater_;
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

// ---- Deflating ahead ----

struct TZFDeflateAhead::TJob {
  std::vector<uint8_t> before;  // the dictionary
  std::vector<uint8_t> data;    // freed once deflated
  int64_t size = 0;
  bool last = false;
  bool done = false;
  std::vector<uint8_t> output;
  uint32_t crc = 0;
};

// The jobs submitted and not yet collected, in the data's order; the
// workers take them from Next on.
struct TZFDeflateAhead::TShared {
  std::mutex lock;
  std::condition_variable work;
  std::condition_variable room;
  std::deque<std::unique_ptr<TJob>> jobs;
  size_t next = 0;
  bool ending = false;
  bool failed = false;
  int32_t level = 9;

  size_t Unfinished() const {
    size_t n = 0;
    for (const auto& job : jobs) n += job->done ? 0 : 1;
    return n;
  }
};

class TZFDeflateAhead::TWorker : public TRkThread {
 public:
  explicit TWorker(TShared& shared) : TRkThread(false, "TZFDeflateAhead"), shared_(shared) {}
  ~TWorker() override { TerminateAndWait(); }

 protected:
  void Execute() override {
    for (;;) {
      TJob* job;
      {
        std::unique_lock<std::mutex> guard(shared_.lock);
        shared_.work.wait(guard, [&] { return shared_.ending || shared_.next < shared_.jobs.size(); });
        if (shared_.ending) return;
        job = shared_.jobs[shared_.next++].get();
      }
      bool ok = true;
      try {
        job->crc = deflater_.Deflate(shared_.level, job->before.data(),
                                     static_cast<int64_t>(job->before.size()), job->data.data(),
                                     job->size, job->last, job->output);
      } catch (...) {
        ok = false;
      }
      std::vector<uint8_t>().swap(job->data);
      std::vector<uint8_t>().swap(job->before);
      {
        TRkLockGuard<std::mutex> guard(shared_.lock);
        job->done = true;
        if (!ok) shared_.failed = true;
      }
      shared_.room.notify_all();
    }
  }

 private:
  TShared& shared_;
  TZFPieceDeflater deflater_;
};

TZFDeflateAhead::TZFDeflateAhead(int32_t level, int32_t threads, int64_t output_limit)
    : level_(level), max_threads_(threads), output_limit_(output_limit),
      shared_(std::make_unique<TShared>()) {
  shared_->level = level;
  if (max_threads_ <= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    int processors = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0) processors = CPU_COUNT(&set);
    if (processors <= 0) processors = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
    max_threads_ = std::clamp(processors - 1, 1, kMaxThreads);
  }
}

TZFDeflateAhead::~TZFDeflateAhead() { StopWorkers(); }

bool TZFDeflateAhead::Ready() const { return finished_ && !failed_; }

void TZFDeflateAhead::Append(const void* data, size_t size) {
  if (failed_ || finished_) return;
  const auto* p = static_cast<const uint8_t*>(data);
  size_ += static_cast<int64_t>(size);
  while (size > 0) {
    if (current_.capacity() < static_cast<size_t>(TZFParallelDeflater::kPieceSize)) {
      current_.reserve(static_cast<size_t>(TZFParallelDeflater::kPieceSize));
    }
    const size_t n =
        std::min(size, static_cast<size_t>(TZFParallelDeflater::kPieceSize) - current_.size());
    current_.insert(current_.end(), p, p + n);
    p += n;
    size -= n;
    if (current_.size() == static_cast<size_t>(TZFParallelDeflater::kPieceSize)) {
      Submit(false);
      if (failed_) return;
    }
  }
}

void TZFDeflateAhead::Submit(bool last) {
  try {
    auto job = std::make_unique<TJob>();
    job->before = tail_;
    job->size = static_cast<int64_t>(current_.size());
    job->last = last;
    const size_t keep = std::min(current_.size(), static_cast<size_t>(kDictionarySize));
    tail_.assign(current_.end() - static_cast<std::ptrdiff_t>(keep), current_.end());
    job->data = std::move(current_);
    current_ = std::vector<uint8_t>();
    if (workers_.size() < static_cast<size_t>(max_threads_)) StartWorker();
    {
      std::unique_lock<std::mutex> guard(shared_->lock);
      // Room for the new piece: a few pending pieces per worker at most.
      shared_->room.wait(guard, [&] {
        return shared_->failed || shared_->Unfinished() < 2 * workers_.size();
      });
      shared_->jobs.push_back(std::move(job));
    }
    shared_->work.notify_one();
    Collect();
  } catch (...) {
    GiveUp();
  }
}

void TZFDeflateAhead::StartWorker() { workers_.push_back(CreateRkThread<TWorker>(*shared_)); }

// Takes the finished pieces at the front into the output.
void TZFDeflateAhead::Collect() {
  std::vector<std::unique_ptr<TJob>> finished;
  {
    TRkLockGuard<std::mutex> guard(shared_->lock);
    if (shared_->failed) failed_ = true;
    while (!shared_->jobs.empty() && shared_->jobs.front()->done) {
      finished.push_back(std::move(shared_->jobs.front()));
      shared_->jobs.pop_front();
      --shared_->next;
    }
  }
  if (failed_) {
    GiveUp();
    return;
  }
  for (auto& job : finished) {
    crc_ = static_cast<uint32_t>(crc32_combine(crc_, job->crc, job->size));
    deflated_size_ += static_cast<int64_t>(job->output.size());
    output_.push_back(std::move(job->output));
  }
  if (deflated_size_ > output_limit_) GiveUp();
}

bool TZFDeflateAhead::Finish() {
  if (finished_) return !failed_;
  finished_ = true;
  if (failed_) return false;
  try {
    if (workers_.empty() && shared_->jobs.empty() && output_.empty()) {
      // One piece in all: deflated here, no thread started for it.
      TZFPieceDeflater deflater;
      std::vector<uint8_t> output;
      crc_ = deflater.Deflate(level_, nullptr, 0, current_.data(),
                              static_cast<int64_t>(current_.size()), true, output);
      deflated_size_ = static_cast<int64_t>(output.size());
      output_.push_back(std::move(output));
      std::vector<uint8_t>().swap(current_);
    } else {
      // The rest comes after the producer's end, when nothing else is left
      // to overlap with: it is cut for every worker (into pieces of at
      // least 64 KiB), so that its deflating takes a fraction of a piece's.
      constexpr size_t kLeastCut = 65536;
      std::vector<uint8_t> rest = std::move(current_);
      const size_t cuts = std::clamp<size_t>(rest.size() / kLeastCut, 1, workers_.size());
      const size_t cut = (rest.size() + cuts - 1) / cuts;
      for (size_t at = 0;;) {
        const size_t n = std::min(cut, rest.size() - at);
        current_.assign(rest.begin() + static_cast<std::ptrdiff_t>(at),
                        rest.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        Submit(at == rest.size());
        if (failed_) return false;
        if (at == rest.size()) break;
      }
      {
        std::unique_lock<std::mutex> guard(shared_->lock);
        shared_->room.wait(guard, [&] { return shared_->failed || shared_->Unfinished() == 0; });
      }
      Collect();
    }
  } catch (...) {
    GiveUp();
  }
  StopWorkers();
  if (!failed_ && deflated_size_ > output_limit_) GiveUp();
  return !failed_;
}

void TZFDeflateAhead::Abandon() {
  finished_ = true;
  GiveUp();
}

void TZFDeflateAhead::GiveUp() {
  failed_ = true;
  StopWorkers();
  shared_->jobs.clear();
  shared_->next = 0;
  std::vector<uint8_t>().swap(current_);
  std::vector<uint8_t>().swap(tail_);
  std::vector<std::vector<uint8_t>>().swap(output_);
  deflated_size_ = 0;
}

void TZFDeflateAhead::StopWorkers() {
  {
    TRkLockGuard<std::mutex> guard(shared_->lock);
    shared_->ending = true;
  }
  shared_->work.notify_all();
  for (auto& worker : workers_) worker->WaitFor();
  workers_.clear();
  TRkLockGuard<std::mutex> guard(shared_->lock);
  shared_->ending = false;
}

}  // namespace vantorell
