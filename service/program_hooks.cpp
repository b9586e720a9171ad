#include "service/program_hooks.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>

#include "archive/digests.h"
#include "archive/md5.h"
#include "archive/vx_hooks.h"
#include "foundation/application.h"
#include "foundation/clocks.h"
#include "foundation/combiners.h"
#include "foundation/digest_hooks.h"
#include "foundation/environment.h"
#include "foundation/exception_report.h"
#include "foundation/thread_report.h"
#include "foundation/types.h"
#include "foundation/user_messages.h"
#include "foundation/utf8_strings.h"
#include "net/block_socket.h"
#include "net/http_get.h"
#include "net/tcp_socket.h"
#include "service/application.h"
#include "service/listing_request.h"
#include "service/remote_service.h"
#include "service/remote_zip.h"
#include "service/request_dispatch.h"
#include "service/request_support.h"
#include "service/service_seams.h"
#include "settings/ini_file.h"
#include "settings/program_settings.h"
#include "settings/registry.h"
#include "system/external_command.h"
#include "system/file_api.h"
#include "system/file_cleanup.h"
#include "system/file_copy.h"
#include "system/host_utils.h"
#include "system/mask_lists.h"
#include "system/responsive_wait.h"
#include "system/shell_helpers.h"
#include "system/signals.h"
#include "system/size_texts.h"
#include "system/stream_diagnostics.h"
#include "system/system_log.h"
#include "system/temp_names.h"
#include "system/unix_pipes.h"
#include "system/user_settings.h"
#include "zip/aes_transform.h"
#include "zip/protection.h"
#include "zip/zip_records.h"

// Hooks that stay empty because their feature is not built yet (fill them
// here, in module order, when it is):
//   foundation: UserMessageHook (messages are shown on the console only).
// Filled by the foundation's own start-up, as seams between its units:
// SaveThreadReportHook, RunMainThreadQueueHook, ExceptionReportHook and
// PerformRkMessageDeliveryHook. Tests replace AppendRetrySleepHook and
// TXmlRegistry::BeforeRenameHook; programs leave them empty.

namespace vantorell {
namespace {

// ---- Answers of the system layer, in the forms the lower modules call ----

void ApplyPendingSignals() {
  ApplyPendingTerminationSignal();
  // SIGHUP asks what "APPL" on the command pipe asks: the next poll cycle
  // reads and applies the settings again. It waits for the service object.
  if (TVantorell_RemoteService* service = ServiceInstance.load(std::memory_order_acquire)) {
    if (TakePendingReloadSignal()) {
      service->SetStatus(1, "Received signal SIGHUP: the settings are read again", true, true);
      service->SettingsChanged = true;
    }
  }
}

int64_t ReportFileSize(const RawByteString& path) {
  return GetFileSizeAndInfo(Utf8Decode(path), nullptr, nullptr, nullptr, nullptr, true);
}
RawByteString ReportTranslatePath(const RawByteString& path) {
  return Utf8Encode(ExpandedPathPlaceholders(Utf8Decode(path)));
}
RawByteString ReportFallbackFolder() { return Utf8Encode(GetTempPath()); }
int32_t ReportKeepNewest(int32_t keep, const RawByteString& mask) {
  return KeepOnlyNewest(keep, Utf8Decode(mask));
}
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
void ReportSystemLogError(const RawByteString& text) {
  LogEvent(Utf8Decode(text), EVENTLOG_ERROR_TYPE);
}
TPipeCounters PipeCountersForReport() {
  TPipeCounters counters;
  counters.ServerPipes = OpenPipeSockets();
  counters.ServerPipeThreads = RunningPipeThreads();
  return counters;
}
RawByteString TranslatePathForOtherModules(const UnicodeString& path) {
  return Utf8Encode(TranslatePathAlias(path, true));
}

// ---- The network client ----

void NetSleepResponsive(uint32_t milliseconds, bool precise) {
  SleepResponsive(static_cast<int32_t>(std::min<uint32_t>(milliseconds, INT32_MAX)), precise);
}

template <typename Func>
void Fill(std::atomic<Func>& hook, Func value) {
  hook.store(value, std::memory_order_release);
}

template <typename... Funcs>
void Clear(std::atomic<Funcs>&... hooks) {
  (hooks.store(nullptr, std::memory_order_release), ...);
}

}  // namespace

void FillSystemHooks() {
  // The local-time offset override comes first: later steps may read the
  // clock.
  Fill(LocalOffsetOverrideHook, &ReadOffsetOverride);
  // foundation: the environment, the main loop's signals, temporary files
  // and the report writers.
  Fill(GetShellEnvironmentHook, &GetShellEnvironment);
  Fill(PendingSignalsHook, &ApplyPendingSignals);
  Fill(TempFileNameHook, &MakeTempFileName);
  Fill(ReportFileSizeHook, &ReportFileSize);
  Fill(ReportTranslatePathHook, &ReportTranslatePath);
  Fill(ReportFallbackFolderHook, &ReportFallbackFolder);
  Fill(ReportFreeDiskSpaceHook, &GetFreeDiskSpace);
  Fill(ReportKeepNewestHook, &ReportKeepNewest);
  Fill(ReportReadRegistryHook, &ReportReadRegistry);
  Fill(ReportWriteRegistryHook, &ReportWriteRegistry);
  Fill(SystemLogErrorHook, &ReportSystemLogError);
  Fill(PipeCountersHook, &PipeCountersForReport);
  // system: the path aliases.
  Fill(PathTranslationHook, &TranslatePathForOtherModules);
}

void FillArchiveHooks() {
  // foundation: the digest routines.
  Fill(MD5InitHook, &MD5Init);
  Fill(MD5UpdateHook, &MD5Update);
  Fill(MD5UpdateBufferHook, &MD5UpdateBuffer);
  Fill(MD5FinalHook, &MD5Final);
  Fill(CalcETagHook, &CalcETag);
  Fill(SHA1InitHook, &SHA1Init);
  Fill(SHA1UpdateHook, &SHA1Update);
  Fill(SHA1FinalHook, &SHA1Final);
  Fill(SHA256InitHook, &SHA256Init);
  Fill(SHA256UpdateHook, &SHA256Update);
  Fill(SHA256FinalHook, &SHA256Final);
  // system: the file copy unpacks Vx-packed sides, and the stream
  // diagnostics look into the Vx streams.
  Fill(FileCopyVxOpenHook, &FileCopyVxOpen);
  Fill(VxUnderlyingStreamHook, &VxUnderlyingStream);
  Fill(VxReaderSourceHook, &VxReaderSource);
}

void FillNetHooks() {
  // foundation: the thread report counts the network client's open sockets.
  Fill(OpenSocketCountHook, &OpenSocketCount);
  // system: the command runner's "HTTP GET" lines.
  Fill(HttpGetIntoListHook, &CommandHttpGet);
  // net: the HTTP client's retry sleeps keep the main thread's work flowing.
  Fill(SleepHook, &NetSleepResponsive);
}

void FillSettingsHooks() {
  // foundation: the first application-error or thread report switches
  // logging on.
  Fill(AfterReportHook, &LoggingSwitchedOnHook);
  // system: the user settings file is an INI file; the registry-style values
  // that are not the user's own live in the XML settings file.
  Fill(OpenUserSettingsFileHook, &OpenUserSettingsIniFile);
  Fill(DirectReadRegistryHook, &ReadXmlRegistryString);
  Fill(RegistryWriteStringHook, &WriteXmlRegistryString);
}

void FillProgramHooks() {
  FillSystemHooks();
  FillArchiveHooks();
  FillNetHooks();
  FillSettingsHooks();
}

void ClearProgramHooks() {
  // In reverse module order; the hooks left empty are emptied too, so that a
  // test program's later tests find them as a program without them would.
  Clear(SleepHook);
  Clear(AfterReportHook, OpenUserSettingsFileHook, DirectReadRegistryHook, RegistryWriteStringHook);
  Clear(MD5InitHook, MD5UpdateHook, MD5UpdateBufferHook, MD5FinalHook, CalcETagHook, SHA1InitHook,
        SHA1UpdateHook, SHA1FinalHook, SHA256InitHook, SHA256UpdateHook, SHA256FinalHook);
  Clear(GetShellEnvironmentHook, PendingSignalsHook, TempFileNameHook, ReportFileSizeHook,
        ReportTranslatePathHook, ReportFallbackFolderHook, ReportFreeDiskSpaceHook,
        ReportKeepNewestHook, ReportReadRegistryHook, ReportWriteRegistryHook, SystemLogErrorHook,
        PipeCountersHook, OpenSocketCountHook, UserMessageHook, PathTranslationHook,
        HttpGetIntoListHook, FileCopyVxOpenHook, VxUnderlyingStreamHook, VxReaderSourceHook,
        LocalOffsetOverrideHook);
}

}  // namespace vantorell
