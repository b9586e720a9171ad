#pragma once
// Broken bookkeeping of the system's locks, made on purpose by a test.
#include <cstdint>

#include "foundation/critical_section.h"

namespace vantorell {

// Overwrites the owner that the lock has recorded.
void SetOwnerForTesting(TRkCriticalSectionSmall& cs, uint64_t owner) noexcept;
// Where a lock that waits too long saves its hang report (null: the thread
// report).
void SetHangReportSaverForTesting(SaveThreadReportFunc save);

}  // namespace vantorell
