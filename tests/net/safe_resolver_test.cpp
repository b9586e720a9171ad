/*
 * Exercises the caches over the resolver: how long answers and failures are kept, what callers see
 * when a look-up raises or blocks, and whether results already handed out outlive their entries. A
 * fake wall clock ages the entries, and a hook run by the look-ups counts them, so the counter
 * tells cached answers from fresh ones. The fixture resets the counter and flags before each test
 * and uninstalls clock and hook after it.
 */
#include "net/safe_resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "foundation/clocks.h"
#include "foundation/exceptions.h"
#include "loopback_peers.h"
#include "seams/clock_seams.h"
#include "seams/net_seams.h"
#include "support/fake_clock.h"
#include "support/wait_until.h"

namespace vantorell {
namespace {

// The wall clock of the caches, under the test's control.
std::atomic<int64_t> g_now_us{1700000000LL * 1000000};
int64_t FakeWallClock() { return g_now_us.load(); }
// In microseconds 59 minutes are 3,540,000,000, more than a signed 32-bit integer holds.
void AdvanceMinutes(int64_t minutes) { g_now_us.fetch_add(minutes * 60 * 1000000); }

std::atomic<int> g_lookups{0};
std::atomic<bool> g_throw{false};
// A look-up that keeps its cache's lock until it is let go (a minute at
// most, so that a fault shows as a failure, not a hang).
std::atomic<bool> g_hold{false};
// Set by the hook to tell the test that the lock is now held.
std::atomic<bool> g_holding{false};
std::atomic<bool> g_let_go{false};
// Counts first, so a look-up that then raises is counted too.
void CountLookups(int /*kind*/, const RawByteString& /*host*/) {
  ++g_lookups;
  if (g_hold.load()) {
    g_holding = true;
    test::WaitUntil([] { return g_let_go.load(); });
  }
  if (g_throw.load()) throw EConvertError("look-up failed on purpose");
}

// dns_ must stay declared before fixture_, which takes its port and is torn down before it. The
// fake time is not set back between tests; it only moves forward, and the caches start empty each
// time.
class SafeResolverTest : public testing::Test {
 protected:
  SafeResolverTest()
      : fixture_("192.0.2.40 hosted Hosted-Alias\n", "nameserver 127.0.0.1\n", dns_.port(), 2000) {
    SetWallClockForTesting(&FakeWallClock);
    SetSafeLookupSeamForTesting(&CountLookups);
    g_lookups = 0;
    g_throw = false;
    g_hold = false;
    g_holding = false;
    g_let_go = false;
  }
  ~SafeResolverTest() override {
    SetSafeLookupSeamForTesting(nullptr);
    SetSafeResolverLockWaitForTesting(60000);
    SetWallClockForTesting(nullptr);
  }
  test::DnsResponder dns_;
  test::ResolverFixture fixture_;
};

TEST_F(SafeResolverTest, AnswersComeFromTheCacheWithinTheHour) {
  dns_.AddA("www.example.test", "192.0.2.10");
  dns_.AddA("www.example.test", "192.0.2.11");
  std::array<TIPv4Address, 255> many{};
  ASSERT_EQ(RkSafeResolveName("www.example.test", many), 2);
  std::array<TIPv4Address, 1> one{};
  // The entry holds both addresses; a smaller array gets the first of them.
  ASSERT_EQ(RkSafeResolveName("WWW.Example.TEST", one), 1);  // keys ignore case
  EXPECT_EQ(one[0], (TIPv4Address{192, 0, 2, 10}));
  AdvanceMinutes(59);
  EXPECT_EQ(RkSafeResolveName("www.example.test", many), 2);
  EXPECT_EQ(dns_.QueryCount(), 1u);
  AdvanceMinutes(2);
  // 59 + 2 = 61 minutes, past the hour, so the server is asked a second time.
  EXPECT_EQ(RkSafeResolveName("www.example.test", many), 2);
  EXPECT_EQ(dns_.QueryCount(), 2u);
  EXPECT_EQ(g_lookups.load(), 2);
}

TEST_F(SafeResolverTest, DnsMissesAreAskedAgainHostsMissesRemembered) {
  std::array<TIPv4Address, 4> addresses{};
  errno = 0;
  EXPECT_EQ(RkSafeResolveName("nosuchhost", addresses), -1);
  EXPECT_EQ(errno, -1);
  EXPECT_EQ(RkSafeResolveName("nosuchhost", addresses), -1);
  // A DNS miss is not kept: two calls, two queries.
  EXPECT_EQ(dns_.QueryCount(), 2u);

  THostEntry entry;
  ASSERT_TRUE(RkSafeGetHostByName2("hosted-alias", entry));
  EXPECT_EQ(entry.Addr, 0xC0000228u);
  EXPECT_FALSE(RkSafeGetHostByName2("elsewhere", entry));
  EXPECT_EQ(errno, 1);
  // Served from the remembered miss, under a key that ignores case.
  EXPECT_FALSE(RkSafeGetHostByName2("Elsewhere", entry));
  EXPECT_EQ(g_lookups.load(), 4);  // two DNS look-ups, two hosts-table look-ups
}

TEST_F(SafeResolverTest, IPv6FormKeepsItsOwnEntries) {
  dns_.AddA("both.test", "192.0.2.50");
  dns_.AddAAAA("both.test", "2001:db8::50");
  std::array<TIPv6Address, 2> six{};
  std::array<TIPv4Address, 2> four{};
  ASSERT_EQ(RkSafeResolveName("both.test", six), 1);
  ASSERT_EQ(RkSafeResolveName("both.test", four), 1);
  // Comes from the cache: the IPv4 entry of the same name did not replace it.
  ASSERT_EQ(RkSafeResolveName("both.test", six), 1);
  EXPECT_EQ(six[0][0], 0x20);
  EXPECT_EQ(four[0], (TIPv4Address{192, 0, 2, 50}));
  EXPECT_EQ(g_lookups.load(), 2);
}

TEST_F(SafeResolverTest, ALookupThatRaisesGivesThreeAndIsNotKept) {
  std::array<TIPv4Address, 1> one{};
  g_throw = true;
  THostEntry entry;
  EXPECT_FALSE(RkSafeGetHostByName2("hosted", entry));
  EXPECT_EQ(errno, 3);
  TRkAddrInfoList list;
  EXPECT_EQ(RkSafeGetAddrInfo("127.0.0.1", "", nullptr, list), 3);
  EXPECT_FALSE(list);
  g_throw = false;
  EXPECT_TRUE(RkSafeGetHostByName2("hosted", entry));
  EXPECT_EQ(RkSafeGetAddrInfo("127.0.0.1", "", nullptr, list), 0);
  // Two look-ups that raised and two that ran again afterwards; kept failures would have left the
  // count at 2.
  EXPECT_EQ(g_lookups.load(), 4);
  (void)one;
}

TEST_F(SafeResolverTest, CallersGiveUpWhileALookUpHoldsTheLock) {
  SetSafeResolverLockWaitForTesting(100);
  g_hold = true;
  std::thread holder([] {
    THostEntry entry;
    RkSafeGetHostByName2("hosted-alias", entry);
  });
  // Without this wait the main thread might take the lock before the holder does.
  ASSERT_TRUE(test::WaitUntil([] { return g_holding.load(); }));
  std::array<TIPv4Address, 1> one{};
  errno = 0;
  // The holder is in a hosts-table look-up, yet the DNS and host entry forms give up too, after
  // the 100 ms set above. errno is per thread, so the holder does not disturb it.
  EXPECT_EQ(RkSafeResolveName("www.example.test", one), -1);
  EXPECT_EQ(errno, 3);
  THostEntry entry;
  EXPECT_FALSE(RkSafeGetHostByName2("hosted", entry));
  EXPECT_EQ(errno, 3);
  EXPECT_FALSE(RkSafeGetHostByName("127.0.0.1"));
  // Must come before the join, or the holder stays in the hook for its full wait.
  g_let_go = true;
  holder.join();
  EXPECT_EQ(g_lookups.load(), 1);  // the holder's own
  EXPECT_EQ(dns_.QueryCount(), 0u);
}

TEST_F(SafeResolverTest, AddrInfoListsAreSharedAndOutliveTheirEntries) {
  addrinfo numeric{};
  numeric.ai_flags = AI_NUMERICHOST;
  numeric.ai_family = AF_INET;
  numeric.ai_socktype = SOCK_STREAM;
  TRkAddrInfoList first, second;
  ASSERT_EQ(RkSafeGetAddrInfo("127.0.0.1", "", &numeric, first), 0);
  ASSERT_EQ(RkSafeGetAddrInfo("127.0.0.1", "", &numeric, second), 0);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(g_lookups.load(), 1);
  // Drops this caller's share only; first still holds the same list.
  RkSafeFreeAddrInfo(second);
  EXPECT_FALSE(second);
  // After the hour the entry is replaced (and freed), while the caller still
  // reads the list it was given.
  AdvanceMinutes(61);
  TRkAddrInfoList fresh;
  ASSERT_EQ(RkSafeGetAddrInfo("127.0.0.1", "", &numeric, fresh), 0);
  // first keeps the old list alive, so its memory cannot be reused for the new one and the
  // pointers must differ.
  EXPECT_NE(fresh.get(), first.get());
  ASSERT_EQ(first->ai_family, AF_INET);
  const auto* sin = reinterpret_cast<const sockaddr_in*>(first->ai_addr);
  EXPECT_EQ(ntohl(sin->sin_addr.s_addr), 0x7F000001u);
  EXPECT_EQ(g_lookups.load(), 2);
  // Flags, family, protocol and socket type: AI_NUMERICHOST is 4, AF_INET 2 and SOCK_STREAM 1 on
  // Linux. Null hints read as all zeros.
  EXPECT_EQ(HintsKeyPart(&numeric), "4/2/0/1");
  EXPECT_EQ(HintsKeyPart(nullptr), "0/0/0/0");
}

TEST_F(SafeResolverTest, UnknownNamesWaitAMinuteOrTheHourOfAPlainSuccess) {
  addrinfo numeric{};
  numeric.ai_flags = AI_NUMERICHOST;
  TRkAddrInfoList list;
  // Not numeric: refused without asking anyone.
  ASSERT_EQ(RkSafeGetAddrInfo("not-numeric.test", "", &numeric, list), EAI_NONAME);
  EXPECT_FALSE(list);
  EXPECT_EQ(RkSafeGetAddrInfo("not-numeric.test", "", &numeric, list), EAI_NONAME);
  EXPECT_EQ(g_lookups.load(), 1);
  AdvanceMinutes(2);
  EXPECT_EQ(RkSafeGetAddrInfo("not-numeric.test", "", &numeric, list), EAI_NONAME);
  // Two minutes are enough for an unknown name to be looked up again.
  EXPECT_EQ(g_lookups.load(), 2);

  // A failure that only a hints combination gives, while the plain look-up
  // of the same host succeeded, is kept for the hour.
  // (The service name comes from the machine's services table.)
  addrinfo numeric_service{};
  numeric_service.ai_flags = AI_NUMERICSERV;
  // This plain success has to come first, since it is what makes the failure below last for the
  // hour.
  ASSERT_EQ(RkSafeGetAddrInfo("127.0.0.1", "http", nullptr, list), 0);
  // "http" is not a number, so AI_NUMERICSERV refuses it.
  EXPECT_EQ(RkSafeGetAddrInfo("127.0.0.1", "http", &numeric_service, list), EAI_NONAME);
  const int after_failure = g_lookups.load();
  AdvanceMinutes(30);
  EXPECT_EQ(RkSafeGetAddrInfo("127.0.0.1", "http", &numeric_service, list), EAI_NONAME);
  EXPECT_EQ(g_lookups.load(), after_failure);
  // 30 + 31 = 61 minutes after the failure.
  AdvanceMinutes(31);
  EXPECT_EQ(RkSafeGetAddrInfo("127.0.0.1", "http", &numeric_service, list), EAI_NONAME);
  EXPECT_EQ(g_lookups.load(), after_failure + 1);
}

TEST_F(SafeResolverTest, HostEntriesAreSelfContained) {
  TRkHostEnt host = RkSafeGetHostByName("127.0.0.1");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->h_addrtype, AF_INET);
  ASSERT_NE(host->h_addr_list, nullptr);
  ASSERT_NE(host->h_addr_list[0], nullptr);
  EXPECT_EQ(host->h_addr_list[1], nullptr);
  EXPECT_EQ(static_cast<uint8_t>(host->h_addr_list[0][0]), 127);
  ASSERT_NE(host->h_aliases, nullptr);
  EXPECT_EQ(host->h_aliases[0], nullptr);
  // The same pointer comes back, so callers share the cached entry and must not change it.
  EXPECT_EQ(RkSafeGetHostByName("127.0.0.1").get(), host.get());
  EXPECT_EQ(g_lookups.load(), 1);
}

TEST_F(SafeResolverTest, StaleEntriesArePurgedOnceAnHour) {
  test::FakeMonotonicClock clock;
  test::ResetResolverCaches();  // the purge time starts from the fake clock
  THostEntry entry;
  ASSERT_TRUE(RkSafeGetHostByName2("hosted", entry));
  TRkHostEnt held = RkSafeGetHostByName("127.0.0.1");
  // Both clocks have to move: the wall clock makes the entries old, the monotonic one makes the
  // purge due.
  AdvanceMinutes(61);
  clock.AdvanceMs(3600000);
  // Any call purges first; the answer handed out earlier stays readable.
  EXPECT_FALSE(RkSafeGetHostByName2("elsewhere", entry));
  ASSERT_TRUE(held);
  EXPECT_EQ(static_cast<uint8_t>(held->h_addr_list[0][0]), 127);
  ASSERT_TRUE(RkSafeGetHostByName2("hosted", entry));
  EXPECT_EQ(g_lookups.load(), 4);
}

}  // namespace
}  // namespace vantorell
