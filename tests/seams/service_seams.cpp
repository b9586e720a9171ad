#include "seams/service_seams.h"

namespace vantorell {

namespace {

TServiceSeam& Seam() {
  // Never destroyed: a check on a late thread still finds it.
  static TServiceSeam* seam = new TServiceSeam();
  return *seam;
}

}  // namespace

// The definition that the service's weak reference finds in a program that
// calls a setter of this file (the linker takes the file in only then).
const TServiceSeam* ServiceSeam() { return &Seam(); }

void SetListingReadAheadForTesting(int32_t readers, int64_t bytes, bool walk_waits) {
  Seam().ListingReaders.store(readers);
  Seam().ListingReadAheadBytes.store(bytes);
  Seam().ListingWalkWaitsForReaders.store(walk_waits);
}

void SetListingFolderReadHookForTesting(ListingFolderReadFunc hook) {
  Seam().ListingFolderRead.store(hook);
}

}  // namespace vantorell
