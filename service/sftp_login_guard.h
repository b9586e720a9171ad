#pragma once
// What the SFTP server (and the web page, for its administration password)
// remembers of failed log-ins, so that guessing passwords gets slow and then
// stops:
// - every failed attempt is answered only after a delay that doubles with
//   each recent failure of the same source address or of the same user name
//   (whichever has more), from FirstDelayMs up to MaxDelayMs; failures
//   older than MemoryMs are forgotten;
// - an address with more than BudgetPerMinute failures within a minute is
//   refused for RefuseMs (its connections are closed at once).
//
// An address counts by its network where one client holds many: an IPv6
// address by its /64 (AddressKey), so that rotating addresses within it
// changes nothing.
//
// Times are milliseconds of a clock the caller passes in, so that the rules
// can be checked without waiting. The tables are bounded: entries whose time
// is over are dropped, and at most kMaxEntries of each kind are kept (a
// flood of new names or addresses finds the delay of its address only).
// Any thread.
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "foundation/types.h"

namespace vantorell {

struct TSFTPLoginRules {
  int64_t FirstDelayMs = 250;
  int64_t MaxDelayMs = 16000;
  int64_t MemoryMs = 15 * 60 * 1000;
  int32_t BudgetPerMinute = 10;
  int64_t RefuseMs = 15 * 60 * 1000;
};

class TSFTPLoginGuard {
 public:
  static constexpr size_t kMaxEntries = 10000;

  explicit TSFTPLoginGuard(const TSFTPLoginRules& rules) : rules_(rules) {}

  // The key Address counts under: "2001:db8:1:2::/64" for any IPv6 address
  // in that /64, the IPv4 address of an IPv4-mapped one, else Address.
  static RawByteString AddressKey(const RawByteString& address);

  // Whether connections from Address are refused at Now.
  bool Refused(const RawByteString& address, int64_t now);

  // For a server that answers at once: how long a new attempt of User from
  // Address must still wait at Now (the delay of the latest failure of
  // either, counted from that failure); 0 when it may be made.
  int64_t WaitLeft(const RawByteString& address, const RawByteString& user, int64_t now);

  struct TVerdict {
    int64_t DelayMs = 0;      // before the failure is answered
    bool NowRefused = false;  // this failure used up the address's budget
  };
  // Records one failed log-in of User from Address at Now.
  TVerdict Failed(const RawByteString& address, const RawByteString& user, int64_t now);

 private:
  struct TAddress {
    int64_t Last = 0;
    int32_t Count = 0;             // recent failures (for the delay)
    std::deque<int64_t> Minute;    // failure times within the last minute
    int64_t RefusedUntil = 0;
  };
  struct TUser {
    int64_t Last = 0;
    int32_t Count = 0;
  };

  int64_t DelayFor(int32_t failures) const;
  void Prune(int64_t now);

  const TSFTPLoginRules rules_;
  std::mutex lock_;
  std::unordered_map<RawByteString, TAddress> addresses_;
  std::unordered_map<RawByteString, TUser> users_;
};

}  // namespace vantorell
