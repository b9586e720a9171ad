#include "seams/unverified_tls.h"

#include <atomic>

#include "net/tls_plugin.h"

namespace vantorell {

namespace {
std::atomic<bool> unverified_allowed{false};
}  // namespace

// The definition that the plug-ins' weak reference finds in a test program
// that calls AllowUnverifiedTLSForTesting (the linker takes this file in
// only then).
bool UnverifiedTLSPermitted() { return unverified_allowed.load(); }

namespace test {

void AllowUnverifiedTLSForTesting(bool allow) { unverified_allowed.store(allow); }

}  // namespace test
}  // namespace vantorell
