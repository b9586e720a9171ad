// Starts the system layer once for the whole test program, as main would.
#include <gtest/gtest.h>

#include "service/program_hooks.h"
#include "system/system_module.h"

namespace {
class SystemEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    vantorell::InitializeSystem();
    vantorell::FillSystemHooks();
  }
  void TearDown() override {
    vantorell::ClearProgramHooks();
    vantorell::FinalizeSystem();
  }
};
const testing::Environment* const kSystemEnvironment =
    testing::AddGlobalTestEnvironment(new SystemEnvironment);
}  // namespace
