#include "foundation/main_thread_queue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>

#include "foundation/critical_section.h"
#include "foundation/process.h"

namespace vantorell {

namespace {

struct QueuedCall {
  TRkThread* thread;
  TThreadMethod call;
};

// A plain mutex: the queue is used by the lock code itself
// (TryEnterTimeout), so it must not take a TRkCriticalSection. The main
// thread waits on an event descriptor, which a signal handler may also set
// (writing to it is async-signal-safe), so that a termination signal ends
// the wait at once.
struct MainQueue {
  std::mutex mutex;
  std::deque<QueuedCall> calls;
  bool open = false;
};

// The wake-up event (an eventfd), made once and never closed: threads and
// signal handlers may still set it while the process exits.
std::atomic<int> wake_fd{-1};

MainQueue& Queue() {
  // Never destroyed: threads may still queue while the process exits.
  static MainQueue* q = [] {
    wake_fd.store(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), std::memory_order_release);
    return new MainQueue;
  }();
  return *q;
}

void SetWakeEvent() noexcept {
  const int fd = wake_fd.load(std::memory_order_acquire);
  if (fd < 0) return;
  const uint64_t one = 1;
  ssize_t ignored = ::write(fd, &one, sizeof(one));
  (void)ignored;
}

// Waits up to timeout_ms for the wake-up event and resets it.
void WaitForWakeEvent(int64_t timeout_ms) {
  const int fd = wake_fd.load(std::memory_order_acquire);
  if (fd < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(
                             deadline - std::chrono::steady_clock::now())
                             .count();
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left > 0 ? left : 0));
    if (r < 0 && errno == EINTR && left > 0) continue;
    break;
  }
  uint64_t value;
  ssize_t ignored = ::read(fd, &value, sizeof(value));
  (void)ignored;
}

}  // namespace

bool QueueMainThreadCall(TRkThread* thread, TThreadMethod call) {
  if (!call) return false;
  if (IsMainThread()) {
    call();
    return true;
  }
  MainQueue& q = Queue();
  {
    TRkLockGuard guard(q.mutex);
    if (!q.open) return false;
    q.calls.push_back({thread, std::move(call)});
  }
  SetWakeEvent();
  return true;
}

bool CheckSynchronize(int64_t timeout_ms) {
  if (!IsMainThread()) return false;
  MainQueue& q = Queue();
  bool ran = false;
  std::unique_lock<std::mutex> lock(q.mutex);
  if (q.calls.empty() && timeout_ms > 0) {
    // A call queued from now on sets the event after it is in the list, so
    // the wait cannot miss it.
    lock.unlock();
    WaitForWakeEvent(timeout_ms);
    lock.lock();
  }
  // Only the calls present now: a call that queues another does not keep
  // this pass going for ever.
  size_t budget = q.calls.size();
  while (budget-- > 0 && !q.calls.empty()) {
    TThreadMethod call = std::move(q.calls.front().call);
    q.calls.pop_front();
    lock.unlock();
    ran = true;
    call();  // an exception leaves here; the rest stays queued
    lock.lock();
  }
  return ran;
}

int MainThreadQueueCount() {
  MainQueue& q = Queue();
  TRkLockGuard guard(q.mutex);
  return static_cast<int>(q.calls.size());
}

void RemoveQueuedCalls(TRkThread* thread) {
  if (thread == nullptr) return;
  MainQueue& q = Queue();
  std::deque<QueuedCall> dropped;
  {
    TRkLockGuard guard(q.mutex);
    for (auto it = q.calls.begin(); it != q.calls.end();) {
      if (it->thread == thread) {
        dropped.push_back(std::move(*it));
        it = q.calls.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The closures are destroyed outside the queue's lock.
}

void WakeMainThread() {
  Queue();
  SetWakeEvent();
}

void WakeMainThreadFromSignal() noexcept { SetWakeEvent(); }

void InitializeMainThreadQueue() {
  MainQueue& q = Queue();
  {
    TRkLockGuard guard(q.mutex);
    q.open = true;
  }
}

void FinalizeMainThreadQueue() {
  MainQueue& q = Queue();
  std::deque<QueuedCall> dropped;
  {
    TRkLockGuard guard(q.mutex);
    q.open = false;
    dropped.swap(q.calls);
  }
}

}  // namespace vantorell
