#include "seams/archive_seams.h"

#include "archive/archive_test_seam.h"

namespace vantorell {

namespace {

TArchiveSeam& Seam() {
  // Never destroyed: a codec on a late thread still finds it.
  static TArchiveSeam* seam = new TArchiveSeam();
  return *seam;
}

}  // namespace

// The definition that the codecs' weak reference finds in a program that
// calls a setter of this file (the linker takes the file in only then).
const TArchiveSeam* ArchiveSeam() { return &Seam(); }

void SetLZMAMaxAllocationForTesting(uint32_t bytes) { Seam().LZMAMaxAllocation.store(bytes); }

}  // namespace vantorell
