#pragma once
// General system utilities: the temporary folder, the computer and user
// names, memory figures, the current local time, file size and name queries
// by path, and the expansion of placeholders such as "%HOME%" in paths.
// All may be called from any thread; the name queries and size queries never
// raise (they answer "Linux", -1 or -2 at worst).
#include <cstdint>

#include "foundation/exceptions.h"
#include "foundation/types.h"
#include "system/file_api.h"

namespace vantorell {

// Failures of the system utilities (expected, reportable).
VANTORELL_EXCEPTION(RkUtilsException, SoftException);

// The temporary folder: the folder part of a fresh temporary file name when
// use_temp_file_folder (proving that files can be made there), else the first
// non-empty of TEMP, TMP, TMPDIR, else "/tmp". May or may not end with "/".
UnicodeString GetTempPath(bool use_temp_file_folder = false);

// The cached computer name when start-up stored one, else a fresh search:
// the environment (HOSTNAME, HOST, COMPUTERNAME), the system's name files,
// further variables, and "Linux" when nothing is found.
UnicodeString GetComputerName();
void SetCachedComputerName(const UnicodeString& name);
// The search itself, with the system files looked up below root ("" for /).
UnicodeString FindComputerName(const RawByteString& root = "");

// The name of the process's real user; default_name when no user has its id
// ("UID:" and the number when default_name is empty).
UnicodeString GetCurrentUserName(const UnicodeString& default_name = UnicodeString());

// The heap size that the memory manager holds (above 128 GiB it reads as
// 1 GiB), and the bytes of it in use.
int64_t GetAllocatedMemory();
int64_t GetUsedMemory();

TDateTime GetLocalNow();

// The size of the file that Path names (found by a folder search): -1 when it
// is missing or its size cannot be read, -2 for a folder. The outputs that
// are given receive the entry's last-write FILETIME, name, attributes and
// find record. With follow_link a symbolic link's target is measured.
int64_t GetFileSizeAndInfo(const UnicodeString& path, int64_t* last_write, UnicodeString* real_name,
                           uint32_t* attributes, TSearchRecW* find_record, bool follow_link);
// The name of the entry as it is on disk; empty when nothing is found.
UnicodeString GetRealFileName(const UnicodeString& path);
// The size of the file by opening it for reading; -1 when it cannot be opened.
int64_t GetFileSizeByOpen(const UnicodeString& path);
// True when Path can be opened for reading (closed again at once).
bool FileExistsByOpen(const UnicodeString& path);

// Replaces %NAME% placeholders of Text by the values of GetEnv; stops at a
// "%%" or when an inserted value holds a "%" itself (a value is never
// expanded again). True when something was replaced.
bool ExpandEnvVars(RawByteString& text);
// ExpandEnvVars on Path, then "%APPDATA%" becomes the home folder. True when
// something was replaced.
bool ExpandPathPlaceholders(UnicodeString& path);
// The expanded copy of Path (the form the report writers use).
UnicodeString ExpandedPathPlaceholders(const UnicodeString& path);

// "%HOME%" expanded, as a byte string.
RawByteString HomeFolderA();

}  // namespace vantorell
