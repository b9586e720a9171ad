#pragma once
// A program of this project run as a child process, as a user would start
// it: with a home and a temporary folder of its own, its standard input ours
// to write, its output (standard output and error together) collected by a
// reader thread. Calls come from the test's thread; the destructor kills a
// program that is still running.
#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantorell::test {

class ProgramProcess {
 public:
  ProgramProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::string& home, const std::string& temp);
  ~ProgramProcess();
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  // The output so far.
  std::string Output();
  // Waits until Text appears in the output; false after the time-out or once
  // the program was seen to end without it.
  bool WaitForOutput(const std::string& text, int timeout_ms);
  // Waits for the web server and the main loop; the web status port, or 0.
  int WaitUntilRunning(int timeout_ms);
  // Writes Text to the program's standard input; false when not all of it
  // went through.
  [[nodiscard]] bool Type(const std::string& text);
  void Signal(int sig);
  // The exit code (128 + signal when a signal ended it), or -1 when the
  // program did not end in time. Once ended, its whole output is collected.
  int Wait(int timeout_ms);
  // Stops the program as a user does ("q" on the console; SIGTERM when the
  // console takes no more) and waits for it; a program that does not end in
  // time is killed. The exit code, or -1 when it had to be killed.
  int Quit(int timeout_ms = 60000);
  // The program was seen to end (by Wait).
  bool Exited() const { return exited_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string output_;
  bool exited_ = false;
  int exit_code_ = -1;
};

}  // namespace vantorell::test
