#pragma once
// What the package checks of one process remember between cycles: the
// packages that wait (not whole yet, or no package at all) with their
// reason and since when, and the packages that failed and could not be
// moved aside. A package is remembered in the state it had (see
// PackageState); any change restarts its wait or takes it up again.
//
// Called by the action thread; a lock guards the memory all the same.
#include <cstdint>
#include <utility>
#include <vector>

#include "foundation/types.h"

namespace vantorell {

class TConfinedFolder;

// Names that may be parts of split sets: lower-cased and as they are, in
// order.
using TPartNames = std::vector<std::pair<UnicodeString, UnicodeString>>;

// The names of the packages in Folder: regular files
// (a link, a pipe or a folder under a package name is no package) whose
// name ends in Extension (any case), in name order. Parts: when given,
// every name that may be a part of a split set (".z" and two digits in it).
std::vector<UnicodeString> FindPackages(const TConfinedFolder& folder, const char16_t* extension,
                                        TPartNames* parts = nullptr);

// What the package Name in Folder looks like now: its own device, inode,
// size and time, and those of every part of its split set among Parts,
// also of a part still arriving under the temporary suffix.
RawByteString PackageState(int folder, const UnicodeString& name, const TPartNames& parts);

// A package that cannot be opened (an upload still being copied in under
// its final name, a part of its set missing, no package at all) stays and
// is tried again in every cycle; its reason is reported once. When it has
// stayed unchanged (size, modification time and reason) for this long it
// is failed to ".err" with that reason.
inline constexpr int64_t kPackageSettleMs = 10 * 60 * 1000;

enum class TPendingVerdict { kReport, kWait, kFail };

// Notes that the package Key (its path) did not open for Reason in State,
// at NowMs (milliseconds of a steady clock): kReport when that is new (say
// why), kWait while it stays so, kFail once it has stayed so for the
// settling time.
TPendingVerdict NotePending(const UnicodeString& key, const RawByteString& state,
                            const RawByteString& reason, int64_t now_ms);
// True when the package Key is remembered in State: it waits (Stuck false)
// or could not be moved aside (Stuck true).
bool IsRemembered(const UnicodeString& key, const RawByteString& state, bool& stuck);
// Remembers the package Key that could not be moved aside, in State, at
// NowMs.
void NoteStuck(const UnicodeString& key, const RawByteString& state, int64_t now_ms);
void ForgetPending(const UnicodeString& key);
// Drops what is remembered of the packages of Folder that are not among
// Present.
void ForgetGone(const UnicodeString& folder, const std::vector<UnicodeString>& present);

}  // namespace vantorell
