#pragma once
// What the pipe server's units share inside the system layer (not for its
// users).
#include <unistd.h>

#include <string>

#include "foundation/types.h"
#include "system/unix_pipes.h"

namespace vantorell::pipe_parts {

// Counts a pipe thread among the running ones while its body runs.
struct TRunningPipeThread {
  TRunningPipeThread() { ChangeRunningPipeThreads(1); }
  ~TRunningPipeThread() { ChangeRunningPipeThreads(-1); }
};

inline RawByteString Num(int64_t v) { return std::to_string(v); }

// Closes a connection the listener accepted and no client holds.
inline void CloseAcceptedSocket(int handle) {
  UntrackSocket(handle);
  close(handle);
  ChangeOpenPipeSockets(-1);
}

}  // namespace vantorell::pipe_parts
