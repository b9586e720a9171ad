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
};

struct Registry {
  TRkCriticalSection cs{"VOCrit"};
  std::vector<const TRkMessageReceiverClass*> receivers;
};

std::atomic<Registry*> registry{nullptr};
std::atomic<TThreadsafeInt64List*> message_queue{nullptr};
std::atomic<bool> shut_down{false};
// A delivery pass has been asked of the main thread and has not begun.
std::atomic<bool> pass_requested{false};

// Main thread only: the pass that is running and the receiver it delivers to.
bool delivering = false;
const TRkMessageReceiverClass* delivering_to = nullptr;
bool delivering_to_destroyed = false;

template <typename F>
auto UnderRegistry(Registry& r, F&& f) -> decltype(f()) {
  r.cs.Acquire();
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      r.cs.Release();
    } else {
      auto result = f();
      r.cs.Release();
      return result;
    }
  } catch (...) {
    r.cs.Release();
    throw;
  }
}

bool RegisterReceiver(const TRkMessageReceiverClass* receiver) {
  Registry* r = registry.load(std::memory_order_acquire);
  if (r == nullptr) return false;
  UnderRegistry(*r, [&] { r->receivers.push_back(receiver); });
  return true;
}

bool UnregisterReceiver(const TRkMessageReceiverClass* receiver) {
  Registry* r = registry.load(std::memory_order_acquire);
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
  if (!ReceiverBeginDelivery(receiver, gone)) {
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
  Registry* r = registry.load(std::memory_order_acquire);
  if (r == nullptr || receiver == nullptr) return false;
  return UnderRegistry(*r, [&] {
    return std::find(r->receivers.begin(), r->receivers.end(), receiver) != r->receivers.end();
  });
}

bool ReceiverBeginDelivery(TRkMessageReceiverClass* receiver, bool& gone) {
  gone = false;
  if (receiver == nullptr || !IsReceiverRegistered(receiver) || receiver->Destroying()) {
    gone = true;
    return false;
  }
  if (receiver->busy_.fetch_add(1, std::memory_order_acq_rel) == 0) return true;
  receiver->busy_.fetch_sub(1, std::memory_order_acq_rel);
  return false;
}

void ReceiverEndDelivery(TRkMessageReceiverClass* receiver) {
  receiver->busy_.fetch_sub(1, std::memory_order_acq_rel);
}

bool PostRkMessage(TRkMessageReceiverClass* receiver, int32_t msg, int64_t wparam, intptr_t lparam,
                   int64_t result) {
  if (shut_down.load(std::memory_order_acquire)) return false;
  TThreadsafeInt64List* queue = message_queue.load(std::memory_order_acquire);
  if (queue == nullptr) return false;
  auto wrapper = std::make_unique<TMessageWrapper>();
  wrapper->Message = TRkMessage{msg, wparam, lparam, result};
  wrapper->Receiver = receiver;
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
  TThreadsafeInt64List* queue = message_queue.load(std::memory_order_acquire);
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
      queue->Lock();
      try {
        if (i < queue->GetCount()) {
          wrapper = static_cast<TMessageWrapper*>(queue->GetObject(i));
          queue->Delete(i);
        }
      } catch (...) {
        queue->Unlock();
        throw;
      }
      queue->Unlock();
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
      queue->Lock();
      try {
        if (i <= queue->GetCount()) {
          queue->InsertObject(i, 0, wrapper);
        } else {
          queue->AddObject(0, wrapper);
        }
      } catch (...) {
        queue->Unlock();
        FreeWrapper(wrapper);
        throw;
      }
      queue->Unlock();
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
  shut_down.store(false, std::memory_order_release);
  pass_requested.store(false, std::memory_order_release);
  PerformRkMessageDeliveryHook.store(
      [] {
        try {
          PerformRkMessageDelivery();
        } catch (...) {
        }
      },
      std::memory_order_release);
}

void FinalizeMessages() {
  shut_down.store(true, std::memory_order_release);
  PerformRkMessageDeliveryHook.store(nullptr, std::memory_order_release);
  std::unique_ptr<TThreadsafeInt64List> queue(message_queue.load());
  if (queue) {
    queue->Lock();
    message_queue.store(nullptr, std::memory_order_release);
    for (int i = queue->GetCount() - 1; i >= 0; --i) {
      FreeWrapper(static_cast<TMessageWrapper*>(queue->GetObject(i)));
      queue->Delete(i);
    }
    queue->Unlock();
    ThreadSafeFreeInt64List(queue);
  }
  std::unique_ptr<Registry> r(registry.exchange(nullptr, std::memory_order_acq_rel));
  if (r) {
    // A thread that still found the registry has finished with it.
    r->cs.Acquire();
    r->cs.Release();
  }
}

}  // namespace vantorell
