#pragma once
// Opening text log files for appending: a missing file and its folder are
// created, and a file held by someone else for a moment is waited for. Logs
// live in folders that clients and other users may write to (the request
// folders, the temporary folder), so the file is never reached through a
// symbolic link and must be a regular file owned by the service's user.
// Any thread; no state is kept (callers open, write and close per line).
#include <cstdint>

#include "foundation/text_file.h"

namespace vantorell {

// Opens file (its name assigned) for appending and returns the I/O result
// (0 when open). Tries up to 5 * seconds + 1 times, 200 ms apart (seconds 0:
// once); a missing folder is created on the way. Never raises: on failure
// the last result is returned (for example 5 for a file that is not ours,
// 123 for a link) and nothing must be written. No I/O result stays pending.
int AppendOrCreateTextFile(TextFile& file, int32_t seconds);

}  // namespace vantorell
