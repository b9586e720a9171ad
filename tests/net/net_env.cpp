// Starts the network client once for the whole test program, as start-up
// would, and points its resolver at a fixture folder that names no server.
#include <gtest/gtest.h>

#include "loopback_peers.h"
#include "net/net_module.h"
#include "net/tls_plugin.h"

namespace {
class NetEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    vantorell::InitializeNet();
    vantorell::test::UseQuietResolver();
    // Most tests have no CA bundle; the warning about it is tested alone.
    vantorell::NoCACertWarning.store(true);
  }
  void TearDown() override { vantorell::FinalizeNet(); }
};
const testing::Environment* const kNetEnvironment =
    testing::AddGlobalTestEnvironment(new NetEnvironment);
}  // namespace
