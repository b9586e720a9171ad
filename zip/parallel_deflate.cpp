#include "zip/parallel_deflate.h"

#include <sched.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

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

// ---- The pool ----

// The process's one set of deflating threads, shared by every pool: pieces
// wait in one queue, in the order they were given, and the first idle worker
// takes the front one, whichever pool gave it. Threads start as pieces come,
// up to one per processor this process may run on (at most 8), however many
// pools deflate at once; the set is made by the first pool and ends with
// the last one. Its lock guards the pools' shared state too.
class TZFDeflateWorkers {
 public:
  struct TTask {
    TZFDeflatePool::TShared* pool;
    void* entry;
  };

  static std::shared_ptr<TZFDeflateWorkers> Get();
  ~TZFDeflateWorkers();

  // Starts workers while the queue has pieces that no idle worker will take
  // and fewer run than the pools ask for together (at most the cap). Raises
  // when none runs and none can be started. Called under Lock.
  void StartForQueue();

  std::mutex lock;
  std::condition_variable work;  // a piece to take, or the end
  std::deque<TTask> queue;
  size_t demand = 0;  // the workers the pools may use, added up

 private:
  class TWorker;
  const size_t cap_ = static_cast<size_t>(std::clamp<int32_t>(UsableProcessors(), 1, kMaxThreads));
  std::vector<std::unique_ptr<TWorker>> workers_;  // guarded by lock
  size_t idle_ = 0;                                // guarded by lock
  bool ending_ = false;                            // guarded by lock
};

// One pool's pieces given and not yet taken back, in order (a deque keeps
// the entries where they are while others are added and taken), how many
// are not yet deflated and how many a worker holds now. Guarded by the
// workers' lock.
struct TZFDeflatePool::TShared {
  struct TEntry {
    std::unique_ptr<TZFDeflateJob> job;
    bool done = false;
  };
  std::shared_ptr<TZFDeflateWorkers> workers = TZFDeflateWorkers::Get();
  std::condition_variable done;  // a piece deflated
  std::deque<TEntry> jobs;
  size_t unfinished = 0;
  size_t held = 0;  // pieces a worker is deflating now
  std::exception_ptr failure;
  int32_t level = 9;
};

class TZFDeflateWorkers::TWorker : public TRkThread {
 public:
  explicit TWorker(TZFDeflateWorkers& workers)
      : TRkThread(false, "TZFDeflateWorker"), workers_(workers) {}
  ~TWorker() override { TerminateAndWait(); }

 protected:
  void Execute() override {
    std::unique_lock<std::mutex> guard(workers_.lock);
    for (;;) {
      ++workers_.idle_;
      workers_.work.wait(guard, [&] { return workers_.ending_ || !workers_.queue.empty(); });
      --workers_.idle_;
      if (workers_.queue.empty()) return;  // ending
      const TTask task = workers_.queue.front();
      workers_.queue.pop_front();
      TZFDeflatePool::TShared& pool = *task.pool;
      auto& entry = *static_cast<TZFDeflatePool::TShared::TEntry*>(task.entry);
      ++pool.held;
      const int32_t level = pool.level;
      guard.unlock();
      TZFDeflateJob& job = *entry.job;
      std::exception_ptr failure;
      try {
        job.crc = deflater_.Deflate(level, job.before, job.before_size, job.data, job.size,
                                    job.last, job.output);
      } catch (...) {
        failure = std::current_exception();
      }
      // The piece's memory goes as soon as it is deflated.
      job.keep.reset();
      guard.lock();
      entry.done = true;
      --pool.unfinished;
      --pool.held;
      if (failure && !pool.failure) pool.failure = failure;
      pool.done.notify_all();
    }
  }

 private:
  TZFDeflateWorkers& workers_;
  TZFPieceDeflater deflater_;
};

std::shared_ptr<TZFDeflateWorkers> TZFDeflateWorkers::Get() {
  static std::mutex made_lock;
  static std::weak_ptr<TZFDeflateWorkers> made;
  TRkLockGuard<std::mutex> guard(made_lock);
  std::shared_ptr<TZFDeflateWorkers> workers = made.lock();
  if (!workers) {
    workers = std::make_shared<TZFDeflateWorkers>();
    made = workers;
  }
  return workers;
}

TZFDeflateWorkers::~TZFDeflateWorkers() {
  {
    TRkLockGuard<std::mutex> guard(lock);
    ending_ = true;
  }
  work.notify_all();
  for (auto& worker : workers_) worker->WaitFor();
}

void TZFDeflateWorkers::StartForQueue() {
  const size_t count = std::min(demand, cap_);
  while (workers_.size() < count && idle_ < queue.size()) {
    try {
      workers_.push_back(CreateRkThread<TWorker>(*this));
    } catch (...) {
      if (workers_.empty()) throw;
      return;  // the workers there take the pieces in turn
    }
  }
}

TZFDeflatePool::TZFDeflatePool(int32_t level, int32_t max_threads)
    : max_threads_(std::max(max_threads, 1)), shared_(std::make_unique<TShared>()) {
  shared_->level = level;
}

TZFDeflatePool::~TZFDeflatePool() { Stop(); }

void TZFDeflatePool::StartWorkers(int32_t count) {
  TRkLockGuard<std::mutex> guard(shared_->workers->lock);
  SetShare(std::min(count, max_threads_));
}

void TZFDeflatePool::SetShare(int32_t share) {
  if (share <= workers_) return;
  shared_->workers->demand += static_cast<size_t>(share - workers_);
  workers_ = share;
}

void TZFDeflatePool::Submit(std::unique_ptr<TZFDeflateJob> job, bool wait_for_room) {
  TZFDeflateWorkers& workers = *shared_->workers;
  std::unique_lock<std::mutex> guard(workers.lock);
  SetShare(std::min(workers_ + 1, max_threads_));
  if (wait_for_room) {
    shared_->done.wait(guard, [&] {
      return shared_->failure || shared_->unfinished < 2 * static_cast<size_t>(workers_);
    });
  }
  shared_->jobs.push_back(TShared::TEntry{std::move(job)});
  workers.queue.push_back({shared_.get(), &shared_->jobs.back()});
  ++shared_->unfinished;
  try {
    workers.StartForQueue();
  } catch (...) {
    workers.queue.pop_back();
    shared_->jobs.pop_back();
    --shared_->unfinished;
    throw;
  }
  guard.unlock();
  workers.work.notify_one();
}

std::vector<std::unique_ptr<TZFDeflateJob>> TZFDeflatePool::TakeDone() {
  std::vector<std::unique_ptr<TZFDeflateJob>> done;
  TRkLockGuard<std::mutex> guard(shared_->workers->lock);
  while (!shared_->jobs.empty() && shared_->jobs.front().done) {
    done.push_back(std::move(shared_->jobs.front().job));
    shared_->jobs.pop_front();
  }
  return done;
}

bool TZFDeflatePool::WaitAll() {
  std::unique_lock<std::mutex> guard(shared_->workers->lock);
  shared_->done.wait(guard, [&] { return shared_->failure || shared_->unfinished == 0; });
  return !shared_->failure;
}

std::exception_ptr TZFDeflatePool::Failure() const {
  TRkLockGuard<std::mutex> guard(shared_->workers->lock);
  return shared_->failure;
}

void TZFDeflatePool::Stop() {
  TZFDeflateWorkers& workers = *shared_->workers;
  std::unique_lock<std::mutex> guard(workers.lock);
  // The pieces no worker holds yet are dropped; each one a worker holds
  // reads its giver's memory, so it is waited for.
  std::erase_if(workers.queue,
                [&](const TZFDeflateWorkers::TTask& task) { return task.pool == shared_.get(); });
  shared_->done.wait(guard, [&] { return shared_->held == 0; });
  shared_->jobs.clear();
  shared_->unfinished = 0;
  shared_->failure = nullptr;
  workers.demand -= static_cast<size_t>(workers_);
  workers_ = 0;
}
// ---- Deflating an item's pieces ----

TZFParallelDeflater::TZFParallelDeflater(int32_t level, int32_t threads) : pool_(level, threads) {
  pool_.StartWorkers(threads);
}

TZFParallelDeflater::~TZFParallelDeflater() = default;

void TZFParallelDeflater::Run(std::vector<TPiece>& pieces) {
  if (pieces.empty()) return;
  try {
    for (size_t index = 0; index < pieces.size(); ++index) {
      auto job = std::make_unique<TZFDeflateJob>();
      // The dictionary: the end of the data before this piece, which the
      // reader has in its window when it reaches the piece.
      if (index > 0) {
        const TPiece& previous = pieces[index - 1];
        job->before_size = std::min(kDictionarySize, previous.size);
        job->before = previous.data + previous.size - job->before_size;
      } else if (!carry_.empty()) {
        job->before = carry_.data();
        job->before_size = static_cast<int64_t>(carry_.size());
      }
      job->data = pieces[index].data;
      job->size = pieces[index].size;
      job->last = pieces[index].last;
      pool_.Submit(std::move(job), false);
    }
  } catch (...) {
    // The pieces given read the caller's memory: the workers end first.
    pool_.Stop();
    throw;
  }
  if (!pool_.WaitAll()) {
    const std::exception_ptr failure = pool_.Failure();
    pool_.Stop();
    std::rethrow_exception(failure);
  }
  std::vector<std::unique_ptr<TZFDeflateJob>> done = pool_.TakeDone();
  for (size_t index = 0; index < pieces.size(); ++index) {
    pieces[index].output = std::move(done[index]->output);
    pieces[index].crc = done[index]->crc;
  }
  const TPiece& last = pieces.back();
  const int64_t keep = std::min(kDictionarySize, last.size);
  carry_.assign(last.data + last.size - keep, last.data + last.size);
}

int32_t TZFParallelDeflater::ThreadsFor(int64_t size, int64_t block) {
  if (block <= 0 || size <= block) return 1;
  const int64_t blocks = (size + block - 1) / block;
  const int64_t threads = std::min<int64_t>({blocks, UsableProcessors(), kMaxThreads});
  return static_cast<int32_t>(std::max<int64_t>(threads, 1));
}

// ---- Deflating ahead ----

namespace {

// One less than the processors this process may run on (the producer has
// one), at most 8, at least 1.
int32_t AheadThreads(int32_t threads) {
  if (threads > 0) return threads;
  return std::clamp(UsableProcessors() - 1, 1, kMaxThreads);
}

// The memory a piece given to the pool reads: its data and its dictionary
// (for the cuts of the rest, shared by all of them).
struct TAheadMemory {
  std::string data;
  std::string before;
};

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

TZFDeflateAhead::TZFDeflateAhead(int32_t level, int32_t threads, int64_t output_limit)
    : level_(level), output_limit_(output_limit), pool_(level, AheadThreads(threads)) {}

TZFDeflateAhead::~TZFDeflateAhead() = default;

bool TZFDeflateAhead::Ready() const { return finished_ && !failed_; }

void TZFDeflateAhead::Append(const void* data, size_t size) {
  if (failed_ || finished_) return;
  const auto* p = static_cast<const char*>(data);
  size_ += static_cast<int64_t>(size);
  constexpr auto kPiece = static_cast<size_t>(kPieceSize);
  while (size > 0) {
    if (current_.capacity() < kPiece) current_.reserve(kPiece);
    const size_t n = std::min(size, kPiece - current_.size());
    current_.append(p, n);
    p += n;
    size -= n;
    if (current_.size() == kPiece) {
      SubmitCurrent(false);
      if (failed_) return;
    }
  }
}

void TZFDeflateAhead::AppendPiece(std::string&& data) {
  if (failed_ || finished_) return;
  if (!current_.empty() || data.size() > static_cast<size_t>(kPieceSize)) {
    Append(data.data(), data.size());
    return;
  }
  size_ += static_cast<int64_t>(data.size());
  current_ = std::move(data);
  if (current_.size() == static_cast<size_t>(kPieceSize)) SubmitCurrent(false);
}

// Gives the piece filled to the workers (waiting for room), then takes what
// they finished.
void TZFDeflateAhead::SubmitCurrent(bool last) {
  try {
    auto memory = std::make_shared<TAheadMemory>();
    memory->before = std::move(tail_);
    const size_t keep = std::min(current_.size(), static_cast<size_t>(kDictionarySize));
    tail_.assign(current_, current_.size() - keep, keep);
    memory->data = std::move(current_);
    current_ = std::string();
    auto job = std::make_unique<TZFDeflateJob>();
    job->before = Bytes(memory->before);
    job->before_size = static_cast<int64_t>(memory->before.size());
    job->data = Bytes(memory->data);
    job->size = static_cast<int64_t>(memory->data.size());
    job->last = last;
    job->keep = std::move(memory);
    started_ = true;
    pool_.Submit(std::move(job), true);
    Collect();
  } catch (...) {
    GiveUp();
  }
}

// Takes the finished pieces at the front into the output.
void TZFDeflateAhead::Collect() {
  if (pool_.Failure()) {
    GiveUp();
    return;
  }
  for (const auto& job : pool_.TakeDone()) {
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
    if (!started_) {
      // One piece in all: deflated here, no thread started for it.
      TZFPieceDeflater deflater;
      std::vector<uint8_t> output;
      crc_ = deflater.Deflate(level_, nullptr, 0, Bytes(current_),
                              static_cast<int64_t>(current_.size()), true, output);
      deflated_size_ = static_cast<int64_t>(output.size());
      output_.push_back(std::move(output));
      std::string().swap(current_);
    } else {
      // The rest comes after the producer's end, when nothing else is left
      // to overlap with: it is cut for every worker (into pieces of at
      // least 64 KiB), so that its deflating takes a fraction of a piece's.
      // The cuts read the rest where it is: each one's dictionary is the
      // end of the cut before it.
      constexpr size_t kLeastCut = 65536;
      auto rest = std::make_shared<TAheadMemory>();
      rest->data = std::move(current_);
      rest->before = std::move(tail_);
      current_ = std::string();
      tail_ = std::string();
      const size_t size = rest->data.size();
      const size_t cuts = std::clamp<size_t>(size / kLeastCut, 1,
                                             static_cast<size_t>(std::max(pool_.Workers(), 1)));
      const size_t cut = (size + cuts - 1) / cuts;
      size_t previous = 0;
      for (size_t at = 0;;) {
        const size_t n = std::min(cut, size - at);
        auto job = std::make_unique<TZFDeflateJob>();
        if (at == 0) {
          job->before = Bytes(rest->before);
          job->before_size = static_cast<int64_t>(rest->before.size());
        } else {
          const size_t before = std::min(previous, static_cast<size_t>(kDictionarySize));
          job->before = Bytes(rest->data) + at - before;
          job->before_size = static_cast<int64_t>(before);
        }
        job->data = Bytes(rest->data) + at;
        job->size = static_cast<int64_t>(n);
        at += n;
        previous = n;
        job->last = at == size;
        job->keep = rest;
        pool_.Submit(std::move(job), true);
        Collect();
        if (failed_) return false;
        if (at == size) break;
      }
      rest.reset();
      pool_.WaitAll();
      Collect();
    }
  } catch (...) {
    GiveUp();
  }
  pool_.Stop();
  if (!failed_ && deflated_size_ > output_limit_) GiveUp();
  return !failed_;
}

void TZFDeflateAhead::Abandon() {
  finished_ = true;
  GiveUp();
}

void TZFDeflateAhead::GiveUp() {
  failed_ = true;
  pool_.Stop();
  std::string().swap(current_);
  std::string().swap(tail_);
  std::vector<std::vector<uint8_t>>().swap(output_);
  deflated_size_ = 0;
}

}  // namespace vantorell
