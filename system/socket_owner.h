#pragma once
// Who is on the other end of a TCP connection made over the loopback
// network: the user that owns the client's socket. The client's socket is in
// this machine's own socket table, so the kernel can say which user created
// it. Two ways to ask: the kernel's socket diagnostics (a netlink socket of
// the NETLINK_SOCK_DIAG family, one exact look-up) and, where that is not
// available, the text table /proc/net/tcp.
//
// A socket that is no longer whole (TIME_WAIT, or a half-open one of the
// handshake) carries no owner (the kernel shows user 0 for it): such
// sockets are never reported, so that a client that has gone never counts as
// root.
//
// Addresses and ports in host order of the text form ("127.0.0.1", 8949).
// Any thread; no state.
#include <cstdint>
#include <string>

namespace vantorell {

// The owner of the client's socket of the loopback connection from
// ClientAddress:ClientPort to ServerAddress:ServerPort (IPv4 text); false
// when neither way finds it whole.
bool FindLoopbackClientUid(const std::string& client_address, int client_port,
                           const std::string& server_address, int server_port, uint32_t& uid);

// The two ways, one by one.
bool FindClientUidBySockDiag(const std::string& client_address, int client_port,
                             const std::string& server_address, int server_port, uint32_t& uid);
// Table: the path of a table in the format of /proc/net/tcp.
bool FindClientUidInProcTable(const std::string& table, const std::string& client_address,
                              int client_port, const std::string& server_address, int server_port,
                              uint32_t& uid);

}  // namespace vantorell
