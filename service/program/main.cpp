// The program's entry: starts every module in its fixed order, runs the one
// application object and ends with the exit code its run left.
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/application.h"
#include "foundation/checkpoints.h"
#include "service/application.h"
#include "service/service_module.h"

int main(int argc, char** argv) {
  using namespace vantorell;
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
