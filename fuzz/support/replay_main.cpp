// The main of the fuzz targets in the builds without libFuzzer: one program
// for all targets. "fuzz_replay TARGET PATH..." feeds every file of the
// folders (or the files) named after the target to it once, in name order,
// so that an input that ever found a fault is tried again by every test
// run. Exit code 2 for an unknown target, 1 when no input was found (a
// corpus folder missing or empty); a fault aborts as it would under
// libFuzzer.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/replay_targets.h"

int main(int argc, char** argv) {
  const TReplayTarget* target = nullptr;
  for (const TReplayTarget* t = kReplayTargets; argc > 1 && t->name != nullptr; ++t) {
    if (std::strcmp(t->name, argv[1]) == 0) target = t;
  }
  if (target == nullptr) {
    std::fprintf(stderr, "usage: %s TARGET PATH...; the targets:", argv[0]);
    for (const TReplayTarget* t = kReplayTargets; t->name != nullptr; ++t) {
      std::fprintf(stderr, " %s", t->name);
    }
    std::fprintf(stderr, "\n");
    return 2;
  }
  // The target sees the rest of the command line, as under libFuzzer.
  argv[1] = argv[0];
  ++argv;
  --argc;
  if (target->initialize != nullptr) target->initialize(&argc, &argv);
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::directory_iterator(arg, ec)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
      inputs.insert(inputs.end(), files.begin(), files.end());
    } else if (std::filesystem::is_regular_file(arg, ec)) {
      inputs.push_back(arg);
    } else {
      std::fprintf(stderr, "%s: no such file or folder\n", argv[i]);
      return 1;
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs to replay\n");
    return 1;
  }
  double slowest = 0;
  std::string slowest_name;
  for (const auto& path : inputs) {
    std::ifstream f(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(f)),
                                  std::istreambuf_iterator<char>());
    if (!f.eof() && f.fail()) {
      std::fprintf(stderr, "%s: cannot read\n", path.c_str());
      return 1;
    }
    // An empty vector's data() may be null; libFuzzer never passes null.
    static const uint8_t kEmpty = 0;
    const auto* data = bytes.empty() ? &kEmpty : reinterpret_cast<const uint8_t*>(bytes.data());
    const auto start = std::chrono::steady_clock::now();
    target->test_one_input(data, bytes.size());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds > slowest) {
      slowest = seconds;
      slowest_name = path.filename().string();
    }
  }
  std::printf("%s: replayed %zu inputs; slowest %s in %.3f s\n", target->name, inputs.size(),
              slowest_name.c_str(), slowest);
  return 0;
}
