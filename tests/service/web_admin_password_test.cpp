/*
 * Drives the web administration password through a settings file in a temporary directory, typed
 * in by hand in one test and written by the program in the other. ReadSettings loads the file into
 * the options, and Stored looks at the raw value behind them, so the tests can compare what is
 * kept with what is in use.
 */
#include <gtest/gtest.h>

#include "service/service_settings.h"
#include "settings/registry.h"
#include "settings/stored_passwords.h"
#include "support/settings_file.h"
#include "support/temp_dir.h"

namespace vantorell {
namespace {

using test::SettingsFileText;

class WebAdminPasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetXmlRegistryFileName(dir_ / "settings.xml");
    InitializeServiceSettings();
  }
  // Runs before dir_ is destroyed, so the settings file name does not outlive the directory it
  // points into.
  void TearDown() override { SetXmlRegistryFileName(""); }
  std::string Stored() {
    return ReadXmlRegistryString(HKEY_LOCAL_MACHINE, kSettingsKey, "WebAdminPassword");
  }
  test::TempDir dir_;
};

TEST_F(WebAdminPasswordTest, TypedPasswordIsStoredEncryptedAtTheNextRead) {
  dir_.Write("settings.xml",
             SettingsFileText("<Value Name=\"WebAdminPassword\" Type=\"2\">open sesame</Value>"
                          "<Value Name=\"MaxParallelMD5s\" Type=\"1\">4</Value>"));
  ASSERT_TRUE(ReadSettings());
  EXPECT_TRUE(ServiceOptions()->WebAdminPassword.EqualsText("open sesame"));
  const std::string stored = Stored();
  EXPECT_EQ(stored.substr(0, 4), "XAMG");
  // Looks through the whole file, not just the value, for any left-over plain text.
  EXPECT_EQ(test::ReadFile(dir_ / "settings.xml").find("open sesame"), std::string::npos);
  // The other values stay as they were.
  EXPECT_EQ(ServiceOptions()->MaxParallelMD5s, 4);

  // Read again from the stored form: the same password, the same text.
  ASSERT_TRUE(ReadSettings());
  EXPECT_TRUE(ServiceOptions()->WebAdminPassword.EqualsText("open sesame"));
  // An equal text shows that the second read did not encrypt the value afresh.
  EXPECT_EQ(Stored(), stored);
}

TEST_F(WebAdminPasswordTest, WrittenWithTheSettingsAndRemovedWhenEmpty) {
  TRemoteServiceOptions o = *ServiceOptions();
  o.WebAdminPassword = TPasswordString::FromString("pw1");
  ASSERT_TRUE(WriteSettings(o));
  EXPECT_TRUE(IsEncryptedPassword(Stored()));
  ASSERT_TRUE(ReadSettings());
  EXPECT_TRUE(ServiceOptions()->WebAdminPassword.EqualsText("pw1"));

  // An empty password is stored as no text, not as an encrypted empty one.
  o.WebAdminPassword = TPasswordString();
  ASSERT_TRUE(WriteSettings(o));
  EXPECT_EQ(Stored(), "");
  ASSERT_TRUE(ReadSettings());
  EXPECT_TRUE(ServiceOptions()->WebAdminPassword.IsEmpty());
}

}  // namespace
}  // namespace vantorell
