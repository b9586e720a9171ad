#pragma once
// TVantorellRemoteService, the program's application object: it reads the
// command line and runs the service in the foreground, detaches into a
// daemon and runs it, or asks a running service over HTTP to stop or for its
// status.
//
// Exit codes: 0 after a run that ended normally, "-h" and "-v"; 1 when the
// options are wrong or the service could not start (or its main loop failed);
// for "start" 0 only once the detached service runs, 1 when it could not
// start (its reason printed), 2 when another service already runs on this
// machine; for "stop" and "status" 0 when the request went through (for
// "status": and the service said it runs), else 3.
//
// One object per process, created, run and freed by the main thread.
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/application.h"
#include "foundation/types.h"

namespace vantorell {

class TVantorell_RemoteService;

// How long "start" waits for the detached service to say that it runs.
inline constexpr int32_t kDaemonStartWaitMs = 30000;
// How long the detached service waits for its action thread's look at the
// main mutex before it reports.
inline constexpr int32_t kMainMutexWaitMs = 20000;

class TVantorellRemoteService : public TRkCustomApplication {
 public:
  // Params: the command-line parameters after the program name.
  explicit TVantorellRemoteService(std::vector<RawByteString> params);
  // Drops the bytes waiting on the console, then frees the service object.
  ~TVantorellRemoteService() override;

  // Repeats DoRun until terminated (every path of DoRun terminates).
  void Run();
  // One pass of the command line.
  virtual void DoRun();
  // "Usage: " + the program path + " [start|stop|status]"
  virtual void WriteHelp();

  // The service object while it exists.
  TVantorell_RemoteService* Service() { return service_.get(); }

  // Test seam: replaces the detaching (nullptr: BecomeDaemon).
  bool (*BecomeDaemonFunc)() = nullptr;

 protected:
  // Writes Text and a line end to standard output.
  static void PrintLine(const RawByteString& text);

 private:
  void RunService();
  // In a daemon whose "start" command waits: tells it whether the service
  // runs. False when another service process on this machine holds the main
  // mutex (this one is to end).
  bool ReportStart();
  // GET of "localhost:8949/" + Page; prints the reply; sets the exit code.
  void QueryRunningService(const RawByteString& page);

  std::vector<RawByteString> params_;
  std::unique_ptr<TVantorell_RemoteService> service_;
  // In a daemon whose system log cannot be reached: what "start" says about
  // it ("" when the log is there).
  RawByteString system_log_missing_;
};

// The whole program: starts every module in its fixed order, runs one
// application object over the command line and ends the modules; returns the
// exit code the run left. The program's main and its test builds call it.
int RunVantorellRemoteService(int argc, char** argv);

}  // namespace vantorell
