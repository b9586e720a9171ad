#include "system/signals.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>

#include "foundation/application.h"
#include "foundation/checkpoints.h"
#include "foundation/descriptor_io.h"
#include "foundation/exception_report.h"
#include "foundation/main_thread_queue.h"
#include "foundation/safe_open.h"

extern char** environ;

namespace vantorell {

namespace {

// ---- Child table: fixed slots changed only with atomic operations ----

enum SlotState : int { kFree = 0, kBusy = 1, kRunning = 2, kClaimed = 3, kExited = 4 };

struct ChildSlot {
  std::atomic<int> state{kFree};
  std::atomic<pid_t> pid{0};
  std::atomic<int32_t> status{0};
  std::atomic<bool> detached{false};
};

constexpr int kChildSlots = 4096;
ChildSlot g_slots[kChildSlots];
// One past the highest slot ever used, so that scans stay short.
std::atomic<int> g_slot_limit{0};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free,
              "the SIGCHLD handler relies on lock-free atomics");

// Frees a slot that the caller owns (state kBusy).
void ReleaseSlot(ChildSlot& slot) {
  slot.pid.store(0, std::memory_order_relaxed);
  slot.detached.store(false, std::memory_order_relaxed);
  slot.state.store(kFree, std::memory_order_release);
}

// One non-blocking wait for the slot's child, when nobody else is waiting
// for it at this moment. Async-signal-safe.
void TryReap(ChildSlot& slot) {
  int expected = kRunning;
  if (!slot.state.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel)) return;
  const pid_t pid = slot.pid.load(std::memory_order_relaxed);
  int status = 0;
  pid_t r;
  r = RetryOnInterrupt([&] { return waitpid(pid, &status, WNOHANG); });
  if (r == 0) {
    slot.state.store(kRunning, std::memory_order_release);
    return;
  }
  // r == pid, or the child is gone for good (ECHILD: not ours, or reaped by
  // someone else): either way it will not end again.
  if (r != pid) status = -1;
  if (slot.detached.load(std::memory_order_acquire)) {
    ReleaseSlot(slot);
  } else {
    slot.status.store(status, std::memory_order_relaxed);
    slot.state.store(kExited, std::memory_order_release);
  }
}

void ReapAll() {
  const int limit = g_slot_limit.load(std::memory_order_acquire);
  for (int i = 0; i < limit; ++i) {
    if (g_slots[i].state.load(std::memory_order_acquire) == kRunning) TryReap(g_slots[i]);
  }
}

ChildSlot* FindSlot(pid_t pid) {
  const int limit = g_slot_limit.load(std::memory_order_acquire);
  for (int i = 0; i < limit; ++i) {
    ChildSlot& s = g_slots[i];
    const int st = s.state.load(std::memory_order_acquire);
    if (st != kFree && st != kBusy && s.pid.load(std::memory_order_relaxed) == pid) return &s;
  }
  return nullptr;
}

// Takes ownership of a slot (state kBusy) once nobody is waiting on it.
// Returns the state it had (kRunning or kExited), or kFree when the slot no
// longer belongs to Pid.
int OwnSlot(ChildSlot& slot, pid_t pid) {
  for (;;) {
    int st = slot.state.load(std::memory_order_acquire);
    if (st == kFree || st == kBusy || slot.pid.load(std::memory_order_relaxed) != pid) return kFree;
    if (st == kClaimed) {
      sched_yield();
      continue;
    }
    if (slot.state.compare_exchange_weak(st, kBusy, std::memory_order_acq_rel)) return st;
  }
}

// ---- Self-pipe and pending termination ----

std::atomic<int> g_pipe_read{-1};
std::atomic<int> g_pipe_write{-1};
std::atomic<int> g_pending_termination{0};
std::atomic<bool> g_installed{false};

char g_fatal_log_path[4096];

void WakeMainLoop() {
  const int fd = g_pipe_write.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = 1;
    ssize_t ignored = write(fd, &byte, 1);
    (void)ignored;
  }
}

void TerminationHandler(int sig) {
  const int saved = errno;
  g_pending_termination.store(sig, std::memory_order_relaxed);
  WakeMainLoop();
  // The main loop may be waiting for queued calls: it takes the signal now,
  // not at the end of its wait.
  WakeMainThreadFromSignal();
  errno = saved;
}

// SIGHUP: the settings are to be read again (as the pipe command "APPL").
std::atomic<bool> g_pending_reload{false};

void ReloadHandler(int) {
  const int saved = errno;
  g_pending_reload.store(true, std::memory_order_relaxed);
  WakeMainLoop();
  WakeMainThreadFromSignal();
  errno = saved;
}

void ChildHandler(int) {
  const int saved = errno;
  ReapAll();
  WakeMainLoop();
  errno = saved;
}

// ---- Async-signal-safe line writing ----

struct LineBuffer {
  char data[512];
  size_t len = 0;
  void Add(const char* s) {
    while (*s && len < sizeof(data) - 1) data[len++] = *s++;
  }
  void AddNumber(long long v) {
    char digits[24];
    int n = 0;
    bool neg = v < 0;
    unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(v) : v;
    do {
      digits[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u && n < 22);
    if (neg && len < sizeof(data) - 1) data[len++] = '-';
    while (n > 0 && len < sizeof(data) - 1) data[len++] = digits[--n];
  }
};

// The fatal log, opened safely, or -1.
int OpenFatalLog() {
  if (g_fatal_log_path[0] == 0) return -1;
  return OpenOwnedFileForAppend(g_fatal_log_path, true, 0600);
}

// Writes the line to standard error and the fatal log, with a back-trace.
void WriteFatalLine(const LineBuffer& line, bool with_backtrace) {
  void* frames[64];
  const int depth = with_backtrace ? backtrace(frames, 64) : 0;
  const int log = OpenFatalLog();
  for (int fd : {2, log}) {
    if (fd < 0) continue;
    WriteAll(fd, line.data, line.len);
    if (depth > 0) backtrace_symbols_fd(frames, depth, fd);
  }
  if (log >= 0) close(log);
}

void FatalSignalHandler(int sig) {
  LineBuffer line;
  switch (sig) {
    case SIGSEGV:
      line.Add("SIGV EAccessViolation: Segmentation Fault / Access Violation");
      break;
    case SIGABRT:
      line.Add("SoftException: ABRT Error");
      break;
    case SIGFPE:
      line.Add("SoftException: Floating Point Fatal Arithmetic Error");
      break;
    default:
      line.Add("Fatal signal");
      break;
  }
  line.Add(" (signal ");
  line.AddNumber(sig);
  line.Add(", process ");
  line.AddNumber(getpid());
  line.Add(", thread ");
  line.AddNumber(static_cast<long long>(syscall(SYS_gettid)));
  line.Add(")\n");
  WriteFatalLine(line, true);
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  raise(sig);
}

[[noreturn]] void UnhandledExceptionHandler() {
  LineBuffer line;
  line.Add("Unhandled exception");
  try {
    if (std::exception_ptr e = std::current_exception()) std::rethrow_exception(e);
  } catch (const std::exception& e) {
    ReportUnhandledException(&e);
    line.Add(": ");
    line.Add(ExceptionClassName(e));
    line.Add(": ");
    line.Add(e.what());
  } catch (...) {
    ReportUnhandledException(nullptr);
  }
  line.Add(" (run-time error 217)\n");
  WriteFatalLine(line, true);
  _exit(217);
}

void SetAction(int sig, void (*handler)(int), int flags) {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = handler;
  sa.sa_flags = flags;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

void ClosePipe() {
  const int r = g_pipe_read.exchange(-1);
  const int w = g_pipe_write.exchange(-1);
  if (r >= 0) close(r);
  if (w >= 0) close(w);
}

void CreateSignalPipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  // The old descriptors may already be closed (and their numbers reused):
  // forget them without closing.
  g_pipe_read.store(fds[0]);
  g_pipe_write.store(fds[1]);
}

}  // namespace

void RecreateSignalPipe() {
  if (g_installed.load()) CreateSignalPipe();
}

void InstallSignalHandlers() {
  if (g_pipe_read.load() < 0) CreateSignalPipe();
  // Fatal lines go to the exception log unless another file was named.
  if (g_fatal_log_path[0] == 0) SetFatalSignalLogPath(ExceptionLogFileName());
  // Loads the unwinder now, so that the first back-trace in a signal
  // handler does not have to.
  void* frame[1];
  backtrace(frame, 1);
  SetAction(SIGPIPE, SIG_IGN, 0);
  for (int sig : {SIGQUIT, SIGTERM, SIGINT}) SetAction(sig, TerminationHandler, SA_RESTART);
  InstallReloadHandler();
  for (int sig : {SIGABRT, SIGSEGV, SIGFPE}) SetAction(sig, FatalSignalHandler, SA_RESTART);
  std::set_terminate(UnhandledExceptionHandler);
  InstallChildHandler();
  g_installed.store(true);
}

void InstallReloadHandler() { SetAction(SIGHUP, ReloadHandler, SA_RESTART); }

bool TakePendingReloadSignal() { return g_pending_reload.exchange(false); }

void InstallChildHandler() { SetAction(SIGCHLD, ChildHandler, SA_RESTART | SA_NOCLDSTOP); }

void UninstallSignalHandlers() {
  if (!g_installed.exchange(false)) return;
  for (int sig : {SIGPIPE, SIGQUIT, SIGTERM, SIGINT, SIGHUP, SIGABRT, SIGSEGV, SIGFPE, SIGCHLD}) {
    SetAction(sig, SIG_DFL, 0);
  }
  ClosePipe();
}

void RestoreDefaultTerminationSignals() {
  for (int sig : {SIGQUIT, SIGTERM, SIGINT}) SetAction(sig, SIG_DFL, 0);
}

int PendingTerminationSignal() noexcept { return g_pending_termination.load(); }

int SignalWakeupFd() noexcept { return g_pipe_read.load(); }

int TakePendingTerminationSignal() {
  const int fd = g_pipe_read.load();
  if (fd >= 0) {
    char buf[64];
    while (read(fd, buf, sizeof(buf)) > 0) {
    }
  }
  return g_pending_termination.exchange(0);
}

bool ApplyPendingTerminationSignal() {
  if (g_pending_termination.load() == 0) return false;
  TRkCustomApplication* app = Application.load();
  if (!app) return false;
  TakePendingTerminationSignal();
  app->Terminate();
  return true;
}

void SetFatalSignalLogPath(const RawByteString& path) {
  const size_t n = std::min(path.size(), sizeof(g_fatal_log_path) - 1);
  memcpy(g_fatal_log_path, path.data(), n);
  g_fatal_log_path[n] = 0;
}

void RegisterChild(pid_t pid, bool detached) {
  ChildSlot* slot = FindSlot(pid);
  if (slot && OwnSlot(*slot, pid) != kFree) {
    slot->status.store(0);
  } else {
    slot = nullptr;
    for (int i = 0; i < kChildSlots && !slot; ++i) {
      int expected = kFree;
      if (g_slots[i].state.compare_exchange_strong(expected, kBusy)) {
        slot = &g_slots[i];
        int limit = g_slot_limit.load();
        while (limit < i + 1 && !g_slot_limit.compare_exchange_weak(limit, i + 1)) {
        }
      }
    }
    if (!slot) throw SoftException("Too many child processes");
    slot->pid.store(pid);
    slot->status.store(0);
  }
  slot->detached.store(detached);
  slot->state.store(kRunning, std::memory_order_release);
  // A child that ended before it was registered was passed over by the
  // handler: look at it now.
  TryReap(*slot);
}

void DetachChild(pid_t pid) {
  ChildSlot* slot = FindSlot(pid);
  if (!slot) return;
  const int previous = OwnSlot(*slot, pid);
  if (previous == kFree) return;
  if (previous == kExited) {
    ReleaseSlot(*slot);
    return;
  }
  slot->detached.store(true);
  slot->state.store(kRunning, std::memory_order_release);
  TryReap(*slot);
}

void UnregisterChild(pid_t pid) {
  ChildSlot* slot = FindSlot(pid);
  if (slot && OwnSlot(*slot, pid) != kFree) ReleaseSlot(*slot);
}

bool ChildExited(pid_t pid, int32_t& status) {
  ChildSlot* slot = FindSlot(pid);
  if (!slot) throw SoftException("Not an interesting child");
  TryReap(*slot);
  if (slot->state.load(std::memory_order_acquire) == kExited &&
      slot->pid.load(std::memory_order_relaxed) == pid) {
    status = slot->status.load(std::memory_order_relaxed);
    return true;
  }
  return false;
}

namespace {

int StartChild(const RawByteString& program, const std::vector<RawByteString>& args, int out_fd,
               bool new_group, pid_t& pid) {
  pid = 0;
  // Everything the child needs is made before it exists.
  std::vector<RawByteString> texts = args;
  std::vector<char*> argv;
  for (RawByteString& t : texts) argv.push_back(t.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  if (posix_spawnattr_init(&attr) != 0) return ENOMEM;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    posix_spawnattr_destroy(&attr);
    return ENOMEM;
  }
  // An ignored SIGPIPE would be inherited through exec: the child gets the
  // default action back, and an empty signal mask.
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (new_group) flags |= POSIX_SPAWN_SETPGROUP;
  int err = posix_spawnattr_setflags(&attr, flags);
  if (!err) err = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (!err) err = posix_spawnattr_setsigmask(&attr, &mask);
  if (!err && new_group) err = posix_spawnattr_setpgroup(&attr, 0);
  if (!err && out_fd >= 0) {
    err = posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    if (!err) err = posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
  }
  if (!err) err = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err) pid = 0;
  return err;
}

}  // namespace

int StartShellChild(const RawByteString& command, int out_fd, bool new_group, pid_t& pid) {
  return StartChild("/bin/sh", {"/bin/sh", "-c", command}, out_fd, new_group, pid);
}

int StartDetachedProgram(const RawByteString& program, const std::vector<RawByteString>& args) {
  InstallChildHandler();
  pid_t pid = 0;
  const int err = StartChild(program, args, -1, false, pid);
  if (err == 0) RegisterChild(pid, true);
  return err;
}

int32_t SpawnShellAndWait(const RawByteString& command) {
  if (command.empty()) return 1;
  pid_t pid = 0;
  if (StartShellChild(command, -1, false, pid) != 0) return -1;
  int32_t status = 0;
  try {
    RegisterChild(pid);
    while (!ChildExited(pid, status)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } catch (...) {
    UnregisterChild(pid);
    throw;
  }
  UnregisterChild(pid);
  return status;
}

}  // namespace vantorell
