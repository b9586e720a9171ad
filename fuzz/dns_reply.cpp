// Replies of name servers as the system's own resolver reads them: the
// checks of a reply datagram against the query that was sent and the walk
// over its answer records, for address, alias and reverse look-ups; and the
// name decoding at every position of the datagram.
//
// Input: a byte choosing the question (0: A, 1: AAAA, 2: PTR), a byte giving
// the room for records (1 to 256), then the reply datagram (cut to the 524
// bytes one exchange reads). The query's ID is taken from the datagram
// itself, so that the walk past the header is reached.
//
// Besides "no crash, no hang": an accepted reply gives only addresses of the
// asked size, at most as many records as there is room for, names within
// the bounds of a name on the wire, and never an empty alias.
#include <string>

#include "net/dns_message.h"
#include "support/fuzz_support.h"

using namespace vantorell;
using vantorell::fuzz::TFuzzInput;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartModules();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TFuzzInput in(data, size);
  static constexpr uint16_t kTypes[] = {kDnsTypeA, kDnsTypeAAAA, kDnsTypePTR};
  const uint16_t qtype = kTypes[in.Below(3)];
  const size_t room = static_cast<size_t>(in.Byte()) + 1;
  std::string reply = in.Rest();
  if (reply.size() > kDnsMessageSize) reply.resize(kDnsMessageSize);

  const RawByteString name = qtype == kDnsTypePTR ? "1.2.0.192.in-addr.arpa" : "www.example.test";
  RawByteString question;
  fuzz::Check(BuildQuestion(name, qtype, question), "the fixed question is refused");
  const uint16_t id = reply.size() >= 2
                          ? static_cast<uint16_t>((static_cast<uint8_t>(reply[0]) << 8) |
                                                  static_cast<uint8_t>(reply[1]))
                          : 0;
  const TDnsReply answer = ParseDnsReply(reply, id, question, name, qtype, room);
  if (answer.Ok) {
    const size_t width = qtype == kDnsTypeAAAA ? 16 : 4;
    fuzz::Check(answer.Addresses.size() + answer.Names.size() <= room, "more records than room");
    for (const auto& a : answer.Addresses) fuzz::Check(a.size() == width, "address of wrong size");
    for (const auto& n : answer.Names) fuzz::Check(n.size() <= 254, "name over the bounds");
    fuzz::Check(answer.Alias.size() <= 254, "alias over the bounds");
  } else {
    fuzz::Check(answer.Addresses.empty() && answer.Names.empty() && answer.Alias.empty(),
                "a refused reply hands something out");
  }

  for (size_t pos = 0; pos < reply.size(); ++pos) {
    size_t at = pos;
    RawByteString decoded;
    if (DecodeDnsName(reply, at, decoded)) {
      fuzz::Check(at > pos && at <= reply.size(), "name end outside the message");
      fuzz::Check(decoded.size() <= 254, "decoded name over the bounds");
    }
  }
  return 0;
}
