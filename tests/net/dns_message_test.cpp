/*
 * Puts DNS packets together byte by byte in memory and runs them through the question builder, the
 * reply parser and the name decoder, without any network. Small helpers join a 12-byte header, a
 * question and raw records, and they can be told to lie about counts and lengths. The question
 * comes from the builder under test, so the first test pins its bytes before the reply tests rely
 * on them. It starts right behind the header, and the handwritten pointer offsets depend on that.
 */
#include "net/dns_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantorell {
namespace {

using namespace std::string_literals;

// High byte first, the order of DNS fields: 0x8180 becomes 81 80.
std::string Be16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

std::string Question(const std::string& name, uint16_t type) {
  RawByteString q;
  // A fatal assertion is not possible in a function that returns a value, so a refused name is
  // reported here and an empty question is returned.
  EXPECT_TRUE(BuildQuestion(name, type, q)) << name;
  return q;
}

// A record with a raw owner, type, class and data (RDLENGTH from the data
// unless given).
std::string Rr(const std::string& owner, uint16_t type, uint16_t klass, const std::string& data,
               int rdlength = -1) {
  // The four bytes before the length are the time to live, 300 seconds. A negative rdlength means
  // the true size, which leaves 0 free as a length a test can ask for.
  return owner + Be16(type) + Be16(klass) + "\0\0\x01\x2c"s +
         Be16(static_cast<uint16_t>(rdlength < 0 ? data.size() : rdlength)) + data;
}

// The two top bits mark a pointer and the other 14 give the offset, here 12, the first byte behind
// the header.
const std::string kPtr = "\xC0\x0C"s;  // the question's name

std::string Reply(uint16_t id, uint16_t flags, uint16_t ancount, const std::string& question,
                  const std::vector<std::string>& records, uint16_t qdcount = 1) {
  // The counts are passed separately from what is appended, so a case can announce two records and
  // bring one. The last two sections are left empty.
  std::string r = Be16(id) + Be16(flags) + Be16(qdcount) + Be16(ancount) + Be16(0) + Be16(0);
  r += question;
  for (const auto& rec : records) r += rec;
  return r;
}

TEST(DnsQuestion, BytesOfTheQueryAndTheQuestion) {
  // The literal is split because the e of "example" is a hex digit and would be taken into the
  // escape \x07.
  EXPECT_EQ(Question("www.example.test", kDnsTypeA),
            "\x03www\x07"
            "example\x04test\0\0\x01\0\x01"s);
  EXPECT_EQ(Question("Host", kDnsTypeAAAA), "\x04Host\0\0\x1c\0\x01"s);
  // A trailing dot: an empty last label in front of the root.
  EXPECT_EQ(Question("host.", kDnsTypeA), "\x04host\0\0\0\x01\0\x01"s);
  // After the ID come the flags with recursion desired, a count of one question and three zero
  // counts. The question is appended as given, without a check.
  EXPECT_EQ(BuildQuery(0xBEEF, "Q"), "\xBE\xEF\x01\x00\x00\x01\0\0\0\0\0\0Q"s);
}

TEST(DnsQuestion, RefusesNamesThatCannotBeAsked) {
  const std::string label62(62, 'a');
  std::string longest;
  for (int i = 0; i < 8; ++i) longest += label62 + ".";
  longest += "ab";  // 8 x 63 + 2 = 506 characters
  ASSERT_EQ(longest.size(), 506u);
  RawByteString q;
  EXPECT_TRUE(BuildQuestion(longest, kDnsTypeA, q));
  for (const std::string& bad :
       {std::string(), longest + "c", std::string(64, 'x') + ".test", "a..b"s, ".a"s, "."s}) {
    // The same string is used for every name, so what an earlier question left in it must be gone
    // after a refusal.
    EXPECT_FALSE(BuildQuestion(bad, kDnsTypeA, q)) << bad;
    EXPECT_TRUE(q.empty());
  }
  // 63 is the longest label: its length byte has six bits for the size, as the two top bits mark
  // pointers.
  EXPECT_TRUE(BuildQuestion(std::string(63, 'x') + ".test", kDnsTypeA, q));
}

// Acceptance and the number of addresses are separate: a sound reply may hold no record that fits,
// which is not the same as a refused one.
struct ReplyCase {
  const char* what;
  std::string reply;
  bool ok;
  size_t addresses;
};

TEST(DnsReply, AcceptsOnlySoundRepliesToTheAskedQuestion) {
  const std::string q = Question("www.example.test", kDnsTypeA);
  const std::string a1 = Rr(kPtr, kDnsTypeA, kDnsClassIN, "\x0a\x01\x02\x03"s);
  const std::string a2 = Rr(kPtr, kDnsTypeA, kDnsClassIN, "\x0a\x01\x02\x04"s);
  const std::string other_owner = Rr("\x05other\0"s, kDnsTypeA, kDnsClassIN, "\x0a\0\0\x09"s);
  const std::string long_owner = [] {
    std::string n;
    // Each label takes 64 octets with its length byte, so five and the root make 321, over the
    // limit of 255 although every label is valid.
    for (int i = 0; i < 5; ++i) n += "\x3f"s + std::string(63, 'n');
    return n + "\0"s;
  }();
  // Most cases change one thing in a good reply. Flags 0x8180 are a response with recursion
  // desired and available and code 0. 0x0180 lacks the response bit, 0x8980 has opcode 1, 0x8380
  // sets the truncation bit and 0x8183 carries code 3.
  const std::vector<ReplyCase> cases = {
      {"one A record", Reply(7, 0x8180, 1, q, {a1}), true, 1},
      {"a record of another type first", Reply(7, 0x8180, 2, q, {Rr(kPtr, 16, 1, "\x02hi"s), a1}),
       true, 1},
      {"owner spelled out in other case",
       Reply(7, 0x8180, 1, q,
             {Rr("\x03WWW\x07"
                 "Example\x04TEST\0"s,
                 kDnsTypeA, 1, "\x0a\0\0\x01"s)}),
       true, 1},
      {"question echoed in other case", Reply(7, 0x8180, 1, Question("WWW.example.TEST", 1), {a1}),
       true, 1},
      {"record of another owner does not count", Reply(7, 0x8180, 1, q, {other_owner}), true, 0},
      {"class other than IN does not count",
       Reply(7, 0x8180, 1, q, {Rr(kPtr, 1, 3, "\x0a\0\0\x01"s)}), true, 0},
      {"another ID", Reply(8, 0x8180, 1, q, {a1}), false, 0},
      {"not a response", Reply(7, 0x0180, 1, q, {a1}), false, 0},
      {"another opcode", Reply(7, 0x8980, 1, q, {a1}), false, 0},
      {"truncated (TC)", Reply(7, 0x8380, 1, q, {a1}), false, 0},
      {"error code", Reply(7, 0x8183, 1, q, {a1}), false, 0},
      {"no answer record", Reply(7, 0x8180, 0, q, {}), false, 0},
      {"two questions", Reply(7, 0x8180, 1, q + q, {a1}, 2), false, 0},
      {"another question", Reply(7, 0x8180, 1, Question("evil.test", 1), {a1}), false, 0},
      {"another question type", Reply(7, 0x8180, 1, Question("www.example.test", 28), {a1}), false,
       0},
      {"A record of 5 octets", Reply(7, 0x8180, 1, q, {Rr(kPtr, 1, 1, "\x0a\0\0\x01\x01"s)}), false,
       0},
      {"AAAA record of 4 octets", Reply(7, 0x8180, 1, q, {Rr(kPtr, 28, 1, "\x0a\0\0\x01"s)}), false,
       0},
      {"data past the end", Reply(7, 0x8180, 1, q, {Rr(kPtr, 1, 1, "\x0a\0\0\x01"s, 40)}), false,
       0},
      {"cut inside the fixed part", Reply(7, 0x8180, 1, q, {a1.substr(0, 8)}), false, 0},
      {"fewer records than counted", Reply(7, 0x8180, 2, q, {a1}), false, 0},
      {"pointer loop", Reply(7, 0x8180, 1, q, {Rr("\xC0\x22"s, 1, 1, "\x0a\0\0\x01"s)}), false, 0},
      {"pointer into the header", Reply(7, 0x8180, 1, q, {Rr("\xC0\x02"s, 1, 1, "\x0a\0\0\x01"s)}),
       false, 0},
      {"pointer past the end", Reply(7, 0x8180, 1, q, {Rr("\xC1\x00"s, 1, 1, "\x0a\0\0\x01"s)}),
       false, 0},
      {"label type 0x40", Reply(7, 0x8180, 1, q, {Rr("\x41x\0"s, 1, 1, "\x0a\0\0\x01"s)}), false,
       0},
      {"label type 0x80", Reply(7, 0x8180, 1, q, {Rr("\x81x\0"s, 1, 1, "\x0a\0\0\x01"s)}), false,
       0},
      {"name over 255 octets", Reply(7, 0x8180, 1, q, {Rr(long_owner, 1, 1, "\x0a\0\0\x01"s)}),
       false, 0},
      {"label running past the end", Reply(7, 0x8180, 1, q, {"\x3fshort"s}), false, 0},
      {"header only", Be16(7) + Be16(0x8180) + Be16(1) + Be16(1) + Be16(0) + Be16(0), false, 0},
      {"short header", "\0\x07\x81\x80"s, false, 0},
  };
  for (const auto& c : cases) {
    const TDnsReply r = ParseDnsReply(c.reply, 7, q, "www.example.test", kDnsTypeA, 255);
    EXPECT_EQ(r.Ok, c.ok) << c.what;
    EXPECT_EQ(r.Addresses.size(), c.addresses) << c.what;
    if (r.Ok && c.addresses > 0) {
      EXPECT_EQ(r.Addresses[0].size(), 4u) << c.what;
    }
  }
  // The pointer loop above points at itself: offset 0x22 is the owner.
  ASSERT_EQ(q.size() + 12, 0x22u);
}

TEST(DnsReply, RecordsExaminedStopAtTheCallersRoom) {
  const std::string q = Question("www.example.test", kDnsTypeA);
  std::vector<std::string> records;
  for (int i = 1; i <= 3; ++i) {
    records.push_back(Rr(kPtr, 1, 1, "\x0a\0\0"s + static_cast<char>(i)));
  }
  const auto r = ParseDnsReply(Reply(1, 0x8180, 3, q, records), 1, q, "www.example.test", 1, 2);
  ASSERT_TRUE(r.Ok);
  // With room for two, the third record is not looked at although the header counts it; the reply
  // is still accepted.
  ASSERT_EQ(r.Addresses.size(), 2u);
  EXPECT_EQ(r.Addresses[1], "\x0a\0\0\x02"s);
}

TEST(DnsReply, AliasEndsTheWalkAndPointersResolve) {
  const std::string q = Question("alias.test", kDnsTypeAAAA);
  // CNAME data "www" + pointer to "test" inside the question (offset 12 + 6).
  const std::string cname = Rr(kPtr, kDnsTypeCNAME, 1, "\x03www\xC0\x12"s);
  const std::string aaaa = Rr(kPtr, kDnsTypeAAAA, 1, std::string(16, '\x01'));
  auto r = ParseDnsReply(Reply(2, 0x8180, 2, q, {cname, aaaa}), 2, q, "alias.test", 28, 255);
  ASSERT_TRUE(r.Ok);
  // The question's name starts at 12 and "alias" takes 6 octets with its length, so the pointer to
  // 18 continues with "test".
  EXPECT_EQ(r.Alias, "www.test");
  // The address behind the alias is not collected: the caller has to ask again for the new name.
  EXPECT_TRUE(r.Addresses.empty());
  // An alias to the empty name is a failed exchange.
  const std::string empty = Rr(kPtr, kDnsTypeCNAME, 1, "\0"s);
  EXPECT_FALSE(ParseDnsReply(Reply(2, 0x8180, 1, q, {empty}), 2, q, "alias.test", 28, 255).Ok);
  // Alias data that runs past its record.
  const std::string over = Rr(kPtr, kDnsTypeCNAME, 1, "\x03www\0"s, 2) + "\0\0"s;
  // The record claims 2 octets while its name needs 5. The added zeros keep the message itself
  // long enough, so the record's own end is what has to stop the name.
  EXPECT_FALSE(ParseDnsReply(Reply(2, 0x8180, 1, q, {over}), 2, q, "alias.test", 28, 255).Ok);
}

TEST(DnsReply, PointerRecordsGiveNames) {
  const std::string name = "1.2.0.192.in-addr.arpa";
  const std::string q = Question(name, kDnsTypePTR);
  const auto r = ParseDnsReply(Reply(3, 0x8180, 2, q,
                                     {Rr(kPtr, kDnsTypePTR, 1,
                                         "\x04host\x07"
                                         "example\0"s),
                                      Rr(kPtr, kDnsTypeCNAME, 1, "\x01x\0"s)}),
                               3, q, name, kDnsTypePTR, 255);
  ASSERT_TRUE(r.Ok);
  ASSERT_EQ(r.Names.size(), 1u);
  EXPECT_EQ(r.Names[0], "host.example");
  // An alias record is not followed when names were asked for; it adds neither a name nor an
  // alias.
  EXPECT_TRUE(r.Alias.empty());
}

TEST(DnsName, SixteenPointerHopsAtMost) {
  // Header, then a chain of pointers each to the one before, ending in "x".
  std::string msg(12, '\0');
  msg += "\x01x\0"s;  // offset 12
  size_t previous = 12;
  std::vector<size_t> at;
  // at[i] needs i + 1 hops to reach the "x": the first pointer leads straight to it, each later
  // one to the pointer before.
  for (int i = 0; i < 17; ++i) {
    at.push_back(msg.size());
    msg += static_cast<char>(0xC0 | (previous >> 8));
    msg += static_cast<char>(previous & 0xFF);
    previous = at.back();
  }
  size_t pos = at[15];  // 16 hops
  RawByteString name;
  ASSERT_TRUE(DecodeDnsName(msg, pos, name));
  EXPECT_EQ(name, "x");
  // The position moves past the two bytes of the pointer only, not to where the name was found, so
  // the caller can go on with the next field.
  EXPECT_EQ(pos, at[15] + 2);
  pos = at[16];  // 17 hops
  EXPECT_FALSE(DecodeDnsName(msg, pos, name));
}

}  // namespace
}  // namespace vantorell
