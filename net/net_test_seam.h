#pragma once
// TNetSeam: what a test program may change in the network code: the
// resolver's folder, port and time-out, the OpenSSL file names tried, the
// folder of library links, a call before every safe-resolver look-up and
// that resolver's lock wait, the HTTP client's default reply wait, the body
// limit of a command's HTTP GET, the clock of the bandwidth limit and the
// HTTP client's sleeps between attempts. Only
// the test-seam library defines NetSeam; in the service program the weak
// reference stays unresolved and every reader falls back to the system's
// own values after one null check.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "foundation/types.h"

namespace vantorell {

struct TSSLLibPair;

// Called with the kind and host right before a safe-resolver look-up runs.
using SafeLookupSeamFunc = void (*)(int kind, const RawByteString& host);
// The 32-bit tick count and the sleep behind the bandwidth limit.
using ThrottleTickFunc = uint32_t (*)();
using ThrottleSleepFunc = void (*)(uint32_t ms);
// The HTTP client's sleep between attempts (NetSleep).
using NetSleepFunc = void (*)(uint32_t ms);

struct TNetSeam {
  // The folder of "hosts", "resolv.conf", "protocols" and "services" (with
  // its trailing "/"; empty: "/etc/"), the port the name servers are asked
  // on and the time-out of one exchange. Read under ResolverLock.
  mutable std::mutex ResolverLock;
  RawByteString ResolverFolder;
  uint16_t ResolverPort = 53;
  int32_t ResolverTimeoutMs = 5000;
  // The OpenSSL file-name pairs tried, in order, ending with a pair of null
  // names (null: the built-in table).
  std::atomic<const TSSLLibPair*> SSLLibPairs{nullptr};
  // The folder in which a cryptography library's candidates are looked at
  // for links (null: "/usr/lib/").
  std::atomic<const char*> LibraryLinkFolder{nullptr};
  // Null: none. It may throw.
  std::atomic<SafeLookupSeamFunc> SafeLookup{nullptr};
  // How long a safe-resolver operation waits for a cache's lock (0: 60,000 ms).
  std::atomic<int64_t> SafeResolverLockWaitMs{0};
  // The HTTP client's reply wait when none is set (0: 60,000 ms).
  std::atomic<int32_t> DefaultReplyTimeoutMs{0};
  // Most bytes of a body fetched by a command line's HTTP GET (0: 1 MiB).
  std::atomic<int64_t> CommandHttpGetMaxBody{0};
  // Null: the system's tick count and sleep.
  std::atomic<ThrottleTickFunc> ThrottleTick{nullptr};
  std::atomic<ThrottleSleepFunc> ThrottleSleep{nullptr};
  // Null: the responsive sleep.
  std::atomic<NetSleepFunc> Sleep{nullptr};
};

const TNetSeam* NetSeam() __attribute__((weak));

}  // namespace vantorell
