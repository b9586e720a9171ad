#include "net/net_module.h"

#include "foundation/checkpoints.h"
#include "net/dns_resolver.h"
#include "net/safe_resolver.h"
#include "net/socket_layer.h"

namespace vantorell {

void InitializeNet() {
  InitializeDnsResolver();
  InitializeSafeResolver();
  CP("blocksock ini");
  InitSocketLayer();
  TWSAData data;
  socklayer::WSAStartup(0x0202, data);
  CP("blocksock done");
}

void FinalizeNet() {
  socklayer::WSACleanup();
  DoneSocketLayer();
  FinalizeSafeResolver();
  FinalizeDnsResolver();
}

}  // namespace vantorell
