#pragma once
// Start-up of the modules the cipher tests stand on (digest hooks, CRC-32,
// password codec); each call is idempotent.
#include "archive/digests.h"
#include "foundation/checksum32.h"
#include "foundation/password_string.h"
#include "zip/protection.h"

namespace vantorell::test {

inline void InitializeCryptoModules() {
  InitializeChecksum32();
  InitializePasswordString();
  InitializeDigests();
  InitializeProtection();
}

}  // namespace vantorell::test
