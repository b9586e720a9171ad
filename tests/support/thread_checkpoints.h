#pragma once
// Lets a test wait for another thread to reach a point: the threads of the
// system publish their current checkpoint (and the lock they wait for) in
// the thread list that the thread report walks, so a test can wait for that
// event instead of sleeping a fixed time. Any thread may call these.
#include <functional>
#include <string>

#include "foundation/checkpoints.h"

namespace vantorell::test {

// Waits until some registered thread's record satisfies Pred (up to
// timeout_ms); true when one did.
bool WaitForThreadRecord(const std::function<bool(const TThreadCheckpoint& record)>& pred,
                         int timeout_ms = 20000);

// Waits until a thread named thread_name (empty: any thread) sits at a
// checkpoint that begins with Prefix.
bool WaitForThreadCheckpoint(const std::string& thread_name, const std::string& prefix,
                             int timeout_ms = 20000);

}  // namespace vantorell::test
