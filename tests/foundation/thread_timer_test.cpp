/*
 * Checks a timer that ticks in a thread of its own but runs its handler in the main thread. A tick
 * travels through the main thread's queue, so no handler runs until the test calls
 * CheckSynchronize, and the tests use this to let ticks run, pile up or meet a running handler.
 * They must therefore run in the main thread themselves.
 */
#include "foundation/thread_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "foundation/checkpoints.h"
#include "foundation/int64_list.h"
#include "foundation/main_thread_queue.h"
#include "foundation/process.h"
#include "foundation/thread_report.h"

namespace vantorell {
namespace {

// Runs the main thread's queue until Done is true (at most about 5 s).
bool PumpUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) CheckSynchronize(10);
  // Asked once more because the last round of the queue may have made it true.
  return done();
}

// The timer thread's recent checkpoints (from the thread report's history).
RawByteString RecentCheckpoints(const TJvThreadTimer& timer) {
  return ThreadReport(false, {timer.Thread()->ThreadID()});
}

TEST(ThreadTimer, StartsItsThreadOnlyWhenEnabledWithAHandlerAndAnInterval) {
  TJvThreadTimer timer("idle");
  EXPECT_FALSE(timer.Enabled());
  EXPECT_EQ(timer.Interval(), 1000);
  EXPECT_TRUE(timer.KeepThread());
  // The timer gets its handler and is enabled while the interval is 0, so the interval is the only
  // condition left open. Setting it to 10 then starts the thread without another SetEnabled.
  timer.SetInterval(0);
  timer.SetEnabled(true);
  timer.SetOnTimer([](TJvThreadTimer*) {});
  EXPECT_EQ(timer.Thread(), nullptr);  // interval 0
  timer.SetInterval(10);
  ASSERT_NE(timer.Thread(), nullptr);
  EXPECT_FALSE(timer.Thread()->Suspended());
  EXPECT_EQ(timer.Thread()->Name(), "JvTm:idle");
}

TEST(ThreadTimer, TicksRunTheHandlerInTheMainThread) {
  TJvThreadTimer timer("ticks");
  std::atomic<int> ticks{0};
  bool in_main = true;
  TJvThreadTimer* sender = nullptr;
  timer.SetInterval(5);
  timer.SetOnTimer([&](TJvThreadTimer* s) {
    // Combined with the earlier result, so a single tick in another thread is enough to fail the
    // test.
    in_main = in_main && IsMainThread();
    sender = s;
    ++ticks;
  });
  timer.SetEnabled(true);
  EXPECT_TRUE(PumpUntil([&] { return ticks >= 3; }));
  EXPECT_TRUE(in_main);
  EXPECT_EQ(sender, &timer);
}

TEST(ThreadTimer, ADisabledTimerKeepsItsThreadAndSkipsItsTicks) {
  const bool history = CheckpointHistory;
  // The skip is looked for among past checkpoints, which the report lists only while history is
  // on.
  CheckpointHistory = true;
  TJvThreadTimer timer("kept");
  std::atomic<int> ticks{0};
  timer.SetInterval(5);
  timer.SetOnTimer([&](TJvThreadTimer*) { ++ticks; });
  timer.SetEnabled(true);
  ASSERT_TRUE(PumpUntil([&] { return ticks >= 1; }));
  timer.SetEnabled(false);
  CheckSynchronize(0);  // a tick queued before the switch
  const int before = ticks;
  ASSERT_NE(timer.Thread(), nullptr);
  bool skipped = false;
  for (int i = 0; i < 500 && !skipped; ++i) {
    skipped = RecentCheckpoints(timer).find("TT4JvTm:kept") != std::string::npos;
    // A plain sleep instead of CheckSynchronize: the timer thread notes the skip by itself,
    // without help from the main thread's queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(skipped);
  CheckSynchronize(20);
  EXPECT_EQ(ticks, before);
  // Without KeepThread the thread goes.
  timer.SetKeepThread(false);
  EXPECT_EQ(timer.Thread(), nullptr);
  CheckpointHistory = history;
}

TEST(ThreadTimer, ATickThatFindsTheHandlerRunningDoesNothing) {
  TJvThreadTimer timer("busy");
  std::atomic<int> calls{0};
  std::atomic<int> nested_ticks{0};
  timer.SetInterval(2);
  timer.SetOnTimer([&](TJvThreadTimer* t) {
    // Later calls return at once, so only the first call works the queue from inside the handler.
    // A nested call would still raise the count to 2 and be noticed.
    if (++calls > 1) return;
    EXPECT_TRUE(t->Busy());
    // The handler itself works the queue: the ticks it meets do nothing.
    for (int i = 0; i < 20; ++i) nested_ticks += CheckSynchronize(5) ? 1 : 0;
  });
  timer.SetEnabled(true);
  ASSERT_TRUE(PumpUntil([&] { return calls >= 1; }));
  EXPECT_GT(nested_ticks, 0);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(PumpUntil([&] { return calls >= 2; }));  // later ticks run again
}

TEST(ThreadTimer, ATickQueuedForADestroyedTimerDoesNothing) {
  // Empties the queue of leftovers from earlier tests, so that a count above 0 below comes from
  // this timer.
  while (CheckSynchronize(0)) {
  }
  auto timer = std::make_unique<TJvThreadTimer>("gone");
  std::atomic<int> ticks{0};
  timer->SetInterval(1);
  timer->SetOnTimer([&](TJvThreadTimer*) { ++ticks; });
  timer->SetEnabled(true);
  // Ticks pile up while the main thread does not work its queue.
  while (MainThreadQueueCount() == 0) std::this_thread::yield();
  // Dangles after the reset. Only its value may be used, to ask whether a timer with this address
  // is still alive.
  const TJvThreadTimer* address = timer.get();
  timer.reset();
  EXPECT_FALSE(IsLiveTimer(address));
  CheckSynchronize(0);
  EXPECT_EQ(ticks, 0);
}

}  // namespace
}  // namespace vantorell
