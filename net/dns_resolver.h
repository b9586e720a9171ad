#pragma once
// The system's own resolver: host names, addresses, protocols and services
// from the files "hosts", "resolv.conf", "protocols" and "services" in "/etc/"
// and from the configured name servers, asked directly over UDP (IPv4 only,
// port 53, one attempt of 5,000 ms per server, one server after the other),
// without the C library's resolver. It keeps no cache of answers (the safe
// resolver, net/safe_resolver.h, does).
//
// "hosts" and "resolv.conf" are read when the module starts (InitResolver);
// changes take effect at the next start of the program. "protocols" and
// "services" are read anew on every call.
//
// Every look-up may run on any thread, several at a time: each DNS exchange
// uses its own socket and the tables are read-only snapshots after start-up.
// No operation raises; look-ups report failure in their result: the number of
// entries stored from index 0 on, 0 when no usable record was found (also
// with no servers), -1 when the look-up failed.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "foundation/types.h"
#include "net/resolver_files.h"

namespace vantorell {

// Network order, 4 and 16 octets.
using TIPv4Address = std::array<uint8_t, 4>;
using TIPv6Address = std::array<uint8_t, 16>;

// Module start-up and shut-down (net module).
void InitializeDnsResolver();
void FinalizeDnsResolver();

// Reads "hosts" and "resolv.conf" again, unless a look-up runs or the last
// set-up is less than 10 seconds old.
void InitResolver();

// A records of Name; as many as Addresses holds at most.
int32_t ResolveName(const RawByteString& name, std::span<TIPv4Address> addresses);
// AAAA records of Name; a server whose AAAA exchange fails is answered from
// IPv4 instead, as IPv4-mapped addresses (at most nine).
int32_t ResolveNameIPv6(const RawByteString& name, std::span<TIPv6Address> addresses);
// PTR names of an IPv4 address (a number, first octet most significant),
// asked as "d.c.b.a.in-addr.arpa".
int32_t ReverseLookupIPv4(uint32_t addr, std::span<RawByteString> names);
// PTR names of an IPv6 address, asked under "ip6.arpa".
int32_t ReverseLookupIPv6(const TIPv6Address& addr, std::span<RawByteString> names);

// The last line of the hosts file whose name or alias matches; asks no server.
bool HostsLookupByName(const RawByteString& name, THostEntry& entry);
bool ProtocolByNumber(int32_t number, TProtocolEntry& entry);
// Protocol may be empty (any protocol).
bool ServiceByName(const RawByteString& name, const RawByteString& protocol, TServiceEntry& entry);
bool ServiceByPort(uint16_t port, const RawByteString& protocol, TServiceEntry& entry);

// The name servers as dotted texts, and the domain text (for reports).
std::vector<RawByteString> ResolverServers();
RawByteString ResolverDomain();

// The reverse-look-up names.
RawByteString ReverseNameIPv4(uint32_t addr);
RawByteString ReverseNameIPv6(const TIPv6Address& addr);

}  // namespace vantorell
