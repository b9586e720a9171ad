#include "seams/system_seams.h"

#include <mutex>

#include "system/security.h"
#include "system/user_settings.h"

namespace vantorell {

namespace {
TSystemSeam seam;
}  // namespace

// The definition that the program's weak reference finds once a test calls
// one of the setters below (the linker takes this file in only then).
const TSystemSeam* SystemSeam() { return &seam; }

void SetAppendRetrySleepForTesting(AppendRetrySleepFunc sleep) {
  seam.append_retry_sleep.store(sleep);
}

void SetPipeSilenceLimitForTesting(int64_t milliseconds) {
  seam.pipe_silence_limit_ms.store(milliseconds);
}

void SetPipeConnectionLimitsForTesting(int total, int per_user) {
  seam.pipe_max_clients.store(total);
  seam.pipe_max_clients_per_user.store(per_user);
}

void SetPipeLaggingLimitForTesting(int64_t milliseconds) {
  seam.pipe_lagging_limit_ms.store(milliseconds);
}

void SetAclLibraryAvailableForTest(bool available) {
  seam.acl_missing.store(!available);
  seam.acl_reloads.fetch_add(1);
  // The reload happens here, as a start-up's would, not at some later
  // question from another thread.
  AclAvailable();
}

void SetHomeSearchForTest(const RawByteString& root, VolumeSpaceFunc space) {
  std::lock_guard<std::mutex> guard(seam.lock);
  seam.mount_root = root;
  seam.volume_space = space;
}

FolderSpaceFunc SetFolderSpaceForTesting(FolderSpaceFunc space) {
  return seam.folder_space.exchange(space);
}

void ResetUserSettingsForTest() {
  FinalizeUserSettings();
  seam.home_search_resets.fetch_add(1);
}

bool SetConfinedFolderOpenat2ForTesting(bool use) {
  return !seam.confined_without_openat2.exchange(!use);
}

void SetMachineIDSources(const RawByteString& nas_conf, const std::vector<RawByteString>& files) {
  std::lock_guard<std::mutex> guard(seam.lock);
  seam.machine_id_nas_conf = nas_conf;
  seam.machine_id_files = files;
}

void SetLogToolPathsForTest(const RawByteString& write_log, const RawByteString& synologset) {
  {
    std::lock_guard<std::mutex> guard(seam.lock);
    seam.write_log_path = write_log;
    seam.synologset_path = synologset;
  }
  seam.log_tool_changes.fetch_add(1);
}

}  // namespace vantorell
