#include "service/program_hooks.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>

#include "archive/vx_hooks.h"
#include "foundation/thread_report.h"
#include "foundation/types.h"
#include "net/block_socket.h"
#include "net/http_get.h"
#include "net/tcp_socket.h"
#include "service/action_thread.h"
#include "service/application.h"
#include "service/listing_request.h"
#include "service/package_unpacker.h"
#include "service/remote_service.h"
#include "service/request_dispatch.h"
#include "service/request_support.h"
#include "service/service_seams.h"
#include "service/sftp_setup.h"
#include "settings/program_settings.h"
#include "system/external_command.h"
#include "system/file_copy.h"
#include "system/responsive_wait.h"
#include "system/stream_diagnostics.h"
#include "zip/aes_transform.h"
#include "zip/zip_records.h"

// Hooks that stay empty because their feature is not built yet (fill them
// here, in module order, when it is):
//   zip:     none (ZipFileAgeHook and ZipDosFileAgeHook are the system
//            layer's own file age, filled by its start-up);
//   service: none.

namespace vantorell {
namespace {

// ---- The request handling's reports, through the service object ----

TVantorell_RemoteService* Service() { return ServiceInstance.load(std::memory_order_acquire); }

void ServiceStatus(int32_t code, const RawByteString& text, bool to_console, bool to_log) {
  if (TVantorell_RemoteService* service = Service()) {
    service->SetStatus(code, text, to_console, to_log);
  }
}

void ServiceActivity(const RawByteString& text) {
  if (TVantorell_RemoteService* service = Service()) service->AddToActivityLog(text);
}

void ServiceLastResult(const RawByteString& text) {
  if (TVantorell_RemoteService* service = Service()) service->SetLastResultText(text);
}

bool ServiceIsStopping() { return ServiceStopping.load(std::memory_order_acquire); }

void ServiceFindResult(int32_t result) {
  if (TVantorell_RemoteService* service = Service()) service->LastFindResult.store(result);
}

void ServiceTaskSummary() {
  if (TVantorell_RemoteService* service = Service()) service->ShowTaskSummary();
}

// ---- The network client ----

void NetSleepResponsive(uint32_t milliseconds, bool precise) {
  SleepResponsive(static_cast<int32_t>(std::min<uint32_t>(milliseconds, INT32_MAX)), precise);
}

// "stop" and "status" pass no proxy, credentials or extra head line.
RawByteString ServiceHttpGet(const RawByteString& url, bool /*use_proxy*/,
                             const RawByteString& /*proxy_host*/, int32_t /*proxy_port*/,
                             const RawByteString& /*user*/, const RawByteString& /*password*/,
                             bool raise_errors, const RawByteString& /*extra_header*/,
                             int32_t timeout_ms) {
  return HttpGetAsString(url, raise_errors, timeout_ms);
}

void ListingFiguresRestart() {
  FoldersListed.store(0, std::memory_order_release);
  FilesListed.store(0, std::memory_order_release);
}

}  // namespace

void FillProgramHooks() {
  // foundation: the first application-error or thread report switches
  // logging on (the program settings).
  AfterReportHook.store(&LoggingSwitchedOnHook, std::memory_order_release);
  // foundation: the thread report shows the network client's open sockets.
  OpenSocketCountHook.store(&OpenSocketCount, std::memory_order_release);

  // system: the command runner's "HTTP GET" lines.
  HttpGetIntoListHook.store(&CommandHttpGet, std::memory_order_release);
  // system: the file copy unpacks Vx-packed sides and the stream diagnostics
  // look into the Vx streams (archive).
  FileCopyVxOpenHook.store(&FileCopyVxOpen, std::memory_order_release);
  StreamDiagnosticsHooks.VxUnderlyingStream.store(&VxUnderlyingStream, std::memory_order_release);
  StreamDiagnosticsHooks.VxReaderSource.store(&VxReaderSource, std::memory_order_release);

  // zip: the cipher code names the archive item in its trace lines.
  DirItemTraceName.store(&DirItemName, std::memory_order_release);

  // net: the HTTP client's retry sleeps keep the main thread's work flowing.
  SleepHook.store(&NetSleepResponsive, std::memory_order_release);

  // service: "stop" and "status" ask the running service over HTTP.
  HttpGetAsStringHook.store(&ServiceHttpGet, std::memory_order_release);

  // service: the service object's seams and the request handling's reports.
  ActionThreadHooks.Create = &CreateActionThread;
  ActionThreadHooks.CountActiveTasks = &CountActiveTasks;
  ActionThreadHooks.ScanRequestFolder = &ScanServiceRequestFolder;
  ActionThreadHooks.CheckPackageFolder = &CheckServicePackageFolder;
  TRequestServiceHooks& requests = RequestServiceHooks;
  requests.Status = &ServiceStatus;
  requests.Activity = &ServiceActivity;
  requests.LastResult = &ServiceLastResult;
  requests.Stopping = &ServiceIsStopping;
  requests.FindResult = &ServiceFindResult;
  requests.TaskSummary = &ServiceTaskSummary;
  requests.TaskListEmptied = &ListingFiguresRestart;
  ListingRequestHooks.ProcessListingRequest = &ProcessListingRequestFile;
  TSFTPServerHooks& sftp = SFTPServerHooks;
  sftp.Start = &StartSFTPServer;
  sftp.Stop = &StopSFTPServer;
  sftp.Active = &IsSFTPServerActive;
  sftp.Port = &SFTPServerPort;
  sftp.ConnectionCount = &SFTPConnectionCount;
  sftp.FingerprintsText = &SFTPFingerprintsText;
}

void ClearProgramHooks() {
  SFTPServerHooks = TSFTPServerHooks();
  HttpGetAsStringHook.store(nullptr, std::memory_order_release);
  SleepHook.store(nullptr, std::memory_order_release);
  ListingRequestHooks = TListingRequestHooks();
  RequestServiceHooks = TRequestServiceHooks();
  ActionThreadHooks = TActionThreadHooks();

  DirItemTraceName.store(nullptr, std::memory_order_release);

  StreamDiagnosticsHooks.VxReaderSource.store(nullptr, std::memory_order_release);
  StreamDiagnosticsHooks.VxUnderlyingStream.store(nullptr, std::memory_order_release);
  FileCopyVxOpenHook.store(nullptr, std::memory_order_release);
  HttpGetIntoListHook.store(nullptr, std::memory_order_release);
  OpenSocketCountHook.store(nullptr, std::memory_order_release);
  AfterReportHook.store(nullptr, std::memory_order_release);
}

}  // namespace vantorell
