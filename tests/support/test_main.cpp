// The main of every test program: the modules start as in the program
// itself, in their fixed order, before the tests run.
//
// The program and everything it starts (threads, children) keep their
// temporary files (exception reports, the global service log, the tests'
// own folders) in a folder of the program's own below the temporary folder
// it was given, which goes with everything in it when the program ends.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "foundation/foundation.h"

namespace {

class ProgramTempFolder {
 public:
  explicit ProgramTempFolder(const char* argv0) {
    const char* base = getenv("TMPDIR");
    std::string name = std::filesystem::path(argv0 ? argv0 : "test").filename().string();
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + name + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path_ = tmpl;
    // Tests hand folders of their own to other users (nobody), who must be
    // able to pass through this one.
    ::chmod(path_.c_str(), 0711);
    for (const char* variable : {"TMPDIR", "TEMP", "TMP"}) setenv(variable, path_.c_str(), 1);
  }
  ~ProgramTempFolder() {
    // A child that returns through here must not take the parent's folder.
    if (getpid() != owner_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ProgramTempFolder(const ProgramTempFolder&) = delete;
  ProgramTempFolder& operator=(const ProgramTempFolder&) = delete;

 private:
  std::string path_;
  const pid_t owner_ = getpid();
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const ProgramTempFolder temp(argc > 0 ? argv[0] : nullptr);
  vantorell::InitializeFoundation(argc, argv);
  const int result = RUN_ALL_TESTS();
  vantorell::FinalizeFoundation();
  return result;
}
