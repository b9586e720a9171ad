#pragma once
// Message delivery to the main thread.
//
// Objects that live in the main thread (receivers) get messages that other
// threads post: a poster appends a message to the process-wide queue
// "GMsgList" and asks the main thread to deliver; it never calls the
// receiver itself. Delivery runs only in the main thread, checks that the
// receiver still exists and is not busy, and calls its handler.
//
// A receiver may be destroyed while messages for it are still queued: those
// are dropped when their turn comes, also when a new receiver took its
// place in memory meanwhile (each registration is numbered, and a message
// reaches only the registration it was posted to). Destruction waits until no delivery to
// the receiver is running. Because C++ destroys the derived part of an
// object before its base, a receiver class calls BeginDestroy first thing in
// its own destructor, so that no delivery reaches a half-destroyed object
// (the base destructor calls it again, harmlessly).
//
// The queue exists from InitializeMessages to FinalizeMessages (foundation
// start-up and shut-down); posting outside that time returns false.
#include <atomic>
#include <cstdint>

#include "foundation/types.h"

namespace vantorell {

// What a receiver's handler gets.
struct TRkMessage {
  int32_t Msg = 0;
  int64_t WParam = 0;
  intptr_t LParam = 0;
  int64_t Result = 0;  // set by the poster; the handler may overwrite it
};

class TRkMessageReceiverClass {
 public:
  // Registers the object as a receiver.
  TRkMessageReceiverClass();
  virtual ~TRkMessageReceiverClass();
  TRkMessageReceiverClass(const TRkMessageReceiverClass&) = delete;
  TRkMessageReceiverClass& operator=(const TRkMessageReceiverClass&) = delete;

  // Makes the receiver unreachable (unregistered, Destroying) and waits
  // until a delivery to it has ended. Called from the handler itself (the
  // receiver destroys itself while its message is delivered) it does not
  // wait: the delivery pass then leaves the object alone. Any thread.
  void BeginDestroy() noexcept;

  // The message handler; runs in the main thread.
  virtual void HandleMessage(TRkMessage& message) = 0;

  bool Destroying() const noexcept { return destroying_.load(std::memory_order_acquire); }
  int32_t Busy() const noexcept { return busy_.load(std::memory_order_acquire); }

 private:
  friend bool ReceiverBeginDelivery(TRkMessageReceiverClass* receiver, bool& gone);
  friend void ReceiverEndDelivery(TRkMessageReceiverClass* receiver);
  friend struct TReceiverAccess;

  std::atomic<int32_t> busy_{0};
  // The number of its registration (0: not registered); set under the
  // registry's lock.
  uint64_t serial_ = 0;
  std::atomic<bool> destroying_{false};
  std::atomic<bool> unregistered_{false};
};

// Queues a message for Receiver and asks the main thread to deliver it.
// False after shut-down (or before start-up). Never waits for the delivery.
bool PostRkMessage(TRkMessageReceiverClass* receiver, int32_t msg, int64_t wparam, intptr_t lparam,
                   int64_t result = 0);

// One delivery pass; does something only in the main thread (false at once
// elsewhere). True when at least one message was taken from the queue.
bool PerformRkMessageDelivery();

// True when there is no application object or it has been terminated.
bool IsApplicationTerminating();

// True when Receiver is registered, not being destroyed, and Busy went from
// 0 to 1; otherwise false, with Gone true when the receiver is not
// registered or is being destroyed (else it is busy).
bool ReceiverBeginDelivery(TRkMessageReceiverClass* receiver, bool& gone);
void ReceiverEndDelivery(TRkMessageReceiverClass* receiver);

// Whether Receiver is registered.
bool IsReceiverRegistered(const TRkMessageReceiverClass* receiver);

// Number of queued messages.
int QueuedRkMessageCount();

void InitializeMessages();
void FinalizeMessages();

}  // namespace vantorell
