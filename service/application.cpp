#include "service/application.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <thread>
#include <utility>

#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "foundation/console.h"
#include "foundation/exceptions.h"
#include "foundation/foundation_hooks.h"
#include "foundation/path_utils.h"
#include "net/http_get.h"
#include "net/tls_plugin.h"
#include "service/action_thread.h"
#include "service/application_run_file.h"
#include "service/command_line.h"
#include "service/global_service_log.h"
#include "service/remote_service.h"
#include "service/service_module.h"
#include "service/service_settings.h"
#include "service/web_status.h"
#include "settings/registry.h"
#include "system/daemon.h"
#include "system/file_api.h"
#include "system/host_utils.h"
#include "system/signals.h"
#include "system/system_log.h"

namespace vantorell {

namespace {

// The reason a failed start or run gives on the console.
RawByteString FailureText(const std::exception& e) {
  return RawByteString(ExceptionClassName(e)) + ": " + ExceptionMessage(e);
}

}  // namespace

TVantorellRemoteService::TVantorellRemoteService(std::vector<RawByteString> params)
    : params_(std::move(params)) {}

TVantorellRemoteService::~TVantorellRemoteService() {
  try {
    service_.reset();
  } catch (...) {
  }
  // Keys typed while the service ran are not left for the shell.
  char key;
  while (ReadConsoleKey(key)) {
  }
}

void TVantorellRemoteService::PrintLine(const RawByteString& text) {
  if (ConsoleMuted.load(std::memory_order_relaxed)) return;
  const RawByteString line = text + "\n";
  CopyConsoleText(line);
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    std::clearerr(stdout);
  }
}

void TVantorellRemoteService::Run() {
  while (!Terminated()) {
    try {
      DoRun();
    } catch (const std::exception& e) {
      // A run that could not start (or whose main loop failed) must not
      // look like a success to whoever started the program.
      PrintLine(FailureText(e));
      PrintLine(RawByteString(kProductTitle) + " ended after an error (exit code 1).");
      ReportDaemonStart(kStartFailed, FailureText(e));
      Terminate(1);
    } catch (...) {
      PrintLine(RawByteString(kProductTitle) + " ended after an unknown error (exit code 1).");
      ReportDaemonStart(kStartFailed,
                        RawByteString(kProductTitle) + " ended after an unknown error.");
      Terminate(1);
    }
  }
}

void TVantorellRemoteService::WriteHelp() {
  PrintLine("Usage: " + GetAppName() + " [start|stop|status]");
}

void TVantorellRemoteService::DoRun() {
  PrintLine(RawByteString(kProductTitle) + " v" + kProductVersion);
  PrintLine("");
  PrintLine("");
  CreateConsoleQueue();

  const TCommandLine command_line(params_);
  const RawByteString error = command_line.CheckOptions();
  if (!error.empty()) {
    PrintLine(error);
    Terminate(1);
    return;
  }
  if (command_line.HasOption('h', "help")) {
    WriteHelp();
    Terminate();
    return;
  }
  if (command_line.HasOption('v')) {
    Terminate();
    return;
  }
  if (command_line.HasOption('c')) {
    // A daemon works in "/": a name relative to the current folder is made
    // absolute first, so that every mode means the same file.
    RawByteString file = command_line.GetOptionValue('c');
    if (!file.empty() && file[0] != '/') {
      std::error_code ec;
      const RawByteString here = std::filesystem::current_path(ec).string();
      if (!ec) file = JoinWithSeparator(here, file, "/");
    }
    SetXmlRegistryFileName(file);
  } else {
    DefaultConfigFileName();
  }

  const RawByteString mode = command_line.Param(1);
  if (mode == "start") {
    PrintLine("Launching Remote Service as Daemon.");
    PrintLine("Using configuration file " + GetXmlRegistryFileName());
    // This process waits until the detached service says that it runs, or
    // why not, and ends with the matching exit code.
    const bool detached =
        BecomeDaemonFunc != nullptr ? BecomeDaemonFunc() : BecomeDaemon(kDaemonStartWaitMs);
    if (!detached) {
      PrintLine(RawByteString(kProductTitle) + " could not become a daemon (exit code 1).");
      ReportDaemonStart(kStartFailed, RawByteString(kProductTitle) + " could not become a daemon.");
      Terminate(1);
      return;
    }
    // Detaching ignored SIGHUP; a daemon re-reads its settings on it.
    InstallReloadHandler();
    // Standard output is the null device now: what the console would show
    // goes to the system log. Where that is not there, the lines would be
    // lost without a word: the start command says so.
    FoundationHooks.ConsoleCopy.store(&LogConsoleText);
    RawByteString why;
    if (!SystemLogReachable(why)) {
      system_log_missing_ = "The system log cannot be reached (" + why +
                            "): the daemon's console lines are not kept; the web page's activity "
                            "log and the global log " +
                            Utf8Encode(GlobalServiceLogPath()) + " are its only record.";
    }
    RunService();
  } else if (mode == "stop") {
    PrintLine("Stopping Remote Service Daemon.");
    QueryRunningService("terminate.php");
    Terminate();
  } else if (mode == "status") {
    PrintLine("Querying Remote Service Daemon.");
    QueryRunningService("status.php");
    Terminate();
  } else {
    RunService();
  }
}

void TVantorellRemoteService::RunService() {
  PrintLine("Using configuration file " + GetXmlRegistryFileName());
  service_ = std::make_unique<TVantorell_RemoteService>(this);
  service_->ServiceCreate();
  service_->LoadServiceSettings();
  PrintLine("");
  PrintLine("Starting Vantorell Remote Service");
  bool started = false;
  service_->ServiceStart(started);
  // "stop" and "status" find the port this service took in its run-time
  // file.
  const TWebStatusServ* web = WebStatusServer();
  if (web != nullptr && web->Active()) {
    RawByteString why;
    if (!WriteServiceRunFile(GetXmlRegistryFileName(), web->Port(), why)) {
      PrintLine("The run-time file " + ServiceRunFilePath(GetXmlRegistryFileName()) +
                " could not be written (" + why + "): \"stop\" and \"status\" ask port " +
                std::to_string(kFirstWebPort));
    }
  }

  std::exception_ptr failure;
  try {
    if (DaemonStartPending() && !ReportStart()) {
      // Another service works the requests here: this one ends in order
      // instead of idling where nobody sees it.
      Terminate(kStartAlreadyRunning);
    } else {
      RunMessageLoop();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  PrintLine("Stopping Vantorell Remote Service");
  bool stopped = false;
  service_->ServiceStop(stopped);
  RemoveServiceRunFile(GetXmlRegistryFileName());
  if (failure) std::rethrow_exception(failure);
  Terminate();
}

bool TVantorellRemoteService::ReportStart() {
  // The action thread looks at the main mutex after its start-up pause; the
  // main thread's work goes on meanwhile.
  const uint64_t start = RkTickCount();
  while (service_->HasActionThread() &&
         service_->MainMutexState.load() == TVantorell_RemoteService::kMainMutexUnknown &&
         MillisecondsSince(start) < static_cast<uint64_t>(kMainMutexWaitMs) && !Terminated()) {
    ProcessMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const RawByteString process = "process " + std::to_string(getpid());
  if (service_->MainMutexState.load() == TVantorell_RemoteService::kMainMutexElsewhere) {
    ReportDaemonStart(kStartAlreadyRunning,
                      "Another Remote Service is already running on this machine (its lock is " +
                          JoinWithSeparator(Utf8Encode(GetTempPath()), kMainMutexName, "/") +
                          "); the new one (" + process + ") ends.");
    return false;
  }
  if (!service_->HasActionThread()) {
    ReportDaemonStart(kStartFailed, RawByteString(kProductTitle) + " (" + process +
                                        ") answers, but has no action thread to work the "
                                        "requests; see the system log.");
    return true;
  }
  const TWebStatusServ* web = WebStatusServer();
  const RawByteString page =
      web != nullptr && web->Active() ? ", web page on port " + std::to_string(web->Port()) : "";
  ReportDaemonStart(kStartRunning,
                    RawByteString(kProductTitle) + " running (" + process + page +
                        "), configuration file " + GetXmlRegistryFileName() + "." +
                        (system_log_missing_.empty() ? "" : "\n" + system_log_missing_));
  return true;
}

namespace {

// The settings file that a status page names ("" when it names none): the
// text after "Using configuration file " up to the closing ".", its HTML
// escapes undone.
RawByteString SettingsFileOfStatusPage(const RawByteString& reply) {
  static const RawByteString kMarker = "Using configuration file ";
  const size_t at = reply.find(kMarker);
  if (at == RawByteString::npos) return RawByteString();
  RawByteString text = reply.substr(at + kMarker.size());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  static const std::pair<const char*, char> kEntities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&amp;", '&'}};
  RawByteString plain;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        if (text.compare(i, std::strlen(entity), entity) == 0) {
          plain += c;
          i += std::strlen(entity);
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) plain += text[i++];
  }
  return plain;
}

// Both names lead to the same settings file (the same file on disk, or the
// same text where a file is not there).
bool SameSettingsFile(const RawByteString& a, const RawByteString& b) {
  if (a == b) return true;
  struct stat sa {
  }, sb{};
  return PathStatus(a, sa) && PathStatus(b, sb) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

void TVantorellRemoteService::QueryRunningService(const RawByteString& page) {
  // Nothing to tidy up in a command that only asks: an interrupt or a
  // termination signal ends it at once, whatever it waits for.
  RestoreDefaultTerminationSignals();
  const auto refuse = [this](const RawByteString& why) {
    PrintLine(why);
    WriteConsoleLine("Returning exit code 3");
    SetExitCode(3);
  };
  try {
    // The service of this settings file says in its run-time file which
    // port it took; without one (it runs with another temporary folder, or
    // not at all) the first port is asked.
    const RawByteString ours = GetXmlRegistryFileName();
    TServiceRunFile run;
    const int port = ReadServiceRunFile(ours, run) ? run.Port : kFirstWebPort;
    const RawByteString on_port = "port " + std::to_string(port);
    // Only a server of root or of the service's user is believed: any local
    // user may listen on a free port and answer as the service would.
    uint32_t owner = 0;
    const int owned = FindWebPortOwner(port, owner);
    if (owned < 0) {
      refuse("Cannot find out which user holds " + on_port + "; nothing was done.");
      return;
    }
    if (owned > 0 && !TrustedServiceUser(owner, ours)) {
      refuse(RawByteString("The program on ") + on_port + " belongs to user " +
             UserNameFromUID(owner) + " (" + std::to_string(owner) +
             "), not to root or the service's user; nothing was done.");
      return;
    }
    // Before anything else the commands make sure that the service there is
    // the one of this settings file: another service on this machine is
    // neither stopped nor reported on.
    const RawByteString base = "127.0.0.1:" + std::to_string(port) + "/";
    const RawByteString status = HttpGetAsString(base + "status.php", true, 60000);
    const RawByteString theirs = SettingsFileOfStatusPage(status);
    if (theirs.empty() || !SameSettingsFile(theirs, ours)) {
      refuse(theirs.empty() ? "The program on " + on_port +
                                  " does not say which configuration file it uses; nothing was "
                                  "done."
                            : "The service on " + on_port + " uses the configuration file " +
                                  theirs + ", not " + ours + "; nothing was done.");
      return;
    }
    const RawByteString reply =
        page == "status.php" ? status : HttpGetAsString(base + page, true, 60000);
    PrintLine(reply);
    if (page == "status.php") {
      if (reply.find("Remote Service running") != RawByteString::npos) {
        WriteConsoleLine("Returning exit code 0");
        SetExitCode(0);
      } else {
        WriteConsoleLine("Returning exit code 3");
        SetExitCode(3);
      }
    }
  } catch (const std::exception& e) {
    WriteConsoleLine("Exception: " + ExceptionMessage(e));
    WriteConsoleLine("Returning exit code 3");
    SetExitCode(3);
  }
}

int RunVantorellRemoteService(int argc, char** argv) {
  InitializeProgram(argc, argv);
  // The service never warns about a missing CA bundle on the console.
  NoCACertWarning.store(true);
  if (argc > 1 && std::strcmp(argv[1], "/RKCP") == 0) CheckpointsToConsole = true;
  int exit_code;
  {
    auto app = std::make_unique<TVantorellRemoteService>(
        std::vector<RawByteString>(argv + (argc > 0 ? 1 : 0), argv + argc));
    Application.store(app.get());
    app->Run();
    exit_code = app->ExitCode();
    Application.store(nullptr);
  }
  FinalizeProgram();
  return exit_code;
}

}  // namespace vantorell
