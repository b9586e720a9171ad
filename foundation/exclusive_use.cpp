/*
 * Detects overlapping use by two threads instead of making one wait for the other to finish. Enter
 * counts itself in first, and the count it gets decides whether it becomes owner, nests or fails;
 * each successful Enter needs one Leave on the same thread.
 */
#include "foundation/exclusive_use.h"

#include <chrono>
#include <thread>

#include "foundation/exceptions.h"
#include "foundation/process.h"

namespace vantorell {

void TRkExclusiveUse::Enter(const RawByteString& name) {
  const int32_t v = count_.fetch_add(1) + 1;
  // A count of -1 gives v = 0 here: more Leaves than Enters.
  if (v <= 0) {
    count_.fetch_sub(1);
    throw RkException("TRkExclusiveUse Error, Value=" + std::to_string(v) + ": " + name);
  }
  const uint64_t me = CurrentThreadID();
  if (v == 1) {
    owner_.store(me);
    return;
  }
  // Someone else counted in first; its owner id may not be stored yet.
  int looks = 0;
  uint64_t owner;
  while ((owner = owner_.load()) == 0) {
    // Gives up on the 101st look, after 100 sleeps of 1 ms.
    if (++looks > 100) {
      count_.fetch_sub(1);
      throw RkException("Exclusive Use Error: FOwnedByThread=0 and Value=" + std::to_string(v) +
                        ": " + name);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (owner == me) return;
  count_.fetch_sub(1);
  throw RkException("Exclusive Use Violation: " + name);
}

void TRkExclusiveUse::Leave() {
  if (DebugMode && owner_.load() != CurrentThreadID()) {
    throw RkException("Exclusive Use Error: FOwnedByThread<>GetCurrentThreadID in Leave");
  }
  // Cleared before the count drops; afterwards, it could erase the id of a thread that had just
  // entered.
  if (count_.load() == 1) owner_.store(0);
  count_.fetch_sub(1);
}

}  // namespace vantorell
