#pragma once
// The ZIP engine's own path, name-encoding and file-system helpers. The rest
// of the engine reaches the disk only through these (and the wide utilities
// below them), so that it stays free of platform details. Paths are UTF-16
// with "/" as separator. Nothing here raises except ZipForceDirectories for
// an empty path and ZipFileAge without its hook. Any thread.
#include <cstdint>

#include "foundation/types.h"
#include "system/file_api.h"

namespace vantorell {

enum TZFFileShareMode : uint8_t {
  smShareCompat,
  smShareExclusive,
  smShareDenyWrite,
  smShareDenyRead,
  smShareDenyNone
};

UnicodeString ZipIncludeTrailingSlash(const UnicodeString& path);
UnicodeString ZipExcludeTrailingSlash(const UnicodeString& path);
// Stored names keep their bytes on this platform.
inline void ZipToArchiveCharset(char* /*name*/, int32_t /*length*/) {}
bool ZipDirectoryExists(const UnicodeString& path);
bool ZipFileExists(const UnicodeString& path);
// Creates the folder and its missing parents; EInOutError for an empty path.
bool ZipForceDirectories(const UnicodeString& path);
UnicodeString ZipLowerCase(const UnicodeString& text);
bool ZipMatchesMask(const UnicodeString& name, const UnicodeString& mask, int32_t flags = 0);
enum : int32_t { rfReplaceAll = 1, rfIgnoreCase = 2 };
UnicodeString ZipStringReplace(const UnicodeString& text, const UnicodeString& old_pattern,
                               const UnicodeString& new_pattern, int32_t flags);
bool ZipDeleteFile(const UnicodeString& path);
bool ZipRenameFile(const UnicodeString& old_path, const UnicodeString& new_path);
int32_t ZipFindFirst(const UnicodeString& path, int32_t attr, TSearchRecW& rec);
int32_t ZipFindNext(TSearchRecW& rec);
void ZipFindClose(TSearchRecW& rec);
// Windows-style attributes, -1 for a missing path, 4 when an existing file's
// attributes cannot be read.
int32_t ZipFileGetAttr(const UnicodeString& path);
bool ZipFileSetAttr(const UnicodeString& path, int32_t attr);
UnicodeString ZipExtractRelativePath(const UnicodeString& base, const UnicodeString& target);
UnicodeString ZipExtractFileName(const UnicodeString& path);
UnicodeString ZipExpandPath(const UnicodeString& path);
UnicodeString ZipExtractFilePath(const UnicodeString& path);
UnicodeString ZipExtractFileExt(const UnicodeString& path);
int32_t ZipShareModeFlags(TZFFileShareMode mode);
UnicodeString ZipGetTempFolder();
// DOS date (high half) and time (low half) of the file's modification time
// as the file-age hook gives it (no local-time conversion); -1 when unread.
int32_t ZipFileAge(const UnicodeString& path);
// A date-time (days since 1899-12-30) as a packed DOS date-time.
int32_t ZipDateTimeToDos(TDateTime value);
// 0: pure ASCII, 1: well-formed UTF-8 with a byte >= 0x80, 2: anything else.
int32_t ZipUTF8Kind(const RawByteString& bytes);
inline bool ZipIsUTF8(const RawByteString& bytes) { return ZipUTF8Kind(bytes) == 1; }
// True (and UTF-8 bytes) for a name that is not pure ASCII; false (and the
// one-byte form) otherwise.
bool ZipEncodeItemName(const UnicodeString& name, RawByteString& raw);
// True when the bytes are UTF-8 (decoded so); else the bytes as the system
// code page (one byte per character) and false.
bool ZipDecodeItemName(const RawByteString& raw, UnicodeString& name);

}  // namespace vantorell
