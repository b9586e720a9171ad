#include "system/daemon.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "foundation/descriptor_io.h"
#include "foundation/process.h"
#include "system/signals.h"

namespace vantorell {

namespace {
std::vector<char> LookupBuffer() {
  long n = sysconf(_SC_GETPW_R_SIZE_MAX);
  return std::vector<char>(n > 0 ? static_cast<size_t>(n) : 16384);
}
// Debug-mode lines go straight to standard output: the console queue may
// not be there yet, and the lines must be out before the next fork.
void Say(const RawByteString& line) {
  fwrite(line.data(), 1, line.size(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

RawByteString DebugValue() { return DebugMode ? "1" : "0"; }

// The write end of the start channel in the detached service (-1: none).
std::atomic<int> start_channel{-1};

// Forks; the parent ends with exit code 0 (or, given a start channel to
// read, with the word that comes through it). False (after the message) in
// the process that is left when the fork fails.
bool ForkAndLeaveParent(int read_fd = -1, int32_t wait_ms = 0) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    Say("Cannot fork to become daemon.");
    return false;
  }
  if (pid > 0) {
    if (read_fd < 0) _exit(0);
    // Only the detached side may hold the write end, or no end of file
    // would ever come.
    const int write_fd = start_channel.exchange(-1);
    if (write_fd >= 0) close(write_fd);
    RawByteString text;
    const TDaemonStart word = AwaitDaemonStart(read_fd, wait_ms, text);
    if (!text.empty()) Say(text);
    _exit(word);
  }
  if (read_fd >= 0) close(read_fd);
  return true;
}

}  // namespace

TDaemonStart AwaitDaemonStart(int fd, int32_t timeout_ms, RawByteString& text) {
  text.clear();
  RawByteString got;
  const uint64_t start = RkTickCount();
  for (;;) {
    const size_t end = got.find('\n');
    if (end != RawByteString::npos) {
      const char word = got.empty() ? '1' : got[0];
      text = got.substr(1, end - 1);
      // Line breaks of the text travel as CR (LF ends the word).
      for (char& c : text) {
        if (c == '\r') c = '\n';
      }
      switch (word) {
        case '0':
          return kStartRunning;
        case '2':
          return kStartAlreadyRunning;
        default:
          return kStartFailed;
      }
    }
    const int64_t left =
        static_cast<int64_t>(timeout_ms) - static_cast<int64_t>(MillisecondsSince(start));
    if (left <= 0) {
      text = "The service did not say within " + std::to_string(timeout_ms / 1000) +
             " seconds whether it runs; see the system log.";
      return kStartFailed;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      text = RawByteString("Cannot hear from the service: ") + strerror(errno);
      return kStartFailed;
    }
    if (ready == 0) continue;
    char buffer[1024];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      text = "The service ended before it ran; see the system log.";
      return kStartFailed;
    }
    got.append(buffer, static_cast<size_t>(n));
    if (got.size() > 65536) {
      text = "The service's word was too long.";
      return kStartFailed;
    }
  }
}

void ReportDaemonStart(TDaemonStart word, const RawByteString& text) {
  const int fd = start_channel.exchange(-1);
  if (fd < 0) return;
  RawByteString line(1, static_cast<char>('0' + static_cast<int>(word)));
  for (char c : text) line += c == '\n' ? '\r' : c == '\r' ? ' ' : c;
  line += '\n';
  WriteAll(fd, line.data(), line.size());
  close(fd);
}

bool DaemonStartPending() { return start_channel.load() >= 0; }

bool BecomeDaemon(int32_t start_wait_ms) {
  CP("BecomeDaemon");
  const bool debug = DebugMode;
  int channel[2] = {-1, -1};
  if (start_wait_ms > 0) {
    if (pipe2(channel, O_CLOEXEC) != 0) {
      Say(RawByteString("Cannot make the start channel: ") + strerror(errno));
      return false;
    }
    start_channel.store(channel[1]);
  }
  if (debug) Say("Becoming Daemon Before First Fork, DebugHook=" + DebugValue());
  if (!ForkAndLeaveParent(channel[0], start_wait_ms)) {
    if (channel[0] >= 0) close(channel[0]);
    return false;
  }
  if (debug) Say("Becoming Daemon Before setsid, DebugHook=" + DebugValue());
  if (setsid() < 0) {
    Say("Call to setsid failed, cannot become daemon.");
    return false;
  }
  if (debug) Say("Becoming Daemon Before Second Fork, DebugHook=" + DebugValue());
  if (!ForkAndLeaveParent()) return false;
  // 022, not 0: what the daemon writes must not become writable by everyone.
  umask(022);
  if (chdir("/") != 0) {
    // "/" always exists; nothing else to do.
  }
  if (debug) Say("Becoming Daemon Before Closing Files, DebugHook=" + DebugValue());
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  const int r = sigaction(SIGHUP, &sa, nullptr);
  if (r != 0) Say("Error setting SIGHUP to \"ignore\":" + std::to_string(r));
  int32_t limit = 8192;
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    limit = static_cast<int32_t>(rl.rlim_cur);
    if (debug) {
      Say("rlimit.rlim_cur=" + std::to_string(static_cast<int64_t>(rl.rlim_cur)) +
          ", rlimit.rlim_max=" + std::to_string(static_cast<int64_t>(rl.rlim_max)));
    }
  }
  if (limit < 256) limit = 256;
  const unsigned first = debug ? 3 : 0;
  fflush(nullptr);
  // Every descriptor goes but the start channel, which the service closes
  // once it has said whether it runs.
  const int keep = start_channel.load();
  auto close_from_to = [](int from, int to) {
    if (from > to) return;
    if (close_range(static_cast<unsigned>(from), static_cast<unsigned>(to), 0) != 0) {
      for (int fd = from; fd <= to; ++fd) close(fd);
    }
  };
  if (keep >= static_cast<int>(first) && keep <= limit) {
    close_from_to(static_cast<int>(first), keep - 1);
    close_from_to(keep + 1, limit);
  } else {
    close_from_to(static_cast<int>(first), limit);
  }
  if (!debug) {
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup(null_fd);
      dup(null_fd);
    }
  }
  // The self-pipe of the signal handlers was among the closed descriptors.
  RecreateSignalPipe();
  if (debug) {
    // The daemon's log, made anew; the main thread's trace lines and the
    // checkpoints follow it there. Descriptors 0 to 2 stayed open.
    const char* log = "/var/log/vantorelldaemon.log";
    const int fd = open(log, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const RawByteString line = "End of BecomeDaemon, fd0=0, fd1=1, fd2=2\n";
      if (write(fd, line.data(), line.size()) < 0) {
        // The log is a diagnostic aid only.
      }
      close(fd);
    }
    SetThreadTraceText(log);
    CheckpointsToConsole = true;
    CheckpointTraceFiles = true;
    DaemonCheckpointTrace = true;
  }
  CP("BecomeDaemonX");
  return true;
}

RawByteString UserNameFromUID(int64_t uid) {
  std::vector<char> buf = LookupBuffer();
  struct passwd pw {};
  struct passwd* found = nullptr;
  while (getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (found) return found->pw_name;
  return "UID:" + std::to_string(uid);
}

RawByteString GroupNameFromGID(int64_t gid) {
  std::vector<char> buf = LookupBuffer();
  struct group gr {};
  struct group* found = nullptr;
  while (getgrgid_r(static_cast<gid_t>(gid), &gr, buf.data(), buf.size(), &found) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (found) return found->gr_name;
  return "GID:" + std::to_string(gid);
}

int64_t UIDFromUserName(const RawByteString& name) {
  std::vector<char> buf = LookupBuffer();
  struct passwd pw {};
  struct passwd* found = nullptr;
  while (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  return found ? static_cast<int64_t>(found->pw_uid) : -1;
}

int64_t GIDFromGroupName(const RawByteString& name) {
  std::vector<char> buf = LookupBuffer();
  struct group gr {};
  struct group* found = nullptr;
  while (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  return found ? static_cast<int64_t>(found->gr_gid) : -1;
}

int ChownLogged(const RawByteString& path, int64_t uid, int64_t gid) {
  return chown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid));
}

}  // namespace vantorell
