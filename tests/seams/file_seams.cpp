#include "seams/file_seams.h"

namespace vantorell {

namespace {
TFileSeam seam;
TUnnamedFileSeam unnamed_seam;
}  // namespace

// The definition that the program's weak reference finds once a test calls
// the setter below (the linker takes this file in only then).
const TFileSeam* FileSeam() { return &seam; }

void SetRenameAt2ForTesting(RenameAt2Func rename_at2) { seam.rename_at2 = rename_at2; }

void SetFlockNewForTesting(FlockFunc flock_new) { seam.flock_new = flock_new; }

const TUnnamedFileSeam* UnnamedFileSeam() { return &unnamed_seam; }

void SetLinkAtForTesting(LinkAtFunc link_at) { unnamed_seam.link_at = link_at; }

void SetNoUnnamedFilesForTesting(bool none) { unnamed_seam.no_unnamed_files = none; }

}  // namespace vantorell
