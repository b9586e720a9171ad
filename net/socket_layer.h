#pragma once
// The thin layer between the socket classes (net/block_socket.h) and the
// Linux socket interface: the socket calls under their Winsock names (in the
// namespace socklayer, so that they never hide the C library's own), the
// 28-byte socket address record TVarSin, and the address and name functions.
//
// Every host-name look-up goes through the serialised, cached resolver
// (net/safe_resolver.h); ports and reverse look-ups use the system's own
// resolver (net/dns_resolver.h). Failures are -1 with the calling thread's
// errno (read with WSAGetLastError), or the codes of FillSockAddr; nothing
// raises except ResolvePort for a port number out of range (ERangeError,
// zip/zip_errors.h).
//
// Every function may be called from any thread. The only state is the
// per-thread LastResolvedHost. Readiness waits use poll() on the one
// descriptor, so any descriptor number works.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <vector>

#include "foundation/types.h"

namespace vantorell {

// The socket address passed to and from the system calls: laid out as
// sockaddr_in6, with sockaddr_in over its start. Family 0: not filled.
union TVarSin {
  sa_family_t Family;
  sockaddr_in AddrIn;
  sockaddr_in6 AddrIn6;
};
static_assert(sizeof(TVarSin) == 28, "the socket address record is 28 bytes");

// What WSAStartup fills; nothing in the system reads it.
struct TWSAData {
  uint16_t wVersion = 0;
  uint16_t wHighVersion = 0;
  char szDescription[257] = {};
  char szSystemStatus[129] = {};
  uint16_t iMaxSockets = 0;
  uint16_t iMaxUdpDg = 0;
};

namespace socklayer {

int WSAStartup(uint16_t version, TWSAData& data);
int WSACleanup();
// The calling thread's errno.
int WSAGetLastError();

// A new descriptor or -1. A failure leaves two diagnostic console lines
// (the failed call and a probe of an IPv4 datagram socket).
int socket(int family, int type, int protocol);
int bind(int s, const TVarSin& addr);
// A negative socket gives -1 (EBADF) without a system call.
int connect(int s, const TVarSin& addr);
int listen(int s, int backlog);
int accept(int s, TVarSin& addr);
// The record is zeroed first.
int getsockname(int s, TVarSin& addr);
int getpeername(int s, TVarSin& addr);
int send(int s, const void* buffer, int32_t length, int flags);
int recv(int s, void* buffer, int32_t length, int flags);
int sendto(int s, const void* buffer, int32_t length, int flags, const TVarSin& addr);
int recvfrom(int s, void* buffer, int32_t length, int flags, TVarSin& addr);
int shutdown(int s, int how);
int setsockopt(int s, int level, int option, const void* value, socklen_t length);
int getsockopt(int s, int level, int option, void* value, socklen_t& length);
// ioctl with the address of Arg (FIONREAD, FIONBIO).
int ioctlsocket(int s, unsigned long request, int& arg);
// Waits until the socket is ready for Events (POLLIN, POLLOUT) or the time
// (ms; -1: no limit) has passed: >0 ready (also on hang-up or error, which
// the next call reports), 0 time-out, -1 failure with errno. A negative
// socket fails with EBADF at once. Interrupted waits go on for the rest.
int WaitForSocket(int s, short events, int timeout_ms);
int closesocket(int s);
// The machine's node name (uname); empty when that fails.
RawByteString gethostname();

}  // namespace socklayer

// 16 for IPv4, 28 for IPv6, 0 for anything else.
socklen_t SockAddrLength(const TVarSin& sin);
// Fills Sin for Host and Port: Family 0 tries both families (IPv4 first when
// PreferIP4), 2 and 10 one. 0, or 1 (host not found) or 93 (family not
// supported). "0.0.0.0" and "::0" are the any-addresses; "localhost" needs
// no look-up.
int FillSockAddr(TVarSin& sin, const RawByteString& host, const RawByteString& port, int family,
                 int protocol, int type, bool prefer_ip4);
// Dotted quad, IPv6 text, or empty for an unfilled record.
RawByteString SockAddrIP(const TVarSin& sin);
// Port in host order.
uint16_t SockAddrPort(const TVarSin& sin);
// The addresses of Name as texts, IPv4 first. A name that nothing resolves
// leaves the list empty.
void ResolveNameToIP(const RawByteString& name, int family, int protocol, int type,
                     std::vector<RawByteString>& list);
// A decimal port or a service name (looked up for the protocol's name) in
// network order; 0 when nothing matches. A number outside 0 to 65,535 raises
// ERangeError.
uint16_t ResolvePort(const RawByteString& port, int family, int protocol, int type);
// The host name of an address text, or the text itself when none is found.
RawByteString ResolveIPToName(const RawByteString& ip, int family, int protocol, int type);

bool InitSocketLayer();
bool DoneSocketLayer();

// The host that the calling thread's last FillSockAddr was given.
const RawByteString& LastResolvedHost();

// Address literals: a dotted IPv4 quad, an IPv6 text.
bool IsIP(const RawByteString& text);
bool IsIP6(const RawByteString& text);

}  // namespace vantorell
