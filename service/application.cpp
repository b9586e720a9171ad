#include "service/application.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include "foundation/checkpoints.h"
#include "foundation/console.h"
#include "foundation/exceptions.h"
#include "net/tls_plugin.h"
#include "service/command_line.h"
#include "service/remote_service.h"
#include "service/service_module.h"
#include "service/service_settings.h"
#include "settings/registry.h"
#include "system/daemon.h"

namespace vantorell {

namespace {

// The reason a failed start or run gives on the console.
RawByteString FailureText(const std::exception& e) {
  return RawByteString(ExceptionClassName(e)) + ": " + ExceptionMessage(e);
}

// Raised when the program has no HTTP client to ask the running service.
VANTORELL_EXCEPTION(EHttpClientMissing, EBaseException);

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
      Terminate(1);
    } catch (...) {
      PrintLine(RawByteString(kProductTitle) + " ended after an unknown error (exit code 1).");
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
    SetXmlRegistryFileName(command_line.GetOptionValue('c'));
  } else {
    DefaultConfigFileName();
  }

  const RawByteString mode = command_line.Param(1);
  if (mode == "start") {
    PrintLine("Launching Remote Service as Daemon.");
    PrintLine("Using configuration file " + GetXmlRegistryFileName());
    const bool detached = BecomeDaemonFunc != nullptr ? BecomeDaemonFunc() : BecomeDaemon();
    if (!detached) {
      PrintLine(RawByteString(kProductTitle) + " could not become a daemon (exit code 1).");
      Terminate(1);
      return;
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

  std::exception_ptr failure;
  try {
    RunMessageLoop();
  } catch (...) {
    failure = std::current_exception();
  }
  PrintLine("Stopping Vantorell Remote Service");
  bool stopped = false;
  service_->ServiceStop(stopped);
  if (failure) std::rethrow_exception(failure);
  Terminate();
}

void TVantorellRemoteService::QueryRunningService(const RawByteString& page) {
  try {
    const HttpGetAsStringFunc http_get = HttpGetAsStringHook.load();
    if (http_get == nullptr) {
      throw EHttpClientMissing(
          "this build has no HTTP client, so it cannot reach the running service");
    }
    // The running service may have had to take a lower port; the commands
    // always ask the first one.
    const RawByteString reply =
        http_get("localhost:8949/" + page, false, "", 0, "", "", true, "", 60000);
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
