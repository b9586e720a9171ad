#include "service/sftp_login_guard.h"

#include <algorithm>

#include "foundation/critical_section.h"

namespace vantorell {

namespace {

constexpr int64_t kMinuteMs = 60 * 1000;

}  // namespace

int64_t TSFTPLoginGuard::DelayFor(int32_t failures) const {
  if (failures <= 0 || rules_.FirstDelayMs <= 0) return 0;
  int64_t delay = rules_.FirstDelayMs;
  for (int32_t i = 1; i < failures && delay < rules_.MaxDelayMs; ++i) delay *= 2;
  return std::min(delay, rules_.MaxDelayMs);
}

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
  TRkLockGuard guard(lock_);
  const auto it = addresses_.find(address);
  return it != addresses_.end() && now < it->second.RefusedUntil;
}

TSFTPLoginGuard::TVerdict TSFTPLoginGuard::Failed(const RawByteString& address,
                                                  const RawByteString& user, int64_t now) {
  TRkLockGuard guard(lock_);
  if (addresses_.size() >= kMaxEntries || users_.size() >= kMaxEntries) Prune(now);
  // A name is the peer's choice: only its start is kept.
  const RawByteString name = user.substr(0, 256);
  int32_t failures = 0;
  TVerdict verdict;

  auto a = addresses_.find(address);
  if (a == addresses_.end() && addresses_.size() < kMaxEntries) {
    a = addresses_.emplace(address, TAddress()).first;
  }
  if (a != addresses_.end()) {
    TAddress& entry = a->second;
    if (now - entry.Last > rules_.MemoryMs) entry.Count = 0;
    entry.Last = now;
    ++entry.Count;
    failures = entry.Count;
    while (!entry.Minute.empty() && now - entry.Minute.front() >= kMinuteMs) {
      entry.Minute.pop_front();
    }
    entry.Minute.push_back(now);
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
