// The web server's limits and its connection table: the slots of the server
// and of each address, the input budget, shedding a connection to make room,
// and the request and reply deadlines.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "foundation/checkpoints.h"
#include "foundation/critical_section.h"
#include "service/http_server_internal.h"

namespace vantorell {

// ---- TWebServerCore ----

TWebServerCore::TWebServerCore(TWebHandler handler, const TWebServerOptions& options)
    : handler_(std::move(handler)),
      limit_loopback_peers_(options.LimitLoopbackPeers),
      request_deadline_ms_(options.RequestDeadlineMs > 0 ? options.RequestDeadlineMs
                                                         : kWebRequestDeadlineMs),
      connection_pool_bytes_(options.ConnectionPoolBytes > 0 ? options.ConnectionPoolBytes
                                                             : kWebConnectionPoolBytes),
      wait_in_own_set_(options.WaitInOwnSet) {}

bool TWebServerCore::Admit(const sockaddr* address, uint32_t& key) {
  // The slots are taken here, before the library makes the connection, so
  // that threads accepting at the same moment never pass a limit together.
  key = 0;
  if (address != nullptr && address->sa_family == AF_INET) {
    key = reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr;
    if ((ntohl(key) >> 24) != 127 || limit_loopback_peers_) {
      TRkLockGuard guard(addresses_mutex_);
      int& count = per_address_[key];
      if (count >= kMaxWebConnectionsPerAddress) return false;
      ++count;
    } else {
      key = 0;
    }
  }
  int open = open_.load(std::memory_order_acquire);
  for (int attempt = 0; attempt < 8;) {
    if (open < kMaxWebConnections) {
      if (open_.compare_exchange_weak(open, open + 1, std::memory_order_acq_rel)) return true;
      continue;
    }
    // Full: the connection that gives way best makes room.
    if (!ShedOne()) break;
    ++attempt;
    open = open_.load(std::memory_order_acquire);
  }
  if (key != 0) ForgetAddress(key);
  key = 0;
  return false;
}

void TWebServerCore::GiveBack(uint32_t key) {
  open_.fetch_sub(1, std::memory_order_acq_rel);
  if (key != 0) ForgetAddress(key);
}

void TWebServerCore::ForgetAddress(uint32_t key) {
  TRkLockGuard guard(addresses_mutex_);
  const auto it = per_address_.find(key);
  if (it != per_address_.end() && --it->second <= 0) per_address_.erase(it);
}

void TWebServerCore::Register(TWebConnectionEntry& entry) {
  // Admit counted it; only the loopback network's addresses were not.
  if ((ntohl(entry.PeerKey) >> 24) == 127 && !limit_loopback_peers_) entry.PeerKey = 0;
}

void TWebServerCore::Unregister(TWebConnectionEntry& entry) {
  if (!entry.Shed) open_.fetch_sub(1, std::memory_order_acq_rel);
  if (entry.PeerKey != 0) ForgetAddress(entry.PeerKey);
  ended_since_trim_.fetch_add(1, std::memory_order_relaxed);
}

void TWebServerCore::TrimAfterFlood(int64_t now) {
  // Each connection takes its pool and records from the heap of the thread
  // that serves it; freed, they stay with the process (the heap's free
  // pages lie between pieces still in use, so nothing shrinks by itself),
  // and a flood of a few hundred thousand connections left some 40 MB of
  // free heap resident for good. Once the flood is over (as many
  // connections ended as the server keeps, and few are left open) the free
  // pages are given back, at most once a second; the pages themselves are
  // reused in place, so the next flood finds its memory again.
  if (ended_since_trim_.load(std::memory_order_relaxed) < kMaxWebConnections ||
      open_.load(std::memory_order_relaxed) > kMaxWebConnections / 8) {
    return;
  }
  int64_t last = last_trim_.load(std::memory_order_relaxed);
  if (now - last < 1000 || !last_trim_.compare_exchange_strong(last, now)) return;
  ended_since_trim_.store(0, std::memory_order_relaxed);
  CP("WebStatTrim");
  malloc_trim(0);
}

bool TWebServerCore::ShedOne() {
  for (int attempt = 0; attempt < 4; ++attempt) {
    TWebDaemon* best = nullptr;
    std::pair<int, int64_t> best_candidate{0, 0};
    for (TWebDaemon* d : Daemons) {
      const auto c = d->Candidate();
      if (c.first == 0) continue;
      if (best == nullptr || c.first > best_candidate.first ||
          (c.first == best_candidate.first && c.second < best_candidate.second)) {
        best = d;
        best_candidate = c;
      }
    }
    if (best == nullptr) return false;
    if (best->ShedCandidate(best_candidate.first, best_candidate.second)) return true;
  }
  return false;
}

// ---- The connection table of one daemon ----

int TWebDaemon::Connections() const {
  TRkLockGuard guard(mutex_);
  return static_cast<int>(entries_.size());
}

void TWebDaemon::AddEntry(TWebConnectionEntry* e) {
  {
    TRkLockGuard guard(mutex_);
    entries_.push_back(e);
  }
  core_.Register(*e);
}

void TWebDaemon::RemoveEntry(TWebConnectionEntry* e) {
  {
    TRkLockGuard guard(mutex_);
    entries_.erase(std::find(entries_.begin(), entries_.end(), e));
  }
  core_.Release(*e);
  core_.Unregister(*e);
}

int TWebDaemon::Rank(const TWebConnectionEntry& e) {
  using P = TWebConnectionEntry::TPhase;
  switch (e.Phase) {
    case P::Waiting:
      return 3;
    case P::Head:
    case P::Body:
      return 2;
    case P::Replying:
      return 1;
  }
  return 0;
}

std::pair<int, int64_t> TWebDaemon::Candidate() const {
  TRkLockGuard guard(mutex_);
  int best_rank = 0;
  int64_t best_since = 0;
  for (const TWebConnectionEntry* e : entries_) {
    if (e->Shed) continue;
    const int rank = Rank(*e);
    if (rank > best_rank || (rank == best_rank && e->Since < best_since)) {
      best_rank = rank;
      best_since = e->Since;
    }
  }
  return {best_rank, best_since};
}

bool TWebDaemon::ShedCandidate(int rank, int64_t since) {
  TRkLockGuard guard(mutex_);
  for (TWebConnectionEntry* e : entries_) {
    if (e->Shed || Rank(*e) != rank || e->Since != since) continue;
    CP("WebStatShed");
    // The library sees the end on its next turn and closes the socket;
    // until the entry is gone, the descriptor is still the connection's.
    ::shutdown(e->Fd, SHUT_RDWR);
    core_.MarkShed(*e);
    return true;
  }
  return false;
}

void TWebDaemon::SetPhase(TWebConnectionEntry& e, TWebConnectionEntry::TPhase phase,
                          int64_t since) {
  TRkLockGuard guard(mutex_);
  e.Phase = phase;
  e.Since = since;
}

void TWebDaemon::SweepWhenDue(int64_t now) {
  if (now < next_sweep_) return;
  next_sweep_ = now + kWebTickMs;
  Sweep(now);
  core_.TrimAfterFlood(now);
}

void TWebDaemon::Sweep(int64_t now) {
  using P = TWebConnectionEntry::TPhase;
  const int64_t request_deadline = core_.RequestDeadlineMs();
  TRkLockGuard guard(mutex_);
  for (TWebConnectionEntry* e : entries_) {
    if (e->Shed) continue;
    if (e->Phase == P::Replying) {
      if (now - e->Since < int64_t{kWebWriteTimeoutSeconds} * 1000) continue;
    } else {
      if (now - e->Since < request_deadline) continue;
      // Nothing of this connection is being written now (its reply has
      // not begun, and the library works on this thread only): the
      // client gets the reason before the end.
      static constexpr char kTimeout[] =
          "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/html\r\nContent-Length: 16\r\n"
          "Connection: close\r\n\r\nRequest Timeout.";
      (void)!::send(e->Fd, kTimeout, sizeof(kTimeout) - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    ::shutdown(e->Fd, SHUT_RDWR);
    core_.MarkShed(*e);
  }
}

}  // namespace vantorell
