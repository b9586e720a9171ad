/*
 * Records the program's command line, path and main thread at start-up and answers questions about
 * them afterwards. RecordProcessStart fills one shared ProcessFacts object, marks the calling
 * thread and then sets DebugMode from the stored parameters, so the command line must be in place
 * before the switch is evaluated. ParamCount parses the joined text rather than the argument list
 * and keeps its result until a new command line or a reset request discards it. The strings and
 * the vector have no lock, so recording must finish before other threads read them.
 */
#include "foundation/process.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <mutex>

#include "foundation/exceptions.h"

namespace vantorell {

namespace {

struct ProcessFacts {
  std::vector<RawByteString> argv;
  RawByteString command_line;
  RawByteString program_path;
};

ProcessFacts& Facts() {
  // Never destroyed: threads may still read it while the process exits.
  static ProcessFacts* facts = new ProcessFacts;
  return *facts;
}

std::atomic<uint64_t> main_thread_id{0};
std::atomic<uint64_t> command_line_stamp{1};
// -1 means not counted yet; ParamCount then parses the text again.
std::atomic<int> cached_param_count{-1};
thread_local bool tls_is_main_thread = false;
thread_local uint64_t tls_thread_id = 0;

// Quotes inside an argument are copied as they are. The arguments prog, a b and an empty one give:
// prog "a b" ""
RawByteString JoinCommandLine(const std::vector<RawByteString>& argv) {
  RawByteString text;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) text += ' ';
    const RawByteString& a = argv[i];
    if (a.empty() || a.find(' ') != RawByteString::npos) {
      text += '"' + a + '"';
    } else {
      text += a;
    }
  }
  return text;
}

std::vector<RawByteString> ReadOwnCommandLine() {
  std::vector<RawByteString> argv;
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  const RawByteString all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t start = 0;
  // The system ends arguments with a zero byte, so two in a row stand for an empty argument, which
  // is kept: a, 0, 0, b, 0 gives three entries.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == RawByteString::npos) end = all.size();
    argv.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return argv;
}

RawByteString FindProgramPath(const std::vector<RawByteString>& argv) {
  char buf[PATH_MAX + 1];
  const ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  // readlink adds no terminating zero, so the text is built from the returned length.
  if (n > 0) return RawByteString(buf, static_cast<size_t>(n));
  if (argv.empty()) return RawByteString();
  const RawByteString& p = argv[0];
  if (!p.empty() && p[0] == '/') return p;
  if (getcwd(buf, sizeof buf) == nullptr) return p;
  return RawByteString(buf) + "/" + p;
}

void EvaluateDebugSwitch() {
  // Off while counting: with the switch on, ParamCount would throw here on a discrepancy.
  DebugMode = false;
  const int count = ParamCount();
  DebugMode = (count >= 1 && ParamStr(1) == "DEBUG") || (count >= 2 && ParamStr(2) == "DEBUG");
}

void StoreCommandLine(std::vector<RawByteString> argv) {
  ProcessFacts& f = Facts();
  f.command_line = JoinCommandLine(argv);
  f.argv = std::move(argv);
  cached_param_count = -1;
  command_line_stamp.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace

uint64_t CurrentThreadID() noexcept {
  if (tls_thread_id == 0) tls_thread_id = static_cast<uint64_t>(syscall(SYS_gettid));
  return tls_thread_id;
}

uint64_t MainThreadID() noexcept { return main_thread_id.load(std::memory_order_relaxed); }

bool IsMainThread() noexcept { return tls_is_main_thread; }

void SetMainThread() noexcept {
  tls_is_main_thread = true;
  main_thread_id.store(CurrentThreadID(), std::memory_order_relaxed);
}

void RecordProcessStart(int argc, const char* const* argv) {
  std::vector<RawByteString> args;
  if (argc > 0 && argv != nullptr) {
    // A null entry becomes an empty one, so later indexes keep their places.
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  } else {
    args = ReadOwnCommandLine();
  }
  // Must come before StoreCommandLine, which takes args over by move.
  Facts().program_path = FindProgramPath(args);
  StoreCommandLine(std::move(args));
  SetMainThread();
  EvaluateDebugSwitch();
}

const RawByteString& CommandLineText() { return Facts().command_line; }
uint64_t CommandLineStamp() noexcept { return command_line_stamp.load(std::memory_order_acquire); }

RawByteString ParamStr(int index) {
  const std::vector<RawByteString>& argv = Facts().argv;
  if (index < 0 || static_cast<size_t>(index) >= argv.size()) return RawByteString();
  return argv[static_cast<size_t>(index)];
}

int RtlParamCount() {
  const size_t n = Facts().argv.size();
  return n == 0 ? 0 : static_cast<int>(n - 1);
}

int CountCommandLineParams(const RawByteString& text) {
  // The cast keeps bytes from 128 up, as in UTF-8 text, from turning negative and counting as
  // blanks.
  const auto below33 = [](char c) { return static_cast<unsigned char>(c) < 33; };
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && below33(text[i])) ++i;
  // The program name.
  if (i < n && text[i] == '"') {
    ++i;
    while (i < n && text[i] != '"') ++i;
    if (i < n) ++i;
  } else {
    while (i < n && !below33(text[i])) ++i;
  }
  int count = 0;
  for (;;) {
    while (i < n && below33(text[i])) ++i;
    if (i >= n) break;
    ++count;
    // A quote toggles the state anywhere in a parameter, so blanks between quotes do not end it:
    // prog x"a b" c counts 2.
    bool quoted = false;
    while (i < n && (quoted || !below33(text[i]))) {
      if (text[i] == '"') quoted = !quoted;
      ++i;
    }
  }
  return count;
}

int ParamCount() {
  static std::atomic<uint32_t> seen_resets{0};
  if (ProcessResetRequested(&TProcessSeam::param_count_resets, seen_resets)) {
    cached_param_count.store(-1, std::memory_order_release);
  }
  const int cached = cached_param_count.load(std::memory_order_acquire);
  if (cached >= 0) return cached;
  const int count = CountCommandLineParams(CommandLineText());
  // Stored before the check, so after a throw later calls return the cached count.
  cached_param_count.store(count, std::memory_order_release);
  if (DebugMode && count != RtlParamCount()) throw EBaseException("ParamCount discrepancy");
  return count;
}

const RawByteString& ProgramPath() { return Facts().program_path; }

void SetProgramPath(const RawByteString& path) { Facts().program_path = path; }

RawByteString ProgramFileName() {
  const RawByteString& p = ProgramPath();
  const size_t slash = p.rfind('/');
  return slash == RawByteString::npos ? p : p.substr(slash + 1);
}

}  // namespace vantorell
