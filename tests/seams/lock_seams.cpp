#include "seams/lock_seams.h"

namespace vantorell {

void SetOwnerForTesting(TRkCriticalSectionSmall& cs, uint64_t owner) noexcept {
  cs.owner_.store(owner, std::memory_order_relaxed);
}

}  // namespace vantorell
