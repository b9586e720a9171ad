#include "seams/lock_seams.h"

namespace vantorell {

namespace {
TLockSeam seam;
}  // namespace

// The definition that the locks' weak reference finds in a program that
// calls a setter of this file.
const TLockSeam* LockSeam() { return &seam; }

void SetHangReportSaverForTesting(SaveThreadReportFunc save) { seam.save_hang_report.store(save); }

void SetOwnerForTesting(TRkCriticalSectionSmall& cs, uint64_t owner) noexcept {
  cs.owner_.store(owner, std::memory_order_relaxed);
}

}  // namespace vantorell
