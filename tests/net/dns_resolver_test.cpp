#include "net/dns_resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "loopback_peers.h"
#include "net/dns_message.h"
#include "system/responsive_wait.h"

namespace vantorell {
namespace {

using namespace std::string_literals;

std::string Text4(const TIPv4Address& a) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, a.data(), text, sizeof text);
  return text;
}

std::string Text6(const TIPv6Address& a) {
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, a.data(), text, sizeof text);
  return text;
}

class DnsResolverTest : public testing::Test {
 protected:
  DnsResolverTest()
      : fixture_("127.0.0.1 localhost\n", "nameserver 127.0.0.1\n", dns_.port(), 2000) {}
  test::DnsResponder dns_;
  test::ResolverFixture fixture_;
};

TEST_F(DnsResolverTest, NamesResolveFromTheServerWithTheQueryAsBuilt) {
  dns_.AddA("www.example.test", "192.0.2.10");
  dns_.AddA("www.example.test", "192.0.2.11");
  std::array<TIPv4Address, 255> addresses{};
  ASSERT_EQ(ResolveName("www.example.test", addresses), 2);
  EXPECT_EQ(Text4(addresses[0]), "192.0.2.10");
  EXPECT_EQ(Text4(addresses[1]), "192.0.2.11");
  const auto queries = dns_.Queries();
  ASSERT_EQ(queries.size(), 1u);
  // ID (random), recursion desired, one question, the name, type A, class IN.
  EXPECT_EQ(queries[0].substr(2),
            "\x01\x00\x00\x01\0\0\0\0\0\0\x03www\x07"
            "example\x04test\0\0\x01\0\x01"s);
  // Room for one address takes the first only.
  std::array<TIPv4Address, 1> one{};
  EXPECT_EQ(ResolveName("www.example.test", one), 1);
  EXPECT_EQ(Text4(one[0]), "192.0.2.10");
}

TEST_F(DnsResolverTest, AliasChainsAreFollowedTenDeep) {
  dns_.AddCname("alias.test", "middle.test");
  dns_.AddCname("middle.test", "target.test");
  dns_.AddA("target.test", "192.0.2.20");
  std::array<TIPv4Address, 8> addresses{};
  ASSERT_EQ(ResolveName("alias.test", addresses), 1);
  EXPECT_EQ(Text4(addresses[0]), "192.0.2.20");
  ASSERT_EQ(dns_.QueryCount(), 3u);
  EXPECT_EQ(test::DnsResponder::QueryName(dns_.Queries()[2]), "target.test");

  for (int i = 0; i < 11; ++i) {
    dns_.AddCname("loop" + std::to_string(i) + ".test", "loop" + std::to_string(i + 1) + ".test");
  }
  dns_.AddA("loop11.test", "192.0.2.21");
  // loop1 reaches loop11 through ten aliases; loop0 would need eleven.
  EXPECT_EQ(ResolveName("loop0.test", addresses), -1);
  EXPECT_EQ(ResolveName("loop1.test", addresses), 1);
  EXPECT_EQ(Text4(addresses[0]), "192.0.2.21");
}

TEST_F(DnsResolverTest, FailuresAndMissingNames) {
  std::array<TIPv4Address, 4> addresses{};
  EXPECT_EQ(ResolveName("nosuchhost", addresses), -1);  // no such name
  dns_.AddEmpty("empty.test");
  EXPECT_EQ(ResolveName("empty.test", addresses), -1);  // no answer record
  dns_.AddAAAA("sixonly.test", "2001:db8::6");
  EXPECT_EQ(ResolveName("sixonly.test", addresses), -1);  // no A record: NOERROR, none answered
  const size_t before = dns_.QueryCount();
  EXPECT_EQ(ResolveName("bad..name", addresses), -1);  // no question, nothing sent
  EXPECT_EQ(ResolveName("", addresses), -1);
  EXPECT_EQ(dns_.QueryCount(), before);
}

TEST_F(DnsResolverTest, HostileRepliesFailTheExchange) {
  dns_.AddA("www.example.test", "192.0.2.10");
  // A reply under another ID, then one for another question, then a reply
  // that points into a loop.
  std::vector<std::function<std::string(const std::string&)>> replies = {
      [](const std::string& q) {
        return std::string(1, static_cast<char>(q[0] ^ 1)) + q.substr(1, 1) +
               "\x81\x80\0\x01\0\x01\0\0\0\0"s + q.substr(12) +
               "\xC0\x0C\0\x01\0\x01\0\0\0\x10\0\x04\x01\x02\x03\x04"s;
      },
      [](const std::string& q) {
        return q.substr(0, 2) +
               "\x81\x80\0\x01\0\x01\0\0\0\0\x04"
               "evil\0\0\x01\0\x01\xC0\x0C\0\x01\0\x01\0\0\0\x10\0\x04\x01\x02\x03\x04"s;
      },
      [](const std::string& q) {
        return q.substr(0, 2) + "\x81\x80\0\x01\0\x01\0\0\0\0"s + q.substr(12) +
               "\xC0\x22\0\x01\0\x01\0\0\0\x10\0\x04\x01\x02\x03\x04"s;
      },
  };
  std::array<TIPv4Address, 4> addresses{};
  for (auto& reply : replies) {
    dns_.SetRawReply(reply);
    EXPECT_EQ(ResolveName("www.example.test", addresses), -1);
  }
}

TEST_F(DnsResolverTest, IPv6AnswersAndTheIPv4MappedFallBack) {
  dns_.AddAAAA("six.test", "2001:db8::1");
  std::array<TIPv6Address, 255> addresses{};
  ASSERT_EQ(ResolveNameIPv6("six.test", addresses), 1);
  EXPECT_EQ(Text6(addresses[0]), "2001:db8::1");
  // Only A records: the AAAA exchange gives no answer record, so the
  // addresses come from IPv4 as mapped addresses, nine at most.
  for (int i = 1; i <= 12; ++i) dns_.AddA("four.test", "192.0.2." + std::to_string(i));
  ASSERT_EQ(ResolveNameIPv6("four.test", addresses), 9);
  EXPECT_EQ(Text6(addresses[0]), "::ffff:192.0.2.1");
  EXPECT_EQ(Text6(addresses[8]), "::ffff:192.0.2.9");
  EXPECT_EQ(ResolveNameIPv6("nosuchhost", addresses), -1);
}

TEST_F(DnsResolverTest, ReverseLookupsAskTheReverseNames) {
  dns_.AddPtr("1.2.0.192.in-addr.arpa", "host.example.test");
  std::array<RawByteString, 1> names;
  ASSERT_EQ(ReverseLookupIPv4(0xC0000201, names), 1);
  EXPECT_EQ(names[0], "host.example.test");
  TIPv6Address six{};
  six[0] = 0x20;
  six[1] = 0x01;
  six[2] = 0x0d;
  six[3] = 0xb8;
  six[15] = 0x1f;
  const std::string v6name =
      "f.1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa";
  EXPECT_EQ(ReverseNameIPv6(six), v6name);
  dns_.AddPtr(v6name, "six.example.test");
  ASSERT_EQ(ReverseLookupIPv6(six, names), 1);
  EXPECT_EQ(names[0], "six.example.test");
  EXPECT_EQ(ReverseLookupIPv4(0xC0000202, names), -1);
}

TEST(DnsResolverServers, ServersAreAskedInTurnAndSilenceCostsTheTimeOut) {
  // Two servers on one port: a silent one first, then the responder.
  test::DnsResponder dns("127.0.0.3");
  test::SilentUdpPeer silent("127.0.0.2", dns.port());
  dns.AddA("www.example.test", "192.0.2.30");
  test::ResolverFixture fixture("", "nameserver 127.0.0.2\nnameserver 127.0.0.3\n", dns.port(),
                                300);
  std::array<TIPv4Address, 4> addresses{};
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(ResolveName("www.example.test", addresses), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
  EXPECT_EQ(Text4(addresses[0]), "192.0.2.30");
  // The last server's failure is the result.
  EXPECT_EQ(ResolveName("nosuchhost", addresses), -1);
}

TEST(DnsResolverServers, AStopEndsALookUpAtOnce) {
  // A server that never answers, and a wait far longer than the test.
  const int server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7F000002);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&a), &len), 0);
  test::ResolverFixture fixture("", "nameserver 127.0.0.2\n", ntohs(a.sin_port), 120000);
  std::array<TIPv4Address, 4> addresses{};
  std::atomic<int32_t> result{0};
  std::thread lookup([&] { result = ResolveName("www.example.test", addresses); });
  // Once the query has arrived, the look-up is waiting for the reply.
  pollfd arrived{server, POLLIN, 0};
  EXPECT_EQ(poll(&arrived, 1, 30000), 1);
  SetStopEvent();
  lookup.join();
  EXPECT_EQ(result.load(), -1);
  // While the service stops, no server is asked at all.
  char query[512];
  while (recv(server, query, sizeof query, MSG_DONTWAIT) > 0) {
  }
  EXPECT_EQ(ResolveName("www.example.test", addresses), -1);
  EXPECT_LT(recv(server, query, sizeof query, MSG_DONTWAIT), 0);
  ResetStopEvent();
  close(server);
}

TEST(DnsResolverServers, NoServersAnswerNothingAtOnce) {
  test::ResolverFixture fixture("10.0.0.5 alpha\n", "", 53);
  std::array<TIPv4Address, 4> v4{};
  std::array<TIPv6Address, 4> v6{};
  std::array<RawByteString, 1> names;
  EXPECT_EQ(ResolveName("www.example.test", v4), 0);
  EXPECT_EQ(ResolveNameIPv6("www.example.test", v6), 0);
  EXPECT_EQ(ReverseLookupIPv4(0x0A000005, names), 0);
  THostEntry entry;
  ASSERT_TRUE(HostsLookupByName("alpha", entry));
  EXPECT_EQ(entry.Addr, 0x0A000005u);
}

}  // namespace
}  // namespace vantorell
