#pragma once
// Fresh temporary file names that no other thread or process uses, and the
// fall-back of the configured temporary folder when it turns out unusable:
// the environment's folder, then "tmp" in the home folder, then back to where
// it started. Any thread may call these; the fall-back state is process-wide.
#include <cstdint>

#include "foundation/types.h"

namespace vantorell {

// A full file name (Folder, or the temporary folder when Folder is empty:
// "RKTEMP" + random number + "-" + thread id + "-" + attempt + Extension)
// that did not exist when it was made; with create, a file of that name could
// also be created there (and was deleted again). Raises RkUtilsException "No
// temp file name can be generated in the temp folder " + folder when no
// usable folder or no free name is found.
UnicodeString MakeTempFileName(bool create, const UnicodeString& extension,
                               const UnicodeString& folder);
// Moves the configured temporary folder to the next candidate.
void TryNextTempFolder();
// 2, 3, 5 and 23: the folder is missing or not accessible.
bool IsFolderAccessError(int64_t code);

}  // namespace vantorell
