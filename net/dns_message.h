#pragma once
// DNS messages of the system's own resolver: the question of a query and the
// walk over a reply datagram. Pure functions over bytes; any thread.
//
// A reply comes from the network and is untrusted. Every read is checked
// against the datagram's length; a name may span at most 255 octets on the
// wire and follow at most 16 compression pointers; label types 0x40 and 0x80
// are refused; an A record must carry 4 data octets and an AAAA record 16.
// The reply must echo the question that was asked, under the query's ID, and
// only records owned by the asked name count. A reply that breaks any of
// these rules, or that is truncated (TC), fails the exchange.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "foundation/types.h"

namespace vantorell {

inline constexpr uint16_t kDnsTypeA = 1;
inline constexpr uint16_t kDnsTypeCNAME = 5;
inline constexpr uint16_t kDnsTypePTR = 12;
inline constexpr uint16_t kDnsTypeAAAA = 28;
inline constexpr uint16_t kDnsClassIN = 1;

// A message is a 12-octet header and a payload of at most 512 octets.
inline constexpr size_t kDnsHeaderSize = 12;
inline constexpr size_t kDnsPayloadSize = 512;
inline constexpr size_t kDnsMessageSize = kDnsHeaderSize + kDnsPayloadSize;
// Longest name text that gets a question.
inline constexpr size_t kDnsMaxQueryName = 506;
// Bounds of a name on the wire.
inline constexpr size_t kDnsMaxNameOctets = 255;
inline constexpr size_t kDnsMaxLabel = 63;
inline constexpr int kDnsMaxPointerHops = 16;

// Builds the question section for Name: one label per piece between dots
// (a trailing dot gives an empty last label), the root octet, the type and
// class IN. False, with nothing built, for an empty name, a name longer than
// 506 characters, a label over 63 octets or an empty label before the last.
bool BuildQuestion(const RawByteString& name, uint16_t qtype, RawByteString& question);

// The whole query: header (ID, only the recursion-desired flag, one
// question) followed by the question.
RawByteString BuildQuery(uint16_t id, const RawByteString& question);

// Decodes the name at Pos of Message (labels joined with ".", no trailing
// dot), following compression pointers. Pos moves past the name as it stands
// at Pos. False for a name that breaks the bounds above.
bool DecodeDnsName(std::string_view message, size_t& pos, RawByteString& name);

// What one reply says about the question.
struct TDnsReply {
  // The reply counts; false means a failed exchange.
  bool Ok = false;
  // A: 4 octets each, AAAA: 16, network order; in the reply's order.
  std::vector<RawByteString> Addresses;
  // PTR: the decoded names.
  std::vector<RawByteString> Names;
  // Set when a CNAME of the asked name ended the walk of an address reply:
  // the name to ask next.
  RawByteString Alias;
};

// Checks Reply against the query that was sent (its ID and question; Name and
// QType as asked) and collects the records of the wanted type owned by Name.
// At most MaxRecords answer records are examined. For an A or AAAA question a
// CNAME owned by Name ends the walk with Alias set (an empty alias fails).
TDnsReply ParseDnsReply(std::string_view reply, uint16_t id, std::string_view question,
                        const RawByteString& name, uint16_t qtype, size_t max_records);

}  // namespace vantorell
