#pragma once
// TJvThreadTimer: a periodic timer that needs no window: its own thread (a
// TJvTimerThread) waits for the interval and queues a call of the OnTimer
// handler to the main thread, which runs it in its main loop.
//
// The timer object is created, changed and destroyed by one owner thread
// (normally the main thread); OnTimer always runs in the main thread. A tick
// that is still queued when the timer is destroyed does nothing; a tick that
// finds the previous OnTimer call still running does nothing either. While
// an application-error report is being made ticks are skipped.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "foundation/threads.h"
#include "foundation/types.h"

namespace vantorell {

class TJvThreadTimer;

class TJvTimerThread : public TRkThread {
 public:
  TJvTimerThread(TJvThreadTimer* timer, int32_t interval);
  ~TJvTimerThread() override;
  void SetInterval(int32_t interval) { interval_.store(interval, std::memory_order_release); }
  int32_t Interval() const { return interval_.load(std::memory_order_acquire); }
  // Ends a wait early.
  void Wake() { wake_.SetEvent(); }

 protected:
  void Execute() override;
  void TerminatedSet() override { Wake(); }

 private:
  TJvThreadTimer* const timer_;
  std::atomic<int32_t> interval_;
  TRtlEvent wake_;
};

class TJvThreadTimer {
 public:
  using TTimerEvent = std::function<void(TJvThreadTimer* sender)>;

  explicit TJvThreadTimer(const RawByteString& name);
  ~TJvThreadTimer();
  TJvThreadTimer(const TJvThreadTimer&) = delete;
  TJvThreadTimer& operator=(const TJvThreadTimer&) = delete;

  bool Enabled() const { return enabled_.load(std::memory_order_acquire); }
  int32_t Interval() const { return interval_.load(std::memory_order_acquire); }
  bool KeepThread() const { return keep_thread_; }
  const RawByteString& Name() const { return name_; }
  // Each setter changes the field only when the value differs and then
  // starts, updates or stops the thread as the new state asks.
  void SetEnabled(bool value);
  void SetInterval(int32_t ms);
  void SetOnTimer(TTimerEvent handler);
  // Stops and frees a running thread first.
  void SetKeepThread(bool value);

  // The timer's thread, or nullptr.
  TJvTimerThread* Thread() const { return thread_.get(); }
  bool Busy() const { return busy_; }

 private:
  friend class TJvTimerThread;
  void UpdateThread();
  void StopThread();
  // Runs one tick in the main thread (when the timer is still live).
  static void DoTick(TJvThreadTimer* timer);

  const RawByteString name_;
  std::atomic<bool> enabled_{false};
  std::atomic<int32_t> interval_{1000};
  bool keep_thread_ = true;
  TTimerEvent on_timer_;
  std::unique_ptr<TJvTimerThread> thread_;
  std::recursive_mutex lock_;
  bool busy_ = false;  // main thread only
};

// Whether a timer object still exists (ticks check it before they run).
bool IsLiveTimer(const TJvThreadTimer* timer);

}  // namespace vantorell
