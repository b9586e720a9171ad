#include "foundation/messages.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/application.h"
#include "foundation/checkpoints.h"
#include "foundation/console.h"
#include "foundation/critical_section.h"
#include "foundation/exception_report.h"
#include "foundation/exceptions.h"
#include "foundation/int64_list.h"
#include "foundation/main_thread_queue.h"
#include "foundation/object.h"
#include "foundation/process.h"

namespace vantorell {

namespace {

// One queued message.
class TMessageWrapper : public TObject {
 public:
  TRkMessage Message;
  TRkMessageReceiverClass* Receiver = nullptr;
  // The registration the message was posted to (0: none).
  uint64_t Serial = 0;
};

// The registry's lock lives on the heap of its own, so that freeing it puts
// its storage into the locks' quarantine: a late thread still finds the
// destroyed marker there instead of reused memory.
struct Registry {
  std::unique_ptr<TRkCriticalSection> cs = std::make_unique<TRkCriticalSection>("VOCrit");
  std::vector<const TRkMessageReceiverClass*> receivers;
  uint64_t next_serial = 0;
};

std::atomic<Registry*> registry{nullptr};
std::atomic<TThreadsafeInt64List*> message_queue{nullptr};
std::atomic<bool> shut_down{false};
// Threads inside an operation on the registry or the queue. The shut-down
// sets its flag first, then waits until none is left, and only then frees
// them: a thread either sees the flag and stays out, or is counted here
// before the shut-down looks (both sides use sequentially consistent order).
std::atomic<int> users{0};
// A delivery pass has been asked of the main thread and has not begun.
std::atomic<bool> pass_requested{false};

// Main thread only: the pass that is running and the receiver it delivers to.
bool delivering = false;
const TRkMessageReceiverClass* delivering_to = nullptr;
bool delivering_to_destroyed = false;

// Counts the calling thread among the users of the registry and the queue
// while it lives; Open is false once the shut-down has begun.
class TUse {
 public:
  TUse() {
    users.fetch_add(1, std::memory_order_seq_cst);
    open_ = !shut_down.load(std::memory_order_seq_cst);
  }
  ~TUse() { users.fetch_sub(1, std::memory_order_seq_cst); }
  TUse(const TUse&) = delete;
  TUse& operator=(const TUse&) = delete;
  bool Open() const { return open_; }

 private:
  bool open_;
};

template <typename F>
auto UnderRegistry(Registry& r, F&& f) -> decltype(f()) {
  TRkLockGuard guard(*r.cs);
  return f();
}

bool Registered(const Registry& r, const TRkMessageReceiverClass* receiver) {
  return std::find(r.receivers.begin(), r.receivers.end(), receiver) != r.receivers.end();
}

}  // namespace

// The registry's side of a receiver (its private fields).
struct TReceiverAccess {
  static void SetSerial(TRkMessageReceiverClass* receiver, uint64_t serial) {
    receiver->serial_ = serial;
  }
  static uint64_t Serial(const TRkMessageReceiverClass* receiver) { return receiver->serial_; }
  // Busy from 0 to 1; false (and unchanged) when it was taken.
  static bool TryTakeBusy(TRkMessageReceiverClass* receiver) {
    if (receiver->busy_.fetch_add(1, std::memory_order_acq_rel) == 0) return true;
    receiver->busy_.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
};

namespace {

bool RegisterReceiver(TRkMessageReceiverClass* receiver) {
  TUse use;
  Registry* r = use.Open() ? registry.load(std::memory_order_acquire) : nullptr;
  if (r == nullptr) return false;
  UnderRegistry(*r, [&] {
    r->receivers.push_back(receiver);
    TReceiverAccess::SetSerial(receiver, ++r->next_serial);
  });
  return true;
}

// Under the registry's lock: the test of a delivery and the raise of Busy.
// A destruction unregisters under the same lock, so once it has, no
// delivery can begin, and one that began before is seen by its wait for
// Busy. Serial 0 accepts any registration.
bool BeginDelivery(TRkMessageReceiverClass* receiver, uint64_t serial, bool& gone) {
  gone = true;
  if (receiver == nullptr) return false;
  TUse use;
  Registry* r = use.Open() ? registry.load(std::memory_order_acquire) : nullptr;
  if (r == nullptr) return false;
  return UnderRegistry(*r, [&] {
    if (!Registered(*r, receiver) || receiver->Destroying() ||
        (serial != 0 && TReceiverAccess::Serial(receiver) != serial)) {
      return false;
    }
    gone = false;
    return TReceiverAccess::TryTakeBusy(receiver);
  });
}

bool UnregisterReceiver(const TRkMessageReceiverClass* receiver) {
  TUse use;
  Registry* r = use.Open() ? registry.load(std::memory_order_acquire) : nullptr;
  if (r == nullptr) return false;
  return UnderRegistry(*r, [&] {
    auto it = std::find(r->receivers.begin(), r->receivers.end(), receiver);
    if (it == r->receivers.end()) return false;
    r->receivers.erase(it);
    return true;
  });
}

void FreeWrapper(TMessageWrapper* wrapper) { std::unique_ptr<TMessageWrapper> owned(wrapper); }

void DeliveryPassFromQueue() {
  pass_requested.store(false, std::memory_order_release);
  PerformRkMessageDelivery();
}

bool DeliveryAllowed() {
  return !IsApplicationTerminating() &&
         ApplicationErrorReportInProgress.load(std::memory_order_acquire) == 0 &&
         !shut_down.load(std::memory_order_acquire);
}

void HandlerFailed(const std::exception& e) {
  WriteConsoleLine("EXCEPTION Processing RkMsg: " + ExceptionMessage(e));
  if (DebugMode) {
    ReportApplicationError(e, "Processing RkMsg");
  } else {
    WriteExceptionReport(e, "Processing RkMsg");
  }
}

// Delivers one message; false when the receiver is busy (the message is
// kept by the caller).
bool DeliverOne(TMessageWrapper& wrapper, bool& done) {
  bool gone = false;
  TRkMessageReceiverClass* receiver = wrapper.Receiver;
  // Serial 0: the receiver was not registered when the message was posted.
  if (wrapper.Serial == 0 || !BeginDelivery(receiver, wrapper.Serial, gone)) {
    if (wrapper.Serial == 0) gone = true;
    done = gone;
    return false;
  }
  delivering_to = receiver;
  delivering_to_destroyed = false;
  try {
    receiver->HandleMessage(wrapper.Message);
  } catch (const std::exception& e) {
    try {
      HandlerFailed(e);
    } catch (...) {
    }
  } catch (...) {
  }
  // A receiver that destroyed itself in its handler is not touched again.
  if (!delivering_to_destroyed) ReceiverEndDelivery(receiver);
  delivering_to = nullptr;
  done = true;
  return true;
}

}  // namespace

TRkMessageReceiverClass::TRkMessageReceiverClass() {
  if (!RegisterReceiver(this)) unregistered_.store(true, std::memory_order_release);
}

TRkMessageReceiverClass::~TRkMessageReceiverClass() { BeginDestroy(); }

void TRkMessageReceiverClass::BeginDestroy() noexcept {
  if (unregistered_.exchange(true, std::memory_order_acq_rel)) return;
  destroying_.store(true, std::memory_order_release);
  try {
    UnregisterReceiver(this);
  } catch (...) {
  }
  if (IsMainThread() && delivering_to == this) {
    delivering_to_destroyed = true;
    return;
  }
  // Takes Busy for good, so no delivery can start any more; waits while one
  // runs. Only the main thread delivers, so in the main thread nothing can
  // be running here.
  for (int tries = 1;; ++tries) {
    if (busy_.fetch_add(1, std::memory_order_acq_rel) == 0) return;
    busy_.fetch_sub(1, std::memory_order_acq_rel);
    // Where a thread that waits here shows in the thread report.
    if (tries == 1) CP("RkMsgRcvDestroyWait");
    if (tries == 1001 && DebugMode) {
      // Constructed for its console note; the wait goes on.
      SoftException note("Hang in TRkMessageReceiverClass.Destroy");
      (void)note;
    }
    if (IsMainThread() && tries > 1001) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool IsReceiverRegistered(const TRkMessageReceiverClass* receiver) {
  TUse use;
  Registry* r = use.Open() ? registry.load(std::memory_order_acquire) : nullptr;
  if (r == nullptr || receiver == nullptr) return false;
  return UnderRegistry(*r, [&] { return Registered(*r, receiver); });
}

bool ReceiverBeginDelivery(TRkMessageReceiverClass* receiver, bool& gone) {
  return BeginDelivery(receiver, 0, gone);
}

void ReceiverEndDelivery(TRkMessageReceiverClass* receiver) {
  receiver->busy_.fetch_sub(1, std::memory_order_acq_rel);
}

bool PostRkMessage(TRkMessageReceiverClass* receiver, int32_t msg, int64_t wparam, intptr_t lparam,
                   int64_t result) {
  TUse use;
  if (!use.Open()) return false;
  TThreadsafeInt64List* queue = message_queue.load(std::memory_order_acquire);
  Registry* r = registry.load(std::memory_order_acquire);
  if (queue == nullptr || r == nullptr) return false;
  auto wrapper = std::make_unique<TMessageWrapper>();
  wrapper->Message = TRkMessage{msg, wparam, lparam, result};
  wrapper->Receiver = receiver;
  // Only a registered receiver is alive to be asked (a message to one that
  // is not is dropped when its turn comes).
  wrapper->Serial = UnderRegistry(*r, [&]() -> uint64_t {
    return receiver != nullptr && Registered(*r, receiver) ? TReceiverAccess::Serial(receiver) : 0;
  });
  queue->AddObject(0, wrapper.get());
  wrapper.release();
  // One pass request at a time is enough: a pass takes every message.
  if (!pass_requested.exchange(true, std::memory_order_acq_rel)) {
    if (!QueueMainThreadCall(nullptr, &DeliveryPassFromQueue)) {
      pass_requested.store(false, std::memory_order_release);
    }
  }
  return true;
}

int QueuedRkMessageCount() {
  TUse use;
  TThreadsafeInt64List* queue =
      use.Open() ? message_queue.load(std::memory_order_acquire) : nullptr;
  return queue != nullptr ? queue->GetCount() : 0;
}

bool IsApplicationTerminating() {
  TRkCustomApplication* app = Application.load(std::memory_order_acquire);
  return app == nullptr || app->Terminated();
}

bool PerformRkMessageDelivery() {
  if (!IsMainThread() || delivering) return false;
  TThreadsafeInt64List* queue = message_queue.load(std::memory_order_acquire);
  if (queue == nullptr) return false;
  delivering = true;
  bool took = false;
  try {
    const bool backlog = queue->GetCount() > 10;
    int i = 0;
    while (DeliveryAllowed()) {
      TMessageWrapper* wrapper = nullptr;
      {
        TRkLockGuard guard(*queue);
        if (i < queue->GetCount()) {
          wrapper = static_cast<TMessageWrapper*>(queue->GetObject(i));
          queue->Delete(i);
        }
      }
      if (wrapper == nullptr) break;
      took = true;
      bool done = false;
      DeliverOne(*wrapper, done);
      if (!done && backlog) done = true;  // a busy receiver's message is dropped
      if (done) {
        FreeWrapper(wrapper);
        continue;
      }
      // Busy: kept in its place for a later pass.
      try {
        TRkLockGuard guard(*queue);
        if (i <= queue->GetCount()) {
          queue->InsertObject(i, 0, wrapper);
        } else {
          queue->AddObject(0, wrapper);
        }
      } catch (...) {
        FreeWrapper(wrapper);
        throw;
      }
      ++i;
    }
  } catch (...) {
    delivering = false;
    throw;
  }
  delivering = false;
  return took;
}

void InitializeMessages() {
  if (registry.load() == nullptr) registry.store(new Registry, std::memory_order_release);
  if (message_queue.load() == nullptr) {
    auto* queue = new TThreadsafeInt64List("GMsgList");
    queue->Duplicates = TDuplicates::dupAccept;
    message_queue.store(queue, std::memory_order_release);
  }
  pass_requested.store(false, std::memory_order_release);
  shut_down.store(false, std::memory_order_seq_cst);
}

void FinalizeMessages() {
  shut_down.store(true, std::memory_order_seq_cst);
  // Nothing is freed while another thread is inside a post, a registration
  // or a delivery test; none can enter any more.
  while (users.load(std::memory_order_seq_cst) > 0) std::this_thread::yield();
  std::unique_ptr<TThreadsafeInt64List> queue(message_queue.exchange(nullptr));
  if (queue) {
    {
      TRkLockGuard guard(*queue);
      for (int i = queue->GetCount() - 1; i >= 0; --i) {
        FreeWrapper(static_cast<TMessageWrapper*>(queue->GetObject(i)));
        queue->Delete(i);
      }
    }
    ThreadSafeFreeInt64List(queue);
  }
  std::unique_ptr<Registry> r(registry.exchange(nullptr, std::memory_order_acq_rel));
  if (r) ThreadSafeFreeCS(r->cs);
}

}  // namespace vantorell
