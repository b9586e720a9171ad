// Starts the units the codec and Vx tests stand on once for the whole test
// program, as the program's start-up would (digest hooks, the compressors'
// object registry).
#include <gtest/gtest.h>

#include "archive/digests.h"
#include "archive/lzma_compressor.h"
#include "foundation/checksum32.h"
#include "foundation/password_string.h"
#include "system/system_module.h"
#include "zip/protection.h"

namespace {
class ArchiveEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    vantorell::InitializeChecksum32();
    vantorell::InitializePasswordString();
    vantorell::InitializeDigests();
    vantorell::InitializeProtection();
    vantorell::InitializeSystem();
    vantorell::InitializeCompressors();
  }
  void TearDown() override {
    vantorell::FinalizeCompressors();
    vantorell::FinalizeSystem();
  }
};
const testing::Environment* const kArchiveEnvironment =
    testing::AddGlobalTestEnvironment(new ArchiveEnvironment);
}  // namespace
