#include "system/system_utilities.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "foundation/application.h"
#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "foundation/console.h"
#include "foundation/environment.h"
#include "foundation/exception_report.h"
#include "foundation/exceptions.h"
#include "foundation/process.h"
#include "foundation/thread_report.h"
#include "foundation/threadsafe_string.h"
#include "system/file_api.h"
#include "system/file_cleanup.h"
#include "system/file_times.h"
#include "system/host_utils.h"
#include "system/registry_keys.h"
#include "system/shell_helpers.h"
#include "system/signals.h"
#include "system/size_texts.h"
#include "system/system_log.h"
#include "system/user_settings.h"

namespace vantorell {

namespace {

std::mutex g_names_lock;
UnicodeString g_computer_name;
RawByteString g_user_name;

bool ExistsByOpen(const UnicodeString& path) { return FileExistsByOpen(path); }

void ApplyPendingSignals() { ApplyPendingTerminationSignal(); }

// The report writers' hooks (thread, activity and exception reports).
int64_t ReportFileSize(const RawByteString& path) {
  return GetFileSizeAndInfo(Utf8Decode(path), nullptr, nullptr, nullptr, nullptr, true);
}
RawByteString ReportTranslatePath(const RawByteString& path) {
  return Utf8Encode(ExpandedPathPlaceholders(Utf8Decode(path)));
}
RawByteString ReportFallbackFolder() { return Utf8Encode(GetTempPath()); }
// The reports go without the settings values in a program whose settings
// module is not there (the test programs of the lower modules).
RawByteString ReportReadRegistry(const RawByteString& name, const RawByteString& key) {
  if (!OpenUserSettingsFileHook.load()) return RawByteString();
  return Utf8Encode(ReadRegistryString(Utf8Decode(name), Utf8Decode(key)));
}
void ReportWriteRegistry(const RawByteString& name, const RawByteString& value,
                         const RawByteString& key) {
  if (!OpenUserSettingsFileHook.load()) return;
  WriteRegistryString(Utf8Decode(name), Utf8Decode(value), Utf8Decode(key));
}
int32_t ReportKeepNewest(int32_t keep, const RawByteString& mask) {
  return KeepOnlyNewest(keep, Utf8Decode(mask));
}
void ReportSystemLogError(const RawByteString& text) {
  LogEvent(Utf8Decode(text), EVENTLOG_ERROR_TYPE);
}

void FillHooks() {
  GetShellEnvironmentHook = GetShellEnvironment;
  FileExistsHook = ExistsByOpen;
  PendingSignalsHook = ApplyPendingSignals;
  ReportFileSizeHook = ReportFileSize;
  ReportTranslatePathHook = ReportTranslatePath;
  ReportFallbackFolderHook = ReportFallbackFolder;
  ReportFreeDiskSpaceHook = GetFreeDiskSpace;
  ReportKeepNewestHook = ReportKeepNewest;
  ReportReadRegistryHook = ReportReadRegistry;
  ReportWriteRegistryHook = ReportWriteRegistry;
  SystemLogErrorHook = ReportSystemLogError;
}

void EmptyHooks() {
  GetShellEnvironmentHook = nullptr;
  PendingSignalsHook = nullptr;
  FileExistsHook = nullptr;
  LocalOffsetOverrideHook = nullptr;
  ReportFileSizeHook = nullptr;
  ReportTranslatePathHook = nullptr;
  ReportFallbackFolderHook = nullptr;
  ReportFreeDiskSpaceHook = nullptr;
  ReportKeepNewestHook = nullptr;
  ReportReadRegistryHook = nullptr;
  ReportWriteRegistryHook = nullptr;
  SystemLogErrorHook = nullptr;
}

}  // namespace

std::vector<THookState> SystemUtilitiesHooks() {
  return {
      {"LocalOffsetOverrideHook", LocalOffsetOverrideHook != nullptr},
      {"FileExistsHook", static_cast<bool>(FileExistsHook)},
      {"GetShellEnvironmentHook", GetShellEnvironmentHook != nullptr},
      {"PendingSignalsHook", PendingSignalsHook.load() != nullptr},
      {"ReportFileSizeHook", ReportFileSizeHook.load() != nullptr},
      {"ReportTranslatePathHook", ReportTranslatePathHook.load() != nullptr},
      {"ReportFallbackFolderHook", ReportFallbackFolderHook.load() != nullptr},
      {"ReportFreeDiskSpaceHook", ReportFreeDiskSpaceHook.load() != nullptr},
      {"ReportKeepNewestHook", ReportKeepNewestHook.load() != nullptr},
      {"ReportReadRegistryHook", ReportReadRegistryHook.load() != nullptr},
      {"ReportWriteRegistryHook", ReportWriteRegistryHook.load() != nullptr},
      {"SystemLogErrorHook", SystemLogErrorHook.load() != nullptr},
  };
}

RawByteString ResolveProgramPath(const RawByteString& path) {
  auto absolute = [](const RawByteString& p) {
    if (p.empty() || p[0] == '/') return p;
    char cwd[4096];
    return getcwd(cwd, sizeof(cwd)) ? RawByteString(cwd) + "/" + p : p;
  };
  RawByteString result = absolute(path);
  const int32_t attr = FileGetAttrW(Utf8Decode(result));
  if (attr != -1 && (attr & faSymLink) != 0) {
    result = absolute(Utf8Encode(ReadSymbolicLink(Utf8Decode(result), true)));
  }
  return result;
}

bool HandleUnitInitException(const std::exception& e, const RawByteString& where) {
  const RawByteString message = ExceptionMessage(e);
  if (RawByteString(ExceptionClassName(e)) == "EPrepException" ||
      message.find("Cannot access") != RawByteString::npos ||
      (!OperationCanceledText().empty() &&
       message.find(OperationCanceledText()) != RawByteString::npos)) {
    return false;
  }
  ReportApplicationError(e, where);
  return true;
}

void InitSystemUtilities() {
  CP("RkUtIni");
  try {
    LocalOffsetOverrideHook = ReadOffsetOverride;
    const RawByteString program = ResolveProgramPath(ProgramPath());
    if (program != ProgramPath()) SetProgramPath(program);
    InstallSignalHandlers();
    SetThreadSettingsFile(nullptr);
    CP("RkUtIni20");
    if (std::to_string(static_cast<int64_t>(1234567890123456LL)) != "1234567890123456") {
      fputs("Runtime error 201\n", stderr);
      _exit(201);
    }
    CP("RkUtIni50");
    const UnicodeString computer = GetComputerName();
    SetCachedComputerName(computer);
    RawByteString user = GetEnv("USERNAME");
    if (user.empty()) user = Utf8Encode(GetCurrentUserName(u"(unknown)"));
    {
      std::lock_guard<std::mutex> guard(g_names_lock);
      g_computer_name = computer;
      g_user_name = user;
    }
    FillHooks();
  } catch (const std::exception& e) {
    CP("RkUtIniEXC");
    HandleUnitInitException(e, "RkUtIni");
  }
  CP("RkUtIniX");
}

void FinalizeSystemUtilities() {
  SetThreadSettingsFile(nullptr);
  FinalizeUserSettings();
  FinalizeSystemLog();
  ClearShellEnvironment();
  UninstallSignalHandlers();
  SetRkRegBaseKey("");
  EmptyHooks();
}

UnicodeString ProcessComputerName() {
  std::lock_guard<std::mutex> guard(g_names_lock);
  return g_computer_name;
}

RawByteString ProcessUserName() {
  std::lock_guard<std::mutex> guard(g_names_lock);
  return g_user_name;
}

}  // namespace vantorell
