/*
 * Keeps string settings in one INI file per process and decides where that file lives. Reads and
 * writes reach it through CreateUserSpecificIniFile, which opens it on first use and may first run
 * FindBigEnoughHome to move the home folder off a small volume. Values too long for one entry are
 * spread over entries whose names grow by an underscore, and the read and write paths must agree
 * on that scheme. Opening and finalizing share one lock, while a published pointer lets later
 * callers skip it.
 */
#include "system/user_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "foundation/console.h"
#include "foundation/critical_section.h"
#include "foundation/environment.h"
#include "foundation/exceptions.h"
#include "foundation/last_error.h"
#include "foundation/path_utils.h"
#include "foundation/text_utils.h"
#include "system/file_api.h"
#include "system/host_utils.h"
#include "system/path_cleanup.h"
#include "system/registry_keys.h"
#include "system/responsive_wait.h"
#include "system/system_hooks.h"
#include "system/system_test_seam.h"

namespace vantorell {

namespace {

constexpr size_t kMaxEntryLength = 9998;  // the INI value limit minus 2
// A part this long or longer tells the reader that another may follow, so the split never cuts a
// part shorter than this.
constexpr size_t kContinuedPart = 4000;
constexpr uint64_t kOneGiB = 1073741824ull;
const char16_t kWorkFolder[] = u"%APPWORKDIR%";

std::mutex g_file_lock;  // the creation of the file object
std::unique_ptr<TUserSettingsStore> g_file;
// Published copy of g_file for lock-free reading; g_file keeps the ownership.
std::atomic<TUserSettingsStore*> g_file_ptr{nullptr};

// Not owned here. ReadOffsetOverride does nothing on a thread where this is null.
thread_local TUserSettingsStore* t_thread_settings_file = nullptr;

std::atomic<bool> g_home_search_done{false};

void EnsureBaseKey() {
  if (GetRkRegBaseKey().empty()) SetRkRegBaseKey("Software\\DRAVELIN");
}

bool IsGuard(char16_t c) { return c == u'"' || c == u'|'; }

// Texts whose ends an INI reader would strip or take as quotes get bars.
UnicodeString Protect(const UnicodeString& value) {
  // A lone quote mark counts as both ends and is stored as three characters, bar, quote, bar.
  // Wrapping values that already have bars keeps Unprotect from stripping the caller's own.
  if (!value.empty() && IsGuard(value.front()) && IsGuard(value.back())) {
    return u"|" + value + u"|";
  }
  return value;
}

UnicodeString Unprotect(const UnicodeString& stored) {
  // Two bars with nothing between them are left as they stand, because Protect never produces
  // them: its shortest result has three characters.
  if (stored.size() > 2 && stored.front() == u'|' && stored.back() == u'|') {
    return stored.substr(1, stored.size() - 2);
  }
  return stored;
}

// A line break would end the entry in the INI file. Each character is replaced singly, so CR LF
// becomes two blanks and the length stays the same.
void NoLineBreaks(UnicodeString& text) {
  for (char16_t& c : text)
    if (c == u'\r' || c == u'\n') c = u' ';
}

UnicodeString WorkFolder() { return ExpandedPathPlaceholders(kWorkFolder); }

bool VolumeSpace(const UnicodeString& folder, uint64_t& free_bytes, uint64_t& total_bytes) {
  if (const TSystemSeam* seam = SystemSeamIfAny()) {
    VolumeSpaceFunc space;
    {
      // The function is copied under the lock and called after its release, so it may run long or
      // take the same lock itself.
      TRkLockGuard guard(seam->lock);
      space = seam->volume_space;
    }
    if (space) return space(folder, free_bytes, total_bytes);
  }
  return GetDiskFreeSpaceExW(folder, free_bytes, total_bytes) != 0;
}

// Owned by root or this process's user, and not writable by others.
bool SafeOwner(const UnicodeString& folder) {
  struct stat st;
  // lstat does not follow a symbolic link, so a link to a folder fails the directory test.
  if (lstat(FileNameEncode(folder).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & S_IWOTH) == 0;
}

// Writes one entry, retried; false when it was given up.
bool WriteEntry(TUserSettingsStore& file, const UnicodeString& name, const UnicodeString& value,
                const UnicodeString& key) {
  // Up to 50 attempts with 100 ms between them, so a persistent failure holds the caller for about
  // 4.9 seconds plus the attempts. Access denied ends the loop at once.
  for (int attempt = 1;; ++attempt) {
    try {
      file.WriteString(Utf8Encode(key), Utf8Encode(name), Utf8Encode(Protect(value)));
      return true;
    } catch (const std::exception& e) {
      CPLong("IX:" + ExceptionMessage(e));
      if (GetLastError() == ERROR_ACCESS_DENIED || attempt >= 50) return false;
      SleepResponsive(100);
    }
  }
}

// Step 4 to 6 of a write: split, store, clean up the parts of an older,
// longer value.
void WriteParts(TUserSettingsStore& file, const UnicodeString& name, const UnicodeString& value,
                const UnicodeString& key, bool clean_up) {
  if (value.size() > kMaxEntryLength) {
    // No part may begin or end with a blank that the INI format would drop.
    size_t cut = kMaxEntryLength;
    while (cut > kContinuedPart && (value[cut - 1] == u' ' || value[cut] == u' ')) --cut;
    // A value of 25000 characters without blanks at the cuts is stored as 9998 under name, 9998
    // under name_ and 5004 under name__. Only the last part cleans up, since the entries after the
    // earlier ones are about to be overwritten.
    WriteParts(file, name, value.substr(0, cut), key, false);
    WriteParts(file, name + u"_", value.substr(cut), key, true);
    return;
  }
  if (key.empty()) return;
  if (!WriteEntry(file, name, value, key) || !clean_up) return;
  if (StartsWithU(name, u"opt_")) return;
  if (name.back() != u'_' && value.size() < kContinuedPart) return;
  const RawByteString section = Utf8Encode(key);
  // Stops at the first missing name, as the reader does. In the 25000 example the last part has
  // 5004 characters, so the reader would go on to a leftover name___ if it were not deleted here.
  for (UnicodeString next = name + u"_"; file.ValueExists(section, Utf8Encode(next));
       next += u"_") {
    file.DeleteKey(section, Utf8Encode(next));
  }
}

// Scans Folder for entries matching Pattern; true when one was accepted.
template <typename Accept>
bool ScanFolder(const UnicodeString& pattern, Accept accept) {
  // Links are passed over, so only real folders reach Accept. The scan ends with the first
  // accepted one, which makes the directory order decide between several suitable folders.
  TSearchRecW rec;
  const UnicodeString folder = ExcludeTrailingSlashKeepRoot(ExtractFilePathEx(pattern));
  bool accepted = false;
  for (int32_t r = FindFirstW(pattern, faDirectory, rec); r == 0 && !accepted; r = FindNextW(rec)) {
    if ((rec.Attr & faDirectory) == 0 || (rec.Attr & faSymLink) != 0) continue;
    if (rec.Name == u"." || rec.Name == u"..") continue;
    accepted = accept(JoinWithSeparator(folder, rec.Name, u"/"));
  }
  FindCloseW(rec);
  return accepted;
}

}  // namespace

UnicodeString ReadRegistryString(const UnicodeString& name, const UnicodeString& key) {
  EnsureBaseKey();
  if (name.empty()) return UnicodeString();
  try {
    TUserSettingsStore& file = CreateUserSpecificIniFile();
    const RawByteString section = Utf8Encode(key);
    UnicodeString part = Utf8Decode(file.ReadString(section, Utf8Encode(name), RawByteString()));
    UnicodeString result = Unprotect(part);
    UnicodeString next = name;
    // The length tested is that of the stored text, bars included. A part of 2002 characters ends
    // the value without another lookup; one of 9998 leads to the next name, and a missing entry
    // there ends it too.
    while (part.size() >= kContinuedPart) {
      next += u"_";
      if (!file.ValueExists(section, Utf8Encode(next))) break;
      part = Utf8Decode(file.ReadString(section, Utf8Encode(next), RawByteString()));
      result += Unprotect(part);
    }
    return result;
  } catch (const PromiseException&) {
    // Must stand before the general handler, so that a broken promise is passed on and not taken
    // for an empty setting.
    throw;
  } catch (const std::exception&) {
    return UnicodeString();
  }
}

void WriteRegistryString(const UnicodeString& name, const UnicodeString& value,
                         const UnicodeString& key) {
  // Spares the file a write when nothing changes. A missing entry reads as empty, so writing an
  // empty value to it creates no entry.
  if (ReadRegistryString(name, key) == value) return;
  UnicodeString clean_name = name, clean_value = value;
  NoLineBreaks(clean_name);
  NoLineBreaks(clean_value);
  if (clean_name.empty()) return;
  try {
    TUserSettingsStore& file = CreateUserSpecificIniFile();
    EnsureBaseKey();
    WriteParts(file, clean_name, clean_value, key, true);
  } catch (const PromiseException&) {
    throw;
  } catch (const std::exception& e) {
    CPLong("IX:" + ExceptionMessage(e));
  }
}

void WriteRegistryString(const UnicodeString& name, const UnicodeString& value, uint32_t root,
                         const UnicodeString& key, bool user_specific) {
  // Root has no meaning for the user's file and is dropped here.
  if (user_specific) return WriteRegistryString(name, value, key);
  const RegistryWriteStringFunc write = SystemHooks.RegistryWriteString.load();
  Promise(write);
  write(root, Utf8Encode(key), Utf8Encode(name), Utf8Encode(value));
}

RawByteString DirectReadRegistryString(const RawByteString& key, const RawByteString& name,
                                       uint32_t root, uint32_t access_flags) {
  const DirectReadRegistryFunc read = SystemHooks.DirectReadRegistry.load();
  Promise(read);
  try {
    return read(root, key, name, access_flags);
  } catch (...) {
    // Any failure of the hook looks like an empty value to the caller; a hook that is not set is
    // checked before the try block.
    return RawByteString();
  }
}

TUserSettingsStore& CreateUserSpecificIniFile() {
  // The acquire load pairs with the release store below, so a caller that sees the pointer also
  // sees the finished object.
  if (TUserSettingsStore* file = g_file_ptr.load(std::memory_order_acquire)) return *file;
  TRkLockGuard guard(g_file_lock);
  if (g_file) return *g_file;
  const OpenUserSettingsFileFunc open = SystemHooks.OpenUserSettingsFile.load();
  Promise(open);
  // Runs before the path is built, because the search may change the home folder. The lock is held
  // and is not recursive, so nothing called from here may ask for the settings file again.
  if (GetChosenHomeFolder().empty()) FindBigEnoughHome(ExtractFileNameEx(WorkFolder()));
  // The INI class's default extension.
  const UnicodeString path = JoinWithSeparator(WorkFolder(), u"Vantorell.ini", u"/");
  g_file = open(path);
  g_file_ptr.store(g_file.get(), std::memory_order_release);
  return *g_file;
}

void FinalizeUserSettings() {
  // Clears the pointer of the calling thread only.
  t_thread_settings_file = nullptr;
  TRkLockGuard guard(g_file_lock);
  // Unpublished before the object is destroyed, so new callers go to the lock. References handed
  // out earlier become invalid, so other threads must have finished with the file; a later call
  // would open it anew.
  g_file_ptr.store(nullptr, std::memory_order_release);
  std::unique_ptr<TUserSettingsStore> file = std::move(g_file);
  try {
    file.reset();
  } catch (...) {
  }
}

void FindBigEnoughHome(const UnicodeString& subfolder_name) {
  static std::atomic<uint32_t> seen_resets{0};
  if (SystemChangeRequested(SystemSeamIfAny(), &TSystemSeam::home_search_resets, seen_resets)) {
    g_home_search_done = false;
  }
  // The exchange lets one caller search; others return at once, even while it is still running.
  // With a home already chosen the flag is not touched.
  if (!GetChosenHomeFolder().empty() || g_home_search_done.exchange(true)) return;
  CP("FindBigEnoughHome");
  const UnicodeString work = WorkFolder();
  CP("FBEH1");
  if (DirectoryExistsW(work)) {
    CP("FBEHX");
    return;
  }
  CP("FBEH2");
  UnicodeString existing = work;
  // Space can only be asked for a folder that exists, so this climbs to the nearest existing
  // ancestor. If only /a exists of /a/b/c, the volume of /a is measured.
  while (existing.find(u'/') != UnicodeString::npos && !DirectoryExistsW(existing)) {
    CP(existing);
    const UnicodeString parent = ExcludeTrailingSlashKeepRoot(ExtractFilePathEx(existing));
    if (parent == existing) {
      CP("FBEHX");
      return;
    }
    existing = parent;
  }
  CP("Checking:" + Utf8Encode(existing));
  uint64_t work_free = 0, work_total = 0;
  const bool known = VolumeSpace(existing, work_free, work_total);
  if (known) {
    WriteConsoleLine("Looking to use config file path " + Utf8Encode(work) + ", free space: " +
                     std::to_string(work_free) + ", total: " + std::to_string(work_total));
  } else {
    WriteConsoleLine("Cannot get space for " + Utf8Encode(work));
  }
  CP("FBEH3");
  UnicodeString home;
  if (known && work_total < kOneGiB) {
    WriteConsoleLine("That is a small volume, let's look for a bigger one.");
    auto accept = [&](const UnicodeString& candidate) {
      if (candidate.find(u"USB") != UnicodeString::npos) return false;
      uint64_t free_bytes = 0, total = 0;
      if (!VolumeSpace(candidate, free_bytes, total)) return false;
      // Being larger is not enough. If the work volume has 100 MiB free, a 2 GiB candidate with 50
      // MiB free is refused.
      if (total <= kOneGiB || free_bytes <= work_free) return false;
      // Whoever else may write there could plant what the service reads.
      if (!SafeOwner(candidate)) return false;
      if (!subfolder_name.empty()) {
        const UnicodeString sub = JoinWithSeparator(candidate, subfolder_name, u"/");
        if (!DirectoryExistsW(sub) && !CreateDirectoryChecked(sub)) return false;
        // The subfolder may have existed before under another owner, so it is tested apart from
        // its parent.
        if (!SafeOwner(sub)) return false;
      }
      WriteConsoleLine(Utf8Encode(candidate) + " looks good, free space: " +
                       std::to_string(free_bytes) + ", total: " + std::to_string(total));
      WriteConsoleLine("We'll use that.");
      home = candidate;
      return true;
    };
    RawByteString root;
    if (const TSystemSeam* seam = SystemSeamIfAny()) {
      TRkLockGuard guard(seam->lock);
      root = seam->mount_root;
    }
    // The order is the priority: the first accepted folder ends the search, even if a later one
    // has more space.
    for (const char* p : {"/mnt/*", "/media/*", "/vol*", "/share/*", "/c", "/d", "/data",
                          "/i-data/*", "/raiddata/*", "/mnt/HD/*"}) {
      const UnicodeString pattern = Utf8Decode(root + p);
      bool accepted = false;
      if (pattern.find(u'*') != UnicodeString::npos) {
        const size_t star = pattern.find(u"/*");
        const UnicodeString folder = star != UnicodeString::npos
                                         ? pattern.substr(0, star)
                                         : ExcludeTrailingSlashKeepRoot(ExtractFilePathEx(pattern));
        if (folder.empty() || DirectoryExistsW(folder)) accepted = ScanFolder(pattern, accept);
      } else if (DirectoryExistsW(pattern)) {
        accepted = accept(pattern);
      }
      if (accepted) break;
    }
  }
  if (!home.empty()) {
    SetChosenHomeFolder(home);
    const UnicodeString start_temp = GetDefaultTempFolder();
    const UnicodeString temp = GetConfiguredTempFolder();
    // A temp folder configured to something other than the default is left alone. If the new one
    // cannot be created, the default is put back.
    if (!subfolder_name.empty() && (temp == start_temp || temp.empty())) {
      const UnicodeString new_temp =
          JoinWithSeparator(JoinWithSeparator(home, subfolder_name, u"/"), u"tmp", u"/");
      SetConfiguredTempFolder(new_temp);
      if (!EnsurePathExists(new_temp)) SetConfiguredTempFolder(start_temp);
    }
  }
  CP("FBEHX");
}

void SetThreadSettingsFile(TUserSettingsStore* file) { t_thread_settings_file = file; }

void ReadOffsetOverride() {
  if (!t_thread_settings_file) return;
  // The value -1 stands for no override and is also what a missing or unreadable entry gives. It
  // is still passed to SetLocalOffsetOverride, but the cached offset is then left as it is.
  const double offset =
      StrToFloatDefLenient(Utf8Encode(ReadRegistryString(u"OverrideOffsetFromUTC", u"Main")), -1);
  SetLocalOffsetOverride(offset);
  if (offset != -1) SetCachedLocalOffset(offset);
}

}  // namespace vantorell
