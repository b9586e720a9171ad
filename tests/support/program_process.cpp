/*
 * Starts a program with fork and execve, feeds its standard input through one pipe and drains its
 * output from another. A reader thread appends what arrives to output_ under the mutex, while the
 * waiting methods poll that text or the process state every 10 ms. Only Wait reaps the process and
 * sets exited_ and exit_code_, so the other methods learn of its end through Wait alone.
 */
#include "support/program_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "support/wait_until.h"

extern char** environ;

namespace vantorell::test {
ProgramProcess::ProgramProcess(const std::string& program, const std::vector<std::string>& args,
                               const std::string& home, const std::string& temp) {
  int in[2];
  int out[2];
  // O_CLOEXEC keeps these ends out of started programs; the copies that dup2 makes on 0, 1 and 2
  // lose the flag and stay open.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    if (v.rfind("HOME=", 0) == 0 || v.rfind("TEMP=", 0) == 0 || v.rfind("TMP=", 0) == 0 ||
        v.rfind("TMPDIR=", 0) == 0) {
      continue;
    }
    env.push_back(v);
  }
  env.push_back("HOME=" + home);
  for (const char* name : {"TEMP=", "TMP=", "TMPDIR="}) env.push_back(name + temp);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // These pointers reach into env, which must not change from here until execve.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails; Wait then reports 127. _exit skips the exit handlers and
    // buffers copied from the parent.
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  stdin_ = in[1];
  stdout_ = out[0];
  // Reading ends when the last write end of the output pipe closes, including those inherited by
  // the program's own children.
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(stdout_, buf, sizeof(buf));
      if (n <= 0) break;
      std::lock_guard<std::mutex> guard(mutex_);
      output_.append(buf, static_cast<size_t>(n));
    }
  });
}

ProgramProcess::~ProgramProcess() {
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    Wait(10000);
  }
  if (stdin_ >= 0) ::close(stdin_);
  // Still joinable when Wait gave up. The join comes before the close because the reader uses
  // stdout_.
  if (reader_.joinable()) reader_.join();
  ::close(stdout_);
}

std::string ProgramProcess::Output() {
  std::lock_guard<std::mutex> guard(mutex_);
  return output_;
}

bool ProgramProcess::WaitForOutput(const std::string& text, int timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  while (NowMs() < deadline) {
    // The text is looked for before exited_, so output from a program already reaped still counts.
    if (Output().find(text) != std::string::npos) return true;
    if (exited_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int ProgramProcess::WaitUntilRunning(int timeout_ms) {
  if (!WaitForOutput("To stop, enter q + Enter.", timeout_ms)) return 0;
  const std::string out = Output();
  const std::string marker = "Web Status Server Active on Port ";
  const size_t at = out.find(marker);
  // atoi stops at the first non-digit after the marker, so "8949" at the start of the rest gives
  // 8949.
  return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + marker.size());
}

bool ProgramProcess::Type(const std::string& text) {
  return ::write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void ProgramProcess::Signal(int sig) { ::kill(pid_, sig); }

int ProgramProcess::Wait(int timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  while (!exited_) {
    int status = 0;
    // WNOHANG lets the loop keep its time limit. An end by SIGKILL (9) is reported as 128 + 9 =
    // 137.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (NowMs() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The reader must finish first, or the last output could be missing when the caller looks.
  if (reader_.joinable()) reader_.join();
  return exit_code_;
}

int ProgramProcess::Quit(int timeout_ms) {
  if (exited_) return Wait(0);
  if (!Type("q\n")) Signal(SIGTERM);
  const int exit_code = Wait(timeout_ms);
  if (exit_code == -1) {
    Signal(SIGKILL);
    // This wait reaps the killed program; the result stays -1 to show that it had to be killed.
    Wait(timeout_ms);
  }
  return exit_code;
}

}  // namespace vantorell::test
