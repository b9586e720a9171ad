#pragma once
// Lets a test switch off the TLS plug-ins' verification of the peer
// (SetVerifyCert(false)); the service program cannot. Put it back with
// AllowUnverifiedTLSForTesting(false).

namespace vantorell::test {

void AllowUnverifiedTLSForTesting(bool allow);

}  // namespace vantorell::test
