/*
 * Plays the receiving end of each log route and compares what arrives, byte for byte where
 * possible. One test binds a datagram socket to /dev/log and reads the syslog lines; the other
 * puts a shell script in place of the two log tools and reads the arguments it was given.
 * SetLogToolPathsForTest selects the route, so it has to run before the LogEvent or LogConsoleText
 * call it is meant for. The tool paths and the identification are process-wide, and the second
 * test sets them back.
 */
#include "system/system_log.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "foundation/console.h"
#include "seams/system_seams.h"
#include "support/temp_dir.h"
#include "system/signals.h"

namespace vantorell {
namespace {

// Receives one datagram of this process within Ms milliseconds; "" when
// none came. The socket is the machine's: lines of other programs that log
// meanwhile (other tests running in parallel) are passed over.
std::string Receive(int fd, int ms) {
  const std::string mine = "[" + std::to_string(getpid()) + "]: ";
  // The deadline is fixed once, so a stream of foreign lines cannot stretch the wait: each pass
  // polls just for the time that is left.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    struct pollfd p = {fd, POLLIN, 0};
    if (left.count() < 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return "";
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return "";
    const std::string got(buf, static_cast<size_t>(n));
    if (got.find(mine) != std::string::npos) return got;
  }
}

TEST(SystemLog, WritesToSyslogUnderTheProductName) {
  SetLogToolPathsForTest("/nonexistent/write_log", "/nonexistent/synologset1");
  struct stat st;
  // An existing /dev/log belongs to a running logger. The unlink at the end would take that
  // logger's socket away, so the test gives up before touching it.
  if (stat("/dev/log", &st) == 0) GTEST_SKIP() << "a system logger owns /dev/log here";
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, "/dev/log");
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    GTEST_SKIP() << "cannot listen on /dev/log (needs root)";
  }
  struct Case {
    int32_t kind;
    const char* priority;  // "" : nothing is written
  };
  // A syslog priority is facility times 8 plus severity. With the user facility, 1, kind 1 gives 8
  // + 3 = 11 (error), kind 2 gives 12 (warning) and kind 4 gives 14 (information).
  for (const Case& c : {Case{1, "<11>"}, Case{2, "<12>"}, Case{4, "<14>"}, Case{3, ""}}) {
    LogEvent(u"disk\nfull\tnow " + Utf8Decode(std::to_string(c.kind)), c.kind);
    // For a silent kind the whole 200 ms are spent; 2000 ms is merely the upper bound for a line
    // that is expected.
    const std::string got = Receive(fd, c.priority[0] ? 2000 : 200);
    if (!c.priority[0]) {
      EXPECT_EQ(got, "") << c.kind;
      continue;
    }
    EXPECT_EQ(got.rfind(c.priority, 0), 0u) << got;
    EXPECT_NE(got.find(" Vantorell[" + std::to_string(getpid()) + "]: "), std::string::npos) << got;
    EXPECT_NE(got.find(": disk\\nfull\\tnow " + std::to_string(c.kind)), std::string::npos) << got;
  }
  LogEvent(u"", 1);
  EXPECT_EQ(Receive(fd, 200), "") << "an empty text writes nothing";
  FinalizeSystemLog();
  close(fd);
  // Closing a bound Unix socket leaves its name in the file system.
  unlink("/dev/log");
}

TEST(SystemLog, StorageDeviceToolsGetTheTextAsOneArgument) {
  InstallSignalHandlers();
  test::TempDir dir;
  const std::string out = dir / "args.txt";
  // The fake tool writes its arguments, one per line.
  const std::string tool =
      dir.Write("write_log", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                 out + ".tmp'; mv '" + out + ".tmp' '" + out + "'\n");
  ASSERT_EQ(chmod(tool.c_str(), 0700), 0);
  // Waits up to 3 seconds (300 times 10 ms). The script renames its finished file into place, so a
  // file that exists is complete. Deleting it afterwards keeps an old call from answering for the
  // next one.
  auto wait_for = [&] {
    for (int i = 0; i < 300 && !test::FileExists(out); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string text = test::FileExists(out) ? test::ReadFile(out) : "(no call)";
    unlink(out.c_str());
    return text;
  };
  SetLogToolPathsForTest(tool, "/nonexistent/synologset1");
  LogEvent(u"it's $(touch x); `id` \"q\"", 1);
  // Quotes, "$(...)" and backquotes arrive unchanged, so no shell has interpreted the text on its
  // way. The empty brackets are the unset identification, and the last argument is the kind.
  EXPECT_EQ(wait_for(), "[] it's $(touch x); `id` \"q\"\n1\n");

  SetLogToolPathsForTest("/nonexistent/write_log", tool);
  LogEvent(u"warn\nline", 2);
  EXPECT_EQ(wait_for(), "sys\nwarn\n0x11100000\n[] warn\\nline\n");
  SetLogIdentification("Node");
  LogEvent(u"x", 4);
  EXPECT_EQ(wait_for(), "sys\ninfo\n0x11100000\n[Node] x\n");
  SetLogIdentification("");

  // A console line is one record, whatever line breaks its text holds (a
  // file name can hold any), its control bytes escaped; and it is bounded.
  SetLogToolPathsForTest(tool, "/nonexistent/synologset1");
  LogConsoleText("12:00:00 Processing request:\r\n/srv/a\nb\x01\x7F\n");
  EXPECT_EQ(wait_for(), "[] 12:00:00 Processing request:\\r\\n/srv/a\\nb\\x01\\x7F\n4\n");
  LogConsoleText(std::string(1 << 20, 'F') + "\n");
  // The bound covers the text and its dots but not the "[] " prefix: kMaxLogLineBytes - 3 letters
  // plus 3 dots.
  EXPECT_EQ(wait_for(), "[] " + std::string(kMaxLogLineBytes - 3, 'F') + "...\n4\n");
  LogEvent(Utf8Decode(std::string(2 * kMaxLogLineBytes, '\n')), 1);
  // Each line break grows to two bytes, so the expected text is built from whole pairs; if the
  // room is odd, its last byte stays unused.
  std::string escapes;
  while (escapes.size() + 2 <= kMaxLogLineBytes - 3) escapes += "\\n";
  EXPECT_EQ(wait_for(), "[] " + escapes + "...\n1\n") << "never cut inside an escape";
  SetLogToolPathsForTest("", "");
  InstallSignalHandlers();  // as the start-up left them
}

}  // namespace
}  // namespace vantorell
