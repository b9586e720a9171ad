#pragma once
// Named mutexes across processes: a lock file in the lock-file folder, held
// open with an exclusive flock. One handle excludes every other open of the
// same name, in other processes and in this one (two threads taking the same
// name do not share it). A lock file has mode 0600: a user who could open it
// could also take its lock. Any thread may call these.
//
// The lock-file folder is usually the temporary folder, which every local
// user may write to (/tmp). A lock file there is trusted only when it is
// owned by root or by the user the process runs as: one that anybody else
// put in its place (to keep the service idle) is removed and made afresh,
// with one log line. The pipe server applies the same rule to its socket.
#include <sys/types.h>

#include <atomic>
#include <memory>

#include "foundation/checkpoints.h"
#include "foundation/types.h"
#include "system/file_object.h"

namespace vantorell {

// A mutex handle: the open, locked lock file. Null means none.
using TMutexHandle = std::unique_ptr<tRkFile>;

// The folder of the lock files (empty until the first CreateMutex or the pipe
// server sets it; then fixed for the life of the process).
UnicodeString GetLockFileFolder();
void SetLockFileFolder(const UnicodeString& folder);

// Takes the named mutex: the lock file is the last component of Name in the
// lock-file folder (which the first call takes from Name when it is empty).
// On success the last error is 0. When another open holds it, null with last
// error 183; other failures leave the Windows code of the system error.
// Security attributes and the initial owner mean nothing here.
TMutexHandle CreateMutex(const void* security_attributes, bool initial_owner,
                         const UnicodeString& name);

// When Path names something in a folder that every user may write to, and
// it is not a file of the Expected type (S_IFREG, S_IFSOCK) owned by root or
// by this process's user, removes it (with one console line unless Quiet)
// and returns true. Anything else (nothing there, a trusted entry, a
// private folder) stays as it is.
bool RemoveUntrustedEntry(const RawByteString& path, mode_t expected_type, bool quiet = false);

// Renames Path to a free name beside it (Path + ".moved-aside." + the
// process id and a counter), never over an existing entry; Aside gets the
// new name. False when no rename went through.
bool MoveAsideEntry(const RawByteString& path, RawByteString& aside);

// Deletes the lock file while still holding the lock (up to 6 attempts 200 ms
// apart, then the console line "Unable to delete mutex file: " + name), then
// closes and frees the handle. A null handle is ignored; a handle that is no
// lock file raises SoftException "Invalid handle passed to CloseHandle".
// Always false.
bool CloseHandle(TMutexHandle& handle);

// Frees a lock that other threads may still be about to take through the
// variable: takes it, sets the variable to null while holding it, releases
// and frees it. Lock needs lock() and unlock().
template <typename Lock>
void ThreadSafeFreeLock(std::atomic<Lock*>& lock) {
  Lock* l = lock.load();
  if (!l) return;
  CP("ThrSfFrCS");
  l->lock();
  lock.store(nullptr);
  l->unlock();
  delete l;
  CP("ThrSfFrCSX3");
}

}  // namespace vantorell
