// The rules for failed SFTP log-ins, on a clock of the test's own.
#include "service/sftp_login_guard.h"

#include <gtest/gtest.h>

namespace vantorell {
namespace {

constexpr int64_t kSecond = 1000;
constexpr int64_t kMinute = 60 * kSecond;

TSFTPLoginRules Rules() {
  TSFTPLoginRules rules;
  rules.FirstDelayMs = 250;
  rules.MaxDelayMs = 4000;
  rules.MemoryMs = 15 * kMinute;
  rules.BudgetPerMinute = 10;
  rules.RefuseMs = 15 * kMinute;
  return rules;
}

TEST(SftpLoginGuardTest, DelaysGrowPerAddressAndPerName) {
  TSFTPLoginGuard guard(Rules());
  const struct {
    int64_t at;
    const char* address;
    const char* user;
    int64_t delay;
  } cases[] = {
      // One address, one name: doubling up to the cap.
      {0, "10.0.0.1", "alice", 250},
      {7 * kSecond, "10.0.0.1", "alice", 500},
      {14 * kSecond, "10.0.0.1", "bob", 1000},
      {21 * kSecond, "10.0.0.1", "carol", 2000},
      {28 * kSecond, "10.0.0.1", "dave", 4000},
      {35 * kSecond, "10.0.0.1", "erin", 4000},
      // Another address guessing a name already guessed: the name's count.
      {36 * kSecond, "10.0.0.2", "alice", 1000},
      {37 * kSecond, "10.0.0.3", "alice", 2000},
      // A fresh address and a fresh name: the first step.
      {38 * kSecond, "10.0.0.4", "frank", 250},
      // After a quiet spell longer than the memory, all is forgotten.
      {38 * kSecond + 16 * kMinute, "10.0.0.1", "alice", 250},
  };
  for (const auto& c : cases) {
    const TSFTPLoginGuard::TVerdict v = guard.Failed(c.address, c.user, c.at);
    EXPECT_EQ(v.DelayMs, c.delay) << c.address << " " << c.user << " at " << c.at;
    EXPECT_FALSE(v.NowRefused);
  }
}

TEST(SftpLoginGuardTest, AnAddressPastItsBudgetIsRefusedForAWhile) {
  TSFTPLoginGuard guard(Rules());
  // Ten failures within a minute are within the budget, spread out or not.
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(guard.Failed("10.0.0.1", "u" + std::to_string(i), i * kSecond).NowRefused);
    EXPECT_FALSE(guard.Refused("10.0.0.1", i * kSecond));
  }
  // The eleventh within the minute is not; once, with the time counted.
  EXPECT_TRUE(guard.Failed("10.0.0.1", "u", 59 * kSecond).NowRefused);
  EXPECT_TRUE(guard.Refused("10.0.0.1", 59 * kSecond));
  EXPECT_FALSE(guard.Refused("10.0.0.2", 59 * kSecond)) << "only that address";
  EXPECT_FALSE(guard.Failed("10.0.0.1", "u", 60 * kSecond).NowRefused) << "reported once";
  EXPECT_TRUE(guard.Refused("10.0.0.1", 59 * kSecond + 15 * kMinute - 1));
  EXPECT_FALSE(guard.Refused("10.0.0.1", 59 * kSecond + 15 * kMinute));

  // One failure every seven seconds never uses the budget up.
  TSFTPLoginGuard slow(Rules());
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(slow.Failed("10.0.0.9", "x", i * 7 * kSecond).NowRefused) << i;
  }
  EXPECT_FALSE(slow.Refused("10.0.0.9", 700 * kSecond));
}

TEST(SftpLoginGuardTest, TablesStayBoundedUnderAFloodOfNamesAndAddresses) {
  TSFTPLoginGuard guard(Rules());
  const size_t n = TSFTPLoginGuard::kMaxEntries + 500;
  for (size_t i = 0; i < n; ++i) {
    guard.Failed("a" + std::to_string(i), "n" + std::to_string(i), 0);
  }
  // Past the table's size, a newcomer gets the longest delay.
  EXPECT_EQ(guard.Failed("newcomer", "new name", 1).DelayMs, 4000);
  // Once the memory is over, the tables are pruned and newcomers start low.
  EXPECT_EQ(guard.Failed("newcomer", "new name", 16 * kMinute).DelayMs, 250);
  // A very long name counts by its start.
  EXPECT_EQ(guard.Failed("b", std::string(100000, 'n'), 16 * kMinute).DelayMs, 250);
  EXPECT_EQ(guard.Failed("c", std::string(100001, 'n'), 16 * kMinute).DelayMs, 500);
}

TEST(SftpLoginGuardTest, AnIPv6ClientCountsByItsSlash64) {
  const struct {
    const char* address;
    const char* key;
  } keys[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"[2001:db8:1:3::9]", "2001:db8:1:3::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"192.0.2.7", "192.0.2.7"},
      {"not an address", "not an address"},
  };
  for (const auto& k : keys) EXPECT_EQ(TSFTPLoginGuard::AddressKey(k.address), k.key) << k.address;

  // A client that takes a new address of its /64 for every guess still
  // uses up one budget and is refused as a whole; the next /64 is not.
  TSFTPLoginGuard guard(Rules());
  bool refused = false;
  for (int i = 0; i < 11; ++i) {
    const std::string address = "2001:db8:1:2::" + std::to_string(i + 1);
    const TSFTPLoginGuard::TVerdict v = guard.Failed(address, "u" + std::to_string(i), i);
    EXPECT_EQ(v.DelayMs, std::min<int64_t>(250 << i, 4000)) << address;
    refused = refused || v.NowRefused;
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(guard.Refused("2001:db8:1:2:abcd::42", 20));
  EXPECT_FALSE(guard.Refused("2001:db8:1:3::1", 20));
}

TEST(SftpLoginGuardTest, WaitLeftCountsFromTheLatestFailure) {
  TSFTPLoginGuard guard(Rules());
  EXPECT_EQ(guard.WaitLeft("10.0.0.1", "alice", 0), 0);
  guard.Failed("10.0.0.1", "alice", 1000);  // 250 ms
  guard.Failed("10.0.0.1", "alice", 1100);  // 500 ms
  const struct {
    const char* address;
    const char* user;
    int64_t at;
    int64_t wait;
  } cases[] = {
      {"10.0.0.1", "bob", 1100, 500},    // by the address
      {"10.0.0.2", "alice", 1300, 300},  // by the name
      {"10.0.0.2", "bob", 1100, 0},      // neither
      {"10.0.0.1", "alice", 1600, 0},    // over
      {"10.0.0.1", "alice", 1100 + 16 * kMinute, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guard.WaitLeft(c.address, c.user, c.at), c.wait) << c.address << " " << c.user;
  }
}

}  // namespace
}  // namespace vantorell
