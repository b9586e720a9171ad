// The program's start-up leaves every hook that a lower module calls upwards
// filled (but those of features not built yet), and the settings chain (CRC-32, password strings,
// digests, cipher, stored passwords, service settings) works as one.
#include <gtest/gtest.h>

#include "foundation/application.h"
#include "foundation/checksum32.h"
#include "foundation/clocks.h"
#include "foundation/combiners.h"
#include "foundation/critical_section.h"
#include "foundation/digest_hooks.h"
#include "foundation/environment.h"
#include "foundation/exception_report.h"
#include "foundation/thread_report.h"
#include "foundation/user_messages.h"
#include "net/block_socket.h"
#include "net/tcp_socket.h"
#include "service/application.h"
#include "service/listing_request.h"
#include "service/product_constants.h"
#include "service/request_dispatch.h"
#include "service/request_support.h"
#include "service/service_seams.h"
#include "service/service_settings.h"
#include "settings/program_settings.h"
#include "settings/registry.h"
#include "settings/stored_passwords.h"
#include "support/temp_dir.h"
#include "system/external_command.h"
#include "system/file_api.h"
#include "system/file_copy.h"
#include "system/mask_lists.h"
#include "system/stream_diagnostics.h"
#include "system/user_settings.h"
#include "zip/aes_transform.h"
#include "zip/cipher.h"
#include "zip/protection.h"
#include "zip/zip_records.h"

namespace vantorell {
namespace {

TEST(ProgramStartupTest, EveryModuleIsStarted) {
  EXPECT_NE(Checksum32, nullptr);
  EXPECT_FALSE(CipherList().empty());
  EXPECT_NE(ProgramSettings(), nullptr);
  EXPECT_EQ(Utf8Encode(TempSuffixUpper()), ".$VANTORELL");
  ASSERT_NE(ServiceOptions(), nullptr);
  EXPECT_EQ(ServiceOptions()->SFTPPort, 8937);
}

#define HOOK(hook) \
  { #hook, hook.load() != nullptr }

TEST(ProgramStartupTest, EveryHookIsFilledExceptThoseOfFeaturesNotBuilt) {
  // The test environment filled the hooks as the program does.
  const std::vector<std::pair<const char*, bool>> filled = {
      HOOK(LocalOffsetOverrideHook), HOOK(GetShellEnvironmentHook), HOOK(PendingSignalsHook),
      HOOK(TempFileNameHook), HOOK(ReportFileSizeHook), HOOK(ReportTranslatePathHook),
      HOOK(ReportFallbackFolderHook), HOOK(ReportFreeDiskSpaceHook), HOOK(ReportKeepNewestHook),
      HOOK(ReportReadRegistryHook), HOOK(ReportWriteRegistryHook), HOOK(SystemLogErrorHook),
      HOOK(PipeCountersHook), HOOK(PathTranslationHook), HOOK(MD5InitHook), HOOK(MD5UpdateHook),
      HOOK(MD5UpdateBufferHook), HOOK(MD5FinalHook), HOOK(CalcETagHook), HOOK(SHA1InitHook),
      HOOK(SHA1UpdateHook), HOOK(SHA1FinalHook), HOOK(SHA256InitHook), HOOK(SHA256UpdateHook),
      HOOK(SHA256FinalHook), HOOK(AfterReportHook), HOOK(OpenUserSettingsFileHook),
      HOOK(DirectReadRegistryHook), HOOK(RegistryWriteStringHook), HOOK(OpenSocketCountHook),
      HOOK(FileCopyVxOpenHook), HOOK(VxUnderlyingStreamHook), HOOK(VxReaderSourceHook),
      HOOK(HttpGetIntoListHook), HOOK(SleepHook),
      // The foundation's own seams.
      HOOK(SaveThreadReportHook), HOOK(RunMainThreadQueueHook), HOOK(ExceptionReportHook),
      HOOK(PerformRkMessageDeliveryHook)};
  for (const auto& [name, is_filled] : filled) EXPECT_TRUE(is_filled) << name << " is empty";
  // The list of program_hooks.cpp: a hook filled now leaves that list.
  const std::vector<std::pair<const char*, bool>> empty = {HOOK(UserMessageHook)};
  for (const auto& [name, is_filled] : empty) EXPECT_FALSE(is_filled) << name << " is filled";
  EXPECT_EQ(AfterReportHook.load(), &LoggingSwitchedOnHook);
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
