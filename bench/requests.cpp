// Times the service answering checksum requests. Two uses:
//
//   bench_requests answer <folder> [max parallel checksum tasks]
//     in this process: one scan of the folder dispatches each request to its
//     task thread, as the action thread does, and the run ends when every
//     task has finished. The reporting goes to an activity log of 500 lines,
//     as in the service.
//   bench_requests drop <request file> <request text file>
//     against a running service: drops the request as a client does (written
//     under "$$$", then renamed) and waits until the service has answered it
//     (the request file is gone: every result is written and flushed).
//
// Each prints the wall-clock seconds. requests.sh compares them with md5sum.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/clocks.h"
#include "foundation/foundation.h"
#include "service/program_hooks.h"
#include "service/request_dispatch.h"
#include "service/request_support.h"
#include "service/service_module.h"
#include "service/service_settings.h"

namespace {

std::mutex log_lock;
std::deque<std::string> activity_log;

void Log(const std::string& text) {
  std::lock_guard<std::mutex> guard(log_lock);
  activity_log.push_back(vantorell::NowText() + ": " + text);
  if (activity_log.size() > 500) activity_log.pop_front();
}

// Drops Request (the text of Text_file) and waits until it is gone.
int Drop(const std::string& request, const std::string& text_file) {
  std::string text;
  {
    std::FILE* in = std::fopen(text_file.c_str(), "rb");
    if (in == nullptr) {
      std::perror(text_file.c_str());
      return 1;
    }
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, n);
    std::fclose(in);
  }
  const size_t slash = request.rfind('/');
  const std::string pending = request.substr(0, slash + 1) + "$$$" + request.substr(slash + 1);
  std::FILE* out = std::fopen(pending.c_str(), "wb");
  if (out == nullptr || std::fwrite(text.data(), 1, text.size(), out) != text.size() ||
      std::fclose(out) != 0) {
    std::perror(pending.c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  if (std::rename(pending.c_str(), request.c_str()) != 0) {
    std::perror(request.c_str());
    return 1;
  }
  struct stat st {};
  while (::stat(request.c_str(), &st) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.6f\n", seconds);
  return 0;
}

// The reports go to the log, as the service object's do.
class TLogReports final : public vantorell::TRequestReports {
 public:
  void Status(int32_t, const vantorell::RawByteString& text, bool, bool to_log) override {
    if (to_log) Log(text);
  }
  void Activity(const vantorell::RawByteString& text) override { Log(text); }
  bool Stopping() override { return false; }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace vantorell;
  if (argc == 4 && std::string(argv[1]) == "drop") return Drop(argv[2], argv[3]);
  if (argc < 3 || std::string(argv[1]) != "answer") {
    std::fprintf(stderr,
                 "usage: %s answer <folder> [max parallel checksum tasks]\n"
                 "       %s drop <request file> <request text file>\n",
                 argv[0], argv[0]);
    return 2;
  }
  InitializeFoundation(argc, argv);
  InitializeModulesAboveFoundation();
  // As in the program (the digest array of a large file spills into a
  // temporary file through them); the reporting then goes to the log here.
  FillProgramHooks();
  TRemoteServiceOptions options = *ServiceOptions();
  if (argc > 3) options.MaxParallelMD5s = std::atoi(argv[3]);
  SetServiceOptions(options);
  TLogReports reports;
  const TRequestReportsScope reports_scope(&reports);

  const auto start = std::chrono::steady_clock::now();
  ScanRequestFolder(argv[2]);
  while (CountActiveTasks() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  CleanupTasks();
  std::printf("%.6f\n", seconds);
  FinalizeRequestDispatch();
  ClearProgramHooks();
  FinalizeModulesAboveFoundation();
  FinalizeFoundation();
  return 0;
}
