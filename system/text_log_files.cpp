#include "system/text_log_files.h"

#include <chrono>
#include <thread>

#include "foundation/error_text.h"
#include "foundation/path_utils.h"
#include "system/path_cleanup.h"
#include "system/system_test_seam.h"

namespace vantorell {

namespace {

constexpr int kPathNotFound = 3;
constexpr int kFileNotFound = 2;
constexpr auto kRetryPause = std::chrono::milliseconds(200);

}  // namespace

int AppendOrCreateTextFile(TextFile& file, int32_t seconds) {
  ClearIOResult();
  const int64_t last_attempt = 5 * static_cast<int64_t>(seconds < 0 ? 0 : seconds);
  int result = 0;
  for (int64_t attempt = 0;; ++attempt) {
    // The file is created by the same open that appends, so a line that
    // another writer adds in between is never cut off.
    file.AppendOwned(true);
    result = IOResult();
    if (result == kPathNotFound || result == kFileNotFound) {
      EnsurePathExists(ExtractFilePathEx(FileNameDecode(file.FileName())));
      file.AppendOwned(true);
      result = IOResult();
    }
    if (result == 0) return 0;
    if (attempt >= last_attempt) break;
    const TSystemSeam* seam = SystemSeamIfAny();
    if (const AppendRetrySleepFunc sleep = seam ? seam->append_retry_sleep.load() : nullptr) {
      sleep(kRetryPause);
    } else {
      std::this_thread::sleep_for(kRetryPause);
    }
  }
  return result;
}

}  // namespace vantorell
