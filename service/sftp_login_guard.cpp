/*
 * Slows down repeated failed log-ins and then shuts out the address they come from, using two
 * tables, one by address key and one by user name. Failed records a failure in both and answers
 * with the delay that the larger count earns; WaitLeft and Refused only read what Failed stored.
 * AddressKey is applied on each of these ways in, so all of them meet the same entry. The tables
 * are shared under lock_, which DelayFor and Prune do not take themselves. The caller supplies the
 * time and does the actual waiting or closing.
 */
#include "service/sftp_login_guard.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "foundation/critical_section.h"

namespace vantorell {

namespace {

constexpr int64_t kMinuteMs = 60 * 1000;

// A name is the peer's choice: only its start is kept.
RawByteString UserKey(const RawByteString& user) { return user.substr(0, 256); }

}  // namespace

RawByteString TSFTPLoginGuard::AddressKey(const RawByteString& address) {
  // Brackets and a zone ("fe80::1%eth0") are not part of the address.
  RawByteString text = address;
  // Both brackets must be there: "[::1]" becomes "::1", while a lone bracket stays and makes the
  // parse below fail.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  text = text.substr(0, text.find('%'));
  in6_addr v6{};
  // Text without a colon, such as a plain IPv4 address, or text that does not parse is its own
  // key, exactly as it was passed in.
  if (text.find(':') == RawByteString::npos || inet_pton(AF_INET6, text.c_str(), &v6) != 1) {
    return address;
  }
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  char out[INET6_ADDRSTRLEN] = {};
  if (std::memcmp(v6.s6_addr, kMapped, sizeof(kMapped)) == 0) {
    return inet_ntop(AF_INET, v6.s6_addr + 12, out, sizeof(out)) != nullptr ? RawByteString(out)
                                                                            : address;
  }
  std::memset(v6.s6_addr + 8, 0, 8);
  if (inet_ntop(AF_INET6, &v6, out, sizeof(out)) == nullptr) return address;
  return RawByteString(out) + "/64";
}

// With the default rules 1 failure gives 250 ms, 2 give 500, 3 give 1000, and 7 or more give
// 16000. The loop ends once the maximum is reached, so even INT32_MAX takes only six doublings and
// cannot overflow.
int64_t TSFTPLoginGuard::DelayFor(int32_t failures) const {
  if (failures <= 0 || rules_.FirstDelayMs <= 0) return 0;
  int64_t delay = rules_.FirstDelayMs;
  for (int32_t i = 1; i < failures && delay < rules_.MaxDelayMs; ++i) delay *= 2;
  return std::min(delay, rules_.MaxDelayMs);
}

// Runs with lock_ held by the caller. An address that is still refused stays even when its last
// failure is older than MemoryMs, or dropping it would end the refusal early.
void TSFTPLoginGuard::Prune(int64_t now) {
  for (auto it = addresses_.begin(); it != addresses_.end();) {
    const bool over = now - it->second.Last > rules_.MemoryMs && now >= it->second.RefusedUntil;
    it = over ? addresses_.erase(it) : std::next(it);
  }
  for (auto it = users_.begin(); it != users_.end();) {
    it = now - it->second.Last > rules_.MemoryMs ? users_.erase(it) : std::next(it);
  }
}

bool TSFTPLoginGuard::Refused(const RawByteString& address, int64_t now) {
  const RawByteString key = AddressKey(address);
  TRkLockGuard guard(lock_);
  const auto it = addresses_.find(key);
  return it != addresses_.end() && now < it->second.RefusedUntil;
}

int64_t TSFTPLoginGuard::WaitLeft(const RawByteString& address, const RawByteString& user,
                                  int64_t now) {
  const RawByteString key = AddressKey(address);
  TRkLockGuard guard(lock_);
  int64_t wait = 0;
  // For example, with the default rules a third failure at 10000 means a delay of 1000, so at
  // 10400 there are 600 ms left. A delay already over gives a negative number, which the maximum
  // with wait discards.
  const auto left = [&](int64_t last, int32_t count) {
    if (now - last > rules_.MemoryMs) return;
    wait = std::max(wait, last + DelayFor(count) - now);
  };
  const auto a = addresses_.find(key);
  if (a != addresses_.end()) left(a->second.Last, a->second.Count);
  const auto u = users_.find(UserKey(user));
  if (u != users_.end()) left(u->second.Last, u->second.Count);
  return wait;
}

TSFTPLoginGuard::TVerdict TSFTPLoginGuard::Failed(const RawByteString& address,
                                                  const RawByteString& user, int64_t now) {
  const RawByteString key = AddressKey(address);
  const RawByteString name = UserKey(user);
  TRkLockGuard guard(lock_);
  // The sweep walks both tables, so it is done only when one of them is full.
  if (addresses_.size() >= kMaxEntries || users_.size() >= kMaxEntries) Prune(now);
  int32_t failures = 0;
  TVerdict verdict;

  auto a = addresses_.find(key);
  if (a == addresses_.end() && addresses_.size() < kMaxEntries) {
    a = addresses_.emplace(key, TAddress()).first;
  }
  if (a != addresses_.end()) {
    TAddress& entry = a->second;
    // A new entry starts at zero, and one older than MemoryMs is set back to zero; either way this
    // failure counts as the first.
    if (now - entry.Last > rules_.MemoryMs) entry.Count = 0;
    entry.Last = now;
    ++entry.Count;
    failures = entry.Count;
    while (!entry.Minute.empty() && now - entry.Minute.front() >= kMinuteMs) {
      entry.Minute.pop_front();
    }
    entry.Minute.push_back(now);
    // With a budget of 10 the eleventh failure within a minute starts the refusal. Failures
    // arriving while it runs do not extend it, and the emptied list makes the count start afresh.
    if (static_cast<int32_t>(entry.Minute.size()) > rules_.BudgetPerMinute &&
        now >= entry.RefusedUntil) {
      entry.RefusedUntil = now + rules_.RefuseMs;
      entry.Minute.clear();
      verdict.NowRefused = true;
    }
  } else {
    // Every slot is taken by a recent address: the newcomer waits longest.
    failures = INT32_MAX;
  }

  auto u = users_.find(name);
  // When the table is full a new name is not recorded, and the address's count alone decides the
  // delay.
  if (u == users_.end() && users_.size() < kMaxEntries) u = users_.emplace(name, TUser()).first;
  if (u != users_.end()) {
    TUser& entry = u->second;
    if (now - entry.Last > rules_.MemoryMs) entry.Count = 0;
    entry.Last = now;
    ++entry.Count;
    failures = std::max(failures, entry.Count);
  }
  verdict.DelayMs = DelayFor(failures);
  return verdict;
}

}  // namespace vantorell
