#pragma once
// LoadLibraryWithVersions: loads a shared library at run time by trying a
// list of version suffixes in order ("libz" with ".1", "", ".3", ".2" tries
// libz.so.1, libz.so, libz.so.3 and libz.so.2) and keeps a per-thread log
// of every attempt, so that a later error about a missing library or entry
// point can say why loading failed. Any thread may call it; the log is the
// calling thread's own.
#include <vector>

#include "foundation/types.h"

namespace vantorell {

// The handle of the first candidate that loads (the caller unloads it with
// dlclose), or null. Raises nothing.
void* LoadLibraryWithVersions(const RawByteString& base_name,
                              const std::vector<RawByteString>& versions);

// The calling thread's log: one or two lines per attempt, each ending in LF.
RawByteString& LibLoadLog();

}  // namespace vantorell
