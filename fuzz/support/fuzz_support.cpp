/*
 * Gives fuzz targets a process-wide sandbox and a cursor over their input bytes. The scratch
 * folder is the shared root: module start-up, fresh folders and the hand-over to nobody all go
 * through it, and it is made on first use. A target that changes files hands its folder over while
 * still root, then switches user for each input and compares snapshots taken before and after.
 * Failed expectations go through one check that aborts the process, so exit handlers do not run
 * and the scratch folder stays behind.
 */
#include "support/fuzz_support.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "foundation/environment.h"
#include "foundation/foundation.h"
#include "foundation/lock_quarantine.h"
#include "foundation/types.h"
#include "service/program_hooks.h"
#include "service/service_module.h"
#include "settings/registry.h"

namespace vantorell::fuzz {

namespace {

std::string MakeScratchFolder() {
  const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp overwrites the six X's in place, so the
  // string must be writable and holds the real name afterwards.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vantorell-fuzz-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  return tmpl;
}

void RemoveScratchAtExit() {
  // The error_code overload keeps a failed removal from throwing while the process exits.
  std::error_code ec;
  std::filesystem::remove_all(ScratchFolder(), ec);
}

}  // namespace

const std::string& ScratchFolder() {
  static const std::string folder = [] {
    std::string made = MakeScratchFolder();
    return made;
  }();
  // Registered after the folder string is built: exit handlers run in reverse order, so the
  // removal still finds the string alive.
  static const bool registered = [] { return std::atexit(RemoveScratchAtExit) == 0; }();
  (void)registered;
  return folder;
}

void StartModules() {
  static bool started = false;
  if (started) return;
  started = true;
  // Must come before TMPDIR is redirected below, because the first call may read TMPDIR to choose
  // where the folder goes.
  const std::string& scratch = ScratchFolder();
  const std::string home = scratch + "/home";
  const std::string temp = scratch + "/temp";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(temp);
  setenv("HOME", home.c_str(), 1);
  setenv("TEMP", temp.c_str(), 1);
  setenv("TMPDIR", temp.c_str(), 1);
  // The program's handlers of fatal signals end the process at once; the
  // sanitizers' and libFuzzer's (installed before, or after when none is
  // there) must see the fault to report it and keep the input.
  static const int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGFPE, SIGBUS, SIGILL};
  struct sigaction saved[std::size(kFatalSignals)];
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    // A null new action only reads the current handler; the saved ones go back once both
    // initialization steps are done.
    sigaction(kFatalSignals[i], nullptr, &saved[i]);
  }
  InitializeFoundation(0, nullptr);
  // libFuzzer checks for leaks after an input whenever it allocated more
  // than it freed; destroyed locks kept out of reuse would look like a leak
  // after every input and switch that check off. The sanitizers keep freed
  // memory out of reuse themselves.
  LockQuarantineCapacity = 0;
  SetConfiguredTempFolder(U(temp));
  SetXmlRegistryFileName(home + "/VantorellRemoteService.xml");
  InitializeModulesAboveFoundation();
  FillProgramHooks();
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    sigaction(kFatalSignals[i], &saved[i], nullptr);
  }
}

std::string FreshFolder(const std::string& name) {
  const std::string path = ScratchFolder() + "/" + name;
  RemoveTree(path);
  std::filesystem::create_directories(path);
  return path;
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void WriteWholeFile(const std::string& path, std::string_view content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so a late write error shows in the test below; the destructor
  // would swallow it.
  f.close();
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void HandToNobody(const std::string& root) {
  // The mode set next, 0711, adds passage without listing to the 0700 that mkdtemp gives.
  if (geteuid() != 0) return;
  ::chmod(ScratchFolder().c_str(), 0711);
  Check(::chown(root.c_str(), kNobody, kNobody) == 0, "cannot hand the root to nobody");
}

TRunAsNobody::TRunAsNobody() : switched_(geteuid() == 0) {
  if (switched_) Check(seteuid(kNobody) == 0, "cannot become nobody");
}

TRunAsNobody::~TRunAsNobody() {
  // The constructor's answer is stored because geteuid() is no longer 0 here. Only the effective
  // user was changed, so root can be taken back.
  if (switched_) Check(seteuid(0) == 0, "cannot become root again");
}

TSnapshot Snapshot(const std::string& folder, bool with_mode_and_time) {
  namespace fs = std::filesystem;
  TSnapshot snapshot;
  std::error_code ec;
  // Links to folders are recorded, not entered. A missing folder or a failed step sets ec, which
  // ends the loop and fails the check after it.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    struct stat st {};
    Check(::lstat(it->path().c_str(), &st) == 0, "cannot look at a scratch file");
    std::string what;
    if (with_mode_and_time) {
      // A regular file of mode 0644 holding "abc" becomes "33188:<mtime>:f:abc".
      what = std::to_string(st.st_mode) + ":" + std::to_string(st.st_mtime) + ":";
    }
    if (S_ISLNK(st.st_mode)) {
      what += "l:" + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      what += "d";
    } else if (S_ISREG(st.st_mode)) {
      what += "f:" + ReadWholeFile(it->path().string());
    } else {
      what += "o";
    }
    snapshot[it->path().lexically_relative(folder).string()] = what;
  }
  Check(!ec, "cannot list a scratch folder");
  return snapshot;
}

void Check(bool condition, const char* text) {
  if (condition) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", text);
  std::fflush(stderr);
  // A target that runs its input under another effective user gives the
  // root's back, so that the input can be kept.
  if (getuid() == 0 && geteuid() != 0 && seteuid(0) != 0) std::perror("seteuid");
  std::abort();
}

uint8_t TFuzzInput::Byte() { return pos_ < size_ ? data_[pos_++] : 0; }

uint32_t TFuzzInput::Below(uint32_t limit) {
  if (limit == 0) return 0;
  uint32_t value = 0;
  // Takes as many bytes as limit - 1 needs, so a limit of 1 takes none. For 1000 it takes two:
  // 0x12 0x34 gives 4660, and the result is 660. Changing this count would shift every later value
  // of stored inputs.
  for (uint32_t range = limit - 1; range != 0; range >>= 8) value = (value << 8) | Byte();
  return value % limit;
}

std::string TFuzzInput::TakeUntil(char separator) {
  const void* found = pos_ < size_ ? std::memchr(data_ + pos_, separator, size_ - pos_) : nullptr;
  const size_t end =
      found ? static_cast<size_t>(static_cast<const uint8_t*>(found) - data_) : size_;
  std::string s(reinterpret_cast<const char*>(data_ + pos_), end - pos_);
  // With ';' as separator, "ab;cd" yields "ab" and leaves the position at 'c'.
  pos_ = found ? end + 1 : end;
  return s;
}

std::string TFuzzInput::Take(size_t count) {
  // pos_ never passes size_, so the subtraction cannot wrap, and a huge count is cut to what is
  // left.
  const size_t n = std::min(count, size_ - pos_);
  std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
  pos_ += n;
  return s;
}

std::string TFuzzInput::Rest() { return Take(size_ - pos_); }

}  // namespace vantorell::fuzz
