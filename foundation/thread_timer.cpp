/*
 * Runs a periodic handler in the main thread, paced by a worker thread per timer. The worker's
 * Execute waits out the interval and queues DoTick, which checks that the timer still exists and
 * is not busy, then calls the handler. The setters change one field and let UpdateThread create,
 * keep or stop the worker. A process-wide list of live timers lets a late tick recognise a
 * destroyed timer.
 */
#include "foundation/thread_timer.h"

#include <algorithm>
#include <vector>

#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "foundation/critical_section.h"
#include "foundation/exception_report.h"

namespace vantorell {

namespace {

// The timers that exist; a queued tick runs only for a live one.
struct LiveTimers {
  std::mutex mutex;
  std::vector<const TJvThreadTimer*> timers;
};

LiveTimers& Live() {
  // Never destroyed: a tick may be queued while the process exits.
  static LiveTimers* live = new LiveTimers;
  return *live;
}

void AddLive(const TJvThreadTimer* timer) {
  TRkLockGuard guard(Live().mutex);
  Live().timers.push_back(timer);
}

void RemoveLive(const TJvThreadTimer* timer) {
  TRkLockGuard guard(Live().mutex);
  auto& timers = Live().timers;
  auto it = std::find(timers.begin(), timers.end(), timer);
  if (it != timers.end()) timers.erase(it);
}

}  // namespace

// Compares addresses only and never reads through the pointer, so it may be asked about a timer
// that is already gone.
bool IsLiveTimer(const TJvThreadTimer* timer) {
  TRkLockGuard guard(Live().mutex);
  const auto& timers = Live().timers;
  return std::find(timers.begin(), timers.end(), timer) != timers.end();
}

// ---- TJvTimerThread ----

TJvTimerThread::TJvTimerThread(TJvThreadTimer* timer, int32_t interval)
    : TRkThread(true, "JvTm:" + timer->Name()), timer_(timer), interval_(interval) {}

// Waits here and not just in the base destructor: Execute uses wake_ and interval_, which are gone
// by then, and Terminate would no longer reach this class's TerminatedSet to end the wait.
TJvTimerThread::~TJvTimerThread() { TerminateAndWait(); }

void TJvTimerThread::Execute() {
  try {
    ActivateThreadCheckpoints();
    CP("TT1" + Name());
    wake_.WaitFor(Interval());
    // Reset first, test IsTerminated afterwards: Terminate sets its flag before the event, so a
    // wake-up cleared here still shows in the flag.
    wake_.ResetEvent();
    while (!IsTerminated()) {
      CP("TT2" + Name());
      const uint64_t start = RkTickCount();
      if (!timer_->Enabled() || IsTerminated() ||
          ApplicationErrorReportInProgress.load(std::memory_order_acquire) != 0) {
        CP("TT4" + Name());
      } else {
        CP("TT3" + Name());
        TJvThreadTimer* timer = timer_;
        Queue(this, [timer] { TJvThreadTimer::DoTick(timer); });
      }
      const uint64_t elapsed = MillisecondsSince(start);
      CP("TT5" + Name());
      const int64_t interval = Interval();
      // Takes the time spent on this round off the wait: interval 1000 and 30 ms elapsed leave
      // 970, and 1200 ms elapsed leave 0. The handler's own run time is not included, as it runs
      // in the main thread.
      const int64_t rest =
          static_cast<int64_t>(elapsed) < interval ? interval - static_cast<int64_t>(elapsed) : 0;
      wake_.WaitFor(rest);
      wake_.ResetEvent();
      if (IsTerminated()) {
        CP("TT5X" + Name());
        break;
      }
      CP("TT6" + Name());
    }
  } catch (...) {
    EndThreadCheckpoints(false);
    throw;
  }
  EndThreadCheckpoints(false);
}

// ---- TJvThreadTimer ----

TJvThreadTimer::TJvThreadTimer(const RawByteString& name) : name_(name) { AddLive(this); }

TJvThreadTimer::~TJvThreadTimer() {
  CP("JvTT.Des:" + name_);
  // Must come before StopThread: when the main thread waits there it keeps running queued calls,
  // and a tick of this timer among them must find it no longer live.
  RemoveLive(this);
  TRkLockGuard guard(lock_);
  on_timer_ = nullptr;
  StopThread();
}

void TJvThreadTimer::SetEnabled(bool value) {
  if (enabled_.load() == value) return;
  enabled_.store(value, std::memory_order_release);
  UpdateThread();
}

void TJvThreadTimer::SetInterval(int32_t ms) {
  if (interval_.load() == ms) return;
  interval_.store(ms, std::memory_order_release);
  UpdateThread();
}

void TJvThreadTimer::SetOnTimer(TTimerEvent handler) {
  {
    TRkLockGuard guard(lock_);
    // Handlers cannot be compared; an empty one replacing an empty one is
    // the only "same value".
    if (!handler && !on_timer_) return;
    on_timer_ = std::move(handler);
  }
  UpdateThread();
}

void TJvThreadTimer::SetKeepThread(bool value) {
  if (keep_thread_ == value) return;
  {
    TRkLockGuard guard(lock_);
    StopThread();
    keep_thread_ = value;
  }
  UpdateThread();
}

void TJvThreadTimer::StopThread() {
  if (!thread_) return;
  CP("STOP:" + thread_->Name());
  thread_->Terminate();
  thread_.reset();  // waits for the thread's end
}

void TJvThreadTimer::UpdateThread() {
  TRkLockGuard guard(lock_);
  const bool run = Enabled() && on_timer_ && Interval() != 0;
  // Without keep_thread_ each change ends the old worker, and a fresh one starts a full interval.
  // With it, a running worker stays and only gets the new interval.
  if (!keep_thread_) StopThread();
  if (run) {
    if (thread_) {
      thread_->SetInterval(Interval());
    } else {
      thread_ = std::make_unique<TJvTimerThread>(this, Interval());
    }
    if (thread_->Suspended()) thread_->Start();
  } else if (thread_) {
    thread_->SetInterval(Interval());
  }
}

void TJvThreadTimer::DoTick(TJvThreadTimer* timer) {
  if (ApplicationErrorReportInProgress.load(std::memory_order_acquire) != 0) return;
  if (!IsLiveTimer(timer)) return;
  if (!timer->on_timer_ || timer->busy_) return;
  timer->busy_ = true;
  // The handler may destroy the timer or replace its own handler, so name and handler are copied
  // first, and the timer is touched afterwards only if still live.
  const RawByteString name = timer->name_;
  try {
    CP("JvTT.Do:" + name);
    TTimerEvent handler = timer->on_timer_;
    handler(timer);
    if (IsLiveTimer(timer)) CP("JvTT.DoX:" + name);
  } catch (...) {
    if (IsLiveTimer(timer)) CP("JvTT.DoEX:" + name);
  }
  if (IsLiveTimer(timer)) timer->busy_ = false;
}

}  // namespace vantorell
