#pragma once
// Registry-style values of the user: a key (the section) and a value name
// with a text value, kept between runs in the user settings file
// "%APPWORKDIR%/Vantorell.ini" (an INI file of the settings module, opened
// through SystemHooks.OpenUserSettingsFile on first use and kept until
// FinalizeUserSettings, which writes it out when it changed). Long values
// are split over several entries, texts an INI reader would alter are
// protected, and writes are retried.
//
// Also: one string read straight from the XML settings file (through the
// settings module's hook), the search for a bigger volume for the program's
// files on devices whose system volume is small, and the reader of a
// per-thread local-time offset override.
//
// Any thread may call these; the file object is created once and shared,
// its own lock serialises the reads and writes.
#include <atomic>
#include <cstdint>
#include <memory>

#include "foundation/types.h"

namespace vantorell {

// The INI file as this layer uses it; the settings module's INI class
// implements it.
class TUserSettingsStore {
 public:
  virtual ~TUserSettingsStore() = default;
  virtual RawByteString ReadString(const RawByteString& section, const RawByteString& ident,
                                   const RawByteString& default_value) = 0;
  virtual void WriteString(const RawByteString& section, const RawByteString& ident,
                           const RawByteString& value) = 0;
  virtual bool ValueExists(const RawByteString& section, const RawByteString& ident) = 0;
  virtual void DeleteKey(const RawByteString& section, const RawByteString& ident) = 0;
  virtual int32_t MaxValueLength() = 0;
  virtual void UpdateFile() = 0;
};

// The stored text of Name in Key; "" when there is none or Name is empty.
UnicodeString ReadRegistryString(const UnicodeString& name, const UnicodeString& key);
// Stores Value (CR and LF become blanks) unless it is stored already. Never
// reports a failure: after 50 attempts (100 ms apart), or at once on access
// denied, the value is dropped.
void WriteRegistryString(const UnicodeString& name, const UnicodeString& value,
                         const UnicodeString& key);
// The same for a root key: user-specific values go to the user settings
// file, others to the XML settings file (SystemHooks.RegistryWriteString).
void WriteRegistryString(const UnicodeString& name, const UnicodeString& value, uint32_t root,
                         const UnicodeString& key, bool user_specific = true);
// The string value Name of Key under Root from the XML settings file; ""
// when anything fails.
RawByteString DirectReadRegistryString(const RawByteString& key, const RawByteString& name,
                                       uint32_t root, uint32_t access_flags);

// The user settings file, opened at the first call (a home search first
// when no home folder has been chosen).
TUserSettingsStore& CreateUserSpecificIniFile();
// Frees the user settings file (it writes itself out when changed).
void FinalizeUserSettings();

// When the work folder does not exist and its volume is below 1 GiB: looks
// for a larger volume among the usual mount points ("/mnt/*", "/media/*",
// ...) that is owned by root or this process's user and not writable by
// others, and makes it the chosen home folder (with SubfolderName created
// in it and the temporary folder moved there). Once per process.
void FindBigEnoughHome(const UnicodeString& subfolder_name);

// The per-thread settings file slot (no thread of this system sets one).
void SetThreadSettingsFile(TUserSettingsStore* file);
// Reads "OverrideOffsetFromUTC" of "Main" as the local-time offset override
// when the calling thread has a settings file; otherwise does nothing.
void ReadOffsetOverride();

}  // namespace vantorell
