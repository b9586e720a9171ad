// Starts the modules above the foundation once for the whole test program,
// in the program's order (the test main starts the foundation), and fills
// the program's hooks as the program does, with a
// temporary folder of its own (the service's pipe and lock files go there).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "foundation/environment.h"
#include "foundation/types.h"
#include "service/program_hooks.h"
#include "service/service_module.h"
#include "support/temp_dir.h"

namespace {
class ServiceEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    temp_ = std::make_unique<vantorell::test::TempDir>();
    vantorell::SetConfiguredTempFolder(vantorell::U(temp_->path()));
    vantorell::InitializeModulesAboveFoundation();
    vantorell::FillProgramHooks();
  }
  void TearDown() override {
    vantorell::ClearProgramHooks();
    vantorell::FinalizeModulesAboveFoundation();
    vantorell::SetConfiguredTempFolder(u"");
    temp_.reset();
  }

 private:
  std::unique_ptr<vantorell::test::TempDir> temp_;
};
const testing::Environment* const kServiceEnvironment =
    testing::AddGlobalTestEnvironment(new ServiceEnvironment);
}  // namespace
