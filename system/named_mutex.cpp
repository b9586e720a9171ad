#include "system/named_mutex.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "foundation/console.h"
#include "foundation/critical_section.h"
#include "foundation/last_error.h"
#include "foundation/path_utils.h"
#include "system/responsive_wait.h"

namespace vantorell {

namespace {
std::mutex folder_lock;
UnicodeString lock_file_folder;
constexpr int kInodeRetries = 20;
}  // namespace

namespace {

bool TrustedOwner(uid_t uid) { return uid == 0 || uid == geteuid(); }

// Every user may create entries in the folder of Path.
bool InSharedFolder(const RawByteString& path) {
  const size_t slash = path.rfind('/');
  const RawByteString folder = slash == RawByteString::npos ? RawByteString(".")
                               : slash == 0                 ? "/"
                                                            : path.substr(0, slash);
  struct stat st {};
  return stat(folder.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0;
}

// Renames Path to a name beside it that nothing holds yet (Path +
// ".moved-aside." + the process id and a counter); false when no rename
// went through.
bool MoveAside(const RawByteString& path, RawByteString& aside) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    aside = path + ".moved-aside." + std::to_string(getpid()) + "." +
            std::to_string(counter.fetch_add(1));
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      return true;
    }
    if (errno == ENOENT) {
      // Gone already (or renamed by its owner): nothing left in the way.
      struct stat st {};
      return lstat(path.c_str(), &st) != 0;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

}  // namespace

bool MoveAsideEntry(const RawByteString& path, RawByteString& aside) {
  return MoveAside(path, aside);
}

bool RemoveUntrustedEntry(const RawByteString& path, mode_t expected_type, bool quiet) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  if ((st.st_mode & S_IFMT) == expected_type && TrustedOwner(st.st_uid)) return false;
  if (!InSharedFolder(path)) return false;
  if (S_ISDIR(st.st_mode)) {
    // A folder cannot be removed while it holds anything (and its contents
    // are not ours to delete): it is moved aside under a name of its own.
    RawByteString aside;
    const bool moved = MoveAside(path, aside);
    if (!quiet) {
      WriteConsoleLine((moved ? "Moved the folder " + path + " aside to " + aside
                              : "Cannot move the folder " + path + " aside") +
                       ", put there by user " + std::to_string(st.st_uid) +
                       ": the service trusts only its own lock files and socket");
    }
    return moved;
  }
  const bool removed = unlink(path.c_str()) == 0 || errno == ENOENT;
  if (quiet) return removed;
  WriteConsoleLine((removed ? RawByteString("Removed ") : RawByteString("Cannot remove ")) + path +
                   ", put there by user " + std::to_string(st.st_uid) +
                   ": the service trusts only its own lock files and socket");
  return removed;
}

UnicodeString GetLockFileFolder() {
  TRkLockGuard guard(folder_lock);
  return lock_file_folder;
}

void SetLockFileFolder(const UnicodeString& folder) {
  TRkLockGuard guard(folder_lock);
  lock_file_folder = folder;
}

TMutexHandle CreateMutex(const void*, bool, const UnicodeString& name_in) {
  UnicodeString name = name_in;
  {
    TRkLockGuard guard(folder_lock);
    if (lock_file_folder.empty()) {
      lock_file_folder = ExtractFilePathEx(name_in);
    } else {
      name = JoinWithSeparator(lock_file_folder, ExtractFileNameEx(name_in), u"/");
    }
  }
  auto file = std::make_unique<tMacintoshFile>();
  file->SetName(name);
  const RawByteString path = FileNameEncode(name);
  const bool shared = InSharedFolder(path);
  for (int attempt = 0; attempt < kInodeRetries; ++attempt) {
    // In a folder every user may write to, a lock file of another user is
    // not ours to wait for: it goes, and ours is made in its place.
    if (shared) RemoveUntrustedEntry(path, S_IFREG, attempt > 0);
    // Readable by its owner only: another user who could open the file
    // could also take its lock and so keep the service idle.
    if (!file->OpenLockFile(0600)) {
      // Another user made the file again between the removal and the open
      // (the system refuses to open it for us): look again.
      if (shared && file->LastError == ERROR_ACCESS_DENIED) continue;
      if (file->LastError == ERROR_BUSY)
        SetLastError(ERROR_ALREADY_EXISTS);
      else
        SetLastError(static_cast<uint32_t>(file->LastError));
      return nullptr;
    }
    // The holder before us may have deleted the file between our open and
    // our lock: then we hold a lock on a file that no longer has the name.
    struct stat held {
    }, named{};
    if (fstat(file->Handle(), &held) == 0 && lstat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino &&
        (!shared || TrustedOwner(held.st_uid))) {
      errno = 0;
      return file;
    }
    file->Close();
  }
  SetLastError(ERROR_ALREADY_EXISTS);
  return nullptr;
}

bool CloseHandle(TMutexHandle& handle) {
  if (!handle) return false;
  auto* file = dynamic_cast<tMacintoshFile*>(handle.get());
  if (!file) throw SoftException("Invalid handle passed to CloseHandle");
  const RawByteString name = FileNameEncode(file->GetName());
  try {
    // Unlinked while the lock is still held, so that no other process can
    // take the lock of a file that is about to lose its name.
    bool deleted = false;
    for (int attempt = 0; attempt < 6 && !deleted; ++attempt) {
      deleted = file->Delete() || file->LastError == ERROR_FILE_NOT_FOUND;
      if (!deleted) SleepResponsive(200);
    }
    if (!deleted) WriteConsoleLine("Unable to delete mutex file: " + name);
    file->Close();
  } catch (const std::exception& e) {
    WriteConsoleLine("Unable to delete mutex file: " + name + ", Exc:" + e.what());
  }
  handle.reset();
  return false;
}

}  // namespace vantorell
