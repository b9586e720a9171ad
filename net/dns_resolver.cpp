/*
 * Answers name, address, protocol and service look-ups from system files and from name servers
 * over UDP. The set-up path builds one read-only state from "hosts" and "resolv.conf" and
 * publishes it under the module lock; a look-up takes a shared pointer to it and then works
 * without that lock. Server look-ups go through the servers in order: build a question, exchange
 * one datagram on a fresh socket, parse the reply, follow aliases. Before the first InitResolver
 * and after FinalizeDnsResolver the state holds no servers, so those look-ups return 0.
 */
#include "net/dns_resolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

#include "foundation/clocks.h"
#include "foundation/critical_section.h"
#include "foundation/descriptor_io.h"
#include "net/dns_message.h"
#include "net/net_test_seam.h"
#include "system/file_api.h"
#include "system/responsive_wait.h"

namespace vantorell {
namespace {

// The first question has depth 0 and an alias is followed while the depth is below 10, so a chain
// costs at most eleven exchanges: at 5,000 ms each, up to 55 seconds for one server.
constexpr int kMaxAliasDepth = 10;
// Addresses that the IPv6 look-up takes from IPv4 at most.
constexpr size_t kMappedFallbackCount = 9;

// What the set-up read; replaced as a whole, read through shared snapshots so
// that a look-up never sees a table being rebuilt.
struct TResolverState {
  RawByteString Folder = "/etc/";
  std::vector<THostEntry> Hosts;
  std::vector<uint32_t> Servers;
  RawByteString Domain;
  uint16_t Port = 53;
  int32_t TimeoutMs = 5000;
};

struct TResolverModule {
  std::mutex Lock;
  // Starts as an empty state rather than null, so a snapshot can be dereferenced even before the
  // first set-up.
  std::shared_ptr<const TResolverState> State = std::make_shared<TResolverState>();
  TDateTime LastSetup = 0;
};

TResolverModule& Module() {
  // Never destroyed: a look-up on a late thread still finds a valid object.
  static TResolverModule* module = new TResolverModule();
  return *module;
}

// Copying the shared pointer under the lock keeps the tables alive for the caller, even when
// another state is put in place meanwhile.
std::shared_ptr<const TResolverState> Snapshot() {
  TResolverModule& module = Module();
  TRkLockGuard guard(module.Lock);
  return module.State;
}

// The whole file, or nothing when it is missing or unreadable.
RawByteString ReadWholeFile(const RawByteString& path) {
  RawByteString text;
  const int fd = OpenPath(path, O_RDONLY);
  if (fd < 0) return text;
  // A read that fails halfway must not leave a cut text, which the parsers would take for a
  // complete file.
  if (!ReadWholeDescriptor(fd, text)) text.clear();
  close(fd);
  return text;
}

std::shared_ptr<TResolverState> LoadState(const RawByteString& folder, uint16_t port,
                                          int32_t timeout_ms) {
  auto state = std::make_shared<TResolverState>();
  state->Folder = folder;
  state->Port = port;
  state->TimeoutMs = timeout_ms;
  // The hosts come first because the resolv.conf parser is handed the finished host table.
  state->Hosts = ParseHostsText(ReadWholeFile(folder + "hosts"));
  TResolvConf conf = ParseResolvConfText(ReadWholeFile(folder + "resolv.conf"), state->Hosts);
  state->Servers = std::move(conf.Servers);
  state->Domain = std::move(conf.Domain);
  return state;
}

// The folder, port and time-out a set-up reads with: the system's, or what a
// test program chose.
struct TResolverSetup {
  RawByteString Folder = "/etc/";
  uint16_t Port = 53;
  int32_t TimeoutMs = 5000;
};

// InitResolver calls this with the module lock held, and the seam's lock is taken inside it. Code
// that holds ResolverLock must therefore not start a look-up, or the two locks can deadlock.
TResolverSetup ChosenSetup() {
  TResolverSetup setup;
  if (NetSeam != nullptr) {
    if (const TNetSeam* seam = NetSeam()) {
      TRkLockGuard guard(seam->ResolverLock);
      // An empty folder leaves all three defaults in place; a port or time-out set without a
      // folder has no effect.
      if (!seam->ResolverFolder.empty()) {
        setup.Folder = seam->ResolverFolder;
        setup.Port = seam->ResolverPort;
        setup.TimeoutMs = seam->ResolverTimeoutMs;
      }
    }
  }
  return setup;
}

uint16_t RandomQueryId() {
  uint16_t id = 0;
  RetryOnInterrupt([&] { return getrandom(&id, sizeof id, 0); });
  return id;
}

// One query to one server and its reply datagram; false when no reply came.
bool Exchange(const TResolverState& state, uint32_t server, const RawByteString& query,
              RawByteString& reply) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(state.Port);
  // Servers are kept as numbers in host order, hence the swap.
  to.sin_addr.s_addr = htonl(server);
  // A connected datagram socket takes replies from that server and port only.
  bool ok =
      connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      send(fd, query.data(), query.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(query.size());
  if (ok) {
    // A stopping service does not wait for the server: the stop event ends
    // the wait.
    pollfd wait[2] = {{fd, POLLIN, 0}, {StopEventFd(), POLLIN, 0}};
    // A negative stop descriptor means there is no stop event, and only the socket is polled.
    const nfds_t count = wait[1].fd >= 0 ? 2 : 1;
    const uint64_t start = RkTickCount();
    int ready;
    do {
      // The time left is worked out anew after a signal, so interruptions do not lengthen the
      // wait: with 5,000 ms and a signal after 1,200, the next poll gets 3,800. At 0 or below the
      // loop ends as a time-out.
      const int64_t left =
          static_cast<int64_t>(state.TimeoutMs) - static_cast<int64_t>(MillisecondsSince(start));
      ready = left > 0 && !StopEventSet() ? poll(wait, count, static_cast<int>(left)) : 0;
    } while (ready < 0 && errno == EINTR);
    // The stop event or a socket error alone can also wake poll; neither counts as a reply.
    ok = ready > 0 && (wait[0].revents & POLLIN) != 0 && !StopEventSet();
  }
  if (ok) {
    // This holds 12 + 512 = 524 octets; recv drops whatever a longer datagram has beyond that.
    char buffer[kDnsMessageSize];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    ok = n >= static_cast<ssize_t>(kDnsHeaderSize);
    if (ok) reply.assign(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

// Asks one server for Name; the number of records stored, or -1 for a failed
// exchange. An alias is asked again at the same server, ten deep at most.
int32_t AskServer(const TResolverState& state, uint32_t server, const RawByteString& name,
                  uint16_t qtype, size_t capacity, int depth, std::vector<RawByteString>& out) {
  // Cleared first, so that a caller going on to the next server after a failure holds no records
  // of the one before.
  out.clear();
  if (StopEventSet()) return -1;
  RawByteString question;
  if (!BuildQuestion(name, qtype, question)) return -1;
  const uint16_t id = RandomQueryId();
  RawByteString reply;
  if (!Exchange(state, server, BuildQuery(id, question), reply)) return -1;
  // The capacity also limits how many answer records are examined, so records of other types or
  // owners use up part of it.
  TDnsReply answer = ParseDnsReply(reply, id, question, name, qtype, capacity);
  if (!answer.Ok) return -1;
  if (!answer.Alias.empty()) {
    if (depth >= kMaxAliasDepth) return -1;
    // The recursion builds a new question under a new ID, and the reply is then checked against
    // the alias instead of the first name.
    return AskServer(state, server, answer.Alias, qtype, capacity, depth + 1, out);
  }
  out = qtype == kDnsTypePTR ? std::move(answer.Names) : std::move(answer.Addresses);
  if (out.size() > capacity) out.resize(capacity);
  return static_cast<int32_t>(out.size());
}

// Reads exactly N octets of each record. The reply parser lets through only 4 for A and 16 for
// AAAA, and mapped addresses are built as 10 + 2 + 4 = 16.
template <size_t N>
void CopyAddresses(const std::vector<RawByteString>& found,
                   std::span<std::array<uint8_t, N>> addresses) {
  for (size_t i = 0; i < found.size() && i < addresses.size(); ++i) {
    std::copy_n(found[i].begin(), N, addresses[i].begin());
  }
}

// An answer without usable records (0) moves on to the next server; a failed exchange (-1) ends
// the walk here, unlike in ResolveName.
int32_t ReverseLookup(const RawByteString& query_name, std::span<RawByteString> names) {
  const auto state = Snapshot();
  int32_t result = 0;
  std::vector<RawByteString> found;
  for (uint32_t server : state->Servers) {
    result = AskServer(*state, server, query_name, kDnsTypePTR, names.size(), 0, found);
    if (result != 0) break;
  }
  for (size_t i = 0; i < found.size() && i < names.size(); ++i) names[i] = found[i];
  return result;
}

RawByteString DottedQuad(uint32_t addr) {
  return std::to_string(addr >> 24) + "." + std::to_string((addr >> 16) & 0xFF) + "." +
         std::to_string((addr >> 8) & 0xFF) + "." + std::to_string(addr & 0xFF);
}

}  // namespace

void InitializeDnsResolver() {
  TResolverModule& module = Module();
  {
    // This lock must be released before InitResolver takes it again, since std::mutex is not
    // recursive. Zeroing LastSetup makes that call read the files however recent the last set-up
    // was.
    TRkLockGuard guard(module.Lock);
    module.LastSetup = 0;
  }
  InitResolver();
}

// Look-ups already running finish on the state they hold; later ones get the defaults, without
// hosts or servers.
void FinalizeDnsResolver() {
  TResolverModule& module = Module();
  TRkLockGuard guard(module.Lock);
  module.State = std::make_shared<TResolverState>();
}

void InitResolver() {
  TResolverModule& module = Module();
  TRkLockGuard guard(module.Lock);
  const TDateTime now = NowUTC();
  // Times are in days, and 1/8640 of a day is 10 seconds (86,400 / 8,640).
  if (now - module.LastSetup <= 1.0 / 8640) return;
  // A new snapshot: look-ups that run meanwhile keep the one they took.
  const TResolverSetup setup = ChosenSetup();
  // The files are read with the lock held, so a look-up that starts now waits in Snapshot until
  // the new state is in place.
  module.State = LoadState(setup.Folder, setup.Port, setup.TimeoutMs);
  module.LastSetup = now;
}

// Both a failure and an answer without records lead to the next server, so without a hit the
// result is that of the last server asked: 0 from the first and -1 from the second gives -1.
int32_t ResolveName(const RawByteString& name, std::span<TIPv4Address> addresses) {
  const auto state = Snapshot();
  if (addresses.empty()) return 0;
  int32_t result = 0;
  std::vector<RawByteString> found;
  for (uint32_t server : state->Servers) {
    result = AskServer(*state, server, name, kDnsTypeA, addresses.size(), 0, found);
    if (result >= 1) break;
  }
  if (result > 0) CopyAddresses<4>(found, addresses);
  return result;
}

// Only -1 turns to IPv4; an answer without AAAA records gives 0 and moves on. ResolveName goes
// through the whole server list again, so two silent servers cost 2 * (5 + 10) = 30 seconds.
int32_t ResolveNameIPv6(const RawByteString& name, std::span<TIPv6Address> addresses) {
  const auto state = Snapshot();
  if (addresses.empty()) return 0;
  int32_t result = 0;
  std::vector<RawByteString> found;
  for (uint32_t server : state->Servers) {
    result = AskServer(*state, server, name, kDnsTypeAAAA, addresses.size(), 0, found);
    if (result == -1) {
      // No usable AAAA answer from this server: its answer comes from IPv4.
      found.clear();
      std::array<TIPv4Address, 10> v4{};
      const int32_t n = ResolveName(name, v4);
      if (n <= 0) {
        result = -1;
      } else {
        // With ten IPv4 addresses found and room for sixteen, nine are taken.
        const size_t take =
            std::min({static_cast<size_t>(n), kMappedFallbackCount, addresses.size()});
        for (size_t i = 0; i < take; ++i) {
          RawByteString mapped(10, '\0');
          mapped += "\xFF\xFF";
          mapped.append(reinterpret_cast<const char*>(v4[i].data()), 4);
          found.push_back(std::move(mapped));
        }
        result = static_cast<int32_t>(take);
      }
    }
    if (result > 0) break;
  }
  if (result > 0) CopyAddresses<16>(found, addresses);
  return result;
}

// The lowest octet comes first: 0x01020304 gives the parts 4, 3, 2, 1 before the suffix.
RawByteString ReverseNameIPv4(uint32_t addr) {
  return std::to_string(addr & 0xFF) + "." + std::to_string((addr >> 8) & 0xFF) + "." +
         std::to_string((addr >> 16) & 0xFF) + "." + std::to_string(addr >> 24) + ".in-addr.arpa";
}

// Goes from the last octet to the first, low half before high half, so a last octet of 0xAB starts
// the name with "b.a.". The 16 octets give 64 characters and the suffix 8, hence the 72 reserved.
RawByteString ReverseNameIPv6(const TIPv6Address& addr) {
  static constexpr char kDigits[] = "0123456789abcdef";
  RawByteString name;
  name.reserve(72);
  for (size_t i = addr.size(); i-- > 0;) {
    name.push_back(kDigits[addr[i] & 0x0F]);
    name.push_back('.');
    name.push_back(kDigits[addr[i] >> 4]);
    name.push_back('.');
  }
  return name + "ip6.arpa";
}

int32_t ReverseLookupIPv4(uint32_t addr, std::span<RawByteString> names) {
  return ReverseLookup(ReverseNameIPv4(addr), names);
}

int32_t ReverseLookupIPv6(const TIPv6Address& addr, std::span<RawByteString> names) {
  return ReverseLookup(ReverseNameIPv6(addr), names);
}

bool HostsLookupByName(const RawByteString& name, THostEntry& entry) {
  const auto state = Snapshot();
  const THostEntry* found = FindHost(state->Hosts, name);
  if (found == nullptr) return false;
  // The entry is copied because the found one belongs to the snapshot, which may be freed on
  // return.
  entry = *found;
  return true;
}

// Only the folder comes from the snapshot; the file is read after the lock is released. Entry
// stays untouched when nothing matches.
bool ProtocolByNumber(int32_t number, TProtocolEntry& entry) {
  const auto state = Snapshot();
  auto found = FindProtocolByNumber(ReadWholeFile(state->Folder + "protocols"), number);
  if (!found) return false;
  entry = std::move(*found);
  return true;
}

bool ServiceByName(const RawByteString& name, const RawByteString& protocol, TServiceEntry& entry) {
  const auto state = Snapshot();
  auto found = FindServiceByName(ReadWholeFile(state->Folder + "services"), name, protocol);
  if (!found) return false;
  entry = std::move(*found);
  return true;
}

bool ServiceByPort(uint16_t port, const RawByteString& protocol, TServiceEntry& entry) {
  const auto state = Snapshot();
  auto found = FindServiceByPort(ReadWholeFile(state->Folder + "services"), port, protocol);
  if (!found) return false;
  entry = std::move(*found);
  return true;
}

std::vector<RawByteString> ResolverServers() {
  std::vector<RawByteString> servers;
  for (uint32_t server : Snapshot()->Servers) servers.push_back(DottedQuad(server));
  return servers;
}

RawByteString ResolverDomain() { return Snapshot()->Domain; }

}  // namespace vantorell
