// Times the service answering the checksum requests of one request folder:
// one scan of the folder dispatches each request to its task thread, as the
// action thread does, and the run ends when every task has finished. The
// reporting goes to an activity log of 500 lines, as in the service.
//
//   bench_requests answer <folder> [max parallel checksum tasks]
//
// prints the wall-clock seconds. requests.sh compares them with md5sum.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/clocks.h"
#include "foundation/foundation.h"
#include "service/request_dispatch.h"
#include "service/request_support.h"
#include "service/service_settings.h"

namespace {

std::mutex log_lock;
std::deque<std::string> activity_log;

void Log(const std::string& text) {
  std::lock_guard<std::mutex> guard(log_lock);
  activity_log.push_back(vantorell::NowText() + ": " + text);
  if (activity_log.size() > 500) activity_log.pop_front();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantorell;
  if (argc < 3 || std::string(argv[1]) != "answer") {
    std::fprintf(stderr, "usage: %s answer <folder> [max parallel checksum tasks]\n", argv[0]);
    return 2;
  }
  InitializeFoundation(argc, argv);
  TRemoteServiceOptions options = *ServiceOptions();
  if (argc > 3) options.MaxParallelMD5s = std::atoi(argv[3]);
  SetServiceOptions(options);
  RequestStatusHook = [](int32_t, const RawByteString& text, bool, bool to_log) {
    if (to_log) Log(text);
  };
  RequestActivityHook = [](const RawByteString& text) { Log(text); };

  const auto start = std::chrono::steady_clock::now();
  ScanRequestFolder(argv[2]);
  while (CountActiveTasks() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  CleanupTasks();
  std::printf("%.6f\n", seconds);
  FinalizeRequestDispatch();
  FinalizeFoundation();
  return 0;
}
