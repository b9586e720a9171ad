/*
 * Builds DNS queries and takes replies apart, working on byte strings in memory without any
 * network access. BuildQuestion encodes a name with its type, BuildQuery puts the header in front,
 * and ParseDnsReply later gets the same id, question and name to check that a reply belongs to
 * them. Names in replies go through DecodeDnsName, which follows compression pointers under fixed
 * limits. Reply data is bounds-checked before it is read, and a malformed record discards the
 * whole result.
 */
#include "net/dns_message.h"

namespace vantorell {
namespace {

// Reads a 16-bit number in network order. The caller must have checked that pos + 1 lies inside
// the text. The casts keep bytes above 127 from being sign-extended.
uint16_t Read16(std::string_view s, size_t pos) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[pos]) << 8) |
                               static_cast<uint8_t>(s[pos + 1]));
}

void Append16(RawByteString& s, uint16_t value) {
  s.push_back(static_cast<char>(value >> 8));
  s.push_back(static_cast<char>(value & 0xFF));
}

// Plain ASCII folding, independent of the locale, since DNS names compare without regard to ASCII
// case.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// The asked name as a reply spells it: without one trailing dot.
std::string_view OwnerForm(const RawByteString& name) {
  std::string_view s(name);
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

}  // namespace

// Encodes the name as length-prefixed labels, a zero byte for the root, then type and class:
// "a.bc" becomes 01 a 02 b c 00 and four more bytes. The result is built aside, so question is
// empty whenever false is returned.
bool BuildQuestion(const RawByteString& name, uint16_t qtype, RawByteString& question) {
  question.clear();
  if (name.empty() || name.size() > kDnsMaxQueryName) return false;
  RawByteString built;
  // Each dot turns into a length byte, so the labels need one byte more than the name; root, type
  // and class add five.
  built.reserve(name.size() + 6);
  size_t start = 0;
  while (true) {
    const size_t dot = name.find('.', start);
    const size_t end = dot == RawByteString::npos ? name.size() : dot;
    const size_t len = end - start;
    if (len > kDnsMaxLabel) return false;
    // An empty piece is only allowed last (a trailing dot), where it becomes
    // an empty label in front of the root.
    if (len == 0 && dot != RawByteString::npos) return false;
    built.push_back(static_cast<char>(len));
    built.append(name, start, len);
    if (dot == RawByteString::npos) break;
    start = dot + 1;
  }
  built.push_back('\0');
  Append16(built, qtype);
  Append16(built, kDnsClassIN);
  question = std::move(built);
  return true;
}

RawByteString BuildQuery(uint16_t id, const RawByteString& question) {
  RawByteString query;
  query.reserve(kDnsHeaderSize + question.size());
  Append16(query, id);
  Append16(query, 0x0100);  // recursion desired
  Append16(query, 1);       // one question
  // The counts of answer, authority and additional records, all zero in a query.
  Append16(query, 0);
  Append16(query, 0);
  Append16(query, 0);
  query += question;
  return query;
}

// Decodes the name at pos into dotted form without a trailing dot; the root gives an empty name.
// On success pos moves behind the name as stored there, while on failure it stays unchanged.
bool DecodeDnsName(std::string_view message, size_t& pos, RawByteString& name) {
  name.clear();
  size_t at = pos;
  size_t after = 0;  // where the name ends at Pos, once a pointer was followed
  bool jumped = false;
  int hops = 0;
  size_t octets = 1;  // the root
  while (true) {
    if (at >= message.size()) return false;
    const uint8_t b = static_cast<uint8_t>(message[at]);
    if (b == 0) {
      if (!jumped) after = at + 1;
      break;
    }
    const uint8_t kind = b & 0xC0;
    if (kind == 0xC0) {
      if (at + 1 >= message.size()) return false;
      // Pointers may form a circle; the hop limit guarantees an end.
      if (++hops > kDnsMaxPointerHops) return false;
      // The low 14 bits are an offset from the start of the message: C0 0C leads to 12.
      const size_t target =
          (static_cast<size_t>(b & 0x3F) << 8) | static_cast<uint8_t>(message[at + 1]);
      // A pointer leads into the payload only, never into the header.
      if (target < kDnsHeaderSize || target >= message.size()) return false;
      // The first pointer ends the name at its original place, so a pointer at 40 makes pos 42
      // however far the decoding jumps afterwards.
      if (!jumped) after = at + 2;
      jumped = true;
      at = target;
      continue;
    }
    if (kind != 0) return false;  // 0x40 and 0x80: no such label types here
    // Counts the length byte with each label, so the limit applies to the encoded form of the
    // expanded name.
    octets += b + 1;
    if (octets > kDnsMaxNameOctets) return false;
    if (at + 1 + b > message.size()) return false;
    if (!name.empty()) name.push_back('.');
    name.append(message.substr(at + 1, b));
    at += 1 + b;
  }
  pos = after;
  return true;
}

// Checks header and question, then collects the answers that belong to the asked name. Ok is set
// at the very end, and it says that the reply was well-formed, not that it held a usable record:
// the lists may still be empty.
TDnsReply ParseDnsReply(std::string_view reply, uint16_t id, std::string_view question,
                        const RawByteString& name, uint16_t qtype, size_t max_records) {
  TDnsReply result;
  if (reply.size() < kDnsHeaderSize || question.size() < 5) return result;
  const uint8_t flags1 = static_cast<uint8_t>(reply[2]);
  const uint8_t flags2 = static_cast<uint8_t>(reply[3]);
  if (Read16(reply, 0) != id) return result;
  if ((flags1 & 0x80) == 0) return result;  // not a response
  if ((flags1 & 0x78) != 0) return result;  // another opcode
  if ((flags1 & 0x02) != 0) return result;  // truncated
  if ((flags2 & 0x0F) != 0) return result;  // error code
  const uint16_t qdcount = Read16(reply, 4);
  const uint16_t ancount = Read16(reply, 6);
  if (ancount < 1 || qdcount != 1) return result;

  // The reply must carry the very question that was asked.
  std::string_view asked_name = OwnerForm(name);
  size_t pos = kDnsHeaderSize;
  RawByteString echoed;
  if (!DecodeDnsName(reply, pos, echoed)) return result;
  if (pos + 4 > reply.size()) return result;
  // The last four bytes of the question are type and class, so they are compared directly, while
  // the name is compared without regard to case.
  const std::string_view asked_tail = question.substr(question.size() - 4);
  if (!SameName(echoed, asked_name) || reply.substr(pos, 4) != asked_tail) return result;
  pos += 4;

  // max_records limits the records looked at, including those that are skipped.
  const size_t records = ancount < max_records ? ancount : max_records;
  const bool address_question = qtype == kDnsTypeA || qtype == kDnsTypeAAAA;
  for (size_t i = 0; i < records; ++i) {
    RawByteString owner;
    // A fresh reply is returned so that addresses collected from earlier records don't survive a
    // malformed one.
    if (!DecodeDnsName(reply, pos, owner)) return TDnsReply();
    // Type, class, a four-byte time to live and the data length: ten bytes in all.
    if (pos + 10 > reply.size()) return TDnsReply();
    const uint16_t type = Read16(reply, pos);
    const uint16_t klass = Read16(reply, pos + 2);
    const uint16_t rdlength = Read16(reply, pos + 8);
    const size_t data = pos + 10;
    if (data + rdlength > reply.size()) return TDnsReply();
    // Moves on to the next record before any check can skip this one.
    pos = data + rdlength;
    if (klass != kDnsClassIN) continue;
    if ((type == kDnsTypeA && rdlength != 4) || (type == kDnsTypeAAAA && rdlength != 16)) {
      return TDnsReply();
    }
    if (!SameName(owner, asked_name)) continue;
    if (address_question && type == qtype) {
      result.Addresses.emplace_back(reply.substr(data, rdlength));
    } else if (address_question && type == kDnsTypeCNAME) {
      size_t at = data;
      RawByteString alias;
      // A compressed name may point elsewhere in the message, but its stored part has to end
      // inside this record's data.
      if (!DecodeDnsName(reply, at, alias) || at > data + rdlength || alias.empty()) {
        return TDnsReply();
      }
      result.Alias = std::move(alias);
      break;
    } else if (qtype == kDnsTypePTR && type == kDnsTypePTR) {
      size_t at = data;
      RawByteString host;
      if (!DecodeDnsName(reply, at, host) || at > data + rdlength) return TDnsReply();
      result.Names.push_back(std::move(host));
    }
  }
  result.Ok = true;
  return result;
}

}  // namespace vantorell
