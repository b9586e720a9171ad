#include "service/program_hooks.h"

#include <atomic>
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
#include "foundation/foundation_hooks.h"
#include "foundation/thread_report.h"
#include "foundation/types.h"
#include "foundation/user_messages.h"
#include "foundation/utf8_strings.h"
#include "net/block_socket.h"
#include "net/http_get.h"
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
#include "system/shell_helpers.h"
#include "system/signals.h"
#include "system/size_texts.h"
#include "system/stream_diagnostics.h"
#include "system/system_hooks.h"
#include "system/system_log.h"
#include "system/temp_names.h"
#include "system/unix_pipes.h"
#include "system/user_settings.h"
#include "zip/aes_transform.h"
#include "zip/protection.h"
#include "zip/zip_records.h"

// What each folder asks of the ones above it is listed in its hooks header
// (foundation/foundation_hooks.h, system/system_hooks.h); the folders above
// the system layer call only lower folders and have no hooks.
//
// Hooks that stay empty because their feature is not built yet (fill them
// here, in module order, when it is):
//   foundation: FoundationHooks.UserMessage (messages are shown on the
//   console only).
// Filled elsewhere: FoundationHooks.ConsoleCopy, by the service's
// application object when it detaches as a daemon.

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
  if (!SystemHooks.OpenUserSettingsFile.load()) return RawByteString();
  return Utf8Encode(ReadRegistryString(Utf8Decode(name), Utf8Decode(key)));
}
void ReportWriteRegistry(const RawByteString& name, const RawByteString& value,
                         const RawByteString& key) {
  if (!SystemHooks.OpenUserSettingsFile.load()) return;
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
  Fill(FoundationHooks.LocalOffsetOverride, &ReadOffsetOverride);
  // foundation: the environment, the main loop's signals, temporary files
  // and the report writers.
  Fill(FoundationHooks.GetShellEnvironment, &GetShellEnvironment);
  Fill(FoundationHooks.PendingSignals, &ApplyPendingSignals);
  Fill(FoundationHooks.TempFileName, &MakeTempFileName);
  Fill(FoundationHooks.ReportFileSize, &ReportFileSize);
  Fill(FoundationHooks.ReportTranslatePath, &ReportTranslatePath);
  Fill(FoundationHooks.ReportFallbackFolder, &ReportFallbackFolder);
  Fill(FoundationHooks.ReportFreeDiskSpace, &GetFreeDiskSpace);
  Fill(FoundationHooks.ReportKeepNewest, &ReportKeepNewest);
  Fill(FoundationHooks.ReportReadRegistry, &ReportReadRegistry);
  Fill(FoundationHooks.ReportWriteRegistry, &ReportWriteRegistry);
  Fill(FoundationHooks.SystemLogError, &ReportSystemLogError);
  Fill(FoundationHooks.PipeCounters, &PipeCountersForReport);
}

void FillArchiveHooks() {
  // foundation: the digest routines.
  Fill(FoundationHooks.MD5Init, &MD5Init);
  Fill(FoundationHooks.MD5Update, &MD5Update);
  Fill(FoundationHooks.MD5UpdateBuffer, &MD5UpdateBuffer);
  Fill(FoundationHooks.MD5Final, &MD5Final);
  Fill(FoundationHooks.CalcETag, &CalcETag);
  Fill(FoundationHooks.SHA1Init, &SHA1Init);
  Fill(FoundationHooks.SHA1Update, &SHA1Update);
  Fill(FoundationHooks.SHA1Final, &SHA1Final);
  Fill(FoundationHooks.SHA256Init, &SHA256Init);
  Fill(FoundationHooks.SHA256Update, &SHA256Update);
  Fill(FoundationHooks.SHA256Final, &SHA256Final);
  // system: the file copy unpacks Vx-packed sides, and the stream
  // diagnostics look into the Vx streams.
  Fill(SystemHooks.FileCopyVxOpen, &FileCopyVxOpen);
  Fill(SystemHooks.VxUnderlyingStream, &VxUnderlyingStream);
  Fill(SystemHooks.VxReaderSource, &VxReaderSource);
}

void FillNetHooks() {
  // foundation: the thread report counts the network client's open sockets.
  Fill(FoundationHooks.OpenSocketCount, &OpenSocketCount);
  // system: the command runner's "HTTP GET" lines.
  Fill(SystemHooks.HttpGetIntoList, &CommandHttpGet);
}

void FillSettingsHooks() {
  // foundation: the first application-error or thread report switches
  // logging on.
  Fill(FoundationHooks.AfterReport, &LoggingSwitchedOnHook);
  // system: the user settings file is an INI file; the registry-style values
  // that are not the user's own live in the XML settings file.
  Fill(SystemHooks.OpenUserSettingsFile, &OpenUserSettingsIniFile);
  Fill(SystemHooks.DirectReadRegistry, &ReadXmlRegistryString);
  Fill(SystemHooks.RegistryWriteString, &WriteXmlRegistryString);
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
  Clear(FoundationHooks.AfterReport, SystemHooks.OpenUserSettingsFile,
        SystemHooks.DirectReadRegistry, SystemHooks.RegistryWriteString);
  Clear(FoundationHooks.MD5Init, FoundationHooks.MD5Update, FoundationHooks.MD5UpdateBuffer,
        FoundationHooks.MD5Final, FoundationHooks.CalcETag, FoundationHooks.SHA1Init,
        FoundationHooks.SHA1Update, FoundationHooks.SHA1Final, FoundationHooks.SHA256Init,
        FoundationHooks.SHA256Update, FoundationHooks.SHA256Final);
  Clear(FoundationHooks.GetShellEnvironment, FoundationHooks.PendingSignals,
        FoundationHooks.TempFileName, FoundationHooks.ReportFileSize,
        FoundationHooks.ReportTranslatePath, FoundationHooks.ReportFallbackFolder,
        FoundationHooks.ReportFreeDiskSpace, FoundationHooks.ReportKeepNewest,
        FoundationHooks.ReportReadRegistry, FoundationHooks.ReportWriteRegistry,
        FoundationHooks.SystemLogError, FoundationHooks.PipeCounters,
        FoundationHooks.OpenSocketCount, FoundationHooks.UserMessage, SystemHooks.HttpGetIntoList,
        SystemHooks.FileCopyVxOpen, SystemHooks.VxUnderlyingStream, SystemHooks.VxReaderSource,
        FoundationHooks.LocalOffsetOverride);
}

}  // namespace vantorell
