#include "support/thread_checkpoints.h"

#include <chrono>
#include <thread>

#include "foundation/critical_section.h"
#include "foundation/int64_list.h"

namespace vantorell::test {

// Tests call this while the process has no descriptor left, where the
// sanitizer's check of an object's dynamic type, when not cached, fails for
// want of one (it tests the memory through a pipe); the list holds
// checkpoint records only, and its lock keeps them alive meanwhile.
__attribute__((no_sanitize("vptr"))) bool WaitForThreadRecord(
    const std::function<bool(const TThreadCheckpoint& record)>& pred, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    if (TThreadsafeInt64List* list = ThreadCPList.load(std::memory_order_acquire)) {
      TRkLockGuard guard(*list);
      for (int i = 0; i < list->GetCount(); ++i) {
        const auto* record = dynamic_cast<const TThreadCheckpoint*>(list->GetObject(i));
        if (record != nullptr && pred(*record)) return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

bool WaitForThreadCheckpoint(const std::string& thread_name, const std::string& prefix,
                             int timeout_ms) {
  return WaitForThreadRecord(
      [&](const TThreadCheckpoint& record) {
        return (thread_name.empty() || record.ThreadName.Get() == thread_name) &&
               record.Text.Get().rfind(prefix, 0) == 0;
      },
      timeout_ms);
}

}  // namespace vantorell::test
