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

// Test seam: replaces the plain sleep of one slice (nullptr: the system's).
using SliceSleepFunc = void (*)(int64_t milliseconds);
void SetResponsiveSleepForTesting(SliceSleepFunc sleep);

}  // namespace vantorell
