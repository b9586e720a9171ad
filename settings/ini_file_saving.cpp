// Saving of INI files, their backups and their maintenance.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

#include "foundation/ansi_strings.h"
#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "foundation/console.h"
#include "foundation/critical_section.h"
#include "foundation/descriptor_io.h"
#include "foundation/error_text.h"
#include "foundation/final_file.h"
#include "foundation/process.h"
#include "settings/ini_file.h"
#include "settings/ini_file_support.h"
#include "settings/settings_test_seam.h"
#include "system/file_api.h"
#include "system/host_utils.h"
#include "system/path_cleanup.h"
#include "system/responsive_wait.h"

namespace vantorell {

namespace {

// Process-wide: the last backup rotation and the last repair of any file.
std::atomic<TDateTime> g_last_rotation{0};
std::atomic<TDateTime> g_last_repair{0};

// TDateTime counts in days, so a minute is 1/1440 and an hour 1/24.
constexpr TDateTime kOneMinute = 1.0 / 1440;
constexpr TDateTime kOneHour = 1.0 / 24;

// What a test program chose, or null.
const TSettingsSeam* TestChoices() { return SettingsSeam != nullptr ? SettingsSeam() : nullptr; }

// Returns a reference, so callers both read and set the time through it; with a seam present the
// test's own variable takes the place of the process-wide one.
std::atomic<TDateTime>& LastRotation() {
  const TSettingsSeam* seam = TestChoices();
  return seam != nullptr ? seam->LastIniRotation : g_last_rotation;
}

std::atomic<TDateTime>& LastRepair() {
  const TSettingsSeam* seam = TestChoices();
  return seam != nullptr ? seam->LastIniRepair : g_last_repair;
}

}  // namespace

namespace ini_detail {

TDateTime IniNow() {
  if (const TSettingsSeam* seam = TestChoices()) {
    if (IniNowFunc f = seam->IniNow.load()) return f();
  }
  return NowLocal();
}

void IniSleep(uint32_t ms) {
  if (const TSettingsSeam* seam = TestChoices()) {
    if (IniSleepFunc f = seam->IniSleep.load()) return f(ms);
  }
  SleepResponsive(static_cast<int32_t>(ms));
}

// A zero range is answered first, because range - 1 would wrap round and a test's number could not
// be reduced modulo 0. A test's number is brought into range: 25 with range 10 gives 5. Each
// thread has its own generator, so no lock is needed.
uint32_t IniRandom(uint32_t range) {
  if (range == 0) return 0;
  if (const TSettingsSeam* seam = TestChoices()) {
    if (IniRandomFunc f = seam->IniRandom.load()) return f(range) % range;
  }
  thread_local std::mt19937 rng(std::random_device{}());
  return std::uniform_int_distribution<uint32_t>(0, range - 1)(rng);
}

void BeforeRename(const UnicodeString& temp_name) {
  if (const TSettingsSeam* seam = TestChoices()) {
    if (IniBeforeRenameFunc f = seam->IniBeforeRename.load()) f(temp_name);
  }
}

bool FileExists(const RawByteString& path) { return FileExistsW(Utf8Decode(path)); }

int64_t FileSize(const RawByteString& path) { return GetFileSizeByOpen(Utf8Decode(path)); }

bool DeleteFile(const RawByteString& path) { return DeleteFileW(Utf8Decode(path)); }

bool RenameFile(const RawByteString& from, const RawByteString& to) {
  return RenameFileW(Utf8Decode(from), Utf8Decode(to));
}

// For "a/b/c.ini" the folder "a/b" is created. A bare name, or one directly under "/", needs no
// folder and counts as success.
bool EnsureFolderOf(const RawByteString& path) {
  const size_t slash = path.rfind('/');
  if (slash == RawByteString::npos || slash == 0) return true;
  return EnsurePathExists(Utf8Decode(path.substr(0, slash)));
}

RawByteString LinesText(TAnsiStringList& lines) {
  RawByteString text;
  for (int32_t i = 0; i < lines.GetCount(); ++i) {
    text += lines.Get(i);
    text += '\n';
  }
  return text;
}

std::unique_ptr<TFinalFile> WriteTempFile(const RawByteString& path, const RawByteString& text,
                                          RawByteString& temp) {
  std::unique_ptr<TFinalFile> file;
  const size_t slash = path.rfind('/');
  for (int attempt = 1;; ++attempt) {
    // Each attempt draws a new number, so a name that is already taken does not block the next
    // attempt.
    temp = path + "." + std::to_string(IniRandom(2147483647u)) + ".$$$";
    try {
      // TFinalFile gets the temporary name without its folder. The slash position found in path
      // also fits temp, because temp begins with path: "/a/b.ini" leads to "b.ini.17.$$$".
      file = std::make_unique<TFinalFile>(
          path, slash == RawByteString::npos ? temp : temp.substr(slash + 1), 0600);
      break;
    } catch (const EFCreateError&) {
      // The error text is taken before the checkpoints are written, as their own system calls
      // could replace the last error.
      const RawByteString message = "Cannot create file " + temp + ": " + LastErrorText();
      CP("Can't create " + temp);
      CP(message);
      CP("EFCreateError");
      if (attempt >= 20) throw EFCreateError(message);
      IniSleep(250);
    }
  }
  // The mask keeps the permission bits and drops the file type, so 0100644 becomes 0644. Without
  // this step a replaced file would end up with the 0600 it was created with.
  struct stat old {};
  if (PathStatus(path, old)) file->SetFinalMode(old.st_mode & 07777);
  try {
    file->Write(text);
  } catch (const EWriteError&) {
    // Read before Discard, whose file operations could change the last error.
    const RawByteString error = LastErrorText();
    file->Discard();
    throw EWriteError("Cannot write " + temp + ": " + error);
  }
  return file;
}

}  // namespace ini_detail

using namespace ini_detail;

// Frees the name ".bak" for the caller's next backup and returns true when that worked. Normally
// ".bak" moves on to ".bak2". Within a minute of the last rotation it is just deleted, so a burst
// of saves does not push the older state out of ".bak2".
bool RotateBackups(const UnicodeString& file_name) {
  const RawByteString f = Utf8Encode(file_name);
  const RawByteString b = f + ".bak", b2 = f + ".bak2";
  const TDateTime now = IniNow();
  if (now - LastRotation().load() < kOneMinute) {
    return !FileExists(b) || DeleteFile(b);
  }
  bool result = true;
  if (FileExists(b)) {
    // A ".bak2" larger by more than 1000 bytes is kept and the smaller ".bak" is dropped, so a
    // file that suddenly shrank does not displace the fuller backup. With 5000 bytes in ".bak2", a
    // ".bak" of 3900 is deleted, while one of 4000 is moved over it.
    if (FileExists(b2) && FileSize(b2) > FileSize(b) + 1000) {
      result = DeleteFile(b);
    } else {
      if (FileExists(b2)) result = DeleteFile(b2);
      // The rename is tried even if ".bak2" could not be deleted; the result is true only when
      // both steps succeeded.
      result = RenameFile(b, b2) && result;
    }
  }
  // Set even when there was nothing to rotate or a step failed. As the time is shared, a rotation
  // for one file also holds back those of other files for a minute.
  LastRotation() = now;
  return result;
}

// Saves the lines by writing them to a temporary file and renaming it over the INI file, keeping
// the previous version as ".bak". Returns quietly when nothing changed or the object is being
// destroyed. The early returns and the exceptions leave changed_ set, so a later call tries again.
void TRkMemIniFile::UpdateFile() {
  if (!changed_ || destroying_) return;
  CP("UpdateFile: writing INI file " + Utf8Encode(GetFileName()) + " to disk");
  if (!GetWriteable()) {
    if (DebugMode) throw SoftException("Writing MemIni file");
    return;
  }
  // Held until the end, including the waits between attempts, so the lines written and the
  // clearing of changed_ belong together.
  TRkLockGuard guard(*this);
  const UnicodeString file_name = GetFileName();
  const RawByteString f = Utf8Encode(file_name);
  if (!EnsureFolderOf(f)) {
    CP("IniWriteFail:nopath");
    CP(f);
    WriteConsoleLine("Cannot write INI file, path cannot be created: " + f);
    return;
  }
  try {
    TRkSimpleStringList lines;
    GetStrings(lines);
    RawByteString temp;
    const std::unique_ptr<TFinalFile> file = WriteTempFile(f, LinesText(lines), temp);
    BeforeRename(Utf8Decode(temp));
    // An attempt flushes the temporary file, renames it over F and flushes
    // the folder; a failed one leaves it for the next.
    for (int attempt = 1;; ++attempt) {
      // On a retry the INI file may already have been moved to ".bak4"; this block is then skipped
      // and the ".bak" of the earlier attempt survives.
      if (FileExists(f) && RotateBackups(file_name)) {
        // The old version stays reachable under its own name until the new
        // one replaces it: a link as ".bak" where the file system has them.
        const RawByteString bak = f + ".bak";
        // The name must be free, since a link cannot be made over an existing file.
        DeleteFile(bak);
        if (!LinkPath(f, bak)) RenameFile(f, bak);
      }
      if (file->TryCommit()) break;
      const RawByteString message = "Cannot rename " + temp + " to " + f + ":" + LastErrorText();
      CP("Can't rename to " + f);
      CP(message);
      CP("SoftException");
      // With 20 attempts there are 19 waits of 250 ms, about 4.75 seconds before the save is given
      // up.
      if (attempt >= 20) {
        // The text is kept under the emergency name (the final file then
        // finds nothing of its own left to remove).
        DeleteFile(f + ".bak3");
        if (!RenameFile(temp, f + ".bak3")) file->Discard();
        throw SoftException(message);
      }
      IniSleep(250);
      // A target that resisted the rename is moved aside, or deleted if that fails too, so the
      // next attempt finds the name free.
      if (FileExists(f)) {
        DeleteFile(f + ".bak4");
        if (!RenameFile(f, f + ".bak4")) DeleteFile(f);
      }
    }
  } catch (...) {
    try {
      // Puts the backup back only when the INI file is missing or empty; a file that still has
      // content is left alone. Errors in here are swallowed so that the caller gets the original
      // exception.
      if (FileExists(f + ".bak") && (!FileExists(f) || FileSize(f) == 0)) {
        if (FileExists(f)) DeleteFile(f);
        RenameFile(f + ".bak", f);
      }
    } catch (...) {
    }
    throw;
  }
  changed_ = false;
}

// Edits the lines in place in a single pass. Non-empty lines that are neither a proper section
// line nor contain "=" are removed, and "[Main]" is put at the top when other text comes before
// the first valid section. The message stays empty when nothing was changed.
void CleanupIniLines(const UnicodeString& file_name, RawByteString& message,
                     TAnsiStringList& lines) {
  int removed = 0;
  bool inserted_main = false;
  bool have_section = false;
  int32_t i = 0;
  while (i < lines.GetCount()) {
    const RawByteString line = lines.Get(i);
    if (line.empty()) {
      ++i;
      continue;
    }
    // Loading trims each line, so the line is judged as it will be saved:
    // blanks before a "[" do not make a key line (it would be saved as a
    // broken section line), nor blanks around one byte a longer line.
    size_t lead = 0;
    while (lead < line.size() && static_cast<uint8_t>(line[lead]) <= 0x20) ++lead;
    const std::string_view text = std::string_view(line).substr(lead);
    bool valid;
    if (line.size() == 1 || TrimA(text).size() == 1) {
      valid = false;
    } else if (!text.empty() && text[0] == '[') {
      // A name of blanks alone is no name: it would be saved as "[]", which
      // a later load drops, moving its keys to the section before.
      valid = text.find(']') == text.size() - 1 && text.size() > 2 &&
              text.find('[', 1) >= text.size() - 1 &&
              !TrimA(text.substr(1, text.size() - 2)).empty();
      if (valid) have_section = true;
    } else {
      valid = line.find('=') != RawByteString::npos;
      // The insertion moves the current line down by one, so i follows it; the deletion below then
      // still hits the right line. With "a=1" at index 0, "[Main]" takes index 0 and i becomes 1.
      if (!have_section) {
        lines.Insert(0, "[Main]");
        ++i;
        have_section = true;
        inserted_main = true;
      }
    }
    if (valid) {
      ++i;
    } else {
      // The next line moves into this place, so i must not advance.
      lines.Delete(i);
      ++removed;
    }
  }
  const RawByteString f = Utf8Encode(file_name);
  if (removed > 0) {
    message = "Minor configuration file maintenance was done in " + f + "\r\nand " +
              std::to_string(removed) + " invalid lines have been removed.";
  } else if (inserted_main) {
    message = "Minor configuration file maintenance was performed in " + f;
  } else {
    message.clear();
  }
}

// Runs at most once an hour for the whole process. The time is set before the work starts, so a
// failed repair also waits out the hour. Standard exceptions end as a console line and do not
// reach the caller.
void RepairIniFile(const UnicodeString& file_name) {
  const TDateTime now = IniNow();
  if (now - LastRepair().load() < kOneHour) return;
  LastRepair() = now;
  const RawByteString f = Utf8Encode(file_name);
  try {
    TRkSimpleStringList lines;
    lines.LoadFromFile(f);
    // The backup is written before CleanupIniLines runs, so it holds the lines as loaded. If it
    // cannot be written, that is reported and the repair goes on.
    if (RotateBackups(file_name)) {
      try {
        RawByteString temp;
        const std::unique_ptr<TFinalFile> file = WriteTempFile(f + ".bak", LinesText(lines), temp);
        if (!file->TryCommit()) {
          const RawByteString error = LastErrorText();
          file->Discard();
          throw EWriteError("Cannot rename " + temp + ": " + error);
        }
      } catch (const std::exception& e) {
        WriteConsoleLine("Unable to save backup INI file before repair: " +
                         RawByteString(e.what()));
      }
    }
    RawByteString message;
    CleanupIniLines(file_name, message, lines);
    // The cleaned text replaces the file in one step, so a crash leaves
    // either the old or the new text.
    RawByteString temp;
    const std::unique_ptr<TFinalFile> file = WriteTempFile(f, LinesText(lines), temp);
    if (!file->TryCommit()) {
      const RawByteString error = LastErrorText();
      file->Discard();
      throw EWriteError("Cannot rename " + temp + " to " + f + ": " + error);
    }
    WriteConsoleLine(message);
  } catch (const std::exception& e) {
    WriteConsoleLine("Could not perform Ini maintenance: " + RawByteString(e.what()));
  }
}

}  // namespace vantorell
