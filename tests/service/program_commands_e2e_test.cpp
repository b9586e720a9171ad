// The real program's "start", "stop" and "status" as an administrator meets
// them: a service on a fallback port, a program of another user on the
// first port, a machine without a system log, the files a stop leaves.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/private_network.h"
#include "support/program_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace vantorell {
namespace {

using test::TempDir;

// The service program with the home and the temporary folder of Dir.
std::unique_ptr<test::ProgramProcess> Program(const std::vector<std::string>& args,
                                              const TempDir& dir) {
  mkdir((dir / "home").c_str(), 0700);
  mkdir((dir / "temp").c_str(), 0700);
  return std::make_unique<test::ProgramProcess>(VANTORELL_SERVICE_PROGRAM, args, dir / "home",
                                                dir / "temp");
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The names in a folder that begin with Prefix.
std::vector<std::string> NamesIn(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

bool PortTakesConnections(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A web server of user nobody on port 8949 that answers every request as
// the running service of Settings would, and says that it stopped.
std::unique_ptr<test::ProgramProcess> ImpostorOf(const std::string& settings, const TempDir& dir) {
  const std::string script =
      "import socket, sys\n"
      "s = socket.socket()\n"
      "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind(('127.0.0.1', 8949))\n"
      "s.listen(16)\n"
      "body = ('Remote Service running and accessible via port 8949\\n'\n"
      "        'Using configuration file %s.\\nRemote Service stopped.\\n' % "
      "sys.argv[1]).encode()\n"
      "while True:\n"
      "    c, _ = s.accept()\n"
      "    c.settimeout(5)\n"
      "    try:\n"
      "        d = b''\n"
      "        while b'\\r\\n\\r\\n' not in d:\n"
      "            x = c.recv(4096)\n"
      "            if not x: break\n"
      "            d += x\n"
      "        if d: c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: %d\\r\\n'\n"
      "                        b'Connection: close\\r\\n\\r\\n' % len(body) + body)\n"
      "    except OSError: pass\n"
      "    c.close()\n";
  return std::make_unique<test::ProgramProcess>(
      "/usr/bin/setpriv",
      std::vector<std::string>{"--reuid=65534", "--regid=65534", "--clear-groups",
                               "/usr/bin/python3", "-c", script, settings},
      dir / "home", dir / "temp");
}

TEST(ServiceCommandsTest, StopAndStatusFindTheirServiceAndBelieveOnlyIt) {
  // The commands and the service get a network of their own, where a
  // program of user nobody takes port 8949 first.
  const auto part = [] {
    TempDir dir, elsewhere;
    const std::string settings = dir / "settings.xml";
    mkdir((dir / "home").c_str(), 0700);
    mkdir((dir / "temp").c_str(), 0700);
    const auto impostor = ImpostorOf(settings, dir);
    ASSERT_TRUE(test::WaitUntil([] { return PortTakesConnections(8949); }, 15000))
        << impostor->Output();

    // Nobody's server says what the service would say: not believed.
    const std::string refused =
        "The program on port 8949 belongs to user nobody (65534), not to root or the service's "
        "user; nothing was done.\n";
    for (const char* mode : {"status", "stop"}) {
      const auto command = Program({mode, "-c", settings}, dir);
      EXPECT_EQ(command->Wait(15000), 3) << command->Output();
      EXPECT_TRUE(Has(command->Output(), refused)) << command->Output();
      EXPECT_FALSE(Has(command->Output(), "Remote Service stopped.")) << command->Output();
    }

    // The service takes the next port; its run-time file says which.
    const auto service = Program({"-c", settings}, dir);
    const int port = service->WaitUntilRunning(15000);
    ASSERT_EQ(port, 8948) << service->Output();
    const std::vector<std::string> run_files =
        NamesIn(dir / "temp", "vantorell$dorp$remoteservice.");
    ASSERT_EQ(run_files.size(), 1u);
    struct stat st {};
    ASSERT_EQ(stat((dir / "temp/" + run_files[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The lock, once taken, is its owner's alone.
    const std::string lock = dir / "temp/vantorell$dorp$remoteservicemainmutex";
    ASSERT_TRUE(test::WaitUntil([&] { return stat(lock.c_str(), &st) == 0; }, 15000));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto status = Program({"status", "-c", settings}, dir);
    EXPECT_EQ(status->Wait(15000), 0) << status->Output();
    EXPECT_TRUE(Has(status->Output(), "Remote Service running and accessible via port 8948"))
        << status->Output();
    // Without the run-time file (another temporary folder) the first port
    // is asked, and nobody's server there is not believed.
    const auto lost = Program({"status", "-c", settings}, elsewhere);
    EXPECT_EQ(lost->Wait(15000), 3) << lost->Output();
    EXPECT_TRUE(Has(lost->Output(), refused)) << lost->Output();

    const auto stop = Program({"stop", "-c", settings}, dir);
    EXPECT_EQ(stop->Wait(15000), 0) << stop->Output();
    EXPECT_TRUE(Has(stop->Output(), "Remote Service stopped.")) << stop->Output();
    EXPECT_EQ(service->Wait(30000), 0) << service->Output();
    // An orderly stop leaves neither the run-time file nor the lock.
    EXPECT_TRUE(NamesIn(dir / "temp", "vantorell$dorp$remoteservice").empty());
    impostor->Signal(SIGKILL);
  };
  std::string why;
  if (!test::RunInPrivateNetwork(part, &why)) {
    ASSERT_NE(geteuid(), 0u) << why;
    GTEST_SKIP() << "needs root for a network of its own and a program of user nobody";
  }
}

TEST(ServiceCommandsTest, AStartWithoutASystemLogSaysSo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace of its own";
  TempDir dir;
  mkdir((dir / "home").c_str(), 0700);
  mkdir((dir / "temp").c_str(), 0700);
  // A /dev without "log", in a mount namespace of its own.
  const std::string script =
      "mount --make-rprivate / && d=$(mktemp -d) && mount -t tmpfs tmpfs \"$d\" && "
      "for n in null zero full random urandom tty; do [ -e /dev/$n ] || continue; "
      "touch \"$d/$n\" && mount --bind /dev/$n \"$d/$n\" || exit 1; done && "
      "ln -s /proc/self/fd \"$d/fd\" && mount --move \"$d\" /dev && exec \"$@\"";
  const std::string settings = dir / "settings.xml";
  test::ProgramProcess start("/usr/bin/unshare",
                             {"--mount", "/bin/sh", "-c", script, "sh", VANTORELL_SERVICE_PROGRAM,
                              "start", "-c", settings},
                             dir / "home", dir / "temp");
  EXPECT_EQ(start.Wait(45000), 0) << start.Output();
  const std::string out = start.Output();
  const size_t at = out.find("running (process ");
  ASSERT_NE(at, std::string::npos) << out;
  const pid_t daemon = static_cast<pid_t>(std::atol(out.c_str() + at + 17));
  ASSERT_GT(daemon, 0);
  EXPECT_TRUE(Has(out,
                  "\nThe system log cannot be reached (/dev/log: No such file or directory): the "
                  "daemon's console lines are not kept; the web page's activity log and the "
                  "global log " +
                      dir / "temp" + "/vantorellremserv.log are its only record.\n"))
      << out;
  const size_t port_at = out.find("web page on port ");
  const int port = port_at == std::string::npos ? 0 : std::atoi(out.c_str() + port_at + 17);
  if (port > 0) test::HttpGet(port, "/terminate.php");
  if (!test::WaitUntil([&] { return kill(daemon, 0) != 0; }, 30000)) kill(daemon, SIGKILL);
}

}  // namespace
}  // namespace vantorell
