#pragma once
// Internal to the INI files: the seams of their clocks, sleeps and random
// numbers, the lock guard and the small file operations they share.
#include <cstdint>

#include "foundation/types.h"
#include "settings/ini_file.h"

namespace vantorell::ini_detail {

TDateTime IniNow();
void IniSleep(uint32_t ms);
// 0 <= result < range.
uint32_t IniRandom(uint32_t range);
void BeforeRename(const UnicodeString& temp_name);

bool FileExists(const RawByteString& path);
// -1 when the file cannot be read.
int64_t FileSize(const RawByteString& path);
bool DeleteFile(const RawByteString& path);
bool RenameFile(const RawByteString& from, const RawByteString& to);
// Creates the folder of Path with its parents; true when it exists.
bool EnsureFolderOf(const RawByteString& path);
// The lines as file text, each followed by LF.
RawByteString LinesText(TAnsiStringList& lines);
// Creates "<path>.<random>.$$$" exclusively (20 tries, 250 ms apart, the
// last failure raises EFCreateError), writes Text, flushes it to disk and
// closes it; returns its name. A write failure removes it and raises
// EWriteError. The file gets the mode of Path when Path exists, else 0600.
RawByteString WriteTempFile(const RawByteString& path, const RawByteString& text);

}  // namespace vantorell::ini_detail
