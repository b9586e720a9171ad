#pragma once
// Start-up of the modules the cipher tests stand on (digest hooks, CRC-32,
// password codec); each call is idempotent.
#include "foundation/checksum32.h"
#include "foundation/password_string.h"
#include "service/program_hooks.h"
#include "zip/protection.h"

namespace vantorell::test {

inline void InitializeCryptoModules() {
  FillArchiveHooks();
  InitializeProtection();
}

}  // namespace vantorell::test
