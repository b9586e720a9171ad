// The program's start-up leaves every hook that a lower module calls upwards
// filled (but those of features not built yet), and the settings chain (password strings,
// digests, cipher, stored passwords, service settings) works as one.
#include <gtest/gtest.h>

#include "foundation/application.h"
#include "foundation/clocks.h"
#include "foundation/combiners.h"
#include "foundation/critical_section.h"
#include "foundation/digest_hooks.h"
#include "foundation/environment.h"
#include "foundation/exception_report.h"
#include "foundation/foundation_hooks.h"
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
#include "system/system_hooks.h"
#include "system/user_settings.h"
#include "zip/aes_transform.h"
#include "zip/cipher.h"
#include "zip/protection.h"
#include "zip/zip_records.h"

namespace vantorell {
namespace {

// Checks the state that start-up leaves in the process: no test here starts a module itself, so
// they read globals that were set up before. The first looks at one visible result from each of
// several modules, the second holds the hook tables against two fixed lists, and the third sends a
// password through the settings file and back. That last test replaces the process-wide registry
// file name and service options, so it sets both again at its end.
TEST(ProgramStartupTest, EveryModuleIsStarted) {
  EXPECT_FALSE(CipherList().empty());
  EXPECT_NE(ProgramSettings(), nullptr);
  EXPECT_EQ(Utf8Encode(TempSuffixUpper()), ".$VANTORELL");
  // Stops the test on null, since the next line dereferences the pointer.
  ASSERT_NE(ServiceOptions(), nullptr);
  EXPECT_EQ(ServiceOptions()->SFTPPort, 8937);
}

// Pairs the hook's source text with whether it holds a function, so that a failure can name it:
// HOOK(f.MD5Init) becomes {"f.MD5Init", f.MD5Init.load() != nullptr}. The f. or s. prefix tells
// the two tables apart in the output.
#define HOOK(hook) \
  { #hook, hook.load() != nullptr }

TEST(ProgramStartupTest, EveryHookIsFilledExceptThoseOfFeaturesNotBuilt) {
  // The test environment filled the hooks as the program does.
  const TFoundationHooks& f = FoundationHooks;
  const TSystemHooks& s = SystemHooks;
  // The pointers are loaded while the list is built, so the loop below judges a snapshot. A new
  // hook is covered once it has a line in one of the two lists.
  const std::vector<std::pair<const char*, bool>> filled = {HOOK(f.LocalOffsetOverride),
                                                            HOOK(f.GetShellEnvironment),
                                                            HOOK(f.PendingSignals),
                                                            HOOK(f.TempFileName),
                                                            HOOK(f.ReportFileSize),
                                                            HOOK(f.ReportTranslatePath),
                                                            HOOK(f.ReportFallbackFolder),
                                                            HOOK(f.ReportFreeDiskSpace),
                                                            HOOK(f.ReportKeepNewest),
                                                            HOOK(f.AfterReport),
                                                            HOOK(f.OpenSocketCount),
                                                            HOOK(f.ReportReadRegistry),
                                                            HOOK(f.ReportWriteRegistry),
                                                            HOOK(f.SystemLogError),
                                                            HOOK(f.PipeCounters),
                                                            HOOK(f.MD5Init),
                                                            HOOK(f.MD5Update),
                                                            HOOK(f.MD5UpdateBuffer),
                                                            HOOK(f.MD5Final),
                                                            HOOK(f.CalcETag),
                                                            HOOK(f.SHA1Init),
                                                            HOOK(f.SHA1Update),
                                                            HOOK(f.SHA1Final),
                                                            HOOK(f.SHA256Init),
                                                            HOOK(f.SHA256Update),
                                                            HOOK(f.SHA256Final),
                                                            HOOK(s.HttpGetIntoList),
                                                            HOOK(s.FileCopyVxOpen),
                                                            HOOK(s.VxUnderlyingStream),
                                                            HOOK(s.VxReaderSource),
                                                            HOOK(s.OpenUserSettingsFile),
                                                            HOOK(s.DirectReadRegistry),
                                                            HOOK(s.RegistryWriteString)};
  // EXPECT lets the loop go on after an empty hook, so one run names all that are missing.
  for (const auto& [name, is_filled] : filled) EXPECT_TRUE(is_filled) << name << " is empty";
  // The list of program_hooks.cpp: a hook filled now leaves that list (the
  // console copy is filled only when the program detaches as a daemon).
  const std::vector<std::pair<const char*, bool>> empty = {HOOK(f.UserMessage),
                                                           HOOK(f.ConsoleCopy)};
  for (const auto& [name, is_filled] : empty) EXPECT_FALSE(is_filled) << name << " is filled";
  // Being filled is not enough for this hook: it must hold this very function.
  EXPECT_EQ(f.AfterReport.load(), &LoggingSwitchedOnHook);
}

TEST(ProgramStartupTest, StoredPasswordsGoThroughTheStartedChain) {
  test::TempDir dir;
  // Set before the first write, so that the write, the raw read and the reload below use one file
  // in the temporary folder.
  SetXmlRegistryFileName(dir / "settings.xml");
  // A copy of the live options: the other settings are written with the values they have now, and
  // only the password differs.
  TRemoteServiceOptions o = *ServiceOptions();
  o.WebAdminPassword = TPasswordString::FromString("chain");
  ASSERT_TRUE(WriteSettings(o));
  // Reads the value without the settings code, to see the form it has in the file.
  const RawByteString stored =
      ReadXmlRegistryString(HKEY_LOCAL_MACHINE, kSettingsKey, "WebAdminPassword");
  // Only the leading marker is compared. A password stored as plain text would give "chai" here
  // and fail.
  EXPECT_EQ(stored.substr(0, 4), "XAMG");
  ASSERT_TRUE(ReadSettings());
  EXPECT_TRUE(ServiceOptions()->WebAdminPassword.EqualsText("chain"));
  // Default options replace those with the test password, which would otherwise stay in force for
  // later tests in this process.
  SetServiceOptions(TRemoteServiceOptions());
  SetXmlRegistryFileName("");
}

}  // namespace
}  // namespace vantorell
