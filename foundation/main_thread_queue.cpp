#include "foundation/main_thread_queue.h"

#include <chrono>
#include <condition_variable>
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

// A plain mutex and condition variable: the queue is used by the lock code
// itself (TryEnterTimeout), so it must not take a TRkCriticalSection.
struct MainQueue {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<QueuedCall> calls;
  uint64_t wakeups = 0;
  bool open = false;
};

MainQueue& Queue() {
  // Never destroyed: threads may still queue while the process exits.
  static MainQueue* q = new MainQueue;
  return *q;
}

void RunQueueWithoutWaiting() { CheckSynchronize(0); }

}  // namespace

bool QueueMainThreadCall(TRkThread* thread, TThreadMethod call) {
  if (!call) return false;
  if (IsMainThread()) {
    call();
    return true;
  }
  MainQueue& q = Queue();
  {
    std::lock_guard<std::mutex> guard(q.mutex);
    if (!q.open) return false;
    q.calls.push_back({thread, std::move(call)});
  }
  q.wake.notify_all();
  return true;
}

bool CheckSynchronize(int64_t timeout_ms) {
  if (!IsMainThread()) return false;
  MainQueue& q = Queue();
  bool ran = false;
  std::unique_lock<std::mutex> lock(q.mutex);
  if (q.calls.empty() && timeout_ms > 0) {
    const uint64_t seen = q.wakeups;
    q.wake.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                    [&] { return !q.calls.empty() || q.wakeups != seen; });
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
  std::lock_guard<std::mutex> guard(q.mutex);
  return static_cast<int>(q.calls.size());
}

void RemoveQueuedCalls(TRkThread* thread) {
  if (thread == nullptr) return;
  MainQueue& q = Queue();
  std::deque<QueuedCall> dropped;
  {
    std::lock_guard<std::mutex> guard(q.mutex);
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
  MainQueue& q = Queue();
  {
    std::lock_guard<std::mutex> guard(q.mutex);
    ++q.wakeups;
  }
  q.wake.notify_all();
}

void InitializeMainThreadQueue() {
  MainQueue& q = Queue();
  {
    std::lock_guard<std::mutex> guard(q.mutex);
    q.open = true;
  }
  RunMainThreadQueueHook.store(&RunQueueWithoutWaiting, std::memory_order_release);
}

void FinalizeMainThreadQueue() {
  RunMainThreadQueueHook.store(nullptr, std::memory_order_release);
  MainQueue& q = Queue();
  std::deque<QueuedCall> dropped;
  {
    std::lock_guard<std::mutex> guard(q.mutex);
    q.open = false;
    dropped.swap(q.calls);
  }
}

}  // namespace vantorell
