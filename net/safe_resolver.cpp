/*
 * Serves host look-ups from two maps, each guarded by its own lock. An operation purges when due,
 * takes the map's lock with a time limit, searches for an entry young enough, and otherwise runs
 * the look-up with the lock still held, so a second caller for the same name waits and then finds
 * a stored answer. It hands out a copy, or a pointer sharing ownership of the entry. Operations
 * differ in key, look-up kind and which failures they store. InitializeSafeResolver has to run
 * first, and no operation may be under way when FinalizeSafeResolver deletes the maps.
 */
#include "net/safe_resolver.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <vector>

#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "foundation/critical_section.h"
#include "foundation/exceptions.h"
#include "net/net_test_seam.h"

namespace vantorell {
namespace {

constexpr TDateTime kSuccessWindow = 1.0 / 24;    // one hour
constexpr TDateTime kFailureWindow = 1.0 / 1440;  // one minute
// One millisecond short of an hour, because the test against it is "<=": the purge is due from
// 3600000 ms on.
constexpr uint64_t kPurgeIntervalMs = 3599999;
// Places given to a DNS look-up whatever the caller's span holds, so that a stored answer can also
// serve a later caller who asks for more.
constexpr int kAddressPlaces = 255;
// The getaddrinfo failures that are kept: the name is not known (-2), and 1.
constexpr int32_t kNameNotKnown = EAI_NONAME;

// These numbers are not the ones in the HostCache keys: kinds 3, 4 and 5 are stored under "{2}",
// "{3}" and "{4}".
enum TLookupKind : uint8_t {
  kKindAddrInfo = 0,
  kKindHostByName = 2,
  kKindHostsTable = 3,
  kKindResolve4 = 4,
  kKindResolve6 = 5,
};

// One look-up and its answer. Answers handed out hold the entry alive.
class TRkSafeInternetInfoClass {
 public:
  TRkSafeInternetInfoClass(uint8_t kind, RawByteString host) : Kind(kind), Host(std::move(host)) {}
  // Runs when the last owner lets go, which may be a caller long after the map dropped the entry.
  ~TRkSafeInternetInfoClass() {
    if (AddrInfo != nullptr) freeaddrinfo(AddrInfo);
  }
  // A copy would free AddrInfo twice, and its HostEnt would point into the other entry.
  TRkSafeInternetInfoClass(const TRkSafeInternetInfoClass&) = delete;
  TRkSafeInternetInfoClass& operator=(const TRkSafeInternetInfoClass&) = delete;

  uint8_t Kind;
  RawByteString Host;
  RawByteString Service;
  bool HasHints = false;
  addrinfo Hints{};
  // For kinds 0, 2 and 3, 0 means success; for kinds 4 and 5 it is the number of addresses, so
  // success starts at 1.
  int32_t Result = 0;
  TDateTime Time = 0;
  // Kind 2: the entry's own, self-contained copy of the record.
  hostent HostEnt{};
  RawByteString HostName;
  char* NoAliases[1] = {nullptr};
  unsigned char AddrCopy[16] = {};
  char* AddrList[2] = {nullptr, nullptr};
  // Kind 3.
  THostEntry HostEntry;
  // Kinds 4 and 5.
  std::vector<TIPv4Address> Addresses4;
  std::vector<TIPv6Address> Addresses6;
  // Kind 0.
  addrinfo* AddrInfo = nullptr;
};

using TEntryRef = std::shared_ptr<TRkSafeInternetInfoClass>;

struct TSafeCache {
  explicit TSafeCache(const char* name) : Lock(std::make_unique<TRkCriticalSection>(name)) {}
  std::unique_ptr<TRkCriticalSection> Lock;
  // Keys in lower case: look-ups compare them without case.
  std::map<RawByteString, TEntryRef> Items;
};

struct TSafeCaches {
  TSafeCache AddrInfoCache{"AddrInfoCache"};
  TSafeCache HostCache{"HostCache"};
};

// Null before start-up and after shut-down; the look-ups then report 3 as they do on a lock
// timeout.
std::atomic<TSafeCaches*> g_caches{nullptr};
std::atomic<uint64_t> g_last_purge{0};
constexpr int64_t kLockWaitMs = 60000;

// A seam value of 0 means no override and leaves the 60 seconds in force.
int64_t LockWaitMs() {
  if (NetSeam != nullptr) {
    if (const TNetSeam* seam = NetSeam()) {
      if (const int64_t ms = seam->SafeResolverLockWaitMs.load()) return ms;
    }
  }
  return kLockWaitMs;
}

// Gives back a lock that TryEnterTimeout took, however the scope ends.
class THeldLock {
 public:
  // Takes nothing itself: build it only after the lock was entered, or the destructor releases a
  // lock this thread does not hold.
  explicit THeldLock(TRkCriticalSection& lock) : lock_(lock) {}
  ~THeldLock() {
    try {
      lock_.Release();
    } catch (...) {
      CP("SafeRslvRelEX");
    }
  }
  THeldLock(const THeldLock&) = delete;
  THeldLock& operator=(const THeldLock&) = delete;

 private:
  TRkCriticalSection& lock_;
};

RawByteString LowerKey(RawByteString key) {
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return key;
}

// Takes the cache's lock, or writes the trace line and answers false.
bool EnterCache(TSafeCache& cache, const char* operation) {
  if (cache.Lock->TryEnterTimeout(LockWaitMs())) return true;
  if (GetThreadTrace()) WriteThreadTrace(RawByteString("Timeout waiting for CS in ") + operation);
  return false;
}

// The strings and addresses in found lie in the caller's buffer, which is gone after the look-up,
// so the record's pointers are set to storage inside entry. The entry must therefore stay at its
// address, which holding it by shared_ptr ensures.
void FixHostEntCopy(TRkSafeInternetInfoClass& entry, const hostent& found) {
  entry.HostName = found.h_name != nullptr ? found.h_name : "";
  entry.HostEnt.h_name = entry.HostName.data();
  entry.HostEnt.h_aliases = entry.NoAliases;
  entry.HostEnt.h_addrtype = found.h_addrtype;
  entry.HostEnt.h_length = found.h_length;
  entry.HostEnt.h_addr_list = nullptr;
  // Without an address h_addr_list stays null, so users of the record must test it before reading.
  if (found.h_length > 0 && found.h_addr_list != nullptr && found.h_addr_list[0] != nullptr) {
    const size_t length = std::min<size_t>(static_cast<size_t>(found.h_length), 16);
    std::memcpy(entry.AddrCopy, found.h_addr_list[0], length);
    entry.AddrList[0] = reinterpret_cast<char*>(entry.AddrCopy);
    entry.HostEnt.h_addr_list = entry.AddrList;
  }
}

void PerformLookup(TRkSafeInternetInfoClass& entry) {
  if (NetSeam != nullptr) {
    if (const TNetSeam* seam = NetSeam()) {
      if (SafeLookupSeamFunc call = seam->SafeLookup.load()) call(entry.Kind, entry.Host);
    }
  }
  switch (entry.Kind) {
    case kKindAddrInfo:
      entry.Result =
          getaddrinfo(entry.Host.c_str(), entry.Service.empty() ? nullptr : entry.Service.c_str(),
                      entry.HasHints ? &entry.Hints : nullptr, &entry.AddrInfo);
      break;
    case kKindHostByName: {
      hostent found{};
      hostent* result = nullptr;
      int error = 0;
      std::vector<char> buffer(4096);
      int rc;
      // ERANGE means the buffer was too small. It doubles from 4096 bytes up to 1048576; if that
      // is still too small, the loop ends with rc set and the look-up counts as failed.
      while ((rc = gethostbyname_r(entry.Host.c_str(), &found, buffer.data(), buffer.size(),
                                   &result, &error)) == ERANGE &&
             buffer.size() < 1 << 20) {
        buffer.resize(buffer.size() * 2);
      }
      if (rc == 0 && result != nullptr) {
        FixHostEntCopy(entry, found);
        entry.Result = 0;
      } else {
        entry.HostEnt = hostent{};
        // A failure without an error code becomes 1, since 0 would read as success.
        entry.Result = error != 0 ? error : 1;
      }
      break;
    }
    case kKindHostsTable:
      entry.Result = HostsLookupByName(entry.Host, entry.HostEntry) ? 0 : 1;
      break;
    case kKindResolve4:
      entry.Addresses4.assign(kAddressPlaces, TIPv4Address{});
      entry.Result = ResolveName(entry.Host, entry.Addresses4);
      break;
    case kKindResolve6:
      entry.Addresses6.assign(kAddressPlaces, TIPv6Address{});
      entry.Result = ResolveNameIPv6(entry.Host, entry.Addresses6);
      break;
    default:
      entry.Result = 3;
  }
}

// Runs the look-up on the calling thread; an exception becomes result 3.
void RunLookupWithTimeout(TRkSafeInternetInfoClass& entry) {
  try {
    PerformLookup(entry);
  } catch (const std::exception& e) {
    if (GetThreadTrace()) WriteThreadTrace("Exception in hostname lookup: " + ExceptionMessage(e));
    entry.Result = 3;
  } catch (...) {
    if (GetThreadTrace()) WriteThreadTrace("Exception in hostname lookup: unknown exception");
    entry.Result = 3;
  }
}

// Deletes the stale entries when the lock is free within a second.
void PurgeStaleEntries(TSafeCache& cache) {
  // A busy lock just postpones the clean-up: the look-ups test an entry's age themselves.
  if (!cache.Lock->TryEnterTimeout(1000)) return;
  THeldLock held(*cache.Lock);
  const TDateTime limit = NowUTC() - kSuccessWindow;
  for (auto it = cache.Items.begin(); it != cache.Items.end();) {
    if (!it->second || it->second->Time < limit) {
      it = cache.Items.erase(it);
    } else {
      ++it;
    }
  }
}

// An entry of the cache under Key that is at least as new as Limit; stale
// entries are deleted on the way.
TEntryRef FreshEntry(TSafeCache& cache, const RawByteString& key, TDateTime limit) {
  auto it = cache.Items.find(key);
  if (it == cache.Items.end()) return nullptr;
  if (it->second && it->second->Time >= limit) return it->second;
  // Removed before the new look-up, so if that fails no old entry remains.
  cache.Items.erase(it);
  return nullptr;
}

template <size_t N>
int32_t CopyCachedAddresses(const std::vector<std::array<uint8_t, N>>& cached, int32_t count,
                            std::span<std::array<uint8_t, N>> addresses) {
  // count must not be negative, as the cast would make it huge; SafeResolve returns before this
  // for results below 1. With 3 found, 255 places stored and a span of 1, one address is copied.
  const size_t n = std::min({static_cast<size_t>(count), cached.size(), addresses.size()});
  std::copy_n(cached.begin(), n, addresses.begin());
  return static_cast<int32_t>(n);
}

template <size_t N>
int32_t SafeResolve(const RawByteString& name, std::span<std::array<uint8_t, N>> addresses) {
  constexpr bool kIPv6 = N == 16;
  PurgeResolverCaches();
  TSafeCaches* caches = g_caches.load();
  if (caches == nullptr || !EnterCache(caches->HostCache, "RkSafeResolveName")) {
    errno = 3;
    return -1;
  }
  THeldLock held(*caches->HostCache.Lock);
  // The suffix keeps IPv4 and IPv6 answers apart, and both from the gethostbyname entry stored
  // under the bare name.
  const RawByteString key = LowerKey(name + (kIPv6 ? "{4}" : "{3}"));
  TEntryRef entry = FreshEntry(caches->HostCache, key, NowUTC() - kSuccessWindow);
  if (!entry) {
    auto fresh =
        std::make_shared<TRkSafeInternetInfoClass>(kIPv6 ? kKindResolve6 : kKindResolve4, name);
    RunLookupWithTimeout(*fresh);
    // Nothing found is returned but not stored, so the next call asks again.
    if (fresh->Result < 1) {
      errno = fresh->Result;
      return fresh->Result;
    }
    // The hour starts when the answer arrives, not when the caller began to wait.
    fresh->Time = NowUTC();
    caches->HostCache.Items[key] = fresh;
    entry = std::move(fresh);
  }
  if (entry->Result < 1) return entry->Result;
  if constexpr (kIPv6) {
    return CopyCachedAddresses<16>(entry->Addresses6, entry->Result, addresses);
  } else {
    return CopyCachedAddresses<4>(entry->Addresses4, entry->Result, addresses);
  }
}

}  // namespace

void InitializeSafeResolver() {
  if (g_caches.load() != nullptr) return;
  // Set before the caches are published, or a first call could see the start value 0 and purge at
  // once.
  g_last_purge.store(RkTickCount());
  g_caches.store(new TSafeCaches());
}

// The pointer is cleared before the caches are deleted. Answers still held by callers survive,
// because they own their entries too.
void FinalizeSafeResolver() { std::unique_ptr<TSafeCaches> caches(g_caches.exchange(nullptr)); }

RawByteString HintsKeyPart(const addrinfo* hints) {
  if (hints == nullptr) return "0/0/0/0";
  // A record with these four fields at zero gives the same text as no record and so shares its
  // entry. On Linux, IPv4 with a stream socket gives "0/2/0/1".
  return std::to_string(hints->ai_flags) + "/" + std::to_string(hints->ai_family) + "/" +
         std::to_string(hints->ai_protocol) + "/" + std::to_string(hints->ai_socktype);
}

void PurgeResolverCaches() {
  TSafeCaches* caches = g_caches.load();
  if (caches == nullptr) return;
  const uint64_t last = g_last_purge.load();
  if (MillisecondsSince(last) <= kPurgeIntervalMs) return;
  // One thread purges; the others go on.
  uint64_t expected = last;
  // Threads that read the same last compete here; the exchange succeeds for one, and the others
  // find the value changed and leave.
  if (!g_last_purge.compare_exchange_strong(expected, RkTickCount())) return;
  PurgeStaleEntries(caches->AddrInfoCache);
  PurgeStaleEntries(caches->HostCache);
  g_last_purge.store(RkTickCount());
}

int32_t RkSafeGetAddrInfo(const RawByteString& host, const RawByteString& service,
                          const addrinfo* hints, TRkAddrInfoList& res) {
  res.reset();
  PurgeResolverCaches();
  // Taken before the wait for the lock, so a new entry's age includes that wait.
  const TDateTime now = NowUTC();
  const TDateTime success_limit = now - kSuccessWindow;
  const TDateTime failure_limit = now - kFailureWindow;
  const RawByteString hints_part = HintsKeyPart(hints);
  const RawByteString key = LowerKey(host + "/" + service + "/" + hints_part);
  TSafeCaches* caches = g_caches.load();
  if (caches == nullptr || !EnterCache(caches->AddrInfoCache, "RkSafeGetAddrInfo (A)")) return 3;
  THeldLock held(*caches->AddrInfoCache.Lock);
  auto& items = caches->AddrInfoCache.Items;

  TEntryRef reuse;
  if (auto it = items.find(key); it != items.end()) {
    const TEntryRef& found = it->second;
    if (found && found->Result == 0 && found->AddrInfo != nullptr && found->Time >= success_limit) {
      reuse = found;
    } else if (found && found->Result != 0 && found->Time >= failure_limit) {
      reuse = found;
    } else if (found && found->Result != 0 && hints != nullptr && hints_part != "0/0/0/0") {
      // A failure that only this combination of hints produces is kept for
      // the hour in which the plain look-up of the host succeeds.
      auto plain = items.find(LowerKey(host + "/" + service + "/0/0/0/0"));
      // What counts here is the age of the plain entry; the failed entry's own age is not tested.
      if (plain != items.end() && plain->second && plain->second->Result == 0 &&
          plain->second->AddrInfo != nullptr && plain->second->Time >= success_limit) {
        reuse = found;
      }
    }
    if (!reuse) items.erase(it);
  }
  if (!reuse) {
    auto entry = std::make_shared<TRkSafeInternetInfoClass>(kKindAddrInfo, host);
    entry->Service = service;
    entry->Time = now;
    if (hints != nullptr) {
      // Only the four fields a hints record may carry are copied.
      entry->HasHints = true;
      entry->Hints.ai_flags = hints->ai_flags;
      entry->Hints.ai_family = hints->ai_family;
      entry->Hints.ai_socktype = hints->ai_socktype;
      entry->Hints.ai_protocol = hints->ai_protocol;
    }
    RunLookupWithTimeout(*entry);
    // Other failures, such as a temporary one, are reported but not stored, so the next call asks
    // again.
    const bool keep = (entry->Result == 0 && entry->AddrInfo != nullptr) ||
                      entry->Result == kNameNotKnown || entry->Result == 1;
    if (keep) items[key] = entry;
    reuse = std::move(entry);
  }
  // The pointer leads to the list but owns the whole entry, so freeaddrinfo waits until this
  // caller has let go too.
  if (reuse->AddrInfo != nullptr) res = TRkAddrInfoList(reuse, reuse->AddrInfo);
  return reuse->Result;
}

void RkSafeFreeAddrInfo(TRkAddrInfoList& list) { list.reset(); }

TRkHostEnt RkSafeGetHostByName(const RawByteString& name) {
  PurgeResolverCaches();
  TSafeCaches* caches = g_caches.load();
  if (caches == nullptr || !EnterCache(caches->HostCache, "RkSafeGetHostByName")) {
    errno = 3;
    return nullptr;
  }
  THeldLock held(*caches->HostCache.Lock);
  // The bare name is the key, and only successes are stored under it.
  const RawByteString key = LowerKey(name);
  if (TEntryRef entry = FreshEntry(caches->HostCache, key, NowUTC() - kSuccessWindow)) {
    return TRkHostEnt(entry, &entry->HostEnt);
  }
  auto entry = std::make_shared<TRkSafeInternetInfoClass>(kKindHostByName, name);
  RunLookupWithTimeout(*entry);
  if (entry->Result != 0) {
    errno = entry->Result;
    return nullptr;
  }
  entry->Time = NowUTC();
  caches->HostCache.Items[key] = entry;
  return TRkHostEnt(entry, &entry->HostEnt);
}

bool RkSafeGetHostByName2(const RawByteString& name, THostEntry& entry) {
  PurgeResolverCaches();
  TSafeCaches* caches = g_caches.load();
  if (caches == nullptr || !EnterCache(caches->HostCache, "RkSafeGetHostByName2")) {
    errno = 3;
    return false;
  }
  THeldLock held(*caches->HostCache.Lock);
  const RawByteString key = LowerKey(name + "{2}");
  TEntryRef cached = FreshEntry(caches->HostCache, key, NowUTC() - kSuccessWindow);
  if (!cached) {
    cached = std::make_shared<TRkSafeInternetInfoClass>(kKindHostsTable, name);
    RunLookupWithTimeout(*cached);
    cached->Time = NowUTC();
    // A miss is remembered for the hour; a look-up that raised is not.
    if (cached->Result == 0 || cached->Result == 1) caches->HostCache.Items[key] = cached;
  }
  if (cached->Result != 0) {
    errno = cached->Result;
    return false;
  }
  entry = cached->HostEntry;
  return true;
}

int32_t RkSafeResolveName(const RawByteString& name, std::span<TIPv4Address> addresses) {
  return SafeResolve<4>(name, addresses);
}

int32_t RkSafeResolveName(const RawByteString& name, std::span<TIPv6Address> addresses) {
  return SafeResolve<16>(name, addresses);
}

}  // namespace vantorell
