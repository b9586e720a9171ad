#pragma once
// Switches of the network code for test programs and fuzz targets (the
// service program has none of them).
#include <cstdint>

#include "foundation/types.h"
#include "net/net_test_seam.h"

namespace vantorell {

struct TSSLLibPair;

// The folder of the resolver's four files (with its trailing "/"), the port
// the name servers are asked on and the time-out of one exchange; "hosts"
// and "resolv.conf" are read from the folder at once. Reset puts back
// "/etc/", 53 and 5,000 ms and reads the files again.
void SetResolverSeamsForTesting(const RawByteString& folder, uint16_t port, int32_t timeout_ms);
void ResetResolverSeamsForTesting();

// The OpenSSL file-name pairs tried, in order, ending with a pair of null
// names (null: the built-in table). The list must outlive its use.
void SetSSLLibPairsForTesting(const TSSLLibPair* pairs);
// Starts the OpenSSL binding afresh: unloads the library and forgets that
// it was unloaded for good, so that the next use loads it again.
void ResetOpenSSLForTesting();
// The folder in which a cryptography library's candidates are looked at
// for links (null: "/usr/lib/"). The text must outlive its use.
void SetLibraryLinkFolderForTesting(const char* folder);

// Called with the kind (0, 2, 3, 4, 5) and host right before every
// safe-resolver look-up that runs (not for answers from the cache), under
// the cache's lock; may throw. Null: none.
void SetSafeLookupSeamForTesting(SafeLookupSeamFunc seam);
// How long a safe-resolver operation waits for a cache's lock (0: 60,000 ms).
void SetSafeResolverLockWaitForTesting(int64_t ms);

// The HTTP client's reply wait when none is set (0: 60,000 ms).
void SetDefaultReplyTimeoutForTesting(int32_t ms);
// Most bytes of a body fetched by a command line's HTTP GET (0: 1 MiB).
void SetCommandHttpGetMaxBodyForTesting(int64_t bytes);

// The tick count and sleep behind a socket's bandwidth limit (null: the
// system's).
void SetThrottleClockForTesting(ThrottleTickFunc tick, ThrottleSleepFunc sleep);

// The HTTP client's sleep between attempts (null: the responsive sleep).
void SetNetSleepForTesting(NetSleepFunc sleep);

}  // namespace vantorell
