#include "support/private_network.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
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

bool AddLocalAddress(const std::string& ipv4, std::string* why) {
  std::string reason;
  in_addr address{};
  if (!in_private_network) {
    reason = "not in a private network";
  } else if (inet_pton(AF_INET, ipv4.c_str(), &address) != 1) {
    reason = "not an IPv4 address: " + ipv4;
  }
  const int s = reason.empty() ? socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
  if (reason.empty() && s < 0) reason = std::string("socket: ") + std::strerror(errno);
  if (s >= 0) {
    // An alias label of the loopback interface: the interface's own
    // 127.0.0.1 stays as it is.
    ifreq request{};
    std::strncpy(request.ifr_name, "lo:1", IFNAMSIZ - 1);
    auto* in = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
    in->sin_family = AF_INET;
    in->sin_addr = address;
    bool ok = ioctl(s, SIOCSIFADDR, &request) == 0;
    if (ok) {
      auto* mask = reinterpret_cast<sockaddr_in*>(&request.ifr_netmask);
      mask->sin_family = AF_INET;
      mask->sin_addr.s_addr = htonl(0xFFFFFFFFu);
      ok = ioctl(s, SIOCSIFNETMASK, &request) == 0;
    }
    if (!ok) reason = "adding " + ipv4 + ": " + std::strerror(errno);
    close(s);
  }
  if (why != nullptr) *why = reason;
  return reason.empty();
}

}  // namespace vantorell::test
