/*
 * Wraps a POSIX thread in an object and lets threads run calls in the main thread. Start creates
 * the thread, Run calls Execute, then DoTerminate, and last marks the object finished; WaitFor
 * waits for that mark and joins. Synchronize queues a closure for the main thread and blocks until
 * it has run or been dropped. Since an ending thread may itself be blocked in Synchronize, the
 * main thread must keep handling its queue whenever it waits for one.
 */
#include "foundation/threads.h"

#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <thread>

#include "foundation/checkpoints.h"
#include "foundation/critical_section.h"
#include "foundation/exception_report.h"
#include "foundation/exceptions.h"
#include "foundation/process.h"

namespace vantorell {

namespace {

thread_local TRkThread* tls_thread_object = nullptr;

// The carrier of one synchronous call. Shared between the queued closure
// and the waiting thread, so that neither side frees it under the other.
struct TMethodWrapper {
  TRtlEvent Event;
  TThreadMethod Method;
  // Tells a call that ran from one that was dropped; TDropSignal sets the event only for the
  // latter.
  std::atomic<bool> Done{false};

  // Runs in the main thread.
  void ExecuteMethod() {
    CP("RkThrMW.EM");
    std::exception_ptr failure;
    CP("RkThrMW.EM1");
    try {
      Method();
    } catch (...) {
      // Kept until the waiting thread has been released, then thrown again in the main thread. The
      // caller of Synchronize does not get the exception.
      failure = std::current_exception();
    }
    CP("RkThrMW.EM3");
    Done.store(true, std::memory_order_release);
    Event.SetEvent();
    if (failure) std::rethrow_exception(failure);
    CP("RkThrMW.EMX");
  }
};

// Travels with the queued call: when the call is dropped without having run
// (its thread object went away, the queue was shut down), the last copy's
// end tells the waiting thread, which would otherwise wait for ever.
struct TDropSignal {
  explicit TDropSignal(std::shared_ptr<TMethodWrapper> wrapper) : Wrapper(std::move(wrapper)) {}
  TDropSignal(const TDropSignal&) = delete;
  TDropSignal& operator=(const TDropSignal&) = delete;
  std::shared_ptr<TMethodWrapper> Wrapper;
  ~TDropSignal() {
    if (!Wrapper->Done.load(std::memory_order_acquire)) Wrapper->Event.SetEvent();
  }
};

}  // namespace

TRkThread* CurrentThreadObject() noexcept { return tls_thread_object; }
void SetCurrentThreadObject(TRkThread* thread) noexcept { tls_thread_object = thread; }

// Only stores the settings. Starting the thread here could call Execute before the derived class
// is built, so AfterConstruction or Start does it.
TRkThread::TRkThread(bool create_suspended, RawByteString name, bool no_thread, size_t stack_size)
    : name_(std::move(name)),
      no_thread_(no_thread),
      create_suspended_(create_suspended),
      stack_size_(stack_size) {}

TRkThread::~TRkThread() {
  try {
    if (started_.load(std::memory_order_acquire)) {
      if (pthread_equal(pthread_self(), handle_)) {
        // A thread cannot wait for itself: it is left to end on its own.
        TRkLockGuard guard(join_mutex_);
        if (!joined_) pthread_detach(handle_);
        joined_ = true;
      } else {
        TerminateAndWait();
      }
    }
  } catch (...) {
  }
  // Comes after the wait, so that calls the thread queued up to its end are removed too.
  RemoveQueuedCalls(this);
}

void TRkThread::AfterConstruction() {
  if (!create_suspended_) Start();
}

void TRkThread::Start() {
  if (no_thread_) return;
  TRkLockGuard guard(join_mutex_);
  if (started_.load(std::memory_order_acquire)) return;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_size_);
  const int err = pthread_create(&handle_, &attr, &TRkThread::ThreadProc, this);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    throw EOSError("Cannot create thread " + name_ + ": " + std::strerror(err));
  }
  // Set only after pthread_create has filled handle_, so whoever sees it true may join. After a
  // failed creation it stays false and Start can be tried again.
  started_.store(true, std::memory_order_release);
}

void TRkThread::Terminate() {
  // The flag goes first, so a thread woken by TerminatedSet already sees it.
  terminated_.store(true, std::memory_order_release);
  TerminatedSet();
}

void* TRkThread::ThreadProc(void* self) {
  static_cast<TRkThread*>(self)->Run();
  return nullptr;
}

void TRkThread::Run() {
  thread_id_.store(CurrentThreadID(), std::memory_order_release);
  SetCurrentThreadObject(this);
  try {
    // A thread terminated before it got this far skips Execute but still runs DoTerminate and is
    // marked finished.
    if (!IsTerminated()) Execute();
  } catch (const std::exception& e) {
    {
      TRkLockGuard guard(join_mutex_);
      fatal_message_ = ExceptionMessage(e);
    }
    ReportApplicationError(e, name_);
  } catch (...) {
    TRkLockGuard guard(join_mutex_);
    fatal_message_ = "Unknown exception";
  }
  try {
    DoTerminate();
  } catch (...) {
  }
  SetCurrentThreadObject(nullptr);
  finished_.store(true, std::memory_order_release);
  finished_event_.SetEvent();
  WakeMainThread();
}

void TRkThread::DoTerminate() {
  if (OnTerminate) {
    try {
      // Blocks this thread until the main thread has run the handler, so OnTerminate comes before
      // Finished turns true.
      Synchronize(this, [this] { OnTerminate(this); });
    } catch (...) {
    }
  }
  EndThreadCheckpoints(false);
}

RawByteString TRkThread::FatalExceptionMessage() const {
  TRkLockGuard guard(join_mutex_);
  return fatal_message_;
}

bool TRkThread::WaitForFinished(int64_t timeout_ms) {
  if (Finished()) return true;
  return finished_event_.WaitFor(timeout_ms) || Finished();
}

void TRkThread::Join() {
  TRkLockGuard guard(join_mutex_);
  // A POSIX thread may be joined only once; joined_ also covers the thread detached in the
  // destructor.
  if (!started_.load(std::memory_order_acquire) || joined_) return;
  pthread_join(handle_, nullptr);
  joined_ = true;
}

int32_t TRkThread::WaitFor() {
  if (!started_.load(std::memory_order_acquire)) return ReturnValue();
  while (!Finished()) {
    // The main thread keeps its queue moving: the ending thread may wait in
    // Synchronize (its OnTerminate, a question).
    if (IsMainThread()) {
      CheckSynchronize(100);
    } else {
      WaitForFinished(100);
    }
  }
  // Joined only after Finished: Join holds join_mutex_ while it waits, and Run needs that mutex to
  // store a failure text. The join also makes sure Run has left the object before the caller frees
  // it.
  Join();
  return ReturnValue();
}

void TRkThread::TerminateAndWait() {
  Terminate();
  WaitFor();
}

void TRkThread::Synchronize(TRkThread* athread, const TThreadMethod& method) {
  CP("RkThrSync");
  auto wrapper = std::make_shared<TMethodWrapper>();
  wrapper->Method = method;
  CP("RkThrSync10");
  // The closure must hold the only reference, hence the move below. A copy kept here would stay
  // alive during the wait, and a dropped call would never signal.
  auto signal = std::make_shared<TDropSignal>(wrapper);
  const bool queued = QueueMainThreadCall(
      athread, [signal = std::move(signal)] { signal->Wrapper->ExecuteMethod(); });
  CP("RkThrSync20");
  // A call that could not be queued (no main-thread queue) never runs.
  while (queued) {
    CP("RkThrSync30");
    const bool signalled = wrapper->Event.WaitFor(500);
    CP("RkThrSync40");
    if (signalled) break;
  }
  CP("RkThrSync50");
  wrapper.reset();
  CP("RkThrSyncX");
}

int32_t WaitForThread(TRkThread* thread, int64_t timeout_ms) {
  if (thread == nullptr) return -1;
  const uint64_t start = RkTickCount();
  // A negative timeout counts as 0 and only checks the state. Waiting goes in slices of 100 ms, so
  // outside the main thread a timeout of 250 can take about 300. After a timeout the thread runs
  // on and -1 is returned.
  const uint64_t end = start + static_cast<uint64_t>(timeout_ms < 0 ? 0 : timeout_ms);
  while (!thread->Finished() && RkTickCount() < end) {
    if (IsMainThread()) {
      CheckSynchronize(100);
    } else {
      thread->WaitForFinished(100);
    }
  }
  if (thread->Finished()) return thread->WaitFor();
  return -1;
}

int32_t UsableProcessors() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  int processors = 0;
  // The affinity mask comes first: a process bound to 4 of 16 processors gets 4. If that call
  // fails, the number of processors online is used, and the result is at least 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) processors = CPU_COUNT(&set);
  if (processors <= 0) processors = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  return processors > 0 ? processors : 1;
}

}  // namespace vantorell
