/*
 * Holds the state the connections share: the user list, the failed log-in guard, the handle budget
 * and the event callbacks. A log-in first copies the shared pointer to the user list under its
 * mutex, then compares password digests without holding it, so replacing the list never disturbs a
 * check in progress. A failure is reported separately through LoginFailed, because Authenticate
 * itself does not count it.
 */
#include "service/sftp_sessions.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "foundation/clocks.h"
#include "foundation/critical_section.h"

namespace vantorell {

namespace {

// Digests have a fixed 32 bytes whatever the password's length, so the later comparison needs no
// length check. Hashing ends at the first NUL.
void Sha256(const char* text, unsigned char (&digest)[32]) {
  unsigned int length = 0;
  EVP_Digest(text, std::strlen(text), digest, &length, EVP_sha256(), nullptr);
}

// Zero means "not set": both caps are then worked out, and per_user picks one.
size_t HandleCap(size_t given, bool per_user) {
  if (given != 0) return given;
  size_t total = 0, user = 0;
  TSFTPHandleBudget::CapsFromDescriptorLimit(total, user);
  return per_user ? user : total;
}

}  // namespace

// The guard and the budget read the member limits_, not the parameter, which has been moved from
// by then; this relies on limits_ being declared before them.
TSFTPSessions::TSFTPSessions(TSFTPEvents events, TSFTPLimits limits)
    : events_(std::move(events)),
      limits_(std::move(limits)),
      guard_(limits_.Login),
      budget_(HandleCap(limits_.MaxHandles, false), HandleCap(limits_.MaxHandlesPerUser, true),
              [this](const RawByteString& text) { Log(text); }) {}

int64_t TSFTPSessions::Now() const {
  return limits_.Clock ? limits_.Clock() : static_cast<int64_t>(GetTickCount64());
}

void TSFTPSessions::Log(const RawByteString& text) const {
  if (events_.Log) events_.Log(text);
}

void TSFTPSessions::KeyExchanged() const {
  if (events_.NewConnection) events_.NewConnection();
}

void TSFTPSessions::SetUsers(std::shared_ptr<const TSFTPUserList> users) {
  TRkLockGuard guard(users_mutex_);
  users_ = std::move(users);
}

bool TSFTPSessions::Authenticate(const char* user, const char* password, TSFTPUser& session_user) {
  std::shared_ptr<const TSFTPUserList> users;
  {
    TRkLockGuard guard(users_mutex_);
    users = users_;
  }
  // Points into the list that the local shared pointer keeps alive. The loop runs to the end, so
  // of two equal names the later one counts.
  const TSFTPUser* found = nullptr;
  if (users) {
    for (const TSFTPUser& candidate : *users) {
      if (candidate.Name == user) found = &candidate;
    }
  }
  // The same work whether the name is known or not; the comparison takes
  // the same time wherever the passwords differ.
  unsigned char given[32], expected[32];
  Sha256(password, given);
  RawByteString stored = found != nullptr ? found->Password.Decode() : RawByteString();
  Sha256(stored.c_str(), expected);
  // Noted before the wipe. An empty stored password would otherwise match an empty given one, and
  // an unknown name also arrives here as empty.
  const bool empty = stored.empty();
  WipeString(stored);
  const bool same = CRYPTO_memcmp(given, expected, sizeof given) == 0;
  OPENSSL_cleanse(given, sizeof given);
  OPENSSL_cleanse(expected, sizeof expected);
  if (found == nullptr || empty || !same) return false;
  session_user = *found;
  return true;
}

bool TSFTPSessions::AddressRefused(const RawByteString& peer) {
  return guard_.Refused(peer, Now());
}

// The delay is returned even when the address is now refused. The logged time is in whole seconds,
// so 1500 ms reads as 1.
int64_t TSFTPSessions::LoginFailed(const RawByteString& peer, const RawByteString& user,
                                   bool& refused) {
  const TSFTPLoginGuard::TVerdict verdict = guard_.Failed(peer, user, Now());
  refused = verdict.NowRefused;
  if (refused) {
    Log("SFTP Server refuses connections from " + peer + " for " +
        std::to_string(limits_.Login.RefuseMs / 1000) + " seconds: more than " +
        std::to_string(limits_.Login.BudgetPerMinute) + " failed log-ins within a minute");
  }
  return verdict.DelayMs;
}

}  // namespace vantorell
