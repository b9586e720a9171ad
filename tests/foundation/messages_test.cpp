/*
 * Exercises messages that worker threads post to receiver objects and the main thread delivers. A
 * post from a worker is queued and handed over later, through ProcessMessages, CheckSynchronize or
 * a direct delivery pass; a post from the main thread arrives at once. The tests cover receivers
 * that are destroyed, busy or throwing, and delivery that is shut down and restarted. Queue and
 * registry are shared by the whole process, so the fixture drains them before each test, and a
 * test that shuts delivery down starts it again.
 */
#include "foundation/messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/exceptions.h"
#include "foundation/main_thread_queue.h"
#include "foundation/process.h"
#include "foundation/threads.h"
#include "support/test_application.h"
#include "support/thread_checkpoints.h"

namespace vantorell {
namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Records what it receives; optional behaviour per message number.
class Recorder : public TRkMessageReceiverClass {
 public:
  // Must run in this destructor and not in a base one: it waits for a delivery running in another
  // thread, and by the time a base destructor ran, the members HandleMessage uses would be gone.
  ~Recorder() override { BeginDestroy(); }
  void HandleMessage(TRkMessage& m) override {
    // Once false it stays false, so a single delivery in the wrong thread is remembered.
    in_main = in_main && IsMainThread();
    received.push_back(m.Msg);
    last = m;
    // Has to stay the last step, since the callback may delete this receiver. Recording first also
    // means a message whose callback throws still counts as received.
    if (on_message) on_message(m);
  }
  std::vector<int32_t> received;
  TRkMessage last;
  bool in_main = true;
  std::function<void(TRkMessage&)> on_message;
};

class MessagesTest : public testing::Test {
 protected:
  // The application member already exists here, which matters because delivery is refused without
  // one. The loop runs until a pass returns false.
  void SetUp() override {
    // Nothing of an earlier test stays queued.
    CheckSynchronize(0);
    while (PerformRkMessageDelivery()) {
    }
  }
  test::CountingApplication app;
};

// Joins before returning, so all posts are queued, in order, when the caller goes on to check or
// deliver.
void FromWorker(const std::function<void()>& f) { std::thread(f).join(); }

TEST_F(MessagesTest, APostedMessageReachesTheReceiverInTheMainThread) {
  Recorder r;
  FromWorker([&] { EXPECT_TRUE(PostRkMessage(&r, 1129, 7, 99, 5)); });
  EXPECT_TRUE(r.received.empty());  // the poster never delivers
  app.ProcessMessages();
  ASSERT_EQ(r.received, std::vector<int32_t>({1129}));
  EXPECT_TRUE(r.in_main);
  EXPECT_EQ(r.last.WParam, 7);
  EXPECT_EQ(r.last.LParam, 99);
  EXPECT_EQ(r.last.Result, 5);
}

TEST_F(MessagesTest, TheMainQueuesPassRequestAloneDeliversToo) {
  Recorder r;
  FromWorker([&] {
    for (int i = 1; i <= 3; ++i) PostRkMessage(&r, i, 0, 0);
  });
  // The posts also left a request in the main thread's queue. Serving it delivers all three
  // messages without ProcessMessages.
  EXPECT_TRUE(CheckSynchronize(0));
  EXPECT_EQ(r.received, std::vector<int32_t>({1, 2, 3}));
}

TEST_F(MessagesTest, MessagesForADestroyedReceiverAreDroppedUnread) {
  auto gone = std::make_unique<Recorder>();
  Recorder live;
  FromWorker([&] {
    PostRkMessage(gone.get(), 1, 0, 0);
    PostRkMessage(&live, 2, 0, 0);
    PostRkMessage(gone.get(), 3, 0, 0);
  });
  // Messages 1 and 3 now hold a pointer to a dead object, so delivery must recognise that without
  // touching the receiver. The empty queue afterwards shows they were dropped, not put back.
  gone.reset();
  EXPECT_TRUE(PerformRkMessageDelivery());
  EXPECT_EQ(live.received, std::vector<int32_t>({2}));
  EXPECT_EQ(QueuedRkMessageCount(), 0);
}

TEST_F(MessagesTest, BusyReceiversKeepTheirMessagesUnlessThePassStartsWithABacklog) {
  struct Case {
    int queued;
    bool kept;
  };
  // The two cases sit on either side of the limit: with 10 messages queued at the start of a pass,
  // those for a busy receiver are kept; with 11 they are discarded.
  for (const Case c : {Case{10, true}, Case{11, false}}) {
    SCOPED_TRACE(c.queued);
    Recorder busy, other;
    bool gone = true;
    // Marks the receiver busy by hand, as if its handler were still running, until the matching
    // ReceiverEndDelivery.
    ASSERT_TRUE(ReceiverBeginDelivery(&busy, gone));  // busy now
    FromWorker([&] {
      for (int i = 0; i < c.queued; ++i) PostRkMessage(i % 2 == 0 ? &busy : &other, i, 0, 0);
    });
    EXPECT_TRUE(PerformRkMessageDelivery());
    // Even numbers go to the busy receiver: 5 of 10, or 6 of 11. The other one gets 5 either way.
    const int busy_count = (c.queued + 1) / 2;
    EXPECT_EQ(static_cast<int>(other.received.size()), c.queued - busy_count);
    EXPECT_EQ(QueuedRkMessageCount(), c.kept ? busy_count : 0);
    ReceiverEndDelivery(&busy);
    PerformRkMessageDelivery();
    if (c.kept) {
      std::vector<int32_t> expected;
      for (int i = 0; i < c.queued; i += 2) expected.push_back(i);
      EXPECT_EQ(busy.received, expected);  // in their order
    } else {
      EXPECT_TRUE(busy.received.empty());
    }
  }
}

TEST_F(MessagesTest, AThrowingHandlerIsReportedAndTheNextMessageStillArrives) {
  Recorder r;
  r.on_message = [](TRkMessage& m) {
    if (m.Msg == 1) throw std::runtime_error("handler broke");
  };
  FromWorker([&] {
    PostRkMessage(&r, 1, 0, 0);
    PostRkMessage(&r, 2, 0, 0);
  });
  CaptureStdout();
  PerformRkMessageDelivery();
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("EXCEPTION Processing RkMsg: handler broke"), std::string::npos) << out;
  EXPECT_EQ(r.received, std::vector<int32_t>({1, 2}));
  // The busy count must come down even when the handler throws, or later messages would find the
  // receiver busy for good.
  EXPECT_EQ(r.Busy(), 0);
}

TEST_F(MessagesTest, NothingIsDeliveredOutsideTheMainThreadOrWhileTerminating) {
  Recorder r;
  FromWorker([&] {
    PostRkMessage(&r, 1, 0, 0);
    // A pass in a worker is refused and leaves the message queued, as does the one without an
    // application below. The last pass then finds it.
    EXPECT_FALSE(PerformRkMessageDelivery());
  });
  {
    TRkCustomApplication* mine = Application.exchange(nullptr);
    EXPECT_FALSE(PerformRkMessageDelivery());  // no application: terminating
    Application.store(mine);
  }
  EXPECT_TRUE(r.received.empty());
  EXPECT_TRUE(PerformRkMessageDelivery());
  EXPECT_EQ(r.received, std::vector<int32_t>({1}));
}

TEST_F(MessagesTest, AReceiverMayDestroyItselfInItsHandler) {
  // A raw pointer, because the handler does the deleting.
  auto* self_destroying = new Recorder;
  Recorder after;
  bool destroyed = false;
  // Freeing itself is the handler's last act: its own closure goes too.
  self_destroying->on_message = [&destroyed, self_destroying](TRkMessage&) {
    // Set before the delete, which destroys the closure holding this reference.
    destroyed = true;
    delete self_destroying;
  };
  FromWorker([&] {
    PostRkMessage(self_destroying, 1, 0, 0);
    // Still queued when the first message destroys the receiver, so the same pass has to notice
    // that it is gone and go on to the next one.
    PostRkMessage(self_destroying, 2, 0, 0);
    PostRkMessage(&after, 3, 0, 0);
  });
  PerformRkMessageDelivery();
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(after.received, std::vector<int32_t>({3}));
}

TEST_F(MessagesTest, DestructionInAWorkerWaitsForARunningDelivery) {
  auto receiver = std::make_unique<Recorder>();
  std::atomic<bool> in_handler{false};
  std::atomic<bool> handler_done{false};
  std::atomic<bool> destroyed{false};
  std::unique_ptr<std::thread> destroyer;
  receiver->on_message = [&](TRkMessage&) {
    in_handler = true;
    destroyer = std::make_unique<std::thread>([&] {
      // Checkpoints are switched on and the thread named before the reset, so the handler can wait
      // until this thread has reached the destroy wait instead of relying on a sleep.
      ActivateThreadCheckpoints();
      SetCheckpointThreadName("destroyer");
      receiver.reset();
      destroyed = true;
      EndThreadCheckpoints(false);
    });
    // The destroyer has reached the wait for this delivery, and stays there.
    EXPECT_TRUE(test::WaitForThreadCheckpoint("destroyer", "RkMsgRcvDestroyWait"));
    EXPECT_FALSE(destroyed);
    handler_done = true;
  };
  FromWorker([&] { PostRkMessage(receiver.get(), 1, 0, 0); });
  PerformRkMessageDelivery();
  // Joined only after delivery has ended. A join inside the handler would deadlock, as the
  // destroyer is waiting for that handler to return.
  destroyer->join();
  EXPECT_TRUE(handler_done);
  EXPECT_TRUE(destroyed);
}

TEST_F(MessagesTest, PostedInTheMainThreadItIsDeliveredAtOnce) {
  Recorder r;
  // No pass is run in this test: the message has arrived by the time the post returns.
  EXPECT_TRUE(PostRkMessage(&r, 4, 0, 0));
  EXPECT_EQ(r.received, std::vector<int32_t>({4}));
}

TEST_F(MessagesTest, PostingAfterShutDownFailsAndCreatesNothing) {
  Recorder r;
  FinalizeMessages();
  EXPECT_FALSE(PostRkMessage(&r, 1, 0, 0));
  EXPECT_FALSE(PerformRkMessageDelivery());
  // Needed for the tests that follow as well, since delivery would otherwise stay shut down.
  InitializeMessages();
  // A receiver made before the restart was registered in the old registry.
  Recorder fresh;
  FromWorker([&] { EXPECT_TRUE(PostRkMessage(&fresh, 2, 0, 0)); });
  EXPECT_TRUE(PerformRkMessageDelivery());
  EXPECT_EQ(fresh.received, std::vector<int32_t>({2}));
}

TEST_F(MessagesTest, ShutDownNeverFreesWhatAnotherThreadStillUses) {
  // Threads register receivers, post to them, look them up and destroy
  // them, while the main thread delivers and shuts message delivery down
  // and starts it again, over and over. Nothing may be freed under a
  // thread that is still inside (the sanitizer builds see it when it is).
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  std::atomic<int> done{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        // Lives for one round, so it is often destroyed with its own messages still queued, while
        // the main thread may be delivering or restarting.
        Recorder r;
        for (int i = 0; i < 4; ++i) PostRkMessage(&r, 5, 0, 0);
        // The results of these calls are ignored, because a restart may fall at any point and
        // either answer can be right.
        IsReceiverRegistered(&r);
        QueuedRkMessageCount();
      }
      ++done;
    });
  }
  int restarts = 0;
  while (done.load() < kThreads) {
    PerformRkMessageDelivery();
    FinalizeMessages();
    InitializeMessages();
    CheckSynchronize(0);
    ++restarts;
  }
  for (auto& w : workers) w.join();
  // Clears what the last rounds left behind for receivers that no longer exist.
  while (PerformRkMessageDelivery()) {
  }
  // Fails if the workers finished before the loop ran once, in which case no restart would have
  // been tested.
  EXPECT_GT(restarts, 0);
}

}  // namespace
}  // namespace vantorell
