#include "system/named_mutex.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "foundation/console.h"
#include "foundation/last_error.h"
#include "foundation/path_utils.h"
#include "system/responsive_wait.h"

namespace vantorell {

namespace {
std::mutex folder_lock;
UnicodeString lock_file_folder;
constexpr int kInodeRetries = 20;
}  // namespace

UnicodeString GetLockFileFolder() {
  std::lock_guard<std::mutex> guard(folder_lock);
  return lock_file_folder;
}

void SetLockFileFolder(const UnicodeString& folder) {
  std::lock_guard<std::mutex> guard(folder_lock);
  lock_file_folder = folder;
}

TMutexHandle CreateMutex(const void*, bool, const UnicodeString& name_in) {
  UnicodeString name = name_in;
  {
    std::lock_guard<std::mutex> guard(folder_lock);
    if (lock_file_folder.empty()) {
      lock_file_folder = ExtractFilePathEx(name_in);
    } else {
      name = JoinWithSeparator(lock_file_folder, ExtractFileNameEx(name_in), u"/");
    }
  }
  auto file = std::make_unique<tMacintoshFile>();
  file->SetName(name);
  const RawByteString path = Utf8Encode(name);
  for (int attempt = 0; attempt < kInodeRetries; ++attempt) {
    if (!file->OpenLockFile(0777)) {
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
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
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
  const RawByteString name = Utf8Encode(file->GetName());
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
