// Test program of the system layer.
//   system_probe daemon REPORT  becomes a daemon and writes what it finds
//                               about itself into REPORT (through a
//                               temporary name, so the test sees the whole
//                               report or none)
//   system_probe program-path   starts the foundation and the system layer
//                               and prints the program path they found
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "foundation/foundation.h"
#include "foundation/process.h"
#include "system/daemon.h"
#include "system/signals.h"
#include "system/system_module.h"

namespace {

std::string Describe(int fd) {
  struct stat st, null_st;
  if (fstat(fd, &st) != 0) return "closed";
  if (stat("/dev/null", &null_st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null_st.st_rdev)
    return "null";
  return "other";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "program-path") {
    vantorell::InitializeFoundation(argc, argv);
    vantorell::InitializeSystem();
    printf("%s\n", vantorell::ProgramPath().c_str());
    vantorell::FinalizeSystem();
    vantorell::FinalizeFoundation();
    return 0;
  }
  if (mode != "daemon" || argc < 3) return 2;
  const std::string report = argv[2];
  vantorell::InstallSignalHandlers();
  const pid_t before_sid = getsid(0);
  if (!vantorell::BecomeDaemon()) return 3;
  std::string text;
  char cwd[4096] = "";
  text += "cwd=" + std::string(getcwd(cwd, sizeof(cwd)) ? cwd : "?") + "\n";
  const mode_t mask = umask(0);
  char buf[16];
  snprintf(buf, sizeof(buf), "%03o", mask);
  text += "umask=" + std::string(buf) + "\n";
  for (int fd = 0; fd < 3; ++fd) text += "fd" + std::to_string(fd) + "=" + Describe(fd) + "\n";
  text += "new_session=" + std::string(getsid(0) != before_sid ? "yes" : "no") + "\n";
  text += "session_leader=" + std::string(getsid(0) == getpid() ? "yes" : "no") + "\n";
  const int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
  text += "tty=" + std::string(tty >= 0 ? "yes" : "no") + "\n";
  if (tty >= 0) close(tty);
  // Open descriptors above 2, other than the signal self-pipe (the only
  // pipe) and the folder being read.
  int extra = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const int fd = std::stoi(e->d_name);
      struct stat st;
      if (fd > 2 && fd != own && fstat(fd, &st) == 0 && !S_ISFIFO(st.st_mode)) ++extra;
    }
    closedir(d);
  }
  text += "extra_fds=" + std::to_string(extra) + "\n";
  text += "signal_pipe=" + std::string(vantorell::SignalWakeupFd() > 2 ? "yes" : "no") + "\n";
  const std::string temp = report + ".tmp";
  FILE* f = fopen(temp.c_str(), "w");
  if (!f) return 4;
  fputs(text.c_str(), f);
  fclose(f);
  rename(temp.c_str(), report.c_str());
  return 0;
}
