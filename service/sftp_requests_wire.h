#pragma once
// SFTP packets (protocol version 3) as they travel in the session channel:
// a 4-byte length, then the type byte and the body. The connection reads
// one packet into a buffer of its own, takes it apart here into a
// TSFTPRequest whose views point into that buffer (the data of a write is
// never copied again), and puts the handler's reply into the bytes it sends.
//
// A peer that announces a packet larger than kMaxSFTPPacket is not served:
// the connection ends the session instead of buffering it.
#include <cstdint>
#include <string>
#include <string_view>

#include "service/sftp_requests.h"

namespace vantorell {

inline constexpr uint8_t kSFTPInit = 1;
inline constexpr uint8_t kSFTPVersion = 2;
inline constexpr uint32_t kSFTPProtocolVersion = 3;

// Takes apart Packet (the type byte and the body, without the length) into
// Request and its Id. False when the packet is malformed; Id is then set
// when the packet got that far (HasId).
bool ParseSFTPRequest(std::string_view packet, TSFTPRequest& request, uint32_t& id, bool& has_id);

// Appends the reply to the request Id, framed, to Out.
void AppendSFTPReply(uint32_t id, const TSFTPReply& reply, std::string& out);

// The answer to the client's INIT: the version and the extensions served.
void AppendSFTPVersion(std::string& out);

}  // namespace vantorell
