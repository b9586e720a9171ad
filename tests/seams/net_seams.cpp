#include "seams/net_seams.h"

#include "foundation/critical_section.h"
#include "net/dns_resolver.h"
#include "net/openssl_binding.h"

namespace vantorell {

namespace {

TNetSeam& Seam() {
  // Never destroyed: a socket on a late thread still finds it.
  static TNetSeam* seam = new TNetSeam();
  return *seam;
}

}  // namespace

// The definition that the network code's weak reference finds in a program
// that calls a setter of this file (the linker takes the file in only then).
const TNetSeam* NetSeam() { return &Seam(); }

void SetResolverSeamsForTesting(const RawByteString& folder, uint16_t port, int32_t timeout_ms) {
  TNetSeam& seam = Seam();
  {
    TRkLockGuard guard(seam.ResolverLock);
    seam.ResolverFolder = folder;
    seam.ResolverPort = port;
    seam.ResolverTimeoutMs = timeout_ms;
  }
  // The set-up reads the files with the new choice now.
  InitializeDnsResolver();
}

void ResetResolverSeamsForTesting() { SetResolverSeamsForTesting(RawByteString(), 53, 5000); }

void SetSSLLibPairsForTesting(const TSSLLibPair* pairs) { Seam().SSLLibPairs.store(pairs); }

void ResetOpenSSLForTesting() {
  FinalizeOpenSSLBinding();
  InitializeOpenSSLBinding();
}

void SetLibraryLinkFolderForTesting(const char* folder) { Seam().LibraryLinkFolder.store(folder); }

void SetSafeLookupSeamForTesting(SafeLookupSeamFunc seam) { Seam().SafeLookup.store(seam); }

void SetSafeResolverLockWaitForTesting(int64_t ms) { Seam().SafeResolverLockWaitMs.store(ms); }

void SetDefaultReplyTimeoutForTesting(int32_t ms) { Seam().DefaultReplyTimeoutMs.store(ms); }

void SetCommandHttpGetMaxBodyForTesting(int64_t bytes) {
  Seam().CommandHttpGetMaxBody.store(bytes);
}

void SetThrottleClockForTesting(ThrottleTickFunc tick, ThrottleSleepFunc sleep) {
  TNetSeam& seam = Seam();
  seam.ThrottleTick.store(tick);
  seam.ThrottleSleep.store(sleep);
}

void SetNetSleepForTesting(NetSleepFunc sleep) { Seam().Sleep.store(sleep); }

}  // namespace vantorell
