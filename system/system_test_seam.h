#pragma once
// TSystemSeam: what a test program may change in the system layer's view
// of the machine: the pipe server's limits, the ACL library, the home
// search's folders and volume sizes, the system-log tools and the pause
// between a text log's open attempts. Only the
// test-seam library defines SystemSeam; in the service program the weak
// reference stays unresolved and every reader falls back to the system's
// own values after one null check.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "foundation/types.h"

namespace vantorell {

// The free and total bytes of a folder's volume; false when unknown.
using VolumeSpaceFunc = bool (*)(const UnicodeString& folder, uint64_t& free_bytes,
                                 uint64_t& total_bytes);
// The bytes available to the service and the size of the file system that
// holds an open folder (fd); false when unknown.
using FolderSpaceFunc = bool (*)(int fd, uint64_t& available, uint64_t& fs_size);
// The pause between a text log's open attempts.
using AppendRetrySleepFunc = void (*)(std::chrono::milliseconds pause);

struct TSystemSeam {
  // The pipe server's limits; 0: its own.
  std::atomic<int64_t> pipe_silence_limit_ms{0};
  std::atomic<int> pipe_max_clients{0};
  std::atomic<int> pipe_max_clients_per_user{0};
  std::atomic<int64_t> pipe_lagging_limit_ms{0};
  // The ACL library counts as missing; a change of the reload count makes
  // the next question load it again (or find it missing).
  std::atomic<bool> acl_missing{false};
  std::atomic<uint32_t> acl_reloads{0};
  // A change: the search for a big enough home folder may run again.
  std::atomic<uint32_t> home_search_resets{0};
  // A change: the system-log method is chosen again.
  std::atomic<uint32_t> log_tool_changes{0};
  // Every resolution of a confined folder takes the walk of our own, as on
  // a kernel without openat2.
  std::atomic<bool> confined_without_openat2{false};
  // The space figures of a confined folder's file system (null: the real
  // query), so that a test does not depend on what others write meanwhile.
  std::atomic<FolderSpaceFunc> folder_space{nullptr};
  // Null: a plain sleep.
  std::atomic<AppendRetrySleepFunc> append_retry_sleep{nullptr};

  // The values below, under this lock.
  mutable std::mutex lock;
  // The folder that the home search's mount patterns are taken below ("":
  // "/"), and the volume sizes (null: the real query).
  RawByteString mount_root;
  VolumeSpaceFunc volume_space = nullptr;
  // The system-log tools ("": the real ones).
  RawByteString write_log_path;
  RawByteString synologset_path;
  // The files that GetMachineID reads: the NAS configuration file, then the
  // identifier files in order ("", none: the machine's).
  RawByteString machine_id_nas_conf;
  std::vector<RawByteString> machine_id_files;
};

const TSystemSeam* SystemSeam() __attribute__((weak));

// The test program's system seam, or nullptr.
inline const TSystemSeam* SystemSeamIfAny() noexcept {
  return SystemSeam != nullptr ? SystemSeam() : nullptr;
}

// True when the count that member selects changed since the last call with
// the same seen value (which this call updates); false without the seam.
inline bool SystemChangeRequested(const TSystemSeam* seam,
                                  std::atomic<uint32_t> TSystemSeam::*count,
                                  std::atomic<uint32_t>& seen) noexcept {
  if (seam == nullptr) return false;
  const uint32_t requested = (seam->*count).load();
  return seen.exchange(requested) != requested;
}

}  // namespace vantorell
