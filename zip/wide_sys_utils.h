#pragma once
// The ZIP engine's file-name arithmetic over UTF-16 text ("/" is the only
// folder separator; no drive letters) and its thin file-system calls, which
// forward to the wide file API of the system layer. Nothing here raises.
// Pure functions; any thread.
#include <cstdint>

#include "foundation/types.h"
#include "system/file_api.h"

namespace vantorell {

// Position (0-based) of the first unit c in the NUL-terminated text, or -1.
int32_t WideStrScan(const char16_t* text, char16_t c);
// 1-based position of the last unit of s that is one of delimiters; 0: none.
int32_t WideLastDelimiter(const UnicodeString& delimiters, const UnicodeString& s);
UnicodeString WideExtractFilePath(const UnicodeString& file_name);
UnicodeString WideExtractFileName(const UnicodeString& file_name);
UnicodeString WideExtractFileExt(const UnicodeString& file_name);
// "//host/share" of a name that begins with "//"; else empty.
UnicodeString WideExtractFileDrive(const UnicodeString& file_name);
// dest_name relative to the folder of base_name ("../" per level up).
UnicodeString WideExtractRelativePath(const UnicodeString& base_name,
                                      const UnicodeString& dest_name);
// The name unchanged: relative names stay relative.
UnicodeString WideExpandFileName(const UnicodeString& file_name);

bool WideDirectoryExists(const UnicodeString& path);
bool WideFileExists(const UnicodeString& path);
int32_t WideFileGetAttr(const UnicodeString& path);
bool WideFileSetAttr(const UnicodeString& path, int32_t attr);
bool WideRenameFile(const UnicodeString& old_name, const UnicodeString& new_name);
bool WideDeleteFile(const UnicodeString& path);
int32_t WideFindFirst(const UnicodeString& path, int32_t attr, TSearchRecW& rec);
int32_t WideFindNext(TSearchRecW& rec);
void WideFindClose(TSearchRecW& rec);

// True when the whole name matches the whole mask ("*" any run of code
// units, "?" exactly one; "*.*" and "*" as the whole remaining mask match
// everything; nothing else is special).
bool MatchesWildcard(const char16_t* name, const char16_t* mask, bool ignore_case);
inline bool MatchesWildcard(const UnicodeString& name, const UnicodeString& mask,
                            bool ignore_case) {
  return MatchesWildcard(name.c_str(), mask.c_str(), ignore_case);
}

}  // namespace vantorell
