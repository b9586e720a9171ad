#pragma once
// How long destroyed locks stay out of reuse.
#include <atomic>
#include <cstddef>

namespace vantorell {

// How many destroyed locks' storage (and name buffers) are kept out of
// reuse, so that a stale reference reads the destroyed marker instead of
// memory that belongs to something else by now. A program that checks its
// memory after every unit of work (a fuzz target, per input) sets 0: a
// destroyed lock is then freed at once.
inline std::atomic<size_t> LockQuarantineCapacity{4096};

}  // namespace vantorell
