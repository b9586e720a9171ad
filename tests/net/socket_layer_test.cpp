#include "net/socket_layer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "foundation/exceptions.h"
#include "loopback_peers.h"
#include "support/console_text.h"
#include "zip/zip_errors.h"

namespace vantorell {
namespace {

int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

class SocketLayerTest : public testing::Test {
 protected:
  SocketLayerTest()
      : fixture_("192.0.2.60 hosted\n127.0.0.1 localhost\n", "nameserver 127.0.0.1\n", dns_.port(),
                 2000) {}
  test::DnsResponder dns_;
  test::ResolverFixture fixture_;
};

TEST_F(SocketLayerTest, FillSockAddrForAnyAddressesLiteralsAndNames) {
  TVarSin sin{};
  ASSERT_EQ(FillSockAddr(sin, "0.0.0.0", "8949", AF_INET, IPPROTO_TCP, SOCK_STREAM, true), 0);
  EXPECT_EQ(sin.Family, AF_INET);
  EXPECT_EQ(sin.AddrIn.sin_addr.s_addr, 0u);
  EXPECT_EQ(sin.AddrIn.sin_port, htons(8949));
  EXPECT_EQ(SockAddrLength(sin), 16u);
  EXPECT_EQ(SockAddrPort(sin), 8949);

  ASSERT_EQ(FillSockAddr(sin, "::0", "80", AF_INET6, IPPROTO_TCP, SOCK_STREAM, true), 0);
  EXPECT_EQ(sin.Family, AF_INET6);
  EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&sin.AddrIn6.sin6_addr));
  EXPECT_EQ(SockAddrLength(sin), 28u);

  ASSERT_EQ(FillSockAddr(sin, "LocalHost", "1", 0, 0, 0, true), 0);
  EXPECT_EQ(SockAddrIP(sin), "127.0.0.1");
  ASSERT_EQ(FillSockAddr(sin, "LocalHost", "1", 0, 0, 0, false), 0);
  EXPECT_EQ(SockAddrIP(sin), "::1");

  ASSERT_EQ(FillSockAddr(sin, "hosted", "1", AF_INET, 0, 0, true), 0);
  EXPECT_EQ(SockAddrIP(sin), "192.0.2.60");
  dns_.AddA("dns.test", "192.0.2.61");
  dns_.AddAAAA("dns.test", "2001:db8::61");
  ASSERT_EQ(FillSockAddr(sin, "dns.test", "1", 0, 0, 0, true), 0);
  EXPECT_EQ(SockAddrIP(sin), "192.0.2.61");
  ASSERT_EQ(FillSockAddr(sin, "dns.test", "1", 0, 0, 0, false), 0);
  EXPECT_EQ(SockAddrIP(sin), "2001:db8::61");
  EXPECT_EQ(LastResolvedHost(), "dns.test");

  ASSERT_EQ(FillSockAddr(sin, "localhost", "443", 5, 0, 0, true), 93);
  EXPECT_EQ(sin.Family, 0);
  EXPECT_EQ(sin.AddrIn.sin_port, htons(443));
  EXPECT_EQ(SockAddrIP(sin), "");
  EXPECT_EQ(FillSockAddr(sin, "nosuchhost", "80", 0, 0, 0, true), 1);
  EXPECT_EQ(LastResolvedHost(), "nosuchhost");
}

TEST_F(SocketLayerTest, NamesToAddressListsAndBack) {
  std::vector<RawByteString> list;
  const size_t before = dns_.QueryCount();
  ResolveNameToIP("192.0.2.10", AF_INET, 0, 0, list);
  EXPECT_EQ(list, (std::vector<RawByteString>{"192.0.2.10"}));
  EXPECT_EQ(dns_.QueryCount(), before);
  ResolveNameToIP("localhost", 0, 0, 0, list);
  EXPECT_EQ(list, (std::vector<RawByteString>{"127.0.0.1", "::1"}));
  dns_.AddA("multi.test", "192.0.2.1");
  dns_.AddA("multi.test", "192.0.2.2");
  dns_.AddAAAA("multi.test", "2001:db8::1");
  ResolveNameToIP("multi.test", 0, 0, 0, list);
  EXPECT_EQ(list, (std::vector<RawByteString>{"192.0.2.1", "192.0.2.2", "2001:db8::1"}));
  // A name that nothing resolves stays unresolved (no stand-in address).
  ResolveNameToIP("nosuchhost", 0, 0, 0, list);
  EXPECT_TRUE(list.empty());

  dns_.AddPtr("1.2.0.192.in-addr.arpa", "named.test");
  EXPECT_EQ(ResolveIPToName("192.0.2.1", 0, 0, 0), "named.test");
  EXPECT_EQ(ResolveIPToName("192.0.2.7", 0, 0, 0), "192.0.2.7");
  EXPECT_TRUE(IsIP("10.0.0.1"));
  EXPECT_FALSE(IsIP("10.0.0"));
  EXPECT_TRUE(IsIP6("fe80::1"));
  EXPECT_FALSE(IsIP6("10.0.0.1"));
}

TEST_F(SocketLayerTest, PortsByNumberAndByService) {
  EXPECT_EQ(ResolvePort("443", 0, 0, 0), htons(443));
  EXPECT_EQ(ResolvePort("ssh", AF_INET, IPPROTO_TCP, SOCK_STREAM), htons(22));
  EXPECT_EQ(ResolvePort("www", AF_INET, IPPROTO_TCP, SOCK_STREAM), htons(80));
  EXPECT_EQ(ResolvePort("ssh", 0, 99, 0), htons(22));  // no such protocol: any
  EXPECT_EQ(ResolvePort("nosuchservice", 0, 6, 0), 0);
  EXPECT_EQ(ResolvePort("0", 0, 6, 0), 0);
  EXPECT_EQ(ResolvePort("65535", 0, 6, 0), htons(65535));
  for (const char* bad : {"70000", "-1", "99999999999999999999"}) {
    EXPECT_THROW(ResolvePort(bad, 0, 6, 0), ERangeError) << bad;
  }
}

TEST(SocketLayerCalls, WrappersFailWithoutTouchingTheSystem) {
  TVarSin sin{};
  FillSockAddr(sin, "127.0.0.1", "9", AF_INET, 0, 0, true);
  errno = 0;
  EXPECT_EQ(socklayer::connect(-1, sin), -1);
  EXPECT_EQ(socklayer::WSAGetLastError(), EBADF);
  EXPECT_EQ(socklayer::WaitForSocket(-1, 1, 1000), -1);
  TWSAData data;
  EXPECT_EQ(socklayer::WSAStartup(0x0202, data), 0);
  EXPECT_EQ(data.wHighVersion, 0x0202);
  EXPECT_EQ(data.iMaxSockets, 32768);
  EXPECT_FALSE(socklayer::gethostname().empty());
}

TEST(SocketLayerCalls, AFailedSocketLeavesTwoLinesAndNoDescriptor) {
  const int before = OpenDescriptors();
  testing::internal::CaptureStdout();
  const int s = socklayer::socket(12345, SOCK_STREAM, 0);
  const int error = errno;
  const std::string out = test::MaskTimes(testing::internal::GetCapturedStdout());
  EXPECT_EQ(s, -1);
  EXPECT_EQ(error, EAFNOSUPPORT);
  EXPECT_NE(out.find("fpSocket failed with geterrno=97, params=af:12345, struc:1, prot:0\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("fpSocket result for 2,2,0: "), std::string::npos) << out;
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace vantorell
