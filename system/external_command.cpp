/*
 * Runs command lines in a shell child process and reports how they ended. RkExecuteAndWait lets
 * TakeMarkers strip the option prefixes into a Markers record, then either passes an "HTTP GET "
 * line to the network hook or starts and registers a child, which WaitForChild polls unless "#"
 * was given. Message and exit code live in two thread-local variables, so they have to be read on
 * the thread that ran the command, before it runs another.
 */
#include "system/external_command.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "foundation/exceptions.h"
#include "foundation/last_error.h"
#include "system/responsive_wait.h"
#include "system/signals.h"
#include "system/system_hooks.h"

namespace vantorell {

namespace {

thread_local UnicodeString t_last_message;
// Holds 259 from the start of a command until its end is seen; the value stays when the wait is
// skipped, stopped by the callback or ended by a time-out without "?".
thread_local int64_t t_exit_code = 0;

// Ignores the clock seam, unlike Sleep below: EndProcessGroup needs real time to pass while the
// shell reacts to SIGTERM.
void RealSleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The weekday test and the time limit both read this clock, so a seam that replaces it steers
// both.
TDateTime LocalNow() {
  if (const TClockSeam* seam = ClockSeamIfAny()) {
    if (auto now = seam->command_now.load()) return now();
  }
  return NowLocal();
}

void Sleep(uint32_t ms) {
  if (const TClockSeam* seam = ClockSeamIfAny()) {
    if (auto sleep = seam->command_sleep.load()) return sleep(ms);
  }
  SleepResponsive(static_cast<int32_t>(ms));
}

// The decimal number of a marker; 0 when the text is not one.
int32_t MarkerNumber(const RawByteString& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i == text.size()) return 0;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    // One foreign character voids the whole number: "1a0" gives 0, which the callers ignore
    // because they take only values above 0.
    if (text[i] < '0' || text[i] > '9') return 0;
    value = value * 10 + (text[i] - '0');
  }
  return static_cast<int32_t>(negative ? -value : value);
}

struct Markers {
  bool no_limit = false;
  bool timeout_ok = false;
  bool no_wait = false;
  int32_t extra_wait = 0;
  int32_t timeout_sec = 0;
};

// Strips the markers off Line. False when the command must not run (an
// empty line, or not today).
bool TakeMarkers(RawByteString& line, Markers& m) {
  if (line.empty()) return false;
  bool removed = true;
  // Markers may come in any order, so passes repeat until one strips nothing. With "#!ls" the
  // first pass takes only "#", as "!" was tested before it; the second takes "!".
  while (removed) {
    removed = false;
    for (char flag : {'!', '?', '#', '@', '&'}) {
      if (!line.empty() && line[0] == flag) {
        line.erase(0, 1);
        removed = true;
        if (flag == '!') m.no_limit = true;
        if (flag == '?') m.timeout_ok = true;
        if (flag == '#') m.no_wait = true;
      }
    }
    if (!line.empty() && line[0] == '[') {
      const size_t close = line.find(']');
      if (close != RawByteString::npos && close >= 1) {
        const RawByteString days = line.substr(1, close - 1);
        line.erase(0, close + 1);
        removed = true;
        // Day 0 of the date-time values, 1899-12-30, was a Saturday.
        const int64_t whole_days = static_cast<int64_t>(LocalNow());
        // Day 2, a Monday, gives (2 + 5) % 7 + 1 = 1; day 8, a Sunday, gives 13 % 7 + 1 = 7.
        const char today = static_cast<char>('0' + ((whole_days + 5) % 7 + 1));
        if (days.find(today) == RawByteString::npos) return false;
      }
    }
    if (line.size() >= 5 && line[0] == '*' && line[4] == '*') {
      const int32_t n = MarkerNumber(line.substr(1, 3));
      line.erase(0, 5);
      removed = true;
      if (n > 0) m.extra_wait = n;
    }
    if (!line.empty() && line[0] == '$') {
      size_t len = 0;
      if (line.size() >= 5 && line[4] == '$') {
        len = 5;
      } else if (line.size() >= 6 && line[5] == '$') {
        len = 6;
      }
      // "$0090$" has len 6 and sets 90 seconds. Without a second "$" in either place the text
      // stays, so a command that begins with "$HOME/" reaches the shell whole.
      if (len) {
        const int32_t n = MarkerNumber(line.substr(1, len - 2));
        line.erase(0, len);
        removed = true;
        if (n > 0) m.timeout_sec = n;
      }
    }
    if (line.empty()) return false;
  }
  return true;
}

RawByteString Trim(const RawByteString& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return s.substr(b, e - b);
}

// Folds a wait status into one number: a normal exit gives its own code, death by signal 9 gives
// 128 + 9 = 137.
int64_t ExitCodeOf(int32_t status) {
  if (status == -1) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

// Ends the command's process group: SIGTERM, up to two seconds for the
// shell to go, then SIGKILL for whatever is left of the group.
void EndProcessGroup(pid_t pid) {
  killpg(pid, SIGTERM);
  int32_t status = 0;
  for (int i = 0; i < 200; ++i) {
    if (ChildExited(pid, status)) break;
    RealSleep(10);
  }
  // Sent even when the shell has already gone, because other members of its group may have
  // outlived SIGTERM.
  killpg(pid, SIGKILL);
}

// Waits for the child as the markers say; the result of the call.
bool WaitForChild(pid_t pid, const Markers& m, const TWaitingCallbackFunc& callback) {
  const TDateTime start = LocalNow();
  int64_t elapsed_ms = 0;
  for (;;) {
    Sleep(100);
    elapsed_ms += 100;
    // Child, callback and limit are looked at on every fifth slice only, so even a command that
    // ends at once takes half a second here.
    if (elapsed_ms % 500 != 0) continue;
    CP("XW20");
    t_exit_code = 0;
    errno = 0;
    int32_t status = 0;
    if (ChildExited(pid, status)) {
      CP("XW30");
      t_exit_code = ExitCodeOf(status);
      UnregisterChild(pid);
      return t_exit_code == 0;
    }
    t_exit_code = 259;
    CP("Waiting for external command to complete");
    // The callback hears 0 after 500 ms and 1 after 1000 ms. When it stops the wait, no signal is
    // sent to the command, unlike after a time-out.
    if (callback && !callback(static_cast<int32_t>(elapsed_ms / 1000))) {
      CP("CallBfalse");
      t_last_message += u", User Callback returned False";
      DetachChild(pid);
      return false;
    }
    if (m.no_limit) continue;
    const TDateTime now = LocalNow();
    // Date-time values count days, hence the factor 86400.
    if ((now - start) * 86400.0 > m.timeout_sec) {
      CP("Timeout");
      t_last_message +=
          Utf8Decode(", Timeout: " + FormatDateTimeText(now, false) + "-" +
                     FormatDateTimeText(start, false) + ">" + std::to_string(m.timeout_sec) + "s");
      EndProcessGroup(pid);
      DetachChild(pid);
      if (m.timeout_ok) t_exit_code = 0;
      return m.timeout_ok;
    }
  }
}

}  // namespace

UnicodeString RkExecLastMessage() { return t_last_message; }

int64_t RkExecExitCode() { return t_exit_code; }

bool RkExecuteAndWait(const UnicodeString& command_line, int32_t timeout_sec,
                      const TWaitingCallbackFunc& callback, int output_fd) {
  RawByteString line = Utf8Encode(command_line);
  Markers m;
  m.timeout_sec = timeout_sec;
  // A line refused here leaves the message and exit code of the previous command in place.
  if (!TakeMarkers(line, m)) return false;

  if (line.compare(0, 9, "HTTP GET ") == 0) {
    const HttpGetFunc get = SystemHooks.HttpGetIntoList.load();
    Promise(get);
    uint64_t timeout_ms = m.no_limit ? 86400000u : static_cast<uint64_t>(m.timeout_sec) * 1000u;
    // Without the cap, 5000000 seconds (5000000000 ms) would wrap to 705032704 ms in the 32-bit
    // argument.
    if (timeout_ms > UINT32_MAX) timeout_ms = UINT32_MAX;
    return get(line.substr(9), static_cast<uint32_t>(timeout_ms));
  }

  // The line goes to the shell as written (quotes included), so a quoted
  // program path with blanks stays one word.
  const RawByteString command = Trim(line);
  InstallChildHandler();
  CP("XW10");
  pid_t pid = 0;
  const int err = StartShellChild(command, output_fd, true, pid);
  CP("XW11");
  if (err != 0) {
    CP("XW12");
    // GetLastError works from errno, so errno is set first. The message then carries the Windows
    // code, the exit code the plain errno.
    errno = err;
    const uint32_t code = GetLastError();
    CP("ExecFail");
    CP("Error:");
    CP(std::to_string(code));
    t_last_message = Utf8Decode("no PID, Error=" + std::to_string(code));
    CP("Res:N");
    CP("XWERR");
    t_exit_code = err;
    return false;
  }
  CP("XW13");
  t_last_message = Utf8Decode("PID=" + std::to_string(pid));
  t_exit_code = 259;
  RegisterChild(pid, m.no_wait);
  CP("pid=" + std::to_string(pid));
  CP("ExecOK");
  CP("Res:Y");
  CP("XW14");
  bool result = true;
  if (m.no_wait) {
    CP("XWNoW");
  } else {
    result = WaitForChild(pid, m, callback);
  }
  // Also runs under "#" and after a failed or timed-out command; only a failed start skips it.
  // "*002*" makes 20 steps of 100 ms.
  for (int32_t step = 0; step < m.extra_wait * 10; ++step) {
    Sleep(100);
    if (step % 5 == 4) CP("Waiting for external command to complete");
  }
  CP("XWX");
  return result;
}

}  // namespace vantorell
