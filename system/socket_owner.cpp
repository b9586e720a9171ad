/*
 * Finds the user id that owns the client end of an IPv4 TCP connection on this machine.
 * FindLoopbackClientUid first asks the kernel over netlink for that one socket and, if this gives
 * no answer, searches the text table in /proc. Both ways check addresses and ports alike and
 * refuse the same ownerless socket states. The caller's uid is written only when the result is
 * true. No state is kept between calls; the netlink way opens and closes its own socket each time.
 */
#include "system/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vantorell {

namespace {

// TCP states of sockets that carry no owner of their own.
constexpr int kTimeWait = 6;
constexpr int kSynReceived = 3;
constexpr int kNewSynReceived = 12;

// Both look-ups pass the state through this test before they hand out a user id, because the 0
// shown for an ownerless socket would otherwise read as root.
bool OwnedState(int state) {
  return state != kTimeWait && state != kSynReceived && state != kNewSynReceived;
}

// Takes dotted IPv4 text only; host names and IPv6 text fail. The result is in network byte order,
// as the netlink request and the table comparison need it.
bool ParseAddress(const std::string& text, in_addr& address) {
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// Within this range the later casts to uint16_t lose nothing.
bool ValidPort(int port) { return port > 0 && port <= 65535; }

}  // namespace

bool FindClientUidBySockDiag(const std::string& client_address, int client_port,
                             const std::string& server_address, int server_port, uint32_t& uid) {
  in_addr client{};
  in_addr server{};
  if (!ParseAddress(client_address, client) || !ParseAddress(server_address, server) ||
      !ValidPort(client_port) || !ValidPort(server_port)) {
    return false;
  }
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  // The kernel answers at once; the bound only guards against a kernel that
  // never does.
  timeval timeout{1, 0};
  // When the time runs out, recv fails with an error other than EINTR, so the retry loop below
  // ends and the function returns false.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

  // The request must follow the netlink header directly in one message, and nlmsg_len covers both.
  // The empty braces zero the fields that are not set below.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without the dump flag the kernel looks up the one socket named by the addresses and ports
  // instead of listing the whole table.
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  // No state is ruled out in the request; OwnedState judges the state in the reply.
  message.request.idiag_states = ~0u;
  // The client's socket: its source is the client's end.
  message.request.id.idiag_sport = htons(static_cast<uint16_t>(client_port));
  message.request.id.idiag_dport = htons(static_cast<uint16_t>(server_port));
  message.request.id.idiag_src[0] = client.s_addr;
  message.request.id.idiag_dst[0] = server.s_addr;
  // The socket's cookie is not known here; this value tells the kernel not to compare it.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool found = false;
  if (::sendto(fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) == static_cast<ssize_t>(sizeof(message))) {
    alignas(nlmsghdr) char buffer[8192];
    ssize_t n;
    do {
      n = ::recv(fd, buffer, sizeof(buffer), 0);
    } while (n < 0 && errno == EINTR);
    int left = n > 0 ? static_cast<int>(n) : 0;
    // Compared unsigned: what is left is never negative there.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer);
         left >= 0 && NLMSG_OK(h, static_cast<uint32_t>(left)); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        break;  // an error (no such socket) or the end
      }
      const auto* reply = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // Both ends are compared with the request again, so that another socket on the client's
      // port, such as a listening one, is not taken for this connection.
      if (reply->idiag_family == AF_INET && OwnedState(reply->idiag_state) &&
          reply->id.idiag_sport == message.request.id.idiag_sport &&
          reply->id.idiag_dport == message.request.id.idiag_dport &&
          reply->id.idiag_src[0] == client.s_addr && reply->id.idiag_dst[0] == server.s_addr) {
        uid = reply->idiag_uid;
        found = true;
      }
      // One exact look-up has one answer, so only the first message is examined.
      break;
    }
  }
  ::close(fd);
  return found;
}

bool FindClientUidInProcTable(const std::string& table, const std::string& client_address,
                              int client_port, const std::string& server_address, int server_port,
                              uint32_t& uid) {
  in_addr client{};
  in_addr server{};
  if (!ParseAddress(client_address, client) || !ParseAddress(server_address, server) ||
      !ValidPort(client_port) || !ValidPort(server_port)) {
    return false;
  }
  // The table shows each address as the hexadecimal of its 32-bit value as
  // stored (network order read as a number), the port in host order.
  char local[32];
  char remote[32];
  std::snprintf(local, sizeof(local), "%08X:%04X", client.s_addr,
                static_cast<unsigned>(client_port));
  std::snprintf(remote, sizeof(remote), "%08X:%04X", server.s_addr,
                static_cast<unsigned>(server_port));
  std::ifstream in(table);
  if (!in) return false;
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::istringstream fields(line);
    std::string slot, l, r, state, queues, timer, retransmits;
    uint64_t owner = 0;
    // A row that is too short or has no number in the owner column is skipped, not treated as the
    // end of the table.
    if (!(fields >> slot >> l >> r >> state >> queues >> timer >> retransmits >> owner)) continue;
    if (strcasecmp(l.c_str(), local) != 0 || strcasecmp(r.c_str(), remote) != 0) continue;
    const long st = std::strtol(state.c_str(), nullptr, 16);
    // The matching row settles the question: if its socket has no owner, the search ends with
    // false and uid stays untouched.
    if (!OwnedState(static_cast<int>(st)) || owner > UINT32_MAX) return false;
    uid = static_cast<uint32_t>(owner);
    return true;
  }
  return false;
}

bool FindLoopbackClientUid(const std::string& client_address, int client_port,
                           const std::string& server_address, int server_port, uint32_t& uid) {
  if (FindClientUidBySockDiag(client_address, client_port, server_address, server_port, uid)) {
    return true;
  }
  // Also reached when netlink found the socket in an ownerless state; the table search applies the
  // same state test.
  return FindClientUidInProcTable("/proc/net/tcp", client_address, client_port, server_address,
                                  server_port, uid);
}

}  // namespace vantorell
