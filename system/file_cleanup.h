#pragma once
// Removal of files that the service leaves behind: working files older than
// a cut-off (the listing's left-over temporary listing files) and all but the
// newest few files of a kind (run reports).
//
// Both take a mask: a path whose last part may hold "*" and "?". Only files
// are touched: folders, and hidden (".name") and special files unless asked
// for, are never deleted. A file that cannot be deleted stays and the next
// one is tried; neither routine raises for file errors. They keep no state
// and may run on any thread.
#include <cstdint>

#include "foundation/types.h"

namespace vantorell {

// Deletes the files matching mask whose last-write time lies strictly before
// `before`, which is a UTC date-time value (callers that think in local time
// must convert first: a local cut-off east of UTC lies in the future and
// would take files still being written). include_hidden also takes hidden
// and special files. Returns the number deleted. The path translation hook
// must be filled (start-up of the system layer).
int32_t DeleteFilesOlderThan(const UnicodeString& mask, bool include_hidden, TDateTime before);

// Deletes the oldest files matching mask (hidden and special files left
// out) until at most keep remain; a file that cannot be deleted counts as
// gone. Returns how many remain by that count.
int32_t KeepOnlyNewest(int32_t keep, const UnicodeString& mask);

}  // namespace vantorell
