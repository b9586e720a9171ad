#include "service/global_service_log.h"

#include <atomic>
#include <memory>

#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "foundation/critical_section.h"
#include "foundation/error_text.h"
#include "foundation/path_utils.h"
#include "foundation/process.h"
#include "foundation/text_file.h"
#include "system/host_utils.h"
#include "system/text_log_files.h"

namespace vantorell {

namespace {

std::atomic<bool> log_active{false};
// Created by the start-up before other threads exist and freed after they
// have ended, so readers need no lock around the pointer itself.
std::unique_ptr<TRkCriticalSection> global_log_cs;

}  // namespace

UnicodeString GlobalServiceLogPath() {
  return JoinWithSeparator(GetTempPath(), kGlobalServiceLogName, "/");
}

bool GlobalServiceLogActive() { return log_active.load(std::memory_order_acquire); }

bool WriteGlobalServiceLogGroup(const std::vector<RawByteString>& lines, size_t stamped_lines) {
  if (!GlobalServiceLogActive() || !global_log_cs) return false;
  if (!global_log_cs->TryEnterTimeout(10000)) return false;
  TRkLockGuard guard(*global_log_cs, std::adopt_lock);
  bool written = false;
  try {
    TextFile file(Utf8Encode(GlobalServiceLogPath()));
    if (AppendOrCreateTextFile(file, 1) == 0) {
      const RawByteString stamp = NowText() + " ";
      for (size_t i = 0; i < lines.size(); ++i) {
        file.WriteLn(i < stamped_lines ? stamp + lines[i] : lines[i]);
      }
      file.Close();
      written = IOResult() == 0;  // reads and clears the pending result
    }
  } catch (...) {
    // A failing write must never take the listing down with it.
  }
  ClearIOResult();
  return written;
}

void InitializeGlobalServiceLog() {
  CheckpointHistory.store(true, std::memory_order_release);
  if (!global_log_cs) global_log_cs = std::make_unique<TRkCriticalSection>("GlobalLogCS");
  ClearIOResult();
  TextFile file(Utf8Encode(GlobalServiceLogPath()));
  file.AppendOwned(true);
  bool opened = false;
  if (file.IsOpen()) {
    opened = true;
    file.WriteLn(ProgramFileName() + " Started at " + NowText());
    file.Close();
  }
  const int io_result = IOResult();  // reads and clears the pending result
  log_active.store(opened && io_result == 0, std::memory_order_release);
}

void FinalizeGlobalServiceLog() {
  log_active.store(false, std::memory_order_release);
  global_log_cs.reset();
}

}  // namespace vantorell
