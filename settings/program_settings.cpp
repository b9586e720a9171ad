/*
 * Owns the program-wide settings object and publishes it through an atomic pointer, so readers
 * need no lock; start-up must run before the pointer is non-null.
 */
#include "settings/program_settings.h"

#include <memory>
#include <string>

#include "foundation/checkpoints.h"
#include "settings/stored_passwords.h"
#include "system/user_settings.h"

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
    if (settings->LoggingSwitchedOn.load() && CheckpointHistory.load()) return;
    CheckpointHistory.store(true);
    // fetch_or returns the bits from before the change, so the new bit is added again for the
    // stored text: old bits 1 give 65537.
    const uint32_t bits =
        settings->LoggingBits.fetch_or(kLoggingCheckpointHistory) | kLoggingCheckpointHistory;
    settings->LoggingSwitchedOn.store(true);
    // Later runs of the program read this and keep logging on.
    WriteRegistryString(u"Logging", Utf8Decode(std::to_string(static_cast<int32_t>(bits))),
                        u"Main");
  } catch (...) {
  }
}

void InitializeProgramSettings() {
  InitializeStoredPasswords();
  g_owner = std::make_unique<tProgramSettings>();
  g_program_settings.store(g_owner.get(), std::memory_order_release);
}

void FinalizeProgramSettings() {
  // The pointer is cleared before the object is freed, so later callers get null; the teardown
  // reverses the start-up order.
  g_program_settings.store(nullptr, std::memory_order_release);
  g_owner.reset();
  FinalizeStoredPasswords();
}

}  // namespace vantorell
