#pragma once
// Responsive waiting: the one waiting routine for code that pauses before a
// retry. In the main thread it sleeps in slices of at most 100 ms and lets
// the application do its pending work (queued calls, console lines, message
// delivery, the console key) after each slice, so the service never stalls
// while its main thread waits; in any other thread it simply sleeps.
//
// Any thread may call.
#include <cstdint>

namespace vantorell {

// Waits Milliseconds (not negative). Precise, in a worker thread, sleeps
// only the whole hundreds and waits actively for the rest.
void SleepResponsive(int32_t milliseconds, bool precise = false);

// ---- The stop event ----
// Set when the service begins to stop, cleared when it starts: pauses before
// retries and network waits end at once instead of running out their time.

void SetStopEvent();
void ResetStopEvent();
bool StopEventSet();
// Waits Milliseconds, or less when the stop event is set (at once when it is
// already set); true when it is set. In the main thread the wait keeps the
// application's work flowing, as SleepResponsive does.
bool WaitForStopEvent(int64_t milliseconds);
// A descriptor that polls readable while the stop event is set, for waits
// that poll other descriptors too; -1 when none could be made (then only
// StopEventSet tells).
int StopEventFd();

}  // namespace vantorell
