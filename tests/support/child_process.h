#pragma once
// Forked child processes for tests that need a second process (locks held
// elsewhere, races between processes). The child runs a function and ends
// with its result as exit code, without running the parent's exit handlers.
#include <sys/types.h>

#include <functional>

namespace vantorell::test {

// Starts body in a forked child; returns its pid.
pid_t ForkChild(const std::function<int()>& body);
// Waits for the child; its exit code, or 128 + signal when a signal ended it.
int WaitChild(pid_t pid);
// ForkChild and WaitChild in one.
int RunInChild(const std::function<int()>& body);

// A one-way signal between processes: the child calls Signal, the parent
// Wait (with a time-out in milliseconds; false when it ran out).
class ProcessSignal {
 public:
  ProcessSignal();
  ~ProcessSignal();
  void Signal();
  bool Wait(int timeout_ms);

 private:
  int fds_[2];
};

}  // namespace vantorell::test
