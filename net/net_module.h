#pragma once
// Start-up and shut-down of the network client: the system's own resolver
// reads its files, the resolver caches are made and the socket layer starts.
// Called once each, on the main thread, in the fixed module order.
namespace vantorell {

void InitializeNet();
void FinalizeNet();

}  // namespace vantorell
