// The program's start-up leaves every hook that a lower module calls upwards
// filled, and the settings chain (CRC-32, password strings, digests, cipher,
// stored passwords, service settings) works as one.
#include <gtest/gtest.h>

#include "foundation/checksum32.h"
#include "foundation/digest_hooks.h"
#include "foundation/thread_report.h"
#include "service/product_constants.h"
#include "service/service_settings.h"
#include "settings/program_settings.h"
#include "settings/registry.h"
#include "settings/stored_passwords.h"
#include "support/temp_dir.h"
#include "system/user_settings.h"
#include "zip/aes_transform.h"
#include "zip/cipher.h"
#include "zip/protection.h"
#include "zip/zip_records.h"

namespace vantorell {
namespace {

TEST(ProgramStartupTest, EveryModuleIsStartedAndItsHooksAreFilled) {
  EXPECT_NE(Checksum32, nullptr);
  EXPECT_NE(DigestHooks.MD5Init, nullptr);
  EXPECT_NE(DigestHooks.SHA256Final, nullptr);
  EXPECT_NE(SwapWordHook, nullptr);
  EXPECT_FALSE(CipherList().empty());
  EXPECT_NE(ProgramSettings(), nullptr);
  EXPECT_NE(OpenUserSettingsFileHook.load(), nullptr);
  EXPECT_EQ(AfterReportHook.load(), &LoggingSwitchedOnHook);
  EXPECT_EQ(DirItemTraceName.load(), &DirItemName);
  EXPECT_EQ(Utf8Encode(TempSuffixUpper()), ".$VANTORELL");
  ASSERT_NE(ServiceOptions(), nullptr);
  EXPECT_EQ(ServiceOptions()->SFTPPort, 8937);
}

TEST(ProgramStartupTest, StoredPasswordsGoThroughTheStartedChain) {
  test::TempDir dir;
  SetXmlRegistryFileName(dir / "settings.xml");
  TRemoteServiceOptions o = *ServiceOptions();
  o.WebAdminPassword = TPasswordString::FromString("chain");
  ASSERT_TRUE(WriteSettings(o));
  const RawByteString stored =
      ReadXmlRegistryString(HKEY_LOCAL_MACHINE, kSettingsKey, "WebAdminPassword");
  EXPECT_EQ(stored.substr(0, 4), "XAMG");
  ASSERT_TRUE(ReadSettings());
  EXPECT_TRUE(ServiceOptions()->WebAdminPassword.EqualsText("chain"));
  SetServiceOptions(TRemoteServiceOptions());
  SetXmlRegistryFileName("");
}

}  // namespace
}  // namespace vantorell
