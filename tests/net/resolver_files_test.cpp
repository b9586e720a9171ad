/*
 * Checks how the text of hosts, resolv.conf, services and protocols files turns into tables and
 * answers. The first tests hand text straight to the parsers. The last two go through a folder
 * that the resolver is pointed at, and each must leave it on the quiet folder again.
 */
#include "net/resolver_files.h"

#include <gtest/gtest.h>

#include "loopback_peers.h"
#include "net/dns_resolver.h"
#include "seams/net_seams.h"

namespace vantorell {
namespace {

TEST(ResolverLines, CommentsAndWords) {
  EXPECT_EQ(StripComment("a b # c ; d"), "a b ");
  EXPECT_EQ(StripComment("a b ; d"), "a b ");
  EXPECT_EQ(StripComment("# all"), "");
  // NextWord takes each word off the front of line, so these calls depend on their order; a
  // used-up line gives "".
  RawByteString line = " \tone\t two  three";
  EXPECT_EQ(NextWord(line), "one");
  EXPECT_EQ(NextWord(line), "two");
  EXPECT_EQ(NextWord(line), "three");
  EXPECT_EQ(NextWord(line), "");
  EXPECT_TRUE(MatchesNameOrAlias("WWW", "http", "web,www"));
  // Aliases match whole and without regard to case; "ww" is only the start of one.
  EXPECT_FALSE(MatchesNameOrAlias("ww", "http", "web,www"));
}

TEST(HostsFile, LastMatchingLineWinsAndOnlyIPv4LinesCount) {
  const auto hosts = ParseHostsText(
      "# fixture\n"
      "127.0.0.1\tlocalhost\n"
      "::1\tip6-localhost ip6-loopback\n"
      "0.1.2.3\tzero\n"
      "10.1.2.3 alpha alpha.lan\talpha-old # a comment\r\n"
      "bogus\tbeta\n"
      "10.9.9.9\n"
      "127.0.1.1\tlocalhost\n");
  ASSERT_EQ(hosts.size(), 3u);
  const THostEntry* local = FindHost(hosts, "LocalHost");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->Addr, 0x7F000101u);
  const THostEntry* alpha = FindHost(hosts, "ALPHA.lan");
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(alpha->Name, "alpha");
  EXPECT_EQ(alpha->Aliases, "alpha.lan,alpha-old");
  for (const char* missing : {"ip6-localhost", "zero", "beta", "", "a comment"}) {
    EXPECT_EQ(FindHost(hosts, missing), nullptr) << missing;
  }
}

TEST(ResolvConf, KeywordsAnywhereAndOnlyIPv4Servers) {
  const auto hosts = ParseHostsText("192.0.2.53 dnshost\n");
  const TResolvConf conf = ParseResolvConfText(
      "search nameserver.example.com\n"
      "nameserver 192.0.2.1 # the router\n"
      "nameserver 2001:db8::1\n"
      "nameserver dnshost\n"
      "nameserver unknownhost\n"
      "nameserver 0.0.0.7\n"
      "options ndots:2 timeout:1\n"
      "domain example.lan\n"
      "  nameserver\t192.0.2.2\n",
      hosts);
  ASSERT_EQ(conf.Servers.size(), 3u);
  EXPECT_EQ(conf.Servers[0], 0xC0000201u);
  EXPECT_EQ(conf.Servers[1], 0xC0000235u);
  EXPECT_EQ(conf.Servers[2], 0xC0000202u);
  EXPECT_EQ(conf.Domain, "example.lan");
  EXPECT_EQ(ParseResolvConfText("search a.test b.test\n", {}).Domain, "a.test b.test");
}

TEST(ServiceTables, NamePortAndProtocolLookups) {
  const char* services =
      "ssh 22/udp\nssh 22/tcp ssh-alias\nhttp 80/tcp www\nbroken 0/tcp\nbig 70000/tcp\n"
      "noproto 99/\nodd x/tcp\n";
  auto ssh = FindServiceByName(services, "ssh", "tcp");
  ASSERT_TRUE(ssh);
  EXPECT_EQ(ssh->Port, 22);
  EXPECT_EQ(ssh->Protocol, "tcp");
  EXPECT_EQ(ssh->Aliases, "ssh-alias");
  // No protocol is asked for, so the first ssh line wins, and that is the udp one.
  EXPECT_EQ(FindServiceByName(services, "ssh", "")->Protocol, "udp");
  EXPECT_EQ(FindServiceByName(services, "WWW", "tcp")->Name, "http");
  // Unlike names, protocols are compared with their case.
  EXPECT_FALSE(FindServiceByName(services, "ssh", "TCP"));
  EXPECT_FALSE(FindServiceByName(services, "broken", ""));
  // 70000 does not fit a 16-bit port.
  EXPECT_FALSE(FindServiceByName(services, "big", ""));
  EXPECT_FALSE(FindServiceByName(services, "noproto", ""));
  EXPECT_FALSE(FindServiceByPort(services, 99, ""));
  EXPECT_EQ(FindServiceByPort(services, 80, "")->Name, "http");
  const char* protocols = "ip 0 IP\ntcp 6 TCP\nbad x BAD\nudp 17 UDP\n";
  EXPECT_EQ(FindProtocolByNumber(protocols, 17)->Name, "udp");
  EXPECT_EQ(FindProtocolByNumber(protocols, 6)->Aliases, "TCP");
  EXPECT_FALSE(FindProtocolByNumber(protocols, 99));
}

TEST(ResolverFolder, FilesComeFromTheFolderItIsGiven) {
  test::ResolverFixture fixture(
      "127.0.0.1 localhost\n127.0.1.1 localhost\n::1 ip6-localhost\n192.0.2.9 dnshost\n",
      "search nameserver.example.com\nnameserver 127.0.0.1 # here\nnameserver ::1\n"
      "nameserver dnshost\n",
      53);
  THostEntry entry;
  ASSERT_TRUE(HostsLookupByName("localhost", entry));
  EXPECT_EQ(entry.Addr, 0x7F000101u);
  EXPECT_FALSE(HostsLookupByName("ip6-localhost", entry));
  EXPECT_FALSE(HostsLookupByName("", entry));
  // ::1 is dropped, and dnshost becomes its address from the hosts file.
  EXPECT_EQ(ResolverServers(), (std::vector<RawByteString>{"127.0.0.1", "192.0.2.9"}));
  // The search line, whose value holds the word nameserver, leaves the domain empty, while "search
  // a.test b.test" gives one in the ResolvConf test.
  EXPECT_EQ(ResolverDomain(), "");
  TServiceEntry service;
  ASSERT_TRUE(ServiceByName("ssh", "tcp", service));
  EXPECT_EQ(service.Port, 22);
  ASSERT_TRUE(ServiceByPort(443, "", service));
  EXPECT_EQ(service.Name, "https");
  TProtocolEntry protocol;
  ASSERT_TRUE(ProtocolByNumber(6, protocol));
  EXPECT_EQ(protocol.Name, "tcp");
}

TEST(ResolverFolder, MissingFilesMeanEmptyTables) {
  test::TempDir empty;
  SetResolverSeamsForTesting(empty.path() + "/", 53, 2000);
  THostEntry entry;
  EXPECT_FALSE(HostsLookupByName("localhost", entry));
  EXPECT_TRUE(ResolverServers().empty());
  std::array<TIPv4Address, 4> addresses{};
  EXPECT_EQ(ResolveName("www.example.test", addresses), 0);
  TServiceEntry service;
  EXPECT_FALSE(ServiceByName("ssh", "", service));
  TProtocolEntry protocol;
  EXPECT_FALSE(ProtocolByNumber(6, protocol));
  // The folder goes with this test, so the resolver is pointed away first. The checks above are
  // all EXPECT, which do not return early, so a failed one still leads here.
  test::UseQuietResolver();
}

}  // namespace
}  // namespace vantorell
