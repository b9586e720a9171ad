#pragma once
// User and group look-ups by name and id, and the owner change that the
// file layer applies. Any thread may call these.
#include <sys/types.h>

#include <cstdint>

#include "foundation/types.h"

namespace vantorell {

// The user name of a numeric user id, or "UID:" and the number when no user
// has it.
RawByteString UserNameFromUID(int64_t uid);
// The numeric id of a user or group name, -1 when the name is unknown.
int64_t UIDFromUserName(const RawByteString& name);
int64_t GIDFromGroupName(const RawByteString& name);
// The group name of a numeric group id, or "GID:" and the number.
RawByteString GroupNameFromGID(int64_t gid);
// Changes owner and group of Path, following symbolic links; an id of -1
// leaves that id as it is. The system call's result (0, or -1 with errno).
int ChownLogged(const RawByteString& path, int64_t uid, int64_t gid);

}  // namespace vantorell
