#pragma once
// The file system calls a test program puts in place of the kernel's
// (TFileSeam in foundation/final_file.h).
#include "foundation/final_file.h"

namespace vantorell {

// The no-replace rename; nullptr puts the kernel's back. A test that
// replaces it puts it back before it ends.
void SetRenameAt2ForTesting(RenameAt2Func rename_at2);
// The lock on a writer's fresh temporary file; nullptr puts flock back.
void SetFlockNewForTesting(FlockFunc flock_new);
// The link of an unnamed final file (nullptr puts linkat back), and a file
// system without unnamed files (true); a test puts both back before it ends.
void SetLinkAtForTesting(LinkAtFunc link_at);
void SetNoUnnamedFilesForTesting(bool none);

}  // namespace vantorell
