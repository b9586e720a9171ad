#pragma once
// Internal to the INI files: the seams of their clocks, sleeps and random
// numbers, the lock guard and the small file operations they share.
#include <cstdint>
#include <memory>

#include "foundation/final_file.h"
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
// Text as the final file Path, written under "<path>.<random>.$$$" (Temp
// gets that name), created exclusively (20 tries, 250 ms apart, the last
// failure raises EFCreateError); the caller commits it, which flushes it
// and renames it into place. A write failure removes it and raises
// EWriteError. The file gets the mode of Path when Path exists, else 0600.
std::unique_ptr<TFinalFile> WriteTempFile(const RawByteString& path, const RawByteString& text,
                                          RawByteString& temp);

}  // namespace vantorell::ini_detail
