// Starts the units the codec and Vx tests stand on once for the whole test
// program, as the program's start-up would (the system layer, the
// compressors' object registry, the hooks of these modules).
#include <gtest/gtest.h>

#include "archive/lzma_compressor.h"
#include "foundation/checksum32.h"
#include "foundation/password_string.h"
#include "service/program_hooks.h"
#include "system/system_module.h"
#include "zip/protection.h"

namespace {
class ArchiveEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    vantorell::InitializeSystem();
    vantorell::InitializeProtection();
    vantorell::InitializeCompressors();
    vantorell::FillSystemHooks();
    vantorell::FillArchiveHooks();
  }
  void TearDown() override {
    vantorell::ClearProgramHooks();
    vantorell::FinalizeCompressors();
    vantorell::FinalizeSystem();
  }
};
const testing::Environment* const kArchiveEnvironment =
    testing::AddGlobalTestEnvironment(new ArchiveEnvironment);
}  // namespace
