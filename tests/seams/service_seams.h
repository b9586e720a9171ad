#pragma once
// Switches of the service for test programs (the service program has none
// of them).
#include "service/service_test_seam.h"

namespace vantorell {

// The text walk's read-ahead: Readers threads (0: off; negative: the
// processors' choice), at most Bytes of entries held (0: the program's
// limit); WalkWaits: every folder handed to the readers is read by them.
void SetListingReadAheadForTesting(int32_t readers, int64_t bytes, bool walk_waits);
// Called with each folder's path on disk once the text walk has read it
// (null: nothing).
void SetListingFolderReadHookForTesting(ListingFolderReadFunc hook);

}  // namespace vantorell
