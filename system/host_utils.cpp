/*
 * Answers questions about the host and process: names, memory figures, file sizes and the
 * placeholders in paths. The only state kept between calls is the cached computer name, guarded by
 * its lock; while it is empty, GetComputerName searches afresh. That search walks a fixed order of
 * environment variables and files, and a later source counts only while the name is still empty.
 * Path expansion is layered: ExpandPathPlaceholders runs ExpandEnvVars first, and HomeFolderA
 * sends "%HOME%" through the same routine.
 */
#include "system/host_utils.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include "foundation/clocks.h"
#include "foundation/console.h"
#include "foundation/critical_section.h"
#include "foundation/environment.h"
#include "foundation/path_utils.h"
#include "system/daemon.h"
#include "system/file_object.h"
#include "system/file_times.h"
#include "system/temp_names.h"

extern char** environ;

namespace vantorell {

namespace {

std::mutex computer_name_lock;
UnicodeString computer_name_cache;

// The casts to unsigned char matter: where char is signed, UTF-8 bytes from 0x80 up would compare
// as negative and be cut off as if they were blanks. A text of blanks only gives an empty result.
RawByteString TrimBlanksAndControls(const RawByteString& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// True means that the file could be opened, not that it held a name: an empty file gives true and
// an empty line, so the caller still has to test the text.
bool ReadFirstLine(const RawByteString& path, RawByteString& line) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::getline(f, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

RawByteString EnvA(const char* name) { return GetEnv(name); }

}  // namespace

UnicodeString GetTempPath(bool use_temp_file_folder) {
  if (use_temp_file_folder) {
    return ExtractFilePathEx(MakeTempFileName(true, u".$$$", UnicodeString()));
  }
  // The configured folder is what TEMP gives first: taken as it is, without
  // the text round trip of the environment look-up (every page asks).
  UnicodeString configured = GetConfiguredTempFolder();
  if (!configured.empty()) return configured;
  for (const char* name : {"TEMP", "TMP", "TMPDIR"}) {
    UnicodeString v = Utf8Decode(GetEnv(name));
    if (!v.empty()) return v;
  }
  return u"/tmp";
}

// Storing an empty name turns the cache off, and GetComputerName goes back to searching on every
// call.
void SetCachedComputerName(const UnicodeString& name) {
  TRkLockGuard guard(computer_name_lock);
  computer_name_cache = name;
}

UnicodeString GetComputerName() {
  {
    // The lock covers only the look at the cache. It is released before the search, so no thread
    // waits for another one's file reads. The result of the search is not stored.
    TRkLockGuard guard(computer_name_lock);
    if (!computer_name_cache.empty()) return computer_name_cache;
  }
  return FindComputerName();
}

UnicodeString FindComputerName(const RawByteString& root) {
  RawByteString name = EnvA("HOSTNAME");
  for (const char* var : {"HOST", "COMPUTERNAME"}) {
    if (name.empty()) name = TrimBlanksAndControls(EnvA(var));
  }
  for (const char* file :
       {"/etc/hostname", "/etc/nodename", "/etc/debian_chroot", "/etc/debian_version"}) {
    RawByteString line;
    // The test of name comes first, so once a name is found the remaining files are not even
    // opened. A file that is blank after trimming leaves the name empty, and the next one is
    // tried.
    if (name.empty() && ReadFirstLine(root + file, line)) name = TrimBlanksAndControls(line);
  }
  if (name.empty()) {
    std::ifstream f(root + "/etc/rc.conf", std::ios::binary);
    for (RawByteString line; f && std::getline(f, line);) {
      // The length test keeps out lines too short for the nine characters of the key; its case is
      // ignored.
      if (line.size() < 9 || strncasecmp(line.c_str(), "hostname=", 9) != 0) continue;
      RawByteString v = line.substr(9, 200);
      if (!v.empty() && v.front() == '"' && v.back() == '"') {
        // Strips the pair of quotes: "web1" with its quotes is 6 characters, so 4 are taken from
        // position 1. Below 3 characters (a lone quote or an empty pair) nothing is left between
        // them.
        v = v.size() < 3 ? RawByteString() : v.substr(1, v.size() - 2);
      }
      name = TrimBlanksAndControls(v);
      // The first hostname line ends the search of this file, even when its value is empty.
      break;
    }
  }
  for (const char* var : {"SESSION", "debian_chroot", "OSTYPE"}) {
    if (name.empty()) name = TrimBlanksAndControls(EnvA(var));
  }
  if (name.empty()) {
    std::ifstream f(root + "/etc/zyxel/py_conf", std::ios::binary);
    for (RawByteString line; f && std::getline(f, line);) {
      const size_t at = line.find("servername =");
      if (at == RawByteString::npos) continue;
      // The key takes 12 characters and the blank after it one more: in "servername = nas1" the
      // value starts at 13. The test keeps substr from throwing on a line that ends right after
      // the "=".
      if (at + 13 <= line.size()) name = TrimBlanksAndControls(line.substr(at + 13, 200));
      break;
    }
  }
  if (!name.empty()) return Utf8Decode(name);
  WriteConsoleLine("Computer Name Not Found");
  size_t count = 0;
  while (environ && environ[count]) ++count;
  WriteConsoleLine("Environment variable count: " + std::to_string(count));
  for (size_t i = 0; i < count; ++i) {
    const char* eq = std::strchr(environ[i], '=');
    // Only the part before the "=" is printed, so values stay out of the console; an entry without
    // "=" is printed whole.
    const RawByteString var = eq ? RawByteString(environ[i], static_cast<size_t>(eq - environ[i]))
                                 : RawByteString(environ[i]);
    WriteConsoleLine("#" + std::to_string(i + 1) + ": " + var);
  }
  return u"Linux";
}

UnicodeString GetCurrentUserName(const UnicodeString& default_name) {
  const uid_t uid = getuid();
  const RawByteString name = UserNameFromUID(uid);
  // UserNameFromUID marks an id without a user by the prefix "UID:", and default_name replaces
  // only such a result.
  if (name.rfind("UID:", 0) == 0 && !default_name.empty()) return default_name;
  return Utf8Decode(name);
}

int64_t GetAllocatedMemory() {
  const struct mallinfo2 mi = mallinfo2();
  // The arena figure leaves out blocks that malloc mapped separately, so hblkhd is added to cover
  // large allocations. GetUsedMemory adds it for the same reason.
  const auto heap = static_cast<int64_t>(mi.arena + mi.hblkhd);
  return heap > (int64_t{128} << 30) ? (int64_t{1} << 30) : heap;
}

int64_t GetUsedMemory() {
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<int64_t>(mi.uordblks + mi.hblkhd);
}

TDateTime GetLocalNow() { return NowLocal(); }

// When the entry is not found, last_write is 0 and the other outputs keep what the caller had in
// them, so they may be read only after a result other than that.
int64_t GetFileSizeAndInfo(const UnicodeString& path, int64_t* last_write, UnicodeString* real_name,
                           uint32_t* attributes, TSearchRecW* find_record, bool follow_link) {
  if (last_write) *last_write = 0;
  TSearchRecW rec;
  if (FindFirstW(path, 0x1FF, rec, 0, true) != 0) return -1;
  if (follow_link && (rec.Attr & faSymLink)) {
    const UnicodeString target = ReadSymbolicLink(path, true);
    // The search is closed before the recursive call, which passes follow_link as false and so
    // cannot recurse again. A negative answer, such as -2 for a link to a folder, falls back to
    // the link's own entry, whose data then overwrite what the call stored.
    if (!target.empty()) {
      FindCloseW(rec);
      const int64_t r =
          GetFileSizeAndInfo(target, last_write, real_name, attributes, find_record, false);
      if (r >= 0) return r;
      FindFirstW(path, 0x1FF, rec, 0, true);
    }
  }
  int64_t result;
  if (rec.Attr & faDirectory) {
    result = -2;
  } else if (static_cast<int32_t>(rec.FindData.nFileSizeHigh) < 0) {
    result = -1;
  } else {
    result = rec.Size;
  }
  if (last_write) *last_write = FileTimeToInt64(rec.FindData.ftLastWriteTime);
  if (attributes) *attributes = rec.Attr;
  if (real_name) *real_name = rec.Name;
  if (find_record) {
    find_record->Size = rec.Size;
    find_record->Attr = rec.Attr;
    find_record->Name = rec.Name;
    find_record->FindData = rec.FindData;
    find_record->Folder = rec.Folder;
    find_record->StatBuf = rec.StatBuf;
  }
  FindCloseW(rec);
  return result;
}

UnicodeString GetRealFileName(const UnicodeString& path) {
  TSearchRecW rec;
  if (FindFirstW(path, 0x1FF, rec, 0, true) != 0) return UnicodeString();
  UnicodeString name = rec.Name;
  FindCloseW(rec);
  return name;
}

int64_t GetFileSizeByOpen(const UnicodeString& path) {
  std::unique_ptr<tRkFile> f = CreatePlatformFile();
  f->SetName(path);
  if (!f->OpenRead(false)) return -1;
  const int64_t size = f->GetSize();
  f->Close();
  return size;
}

// Exceptions derived from std::exception count as "cannot be opened", so the caller gets a plain
// false.
bool FileExistsByOpen(const UnicodeString& path) {
  try {
    std::unique_ptr<tRkFile> f = CreatePlatformFile();
    f->SetName(path);
    const bool ok = f->OpenRead(false);
    f->Close();
    return ok;
  } catch (const std::exception&) {
    return false;
  }
}

// Works from the left, one placeholder per pass: with USER set to "ann", "/data/%USER%/x" becomes
// "/data/ann/x". Each pass removes two "%" signs and goes on only if the value brought in none, so
// the loop must end.
bool ExpandEnvVars(RawByteString& text) {
  bool replaced = false;
  while (!text.empty()) {
    const size_t open = text.find('%');
    if (open == RawByteString::npos) break;
    const size_t close = text.find('%', open + 1);
    if (close == RawByteString::npos || close == open + 1) break;
    const RawByteString name = text.substr(open + 1, close - open - 1);
    const RawByteString value = EnvA(name.c_str());
    text.replace(open, close - open + 1, value);
    replaced = true;
    // Going on would pair the value's own "%" with later text. With A as "50%", "%A%/%B%" stays at
    // "50%/%B%": placeholders further right are left alone too.
    if (value.find('%') != RawByteString::npos) break;
  }
  return replaced;
}

bool ExpandPathPlaceholders(UnicodeString& path) {
  RawByteString text = Utf8Encode(path);
  bool replaced = ExpandEnvVars(text);
  // Written back only after a replacement, so that this step leaves a path without placeholders
  // exactly as it came, with no round trip through UTF-8.
  if (replaced) path = Utf8Decode(text);
  static const UnicodeString kAppData = u"%APPDATA%";
  if (path.find(kAppData) != UnicodeString::npos) {
    const UnicodeString home = Utf8Decode(HomeFolderA());
    for (size_t at; (at = path.find(kAppData)) != UnicodeString::npos;) {
      path.replace(at, kAppData.size(), home);
    }
    replaced = true;
  }
  return replaced;
}

UnicodeString ExpandedPathPlaceholders(const UnicodeString& path) {
  UnicodeString p = path;
  ExpandPathPlaceholders(p);
  return p;
}

RawByteString HomeFolderA() {
  RawByteString home = "%HOME%";
  ExpandEnvVars(home);
  return home;
}

}  // namespace vantorell
