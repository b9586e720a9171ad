#pragma once
// The one road by which the system's own socket code turns host names into
// addresses: five kinds of look-up (the C library's getaddrinfo and
// gethostbyname; the hosts table, IPv4 and IPv6 look-ups of the system's own
// resolver, net/dns_resolver.h), each serialised through a cache and its lock,
// and answered again from the cache for an hour (a failed getaddrinfo for a
// minute).
//
// Look-ups through one cache never run at the same time: the cache's lock is
// held for the whole look-up, on the asking thread, and a caller that cannot
// get its turn within 60 seconds fails instead of waiting for ever. The two
// caches (AddrInfoCache for getaddrinfo, HostCache for the other four) never
// hold each other's lock.
//
// Answers handed out (an addrinfo list, a hostent record) share ownership of
// their cache entry: they stay valid until the caller drops them, even when
// another thread deletes the entry meanwhile. Any thread may call everything
// between InitializeSafeResolver and FinalizeSafeResolver.
#include <netdb.h>

#include <cstdint>
#include <memory>
#include <span>

#include "foundation/types.h"
#include "net/dns_resolver.h"

namespace vantorell {

// An addrinfo list or hostent record handed out by the caches.
using TRkAddrInfoList = std::shared_ptr<const addrinfo>;
using TRkHostEnt = std::shared_ptr<const hostent>;

// Module start-up and shut-down (net module).
void InitializeSafeResolver();
void FinalizeSafeResolver();

// getaddrinfo through AddrInfoCache. 0 with Res set on success; otherwise
// the getaddrinfo error code, or 3 when the cache's lock was not taken in
// time or the look-up raised (Res empty then).
int32_t RkSafeGetAddrInfo(const RawByteString& host, const RawByteString& service,
                          const addrinfo* hints, TRkAddrInfoList& res);
// Gives a list back; it is freed once no cache entry and no caller holds it.
void RkSafeFreeAddrInfo(TRkAddrInfoList& list);
// gethostbyname through HostCache: a self-contained record (name and the
// first address only), or empty with errno set to the look-up's error code
// (3 when the lock was not taken in time).
TRkHostEnt RkSafeGetHostByName(const RawByteString& name);
// The hosts-table look-up; on false errno is set as above. Misses are kept
// for the hour too.
bool RkSafeGetHostByName2(const RawByteString& name, THostEntry& entry);
// The DNS look-ups: the number of addresses copied (at most the span's
// size), the look-up's result 0 or below, or -1 when the lock was not taken
// in time (errno 3). Look-ups without an address are not kept.
int32_t RkSafeResolveName(const RawByteString& name, std::span<TIPv4Address> addresses);
int32_t RkSafeResolveName(const RawByteString& name, std::span<TIPv6Address> addresses);

// Deletes the entries older than an hour, at most once an hour (every
// operation but RkSafeFreeAddrInfo calls it first).
void PurgeResolverCaches();

// The key part for a hints record: "flags/family/protocol/socktype", or
// "0/0/0/0" without hints.
RawByteString HintsKeyPart(const addrinfo* hints);

}  // namespace vantorell
