#pragma once
// The queue of calls that other threads hand to the main thread.
//
// Any thread may queue a call (QueueMainThreadCall); the main thread runs the
// queued calls in its main loop (CheckSynchronize, reached from the
// application's ProcessMessages and from every responsive wait). A call
// queued by the main thread itself runs at once. A call that throws lets its
// exception out of CheckSynchronize in the main thread; the calls queued
// after it stay queued for the next pass.
//
// The queue exists from InitializeMainThreadQueue to FinalizeMainThreadQueue
// (foundation start-up and shut-down); calls queued outside that time are
// dropped.
#include <cstdint>
#include <functional>

namespace vantorell {

class TRkThread;

// A method without arguments (code and object, as a closure).
using TThreadMethod = std::function<void()>;

// Queues Call for the main thread on behalf of Thread (may be nullptr), or
// runs it at once when called in the main thread. Never waits for the call.
// False when the call was dropped (no queue: before start-up or after
// shut-down).
bool QueueMainThreadCall(TRkThread* thread, TThreadMethod call);

// Main thread only (returns false at once elsewhere): waits up to
// timeout_ms for a queued call when none is queued, then runs the queued
// calls in order. True when at least one call ran.
bool CheckSynchronize(int64_t timeout_ms = 0);

// Number of calls waiting.
int MainThreadQueueCount();

// Drops the calls queued on behalf of Thread (its object is going away).
void RemoveQueuedCalls(TRkThread* thread);

// Wakes the main thread from a wait in CheckSynchronize (a thread ended, a
// flag changed). Any thread.
void WakeMainThread();
// The same from a signal handler (async-signal-safe; does nothing before the
// queue's start-up).
void WakeMainThreadFromSignal() noexcept;

void InitializeMainThreadQueue();
void FinalizeMainThreadQueue();

}  // namespace vantorell
