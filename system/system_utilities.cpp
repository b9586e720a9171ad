/*
 * Prepares process-wide basics at start-up and undoes them at the end. Start-up resolves the
 * program path, installs the signal handlers, then looks up the computer and user names and keeps
 * them under one lock for the two getters. A standard exception on the way skips the remaining
 * steps but does not end the program: it goes to a filter that either reports it or drops it.
 */
#include "system/system_utilities.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "foundation/application.h"
#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "foundation/console.h"
#include "foundation/critical_section.h"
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

}  // namespace

RawByteString ResolveProgramPath(const RawByteString& path) {
  auto absolute = [](const RawByteString& p) {
    // An empty or absolute path comes back unchanged, and so does a relative one when the current
    // folder cannot be read. With the current folder "/opt/a", "bin/x" becomes "/opt/a/bin/x".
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
  // The check for an empty text matters: a search for an empty text succeeds at position 0, which
  // would silence every exception.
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
    const RawByteString program = ResolveProgramPath(ProgramPath());
    if (program != ProgramPath()) SetProgramPath(program);
    InstallSignalHandlers();
    SetThreadSettingsFile(nullptr);
    CP("RkUtIni20");
    if (std::to_string(static_cast<int64_t>(1234567890123456LL)) != "1234567890123456") {
      fputs("Runtime error 201\n", stderr);
      // _exit ends the process at once, without destructors or exit handlers, so no shut-down step
      // runs.
      _exit(201);
    }
    CP("RkUtIni50");
    const UnicodeString computer = GetComputerName();
    SetCachedComputerName(computer);
    RawByteString user = GetEnv("USERNAME");
    if (user.empty()) user = Utf8Encode(GetCurrentUserName(u"(unknown)"));
    {
      // The names were looked up before the lock is taken, so readers wait only for the two
      // assignments.
      TRkLockGuard guard(g_names_lock);
      g_computer_name = computer;
      g_user_name = user;
    }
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
}

UnicodeString ProcessComputerName() {
  TRkLockGuard guard(g_names_lock);
  return g_computer_name;
}

RawByteString ProcessUserName() {
  TRkLockGuard guard(g_names_lock);
  return g_user_name;
}

}  // namespace vantorell
