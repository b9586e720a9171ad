/*
 * Starts the settings module over a temporary HOME and XML file, then calls through the filled
 * hooks and looks at the files and global flags they change. The fixture redirects the locations
 * before the module starts and restores them only after it is finalized, so a late write still
 * lands in the temporary folder. Both tests depend on that order.
 */
#include "settings/settings_module.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "foundation/checkpoints.h"
#include "foundation/environment.h"
#include "foundation/thread_report.h"
#include "seams/system_seams.h"
#include "service/program_hooks.h"
#include "settings/program_settings.h"
#include "settings/registry.h"
#include "support/temp_dir.h"
#include "system/user_settings.h"

namespace vantorell {
namespace {

// Answers false with zero sizes for every folder, so a home search that asks it finds no volume
// with room.
bool SmallVolumes(const UnicodeString&, uint64_t& free_bytes, uint64_t& total) {
  free_bytes = total = 0;
  return false;
}

// The settings module started over a temporary home folder and settings file.
class SettingsModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = getenv("HOME");
    old_home_ = home ? home : "";
    setenv("HOME", (dir_ / "home").c_str(), 1);
    mkdir((dir_ / "home").c_str(), 0700);
    InitializeEnvironment();
    ResetUserSettingsForTest();
    SetHomeSearchForTest(dir_ / "mounts", SmallVolumes);
    SetXmlRegistryFileName(dir_ / "settings.xml");
    // The flag is global to the process: its old value is put back in TearDown, and the report
    // test needs it to start as false.
    old_history_ = CheckpointHistory.load();
    CheckpointHistory = false;
    InitializeSettingsModule();
    FillSettingsHooks();
  }
  void TearDown() override {
    ClearProgramHooks();
    FinalizeSettingsModule();
    CheckpointHistory = old_history_;
    SetXmlRegistryFileName("");
    ResetUserSettingsForTest();
    SetHomeSearchForTest("", nullptr);
    FinalizeEnvironment();
    setenv("HOME", old_home_.c_str(), 1);
  }
  test::TempDir dir_;
  std::string old_home_;
  bool old_history_ = false;
};

TEST_F(SettingsModuleTest, TheFilledHooksReachTheXmlSettingsFile) {
  // Values that are not the user's own go to the XML settings file.
  WriteRegistryString(u"Probe", u"Gr\u00fc\u00dfe", HKEY_LOCAL_MACHINE, u"Software\\Vantorell",
                      false);
  EXPECT_NE(test::ReadFile(dir_ / "settings.xml").find("<Value Name=\"Probe\" Type=\"2\">"),
            std::string::npos);
  // The text comes back as UTF-8. The literal is split because an e directly after \x9F would be
  // read as another hex digit.
  EXPECT_EQ(DirectReadRegistryString("Software\\Vantorell", "Probe", HKEY_LOCAL_MACHINE, 0),
            "Gr\xC3\xBC\xC3\x9F"
            "e");
  EXPECT_EQ(DirectReadRegistryString("Software\\Missing", "Probe", HKEY_LOCAL_MACHINE, 0), "");
}

TEST_F(SettingsModuleTest, FirstReportSwitchesLoggingOnAndStoresItOnce) {
  ASSERT_NE(ProgramSettings(), nullptr);
  EXPECT_EQ(ProgramSettings()->LoggingBits.load(), 0u);
  CallAfterReportHook();
  EXPECT_TRUE(CheckpointHistory.load());
  EXPECT_TRUE(ProgramSettings()->LoggingSwitchedOn.load());
  EXPECT_EQ(ProgramSettings()->LoggingBits.load(), kLoggingCheckpointHistory);
  EXPECT_EQ(ReadRegistryString(u"Logging", u"Main"), u"65536");

  // A second report finds logging on and writes nothing.
  WriteRegistryString(u"Logging", u"marker", u"Main");
  // A repeated store would replace the marker with a number.
  CallAfterReportHook();
  EXPECT_EQ(ReadRegistryString(u"Logging", u"Main"), u"marker");

  // The history switched off again by someone else: switched on once more,
  // with the other logging bits kept.
  CheckpointHistory = false;
  ProgramSettings()->LoggingBits |= 0x80000001u;
  LoggingSwitchedOnHook();
  EXPECT_TRUE(CheckpointHistory.load());
  // The stored number is the signed 32-bit reading of the bits: 0x80000001 with 0x10000 (65536)
  // added is 0x80010001, which is 2147549185 - 4294967296 = -2147418111.
  EXPECT_EQ(ReadRegistryString(u"Logging", u"Main"), u"-2147418111");
}

}  // namespace
}  // namespace vantorell
