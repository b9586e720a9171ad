/*
 * Checks the thread class, the main thread's call queue and the waiting functions that connect
 * them. Workers hand calls over with Synchronize, which blocks until the call has run or was
 * dropped, or with Queue, which does not block. The calls run when the main thread enters
 * CheckSynchronize, WaitFor or WaitForThread, whereas WaitForFinished leaves the queue alone.
 * Several tests depend on that difference, and they all assume that the test body runs in the main
 * thread.
 */
#include "foundation/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "foundation/checkpoints.h"
#include "foundation/exceptions.h"
#include "foundation/process.h"

namespace vantorell {
namespace {

// A thread whose body is a function.
class FunctionThread : public TRkThread {
 public:
  // The base constructor runs before body_ is set, so Execute must not begin until construction is
  // over. The tests create these objects through CreateRkThread.
  FunctionThread(bool suspended, std::function<void(FunctionThread&)> body,
                 size_t stack_size = kRkThreadStackSize)
      : TRkThread(suspended, "FunctionThread", false, stack_size), body_(std::move(body)) {}
  // The wait belongs in this destructor: once the base destructor runs, body_ and this Execute are
  // gone, and a thread still running would use them.
  ~FunctionThread() override { TerminateAndWait(); }

 protected:
  void Execute() override { body_(*this); }

 private:
  std::function<void(FunctionThread&)> body_;
};

// Runs the main thread's queue until Done is true (at most 10 s).
void PumpUntil(const std::function<bool()>& done) {
  // Running out of rounds is not reported, so callers check their condition again afterwards.
  for (int i = 0; i < 1000 && !done(); ++i) CheckSynchronize(10);
}

TEST(RkThread, RunsOnItsStackWithItsObjectAsCurrentThreadObject) {
  // 10 MiB unless the class asks for another size (the service's threads
  // ask for 1,024,000 bytes).
  for (const size_t wanted : {kRkThreadStackSize, size_t{1024000}}) {
    size_t stack = 0;
    TRkThread* current = nullptr;
    bool main_flag = true;
    auto thread = CreateRkThread<FunctionThread>(
        false,
        [&](FunctionThread&) {
          // Asks the running thread for its real attributes, so the test sees the stack it was
          // given and not just the size requested.
          pthread_attr_t attr;
          pthread_getattr_np(pthread_self(), &attr);
          pthread_attr_getstacksize(&attr, &stack);
          pthread_attr_destroy(&attr);
          current = CurrentThreadObject();
          main_flag = IsMainThread();
        },
        wanted);
    thread->WaitFor();
    EXPECT_EQ(stack, wanted);
    EXPECT_EQ(current, thread.get());
    EXPECT_FALSE(main_flag);
    // The main thread has no thread object of its own.
    EXPECT_EQ(CurrentThreadObject(), nullptr);
  }
}

TEST(RkThread, ASuspendedThreadRunsOnlyOnceStarted) {
  std::atomic<bool> ran{false};
  auto thread = CreateRkThread<FunctionThread>(true, [&](FunctionThread&) { ran = true; });
  EXPECT_TRUE(thread->Suspended());
  // The suspended thread cannot end, so the wait runs out after 50 ms and returns -1.
  EXPECT_EQ(WaitForThread(thread.get(), 50), -1);
  EXPECT_FALSE(ran);
  thread->Start();
  thread->WaitFor();
  EXPECT_TRUE(ran);
}

TEST(RkThread, ReturnValueAndTheEndOfCheckpointing) {
  std::atomic<uint64_t> id{0};
  auto thread = CreateRkThread<FunctionThread>(false, [&](FunctionThread& self) {
    ActivateThreadCheckpoints();
    CP("worker step");
    id = CurrentThreadID();
    // Reads another thread's checkpoint from the worker: the main thread's text has to be visible
    // there.
    EXPECT_EQ(GetThreadCheckpointText(MainThreadID()).empty(), false);
    self.SetReturnValue(42);
  });
  EXPECT_EQ(thread->WaitFor(), 42);
  // The ended thread left the registry.
  EXPECT_EQ(GetThreadCheckpointText(id), "N/A");
}

TEST(RkThread, OnTerminateRunsInTheMainThreadWhileTheOwnerWaits) {
  std::atomic<bool> in_main{false};
  // Created suspended so that OnTerminate is set before the thread has any chance to end.
  auto thread = CreateRkThread<FunctionThread>(true, [](FunctionThread&) {});
  thread->OnTerminate = [&](TRkThread*) { in_main = IsMainThread(); };
  thread->Start();
  thread->WaitFor();  // would hang if WaitFor did not run the queue
  EXPECT_TRUE(in_main);
}

TEST(RkThread, AnExceptionLeavingExecuteEndsTheThread) {
  auto thread = CreateRkThread<FunctionThread>(
      false, [](FunctionThread&) { throw SoftException("body failed"); });
  // The exception stays inside the thread: the wait returns normally, and the message can be read
  // from the object afterwards.
  thread->WaitFor();
  EXPECT_TRUE(thread->Finished());
  EXPECT_EQ(thread->FatalExceptionMessage(), "body failed");
}

TEST(Synchronize, CalledInTheMainThreadRunsAtOnce) {
  bool ran = false;
  // A null thread is accepted here. The call runs in place, so the result is there without working
  // the queue.
  TRkThread::Synchronize(nullptr, [&] { ran = IsMainThread(); });
  EXPECT_TRUE(ran);
}

TEST(Synchronize, AWorkersCallRunsInTheMainThreadAndTheWorkerWaitsForIt) {
  std::atomic<bool> ran_in_main{false};
  std::atomic<bool> worker_returned{false};
  auto thread = CreateRkThread<FunctionThread>(false, [&](FunctionThread& self) {
    TRkThread::Synchronize(&self, [&] { ran_in_main = IsMainThread(); });
    worker_returned = true;
  });
  // Nothing runs until the main thread works its queue.
  EXPECT_FALSE(thread->WaitForFinished(100));
  EXPECT_FALSE(ran_in_main);
  PumpUntil([&] { return worker_returned.load(); });
  EXPECT_TRUE(ran_in_main);
  thread->WaitFor();
}

TEST(Synchronize, AThrowingMethodThrowsInTheMainThreadAndTheCallerReturnsNormally) {
  std::atomic<bool> worker_returned{false};
  std::atomic<int> later_call{0};
  auto thread = CreateRkThread<FunctionThread>(false, [&](FunctionThread& self) {
    TRkThread::Synchronize(&self, [] { throw std::runtime_error("method failed"); });
    worker_returned = true;
    // A second call shows that the worker goes on after the failed one and that the queue still
    // works.
    TRkThread::Synchronize(&self, [&] { later_call = 1; });
  });
  bool caught = false;
  for (int i = 0; i < 1000 && !caught; ++i) {
    // The exception comes out of CheckSynchronize itself, so the try block has to surround each
    // round.
    try {
      CheckSynchronize(10);
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "method failed";
    }
  }
  EXPECT_TRUE(caught);
  PumpUntil([&] { return later_call.load() == 1; });
  EXPECT_TRUE(worker_returned);
  EXPECT_EQ(later_call, 1);
  thread->WaitFor();
}

TEST(Synchronize, QueuedCallsRunInOrderAndAThrowerLeavesTheRestQueued) {
  std::vector<int> order;
  auto thread = CreateRkThread<FunctionThread>(false, [&](FunctionThread& self) {
    TRkThread::Queue(&self, [&] { order.push_back(1); });
    TRkThread::Queue(&self, [] { throw std::runtime_error("second"); });
    TRkThread::Queue(&self, [&] { order.push_back(3); });
  });
  // Queue does not block, so the worker can end with its three calls still waiting. From here on
  // only the main thread touches the vector.
  thread->WaitForFinished(-1);
  EXPECT_THROW(CheckSynchronize(0), std::runtime_error);
  EXPECT_EQ(order, std::vector<int>({1}));
  // The exception ended the first round after call 2, which is gone from the queue. This round
  // finds call 3 and runs it.
  EXPECT_TRUE(CheckSynchronize(0));
  EXPECT_EQ(order, std::vector<int>({1, 3}));
  thread->WaitFor();
}

TEST(Synchronize, ACallDroppedFromTheQueueReleasesItsWaiter) {
  std::atomic<bool> ran{false};
  auto thread = CreateRkThread<FunctionThread>(
      false, [&](FunctionThread& self) { TRkThread::Synchronize(&self, [&] { ran = true; }); });
  // Waits until the worker's call is really in the queue. Removing calls earlier would find
  // nothing, and the worker would then block for good.
  for (int i = 0; i < 10000 && MainThreadQueueCount() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(MainThreadQueueCount(), 1);
  // Its object is going away: the call is dropped without running.
  RemoveQueuedCalls(thread.get());
  const bool ended = thread->WaitForFinished(10000);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(ran.load());
  if (!ended) (void)thread.release();  // it waits for ever: leave it
}

TEST(Synchronize, ASignalHandlersWakeUpEndsTheMainThreadsWait) {
  std::thread waker([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    WakeMainThreadFromSignal();
  });
  const auto start = std::chrono::steady_clock::now();
  CheckSynchronize(20000);
  // The wake-up is due after about 50 ms and the wait could last 20 s, so a limit of 10 s tells
  // the two apart even on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  waker.join();
}

TEST(Synchronize, CheckSynchronizeDoesNothingOutsideTheMainThread) {
  // Starts as true, so the false checked below must come from the call in the worker.
  bool result = true;
  auto thread =
      CreateRkThread<FunctionThread>(false, [&](FunctionThread&) { result = CheckSynchronize(0); });
  thread->WaitFor();
  EXPECT_FALSE(result);
}

TEST(WaitForThread, TimeOutZeroOnARunningThreadAndOnAFinishedOne) {
  std::atomic<bool> release{false};
  auto thread = CreateRkThread<FunctionThread>(false, [&](FunctionThread& self) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    self.SetReturnValue(7);
  });
  EXPECT_EQ(WaitForThread(thread.get(), 0), -1);
  release = true;
  // Waiting for the end first makes sure that the zero time-out below meets a finished thread and
  // returns its value instead of -1.
  thread->WaitForFinished(-1);
  EXPECT_EQ(WaitForThread(thread.get(), 0), 7);
}

TEST(WaitForThread, KeepsTheMainQueueMovingSoThatASynchronizingThreadCanEnd) {
  auto thread = CreateRkThread<FunctionThread>(false, [](FunctionThread& self) {
    int value = 0;
    TRkThread::Synchronize(&self, [&] { value = 5; });
    self.SetReturnValue(value);
  });
  // The 5 is stored by the main thread inside this wait and then returned by the worker. If the
  // wait did not run the queue, the worker would stay blocked until the time-out.
  EXPECT_EQ(WaitForThread(thread.get(), 10000), 5);
}

TEST(WaitForThread, InAWorkerItWaitsForAnotherWorker) {
  auto inner = CreateRkThread<FunctionThread>(false, [](FunctionThread& self) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    self.SetReturnValue(3);
  });
  std::atomic<int32_t> seen{0};
  // Declared after the inner thread, so it is destroyed first and cannot be left waiting on an
  // object that is gone.
  auto outer = CreateRkThread<FunctionThread>(
      false, [&](FunctionThread&) { seen = WaitForThread(inner.get(), 10000); });
  outer->WaitFor();
  EXPECT_EQ(seen, 3);
}

}  // namespace
}  // namespace vantorell
