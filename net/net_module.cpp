/*
 * Starts the network parts in dependency order and stops them in exact reverse.
 */
#include "net/net_module.h"

#include "foundation/checkpoints.h"
#include "net/dns_resolver.h"
#include "net/openssl_binding.h"
#include "net/safe_resolver.h"
#include "net/socket_layer.h"

namespace vantorell {

void InitializeNet() {
  InitializeDnsResolver();
  InitializeSafeResolver();
  // Only creates the lock that guards OpenSSL; the library itself is loaded later, by the first
  // InitSSLIntf.
  InitializeOpenSSLBinding();
  CP("blocksock ini");
  InitSocketLayer();
  TWSAData data;
  socklayer::WSAStartup(0x0202, data);
  CP("blocksock done");
}

void FinalizeNet() {
  socklayer::WSACleanup();
  DoneSocketLayer();
  FinalizeOpenSSLBinding();
  FinalizeSafeResolver();
  FinalizeDnsResolver();
}

}  // namespace vantorell
