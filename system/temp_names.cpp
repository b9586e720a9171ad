/*
 * Finds a free temporary file name and switches the configured temporary folder when the current
 * one fails. MakeTempFileName first secures a folder, then tries numbered names in it; a create
 * attempt that fails on folder access moves on through TryNextTempFolder. That method walks a
 * small cycle whose position is shared by all threads under fallback_lock, so a step taken by one
 * thread changes the configured folder for the others too.
 */
#include "system/temp_names.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <random>

#include "foundation/checkpoints.h"
#include "foundation/critical_section.h"
#include "foundation/environment.h"
#include "foundation/last_error.h"
#include "system/file_api.h"
#include "system/file_object.h"
#include "system/host_utils.h"
#include "system/path_cleanup.h"

namespace vantorell {

namespace {

std::mutex fallback_lock;  // the fall-back state below
bool fallback_started = false;
UnicodeString starting_folder;
bool env_folder_taken = false;
bool home_tmp_taken = false;

// Both ends of the distribution are included, so a bound of 100000 gives 0 to 99999. The bound
// must be at least 1, or the subtraction wraps.
uint32_t RandomBelow(uint32_t bound) {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(0, bound - 1)(gen);
}

}  // namespace

bool IsFolderAccessError(int64_t code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
         code == ERROR_ACCESS_DENIED || code == ERROR_CRC;
}

// With usable folders, successive calls give the environment's folder, then the home one, then the
// starting one, and the cycle begins again. A flag is set only on success, so a candidate that
// failed is tried again by the next call.
void TryNextTempFolder() {
  TRkLockGuard guard(fallback_lock);
  if (!fallback_started) {
    starting_folder = GetConfiguredTempFolder();
    fallback_started = true;
  }
  if (!env_folder_taken) {
    SetConfiguredTempFolder(UnicodeString());
    UnicodeString env;
    for (const char* name : {"TEMP", "TMP", "TMPDIR"}) {
      if (env.empty()) env = Utf8Decode(GetEnv(name));
    }
    SetConfiguredTempFolder(env);
    if (EnsurePathExists(env)) {
      env_folder_taken = true;
      return;
    }
  }
  if (!home_tmp_taken) {
    const UnicodeString home_tmp = Utf8Decode(GetEnv("HOME")) + u"/tmp";
    SetConfiguredTempFolder(home_tmp);
    if (EnsurePathExists(home_tmp)) {
      home_tmp_taken = true;
      return;
    }
  }
  env_folder_taken = home_tmp_taken = false;
  SetConfiguredTempFolder(starting_folder);
}

UnicodeString MakeTempFileName(bool create, const UnicodeString& extension,
                               const UnicodeString& folder) {
  CP("MkTmpFN");
  UnicodeString f = folder.empty() ? GetTempPath(false) : folder;
  bool ok = EnsurePathExists(f);
  if (!ok && !GetConfiguredTempFolder().empty()) {
    SetConfiguredTempFolder(UnicodeString());
    f = GetTempPath(false);
    ok = EnsurePathExists(f);
  }
  if (!ok && IsFolderAccessError(GetLastError())) {
    TryNextTempFolder();
    f = GetTempPath(false);
    ok = EnsurePathExists(f);
  }
  if (!ok)
    throw RkUtilsException("No temp file name can be generated in the temp folder " +
                           Utf8Encode(f));
  const RawByteString tid = std::to_string(gettid());
  // The attempt number keeps retries apart even when the random number repeats: RKTEMP4711-830-1,
  // then RKTEMP4711-830-2.
  for (int attempt = 1; attempt <= 999; ++attempt) {
    const UnicodeString name =
        RemoveDoubleSeparators(f + u"/RKTEMP" +
                               Utf8Decode(std::to_string(RandomBelow(100000)) + "-" + tid + "-" +
                                          std::to_string(attempt)) +
                               extension);
    if (FileExistsW(name) || DirectoryExistsW(name)) continue;
    if (!create) {
      CP("MkTmpFNOK");
      return name;
    }
    std::unique_ptr<tRkFile> file = CreatePlatformFile();
    file->SetName(name);
    if (file->CreateNew(0600)) {
      file->Close();
      // Only the name is handed out; the file served to prove that the folder accepts it.
      file->Delete();
      CP("MkTmpFNOK");
      return name;
    }
    if (IsFolderAccessError(file->LastError)) {
      TryNextTempFolder();
      f = GetTempPath(false);
    }
  }
  throw RkUtilsException("No temp file name can be generated in the temp folder " + Utf8Encode(f));
}

}  // namespace vantorell
