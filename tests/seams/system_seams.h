#pragma once
// The system layer's view of the machine in a test program (TSystemSeam in
// system/system_test_seam.h).
#include <cstdint>
#include <vector>

#include "foundation/types.h"
#include "system/system_test_seam.h"

namespace vantorell {

// The silence after which a pipe client is disconnected, in ms (0: one
// minute); a reader round waits at most this long for data.
void SetPipeSilenceLimitForTesting(int64_t milliseconds);
// The pipe server's connection limits (0: kMaxPipeClients and
// kMaxPipeClientsPerUser) and its lagging limit (0: kPipeLaggingLimitMs).
void SetPipeConnectionLimitsForTesting(int total, int per_user);
void SetPipeLaggingLimitForTesting(int64_t milliseconds);
// Pretends that the ACL library is missing (false) or loads it again.
void SetAclLibraryAvailableForTest(bool available);
// The folder that the home search's mount patterns are taken below ("" for
// "/"), and the free and total bytes of a folder's volume (null: the real
// query).
void SetHomeSearchForTest(const RawByteString& root, VolumeSpaceFunc space);
// The space figures of every confined folder's file system (null: the
// real query); gives the function before.
FolderSpaceFunc SetFolderSpaceForTesting(FolderSpaceFunc space);
// The pause between a text log's open attempts (null: a plain sleep).
void SetAppendRetrySleepForTesting(AppendRetrySleepFunc sleep);
// Writes out and forgets the user settings file and lets the home search
// run again.
void ResetUserSettingsForTest();
// False makes every resolution of a confined folder take the walk of our
// own, as on a kernel without openat2; true (the start) lets it use
// openat2. Gives the setting before.
bool SetConfinedFolderOpenat2ForTesting(bool use);
// The files that GetMachineID reads (the NAS configuration file, then the
// identifier files in order); empty arguments restore the real ones.
void SetMachineIDSources(const RawByteString& nas_conf, const std::vector<RawByteString>& files);
// The paths of the two system-log tools (empty: the real ones); the log
// method is chosen again at the next line.
void SetLogToolPathsForTest(const RawByteString& write_log, const RawByteString& synologset);

}  // namespace vantorell
