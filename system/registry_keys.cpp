/*
 * Keeps the program-wide registry root in an atomic and the key path in a string guarded by a
 * mutex, so each is read and changed separately and the two never change as one pair.
 */
#include "system/registry_keys.h"

#include <atomic>
#include <mutex>

#include "foundation/critical_section.h"

namespace vantorell {

namespace {
std::atomic<uint32_t> g_base_location{HKEY_CURRENT_USER};
std::mutex g_base_key_lock;
RawByteString g_base_key;
}  // namespace

uint32_t GetRkRegBaseLocation() noexcept { return g_base_location.load(std::memory_order_acquire); }

void SetRkRegBaseLocation(uint32_t root) noexcept {
  g_base_location.store(root, std::memory_order_release);
}

RawByteString GetRkRegBaseKey() {
  TRkLockGuard guard(g_base_key_lock);
  return g_base_key;
}

void SetRkRegBaseKey(const RawByteString& key) {
  TRkLockGuard guard(g_base_key_lock);
  g_base_key = key;
}

}  // namespace vantorell
