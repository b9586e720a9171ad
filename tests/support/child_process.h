#pragma once
// Forked child processes for tests that need a second process (locks held
// elsewhere, races between processes). The child runs a function and ends
// with its result as exit code, without running the parent's exit handlers.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace vantorell::test {

// Starts body in a forked child; returns its pid.
pid_t ForkChild(const std::function<int()>& body);
// Waits for the child; its exit code, or 128 + signal when a signal ended it.
// A child still running after timeout_ms is killed: kChildTimedOut.
constexpr int kChildTimedOut = -2;
int WaitChild(pid_t pid, int timeout_ms = 120000);
// ForkChild and WaitChild in one. Only for a parent with no other threads
// running: a forked child of a threaded process may find a lock (the
// sanitizers' allocator's, say) held for ever. Use RunProgramAs there.
int RunInChild(const std::function<int()>& body);

// Runs a program (looked up on PATH) as the given user and group with no
// supplementary groups; returns its exit code as WaitChild does and puts
// what it wrote to its standard output in *out. Safe from threaded
// processes: the child only changes its ids and executes.
int RunProgramAs(uid_t uid, gid_t gid, const std::vector<std::string>& argv, std::string* out,
                 int timeout_ms = 60000);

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
