#pragma once
// TServiceSeam: what a test program may change in the service: the folder
// read-ahead of the text listing's walk (its readers and memory, and a look
// at each folder the walk has read). Only the test-seam library defines
// ServiceSeam; in the service program the weak reference stays unresolved
// and the readers use the system's own after one null check.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vantorell {

// Called by the walk with a folder's path on disk once it has read the
// folder's entries and before it decides on the subfolders (the text walk:
// before it hands them to the readers).
using ListingFolderReadFunc = void (*)(const char* path_on_disk);

struct TServiceSeam {
  // Reader threads of the text walk's read-ahead (0: none); negative: the
  // processors' choice.
  std::atomic<int32_t> ListingReaders{-1};
  // Bytes of entries read ahead and not yet taken; 0: the program's limit.
  std::atomic<int64_t> ListingReadAheadBytes{0};
  // The walk waits for the readers to read every folder it hands them.
  std::atomic<bool> ListingWalkWaitsForReaders{false};
  std::atomic<ListingFolderReadFunc> ListingFolderRead{nullptr};
};

const TServiceSeam* ServiceSeam() __attribute__((weak));

// The test program's service seam, or nullptr.
inline const TServiceSeam* ServiceSeamIfAny() noexcept {
  return ServiceSeam != nullptr ? ServiceSeam() : nullptr;
}

}  // namespace vantorell
