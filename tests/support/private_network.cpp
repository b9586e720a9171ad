#include "support/private_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace vantorell::test {

namespace {

thread_local bool in_private_network = false;

// Brings the new namespace's loopback interface up (it starts down).
bool LoopbackUp(std::string& why) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    why = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ok = ioctl(s, SIOCSIFFLAGS, &request) == 0;
  }
  if (!ok) why = std::string("loopback: ") + std::strerror(errno);
  close(s);
  return ok;
}

}  // namespace

bool RunInPrivateNetwork(const std::function<void()>& body, std::string* why) {
  bool ran = false;
  std::string reason;
  // The namespace belongs to the thread that made it (and to the processes
  // it starts); the thread ends with the part, the rest of the test program
  // keeps the machine's network.
  std::thread part([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      reason = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    if (!LoopbackUp(reason)) return;
    in_private_network = true;
    ran = true;
    body();
  });
  part.join();
  if (why != nullptr) *why = reason;
  return ran;
}

bool InPrivateNetwork() { return in_private_network; }

}  // namespace vantorell::test
