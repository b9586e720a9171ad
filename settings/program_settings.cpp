#include "settings/program_settings.h"

#include <memory>

#include "settings/stored_passwords.h"

namespace vantorell {

namespace {
std::unique_ptr<tProgramSettings> g_owner;
std::atomic<tProgramSettings*> g_program_settings{nullptr};
}  // namespace

tProgramSettings* ProgramSettings() { return g_program_settings.load(std::memory_order_acquire); }

void LoggingSwitchedOnHook() {
  try {
    tProgramSettings* settings = ProgramSettings();
    if (!settings) return;
    if (settings->LoggingSwitchedOn.exchange(true)) return;
    settings->LoggingBits.fetch_or(kLoggingCheckpointHistory);
  } catch (...) {
  }
}

void InitializeProgramSettings() {
  InitializeStoredPasswords();
  g_owner = std::make_unique<tProgramSettings>();
  g_program_settings.store(g_owner.get(), std::memory_order_release);
}

void FinalizeProgramSettings() {
  g_program_settings.store(nullptr, std::memory_order_release);
  g_owner.reset();
  FinalizeStoredPasswords();
}

}  // namespace vantorell
