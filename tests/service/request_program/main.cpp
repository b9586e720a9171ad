// The service program for the end-to-end tests of the request handling: the
// program itself, with every fixed wait of the request handling (the action
// thread's start delay, the poll interval, the retries) twenty times
// shorter, so that a test sees many poll cycles and whole retry rounds in
// seconds. The age rules (one hour, one minute) are file times that the
// tests set.
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/application.h"
#include "foundation/checkpoints.h"
#include "service/application.h"
#include "service/request_support.h"
#include "service/service_module.h"

namespace {

void ShortSleep(int64_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds / 20));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantorell;
  RequestTiming.Sleep = &ShortSleep;
  InitializeProgram(argc, argv);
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
