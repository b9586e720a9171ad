#include "service/service_module.h"

#include "archive/lzma_compressor.h"
#include "foundation/foundation.h"
#include "foundation/thread_report.h"
#include "net/net_module.h"
#include "service/action_thread.h"
#include "service/global_service_log.h"
#include "service/product_constants.h"
#include "service/program_hooks.h"
#include "service/service_settings.h"
#include "service/sftp_setup.h"
#include "service/web_status.h"
#include "settings/program_settings.h"
#include "settings/settings_module.h"
#include "system/system_module.h"
#include "zip/cipher.h"
#include "zip/protection.h"

namespace vantorell {

void InitializeServiceModule() {
  InitializeProductConstants();
  InitializeServiceSettings();
}

void FinalizeServiceModule() {
  FinalizeSFTPServer();
  FinalizeActionThread();
  FinalizeWebStatus();
  FinalizeServiceSettings();
  FinalizeProductConstants();
}

void InitializeModulesAboveFoundation() {
  InitializeSystem();
  InitializeProtection();
  InitializeCipher();
  InitializeCompressors();
  InitializeNet();
  InitializeSettingsModule();
  InitializeServiceModule();
}

void FinalizeModulesAboveFoundation() {
  FinalizeServiceModule();
  FinalizeSettingsModule();
  FinalizeNet();
  FinalizeCompressors();
  FinalizeCipher();
  FinalizeProtection();
  FinalizeSystem();
}

void InitializeProgram(int argc, const char* const* argv) {
  // The foundation's start-up fills the CRC-32 hook and the password-string
  // routines that the stored passwords need.
  InitializeFoundation(argc, argv);
  InitializeModulesAboveFoundation();
  FillProgramHooks();
  // The program's own log of listing progress (not opened by the test
  // programs, which start the modules without it).
  InitializeGlobalServiceLog();
}

void FinalizeProgram() {
  FinalizeGlobalServiceLog();
  ClearProgramHooks();
  FinalizeModulesAboveFoundation();
  FinalizeFoundation();
}

}  // namespace vantorell
