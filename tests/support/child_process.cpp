/*
 * Runs functions or programs in forked children and reduces the way they ended to one integer.
 * ForkChild and RunProgramAs both fork, and WaitChild collects the result within a time limit.
 * ProcessSignal is a pipe that must exist before the fork, so that both processes hold its ends.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

namespace vantorell::test {

pid_t ForkChild(const std::function<int()>& body) {
  // Buffered output would otherwise be copied into the child and printed by both processes.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = body();
    } catch (const std::exception&) {
      code = 98;
    }
    // _exit does not flush stdio, so what the body printed is written out here.
    std::fflush(stdout);
    _exit(code);
  }
  return pid;
}

int WaitChild(pid_t pid, int timeout_ms) {
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // waitpid has no time limit, so the child is polled every 5 ms. Polling comes before the
    // deadline check, so a time-out of 0 still collects a child that has already ended.
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // The killed child is waited for as well, so that it does not remain as a zombie.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      std::fprintf(stderr, "child process %d still running after %d ms: killed\n",
                   static_cast<int>(pid), timeout_ms);
      return kChildTimedOut;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int RunInChild(const std::function<int()>& body) { return WaitChild(ForkChild(body)); }

int RunProgramAs(uid_t uid, gid_t gid, const std::vector<std::string>& argv, std::string* out,
                 int timeout_ms) {
  // Everything the child needs is made before the fork: between fork and
  // exec it calls only system calls.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  // Both ends close by themselves on exec; the copy that dup2 puts on descriptor 1 does not
  // inherit the flag and stays open.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The ids are changed after this with the user last, since giving up root first would take
    // away the right to change the groups.
    dup2(fds[1], 1);
    // The raw calls: in a child of a threaded process the library's wrappers
    // would try to reach threads that are not there.
    if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, gid, gid, gid) != 0 ||
        syscall(SYS_setresuid, uid, uid, uid) != 0) {
      _exit(126);
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  // While the parent held this end open, read would never report the end of the output.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return -1;
  }
  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    // A time-out or an interruption goes back to the top, where the time left is worked out again.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (out != nullptr) *out = said;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  return WaitChild(pid, left > 0 ? static_cast<int>(left) : 0);
}

ProcessSignal::ProcessSignal() {
  // With -1 as descriptor, poll ignores the entry and Wait simply runs out of time.
  if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
}

ProcessSignal::~ProcessSignal() {
  close(fds_[0]);
  close(fds_[1]);
}

// The byte stays in the pipe until it is read, so a signal sent before Wait is not lost.
void ProcessSignal::Signal() {
  const char c = 1;
  [[maybe_unused]] ssize_t n = write(fds_[1], &c, 1);
}

bool ProcessSignal::Wait(int timeout_ms) {
  // A signal (a child's end with a SIGCHLD handler in place, say) ends poll
  // early: wait again for what is left of the time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd p{fds_[0], POLLIN, 0};
    const int r = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    if (r == 1) break;
    if (r < 0 && errno == EINTR && left > 0) continue;
    return false;
  }
  char c;
  ssize_t n;
  while ((n = read(fds_[0], &c, 1)) < 0 && errno == EINTR) {
  }
  return n == 1;
}

}  // namespace vantorell::test
