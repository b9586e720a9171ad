#include "support/child_process.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

namespace vantorell::test {

pid_t ForkChild(const std::function<int()>& body) {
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
    std::fflush(stdout);
    _exit(code);
  }
  return pid;
}

int WaitChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int RunInChild(const std::function<int()>& body) { return WaitChild(ForkChild(body)); }

ProcessSignal::ProcessSignal() {
  if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
}

ProcessSignal::~ProcessSignal() {
  close(fds_[0]);
  close(fds_[1]);
}

void ProcessSignal::Signal() {
  const char c = 1;
  [[maybe_unused]] ssize_t n = write(fds_[1], &c, 1);
}

bool ProcessSignal::Wait(int timeout_ms) {
  pollfd p{fds_[0], POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return false;
  char c;
  return read(fds_[0], &c, 1) == 1;
}

}  // namespace vantorell::test
