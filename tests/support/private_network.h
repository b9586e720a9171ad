#pragma once
// Runs a part of a test in a network of its own: a new network namespace
// with nothing but its loopback interface, so that fixed ports (the web
// server's 8949, which the program's own commands always ask) are free
// whatever else runs on the machine, other tests included. Needs root (or
// CAP_SYS_ADMIN); the programs that the part starts share its network.
#include <functional>
#include <string>

namespace vantorell::test {

// Runs Body on a thread of its own that has moved into a new network
// namespace; waits for it. False (and Body not run) when the namespace
// cannot be made; Why then says why.
bool RunInPrivateNetwork(const std::function<void()>& body, std::string* why = nullptr);

// True on a thread that RunInPrivateNetwork runs.
bool InPrivateNetwork();

// Gives the private network's loopback interface a further IPv4 address
// (a /32, such as one of the documentation network 192.0.2.0/24), so that a
// part can be reached at an address outside the loopback network as from
// another machine. Only on a thread that RunInPrivateNetwork runs; false
// (Why says why) when the address cannot be added.
bool AddLocalAddress(const std::string& ipv4, std::string* why = nullptr);

}  // namespace vantorell::test
