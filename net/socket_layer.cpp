/*
 * Gives Linux sockets the Winsock calling style and turns host and port texts into socket
 * addresses and back. The socklayer functions mostly pass straight through and report errors in
 * errno, so WSAGetLastError has to be called before anything else changes it. FillSockAddr builds
 * an address: the port first, then the family filler, which tries fixed names, literal addresses
 * and at last the cached look-ups of net/safe_resolver.h. bind, connect and sendto take the length
 * from the stored family, so the address has to be filled before them. The last host text given to
 * FillSockAddr is kept per thread.
 */
#include "net/socket_layer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "foundation/clocks.h"
#include "foundation/console.h"
#include "foundation/exceptions.h"
#include "net/dns_resolver.h"
#include "net/safe_resolver.h"
#include "zip/zip_errors.h"

namespace vantorell {
namespace {

thread_local RawByteString t_last_resolved_host;

const sockaddr* AsSockAddr(const TVarSin& sin) { return reinterpret_cast<const sockaddr*>(&sin); }
sockaddr* AsSockAddr(TVarSin& sin) { return reinterpret_cast<sockaddr*>(&sin); }

RawByteString LowerAscii(RawByteString text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return text;
}

bool ParseIPv4(const RawByteString& text, in_addr& addr) {
  return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

bool ParseIPv6(const RawByteString& text, in6_addr& addr) {
  return inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

bool IsZero(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

RawByteString IPv4Text(const in_addr& addr) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr, text, sizeof text);
  return text;
}

RawByteString IPv6Text(const in6_addr& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &addr, text, sizeof text);
  return text;
}

// Answers 0, or 1 when no address was found. It writes sin only on success, which lets
// FillSockAddr try the other family on the same record, and it counts on the address bytes being
// zero already.
int FillIPv4(TVarSin& sin, const RawByteString& host) {
  // Handled apart because a zero address further down stands for "not found".
  if (host == "0.0.0.0") {
    sin.AddrIn.sin_family = AF_INET;
    return 0;
  }
  in_addr addr{};
  if (LowerAscii(host) == "localhost") {
    addr.s_addr = htonl(INADDR_LOOPBACK);
  } else if (!ParseIPv4(host, addr)) {
    THostEntry entry;
    if (RkSafeGetHostByName2(host, entry)) {
      // The hosts table keeps the address as a number, so it needs htonl; the DNS answer below is
      // already in network byte order and is copied as it is.
      addr.s_addr = htonl(entry.Addr);
    } else {
      std::array<TIPv4Address, 1> found{};
      if (RkSafeResolveName(host, found) >= 1) std::memcpy(&addr, found[0].data(), 4);
    }
  }
  if (addr.s_addr == 0) return 1;
  sin.AddrIn.sin_family = AF_INET;
  sin.AddrIn.sin_addr = addr;
  return 0;
}

// Follows FillIPv4 but skips the hosts table, whose entries hold IPv4 addresses only.
int FillIPv6(TVarSin& sin, const RawByteString& host) {
  if (host == "::0") {
    sin.AddrIn6.sin6_family = AF_INET6;
    return 0;
  }
  in6_addr addr{};
  if (LowerAscii(host) == "localhost") {
    addr = in6addr_loopback;
  } else if (!ParseIPv6(host, addr)) {
    std::array<TIPv6Address, 1> found{};
    if (RkSafeResolveName(host, found) >= 1) std::memcpy(&addr, found[0].data(), 16);
  }
  if (IsZero(&addr, sizeof addr)) return 1;
  sin.AddrIn6.sin6_family = AF_INET6;
  sin.AddrIn6.sin6_addr = addr;
  return 0;
}

int FillFamily(TVarSin& sin, const RawByteString& host, int family) {
  if (family == AF_INET) return FillIPv4(sin, host);
  if (family == AF_INET6) return FillIPv6(sin, host);
  return EPROTONOSUPPORT;
}

}  // namespace

namespace socklayer {

int WSAStartup(uint16_t version, TWSAData& data) {
  data = TWSAData();
  data.wVersion = version;
  data.wHighVersion = 0x0202;
  std::strcpy(data.szDescription, "Vantorell socket layer over Linux sockets");
  std::strcpy(data.szSystemStatus, "Running on Linux");
  data.iMaxSockets = 32768;
  data.iMaxUdpDg = 8192;
  return 0;
}

int WSACleanup() { return 0; }

int WSAGetLastError() { return errno; }

int socket(int family, int type, int protocol) {
  // SOCK_CLOEXEC closes the socket in a program started by exec, which would otherwise inherit it.
  const int s = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (s != -1) return s;
  // Saved because the console lines and the probe can change errno; it is put back before
  // returning.
  const int error = errno;
  WriteConsoleLine("fpSocket failed with geterrno=" + std::to_string(error) +
                       ", params=af:" + std::to_string(family) + ", struc:" + std::to_string(type) +
                       ", prot:" + std::to_string(protocol),
                   true);
  // Shows whether sockets fail altogether or just this combination of arguments.
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  WriteConsoleLine("fpSocket result for 2,2,0: " + std::to_string(probe) +
                       " and geterrno=" + std::to_string(probe == -1 ? errno : 0),
                   true);
  if (probe != -1) ::close(probe);
  errno = error;
  return -1;
}

int bind(int s, const TVarSin& addr) { return ::bind(s, AsSockAddr(addr), SockAddrLength(addr)); }

int connect(int s, const TVarSin& addr) {
  if (s < 0) {
    errno = EBADF;
    return -1;
  }
  return ::connect(s, AsSockAddr(addr), SockAddrLength(addr));
}

int listen(int s, int backlog) { return ::listen(s, backlog); }

int accept(int s, TVarSin& addr) {
  socklen_t length = sizeof addr;
  // The flag has to be given again: an accepted socket does not inherit it from the listening one.
  return ::accept4(s, AsSockAddr(addr), &length, SOCK_CLOEXEC);
}

int getsockname(int s, TVarSin& addr) {
  // Zeroed so that after a failure the family is 0, for which SockAddrIP gives an empty text.
  std::memset(&addr, 0, sizeof addr);
  socklen_t length = sizeof addr;
  return ::getsockname(s, AsSockAddr(addr), &length);
}

int getpeername(int s, TVarSin& addr) {
  std::memset(&addr, 0, sizeof addr);
  socklen_t length = sizeof addr;
  return ::getpeername(s, AsSockAddr(addr), &length);
}

int send(int s, const void* buffer, int32_t length, int flags) {
  return static_cast<int>(::send(s, buffer, static_cast<size_t>(length), flags));
}

int recv(int s, void* buffer, int32_t length, int flags) {
  return static_cast<int>(::recv(s, buffer, static_cast<size_t>(length), flags));
}

int sendto(int s, const void* buffer, int32_t length, int flags, const TVarSin& addr) {
  return static_cast<int>(::sendto(s, buffer, static_cast<size_t>(length), flags, AsSockAddr(addr),
                                   SockAddrLength(addr)));
}

int recvfrom(int s, void* buffer, int32_t length, int flags, TVarSin& addr) {
  socklen_t from_length = sizeof addr;
  return static_cast<int>(
      ::recvfrom(s, buffer, static_cast<size_t>(length), flags, AsSockAddr(addr), &from_length));
}

int shutdown(int s, int how) { return ::shutdown(s, how); }

int setsockopt(int s, int level, int option, const void* value, socklen_t length) {
  return ::setsockopt(s, level, option, value, length);
}

int getsockopt(int s, int level, int option, void* value, socklen_t& length) {
  return ::getsockopt(s, level, option, value, &length);
}

int ioctlsocket(int s, unsigned long request, int& arg) { return ::ioctl(s, request, &arg); }

// Answers above 0 when the socket is ready, 0 when the time is up and -1 with errno set on an
// error. A negative timeout waits without end, and 0 looks once.
int WaitForSocket(int s, short events, int timeout_ms) {
  // poll ignores a negative descriptor and would just wait out the time.
  if (s < 0) {
    errno = EBADF;
    return -1;
  }
  pollfd wait{s, events, 0};
  const uint64_t start = RkTickCount();
  while (true) {
    int left = timeout_ms;
    if (timeout_ms > 0) {
      const uint64_t spent = MillisecondsSince(start);
      // Only the rest is waited for after a signal: 200 ms into a wait of 500 leaves 300. Without
      // this, repeated signals could stretch the wait without end.
      left = spent >= static_cast<uint64_t>(timeout_ms) ? 0 : timeout_ms - static_cast<int>(spent);
    }
    const int result = ::poll(&wait, 1, left);
    if (result < 0 && errno == EINTR) continue;
    // poll counts a closed descriptor as ready, so it is turned into an error here.
    if (result > 0 && (wait.revents & POLLNVAL) != 0) {
      errno = EBADF;
      return -1;
    }
    // Errors and hang-ups also count as ready, whatever events asked for; the next call on the
    // socket reports them.
    return result;
  }
}

int closesocket(int s) { return ::close(s); }

RawByteString gethostname() {
  utsname name{};
  if (::uname(&name) != 0) return RawByteString();
  return name.nodename;
}

}  // namespace socklayer

socklen_t SockAddrLength(const TVarSin& sin) {
  if (sin.Family == AF_INET) return sizeof(sockaddr_in);
  if (sin.Family == AF_INET6) return sizeof(sockaddr_in6);
  return 0;
}

int FillSockAddr(TVarSin& sin, const RawByteString& host, const RawByteString& port, int family,
                 int protocol, int type, bool prefer_ip4) {
  t_last_resolved_host = host;
  std::memset(&sin, 0, sizeof sin);
  // ResolvePort may throw, which leaves sin zeroed. sin_port lies at the same offset in IPv4 and
  // IPv6 records, so this store serves both.
  sin.AddrIn.sin_port = ResolvePort(port, family, protocol, type);
  if (family != 0) return FillFamily(sin, host, family);
  const int first = prefer_ip4 ? AF_INET : AF_INET6;
  const int second = prefer_ip4 ? AF_INET6 : AF_INET;
  // With family 0 the preferred family goes first; when both fail, the code of the second is
  // returned.
  const int code = FillFamily(sin, host, first);
  if (code == 0) return 0;
  return FillFamily(sin, host, second);
}

RawByteString SockAddrIP(const TVarSin& sin) {
  if (sin.Family == AF_INET) return IPv4Text(sin.AddrIn.sin_addr);
  if (sin.Family == AF_INET6) return IPv6Text(sin.AddrIn6.sin6_addr);
  return RawByteString();
}

uint16_t SockAddrPort(const TVarSin& sin) { return ntohs(sin.AddrIn.sin_port); }

// Family 0 collects both kinds, IPv4 first. A hosts table hit gives just that one IPv4 address,
// and DNS is not asked for further IPv4 ones.
void ResolveNameToIP(const RawByteString& name, int family, int /*protocol*/, int /*type*/,
                     std::vector<RawByteString>& list) {
  list.clear();
  const bool localhost = LowerAscii(name) == "localhost";
  if (family == AF_INET || family == 0) {
    in_addr addr{};
    THostEntry entry;
    if (localhost) {
      list.push_back("127.0.0.1");
    } else if (ParseIPv4(name, addr)) {
      list.push_back(IPv4Text(addr));
    } else if (RkSafeGetHostByName2(name, entry)) {
      in_addr found{htonl(entry.Addr)};
      list.push_back(IPv4Text(found));
    } else {
      std::vector<TIPv4Address> found(255);
      const int32_t n = RkSafeResolveName(name, found);
      for (int32_t i = 0; i < n; ++i) {
        in_addr one{};
        std::memcpy(&one, found[static_cast<size_t>(i)].data(), 4);
        list.push_back(IPv4Text(one));
      }
    }
  }
  if (family == AF_INET6 || family == 0) {
    in6_addr addr{};
    if (localhost) {
      list.push_back("::1");
    } else if (ParseIPv6(name, addr)) {
      list.push_back(IPv6Text(addr));
    } else {
      std::vector<TIPv6Address> found(255);
      const int32_t n = RkSafeResolveName(name, found);
      for (int32_t i = 0; i < n; ++i) {
        in6_addr one{};
        std::memcpy(&one, found[static_cast<size_t>(i)].data(), 16);
        list.push_back(IPv6Text(one));
      }
    }
  }
  // A name that nothing resolves stays unresolved: answering with the local
  // host would send traffic meant for another machine to a local service.
}

// Returns the port in network byte order, or 0 when neither a number nor a service name fits.
uint16_t ResolvePort(const RawByteString& port, int /*family*/, int protocol, int /*type*/) {
  int64_t number = 0;
  size_t i = 0;
  bool negative = false;
  // A sign counts only as part of a number: "+80" is 80 and "-5" throws below.
  if (i < port.size() && (port[i] == '-' || port[i] == '+')) negative = port[i++] == '-';
  const bool digits =
      i < port.size() && port.find_first_not_of("0123456789", i) == RawByteString::npos;
  if (digits) {
    for (; i < port.size(); ++i) {
      number = number * 10 + (port[i] - '0');
      // Stops before a long text can overflow: "99999999" is left at 99999, which the range test
      // refuses.
      if (number > 65535) break;
    }
    if (negative) number = -number;
    if (number < 0 || number > 65535) throw ERangeError("Range check error");
  }
  // Zero, from a name or from the text "0", goes on to the services look-up.
  if (number != 0) return htons(static_cast<uint16_t>(number));
  TProtocolEntry protocol_entry;
  const RawByteString protocol_name =
      ProtocolByNumber(protocol, protocol_entry) ? protocol_entry.Name : RawByteString();
  TServiceEntry service;
  if (!ServiceByName(port, protocol_name, service)) return 0;
  return htons(service.Port);
}

RawByteString ResolveIPToName(const RawByteString& ip, int /*family*/, int /*protocol*/,
                              int /*type*/) {
  std::array<RawByteString, 1> names;
  in_addr addr4{};
  int32_t found;
  if (ParseIPv4(ip, addr4)) {
    // The reverse look-up takes the address as a number in host byte order, hence ntohl.
    found = ReverseLookupIPv4(ntohl(addr4.s_addr), names);
  } else {
    in6_addr addr6{};
    ParseIPv6(ip, addr6);
    TIPv6Address bytes{};
    std::memcpy(bytes.data(), &addr6, 16);
    found = ReverseLookupIPv6(bytes, names);
  }
  return found >= 1 ? names[0] : ip;
}

bool InitSocketLayer() { return true; }
bool DoneSocketLayer() { return true; }

// The reference is to the calling thread's own text, which its next FillSockAddr changes, whether
// or not that host resolves.
const RawByteString& LastResolvedHost() { return t_last_resolved_host; }

bool IsIP(const RawByteString& text) {
  in_addr addr{};
  return ParseIPv4(text, addr);
}

bool IsIP6(const RawByteString& text) {
  in6_addr addr{};
  return ParseIPv6(text, addr);
}

}  // namespace vantorell
