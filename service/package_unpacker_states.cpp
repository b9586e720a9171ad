// What the package checks remember of the packages that wait or that could
// not be moved aside, and how a package (with every part of its set) looks
// in the incoming folder.
#include "service/package_unpacker_states.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "foundation/critical_section.h"
#include "foundation/path_utils.h"
#include "foundation/unicode.h"
#include "system/confined_folder.h"

namespace vantorell {

namespace {

RawByteString Number(int64_t value) { return RawByteString(std::to_string(value)); }

bool EndsWithNoCase(const UnicodeString& name, const char16_t* suffix) {
  const UnicodeString s(suffix);
  return name.size() > s.size() && WideLowerCase(name.substr(name.size() - s.size())) == s;
}

// True for a name that may be a part of a split set: ".z" and two digits
// somewhere in it ("x.z01", "x.Z02", "x.z03.$vantorell" still arriving).
bool MayBePart(const UnicodeString& lower) {
  for (size_t at = lower.find(u".z"); at != UnicodeString::npos; at = lower.find(u".z", at + 1)) {
    if (at + 3 < lower.size() && lower[at + 2] >= u'0' && lower[at + 2] <= u'9' &&
        lower[at + 3] >= u'0' && lower[at + 3] <= u'9') {
      return true;
    }
  }
  return false;
}

// What the checks remember of a package that did not open, or that failed
// and could not be moved aside: it is tried again while it waits, its
// reason is reported once, and once it has stayed the same (the package and
// every part of its set, and the reason) for the settling time it fails for
// good. A package that could not be moved aside (every ".err" name taken,
// or no rename that keeps what has the name) is not tried again until it
// changes.
struct TPendingPackage {
  RawByteString state;
  RawByteString reason;
  int64_t since_ms = 0;
  bool stuck = false;
};

std::mutex pending_lock;
std::map<UnicodeString, TPendingPackage> pending_packages;

}  // namespace

// The names of the packages in Folder: regular files (a link, a pipe or a
// folder under a package name is no package) whose name ends in Extension,
// in name order. Parts: when given, every name that may be a part of a
// split set (see MayBePart), lower-cased and as it is, in order; the folder
// holds the unpacked files too, so no other name is kept beyond the read.
std::vector<UnicodeString> FindPackages(const TConfinedFolder& folder, const char16_t* extension,
                                        TPartNames* parts) {
  std::vector<UnicodeString> names;
  std::vector<RawByteString> entries;
  // What a failing read gave is used; the rest is found in a later cycle.
  folder.ReadFolder(u"", entries);
  for (const RawByteString& entry : entries) {
    const UnicodeString name = FileNameDecode(entry);
    if (parts != nullptr) {
      UnicodeString lower = WideLowerCase(name);
      if (MayBePart(lower)) parts->emplace_back(std::move(lower), name);
    }
    if (!EndsWithNoCase(name, extension)) continue;
    struct stat status {};
    if (TConfinedFolder::StatEntry(folder.Handle(), entry, status) && S_ISREG(status.st_mode)) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  if (parts != nullptr) std::sort(parts->begin(), parts->end());
  return names;
}

// What a package looks like now: its own size, time and file, and those of
// every part of its split set, also of a part still arriving under the
// temporary suffix. Any change in any of them is a change of the package.
RawByteString PackageState(int folder, const UnicodeString& name, const TPartNames& parts) {
  RawByteString state;
  auto add = [&](const UnicodeString& leaf) {
    struct stat status {};
    if (!TConfinedFolder::StatEntry(folder, FileNameEncode(leaf), status)) return;
    state +=
        Utf8Encode(leaf) + ":" + Number(static_cast<int64_t>(status.st_dev)) + ":" +
        Number(static_cast<int64_t>(status.st_ino)) + ":" + Number(status.st_size) + ":" +
        Number(static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec) +
        "\n";
  };
  add(name);
  // The parts are "stem.z01" ... in any case, under their final names or
  // with a suffix behind (an upload in progress).
  const UnicodeString ext = ExtractFileExtEx(name);
  const UnicodeString prefix = WideLowerCase(name.substr(0, name.size() - ext.size())) + u".z";
  const size_t n = prefix.size();
  for (auto it =
           std::lower_bound(parts.begin(), parts.end(), std::make_pair(prefix, UnicodeString()));
       it != parts.end() && it->first.compare(0, n, prefix) == 0; ++it) {
    const UnicodeString& lower = it->first;
    if (lower.size() >= n + 2 && lower[n] >= u'0' && lower[n] <= u'9' && lower[n + 1] >= u'0' &&
        lower[n + 1] <= u'9') {
      add(it->second);
    }
  }
  return state;
}

TPendingVerdict NotePending(const UnicodeString& key, const RawByteString& state,
                            const RawByteString& reason, int64_t now_ms) {
  TRkLockGuard guard(pending_lock);
  auto found = pending_packages.find(key);
  if (found == pending_packages.end() || found->second.stuck || found->second.state != state ||
      found->second.reason != reason) {
    pending_packages[key] = TPendingPackage{state, reason, now_ms, false};
    return TPendingVerdict::kReport;
  }
  return now_ms - found->second.since_ms >= kPackageSettleMs ? TPendingVerdict::kFail
                                                             : TPendingVerdict::kWait;
}

// True when the package Key is remembered in State: it waits (Stuck false)
// or could not be moved aside (Stuck true).
bool IsRemembered(const UnicodeString& key, const RawByteString& state, bool& stuck) {
  TRkLockGuard guard(pending_lock);
  const auto found = pending_packages.find(key);
  if (found == pending_packages.end() || found->second.state != state) return false;
  stuck = found->second.stuck;
  return true;
}

void NoteStuck(const UnicodeString& key, const RawByteString& state, int64_t now_ms) {
  TRkLockGuard guard(pending_lock);
  pending_packages[key] = TPendingPackage{state, RawByteString(), now_ms, true};
}

void ForgetPending(const UnicodeString& key) {
  TRkLockGuard guard(pending_lock);
  pending_packages.erase(key);
}

// Drops what is remembered of the folder's packages that are gone.
void ForgetGone(const UnicodeString& folder, const std::vector<UnicodeString>& present) {
  TRkLockGuard guard(pending_lock);
  for (auto it = pending_packages.lower_bound(folder); it != pending_packages.end();) {
    if (it->first.compare(0, folder.size(), folder) != 0) break;
    const UnicodeString name = it->first.substr(folder.size());
    if (std::find(present.begin(), present.end(), name) == present.end()) {
      it = pending_packages.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace vantorell
