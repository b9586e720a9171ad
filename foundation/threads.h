#pragma once
// TRkThread: the base class of the system's own threads. A thread runs on a
// 10,485,760-byte stack unless its class gives another size (the service's
// action and task threads), ends its checkpointing when its body returns,
// and may call a method in the main thread synchronously (Synchronize) or
// wait a bounded time for another thread's end (WaitForThread).
//
// A subclass implements Execute and is created with CreateRkThread<T>(...),
// which starts the thread once the object is complete (C++ cannot start it
// from the base constructor: Execute would run on a half-built object). A
// thread created suspended starts with Start().
//
// Ownership: whoever created the object owns it. Before the owner frees it,
// the thread must have ended (Terminate then WaitFor); the destructor does
// both as a last resort, but by then the subclass's part is already gone, so
// subclasses that hold state their Execute uses call TerminateAndWait in
// their own destructor. Every member function may be called from any
// thread; WaitFor and the destructor keep the main thread's queue moving
// while they wait in the main thread.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "foundation/clocks.h"
#include "foundation/main_thread_queue.h"
#include "foundation/types.h"

namespace vantorell {

constexpr size_t kRkThreadStackSize = 10485760;

class TRkThread {
 public:
  // Stores Name and NoThread; the operating-system thread is created when
  // the thread starts (AfterConstruction, or Start for a suspended one),
  // with a stack of stack_size bytes. With NoThread no operating-system
  // thread is ever created.
  TRkThread(bool create_suspended, RawByteString name, bool no_thread = false,
            size_t stack_size = kRkThreadStackSize);
  virtual ~TRkThread();
  TRkThread(const TRkThread&) = delete;
  TRkThread& operator=(const TRkThread&) = delete;

  // Starts the thread unless it was created suspended (CreateRkThread calls
  // it). Raises EOSError when the thread cannot be created.
  void AfterConstruction();
  // Starts (resumes) a suspended thread; nothing when it already runs.
  void Start();

  // Sets the stop request and tells the subclass (TerminatedSet).
  void Terminate();
  bool IsTerminated() const noexcept { return terminated_.load(std::memory_order_acquire); }
  bool Terminated() const noexcept { return IsTerminated(); }
  // The body has returned and the end-of-thread step has run.
  bool Finished() const noexcept { return finished_.load(std::memory_order_acquire); }
  bool Suspended() const noexcept { return !started_.load(std::memory_order_acquire); }
  // Waits for the thread's end without limit and returns ReturnValue. A
  // thread that never started returns at once.
  int32_t WaitFor();
  // Terminate and WaitFor.
  void TerminateAndWait();
  // Waits up to timeout_ms for the thread's end (no queue processing);
  // true when it has finished.
  bool WaitForFinished(int64_t timeout_ms);

  const RawByteString& Name() const noexcept { return name_; }
  bool NoThread() const noexcept { return no_thread_; }
  // The thread's id once it runs (0 before).
  uint64_t ThreadID() const noexcept { return thread_id_.load(std::memory_order_acquire); }
  int32_t ReturnValue() const noexcept { return return_value_.load(std::memory_order_acquire); }
  void SetReturnValue(int32_t value) noexcept {
    return_value_.store(value, std::memory_order_release);
  }
  // The message of an exception that left Execute (empty: none).
  RawByteString FatalExceptionMessage() const;

  // Runs in the main thread when the thread ends (through Synchronize).
  std::function<void(TRkThread* sender)> OnTerminate;

  // Runs Method in the main thread and returns when it has run; called in
  // the main thread it runs Method at once. An exception from Method is
  // thrown in the main thread, never to the caller (which returns normally
  // when the call was queued). AThread: on whose behalf (may be nullptr).
  static void Synchronize(TRkThread* athread, const TThreadMethod& method);
  static void SynchronizeMethod(const TThreadMethod& method) { Synchronize(nullptr, method); }
  // Queues Method for the main thread without waiting.
  static bool Queue(TRkThread* athread, TThreadMethod method) {
    return QueueMainThreadCall(athread, std::move(method));
  }

 protected:
  // The end-of-thread step, in the ending thread: OnTerminate (in the main
  // thread), then the thread's checkpointing ends.
  virtual void DoTerminate();
  // Called in the thread that requested the stop, after the flag was set.
  virtual void TerminatedSet() {}
  // The thread's body.
  virtual void Execute() = 0;

 private:
  static void* ThreadProc(void* self);
  void Run();
  void Join();

  const RawByteString name_;
  const bool no_thread_;
  const bool create_suspended_;
  const size_t stack_size_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> started_{false};
  std::atomic<uint64_t> thread_id_{0};
  std::atomic<int32_t> return_value_{0};
  TRtlEvent finished_event_;
  mutable std::mutex join_mutex_;  // guards handle_, joined_ and the fatal text
  pthread_t handle_{};
  bool joined_ = false;
  RawByteString fatal_message_;
};

// Creates a thread object of class T and starts it unless it was created
// suspended.
template <typename T, typename... Args>
std::unique_ptr<T> CreateRkThread(Args&&... args) {
  auto thread = std::make_unique<T>(std::forward<Args>(args)...);
  thread->AfterConstruction();
  return thread;
}

// Waits until Thread has finished or timeout_ms have passed: its return
// value, or -1 when it had not finished in time. In the main thread the
// queued calls keep running meanwhile (so a thread that waits in
// Synchronize can end). Never throws because of a time-out.
int32_t WaitForThread(TRkThread* thread, int64_t timeout_ms);

// The TRkThread that runs in the calling thread (set while its Execute
// runs), or nullptr. A subclass may set it itself for code it calls.
TRkThread* CurrentThreadObject() noexcept;
void SetCurrentThreadObject(TRkThread* thread) noexcept;

// The processors this process may run on (a CPU set given to it counts; the
// machine's when the set cannot be read), at least 1.
int32_t UsableProcessors() noexcept;

}  // namespace vantorell
