#pragma once
// INI-style settings files: named sections of "name=value" lines, read whole
// into memory when the object is created (falling back to the backups
// ".bak" ... ".bak4" when the file is missing), cleaned of invalid lines,
// and written back whole through a temporary file with rotating backups.
//
// Every operation on one object runs under the object's recursive lock, so
// an object may be shared by any number of threads. Different objects on the
// same file do not see each other's changes; the last one to write wins.
// A TRkIniFile writes itself out when it is destroyed after a change.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/critical_section.h"
#include "foundation/exceptions.h"
#include "foundation/stream.h"
#include "foundation/string_list.h"
#include "foundation/threadsafe_string.h"
#include "foundation/types.h"
#include "system/user_settings.h"

namespace vantorell {

// The line lists of a file: unsorted and case-sensitive.
class TRkSimpleStringList : public TAnsiStringList {
 public:
  TRkSimpleStringList() { SetCaseSensitive(true); }
};

// The abstract settings file: its name, its lock and the typed values built
// on the two string operations. The system layer reaches it as its user
// settings store.
class TRkCustomINIFile : public TUserSettingsStore {
 public:
  // Every "?" in the path becomes "x" (in debug mode a path with "?" raises
  // SoftException "Bad INI filename: " + path instead).
  explicit TRkCustomINIFile(const UnicodeString& file_name);
  ~TRkCustomINIFile() override;
  TRkCustomINIFile(const TRkCustomINIFile&) = delete;
  TRkCustomINIFile& operator=(const TRkCustomINIFile&) = delete;

  UnicodeString GetFileName() const;

  virtual bool RestoreFromBackup() { return false; }
  // The stored text, or Default when Section holds no Ident.
  RawByteString ReadString(const RawByteString& section, const RawByteString& ident,
                           const RawByteString& default_value) override = 0;
  void WriteString(const RawByteString& section, const RawByteString& ident,
                   const RawByteString& value) override = 0;
  // The Unicode forms convert through UTF-8.
  virtual UnicodeString ReadString(const UnicodeString& section, const UnicodeString& ident,
                                   const UnicodeString& default_value);
  virtual void WriteString(const UnicodeString& section, const UnicodeString& ident,
                           const UnicodeString& value);
  // Decimal, or hexadecimal after "0x"; Default when the text is no number.
  virtual int32_t ReadInteger(const RawByteString& section, const RawByteString& ident,
                              int32_t default_value);
  virtual void WriteInteger(const RawByteString& section, const RawByteString& ident,
                            int32_t value);
  virtual bool ReadBool(const RawByteString& section, const RawByteString& ident,
                        bool default_value);
  virtual void WriteBool(const RawByteString& section, const RawByteString& ident, bool value);
  // Appends the bytes of the hexadecimal text to Stream; their number.
  virtual int32_t ReadBinaryStream(const RawByteString& section, const RawByteString& ident,
                                   TStream& stream);
  // Date-time values as "yyyy-mm-dd hh:nn:ss", dates as "yyyy-mm-dd",
  // times as "hh:nn:ss" and numbers with "." as the decimal separator. An
  // empty or unreadable text gives Default.
  virtual TDateTime ReadDate(const RawByteString& section, const RawByteString& ident,
                             TDateTime default_value);
  virtual TDateTime ReadDateTime(const RawByteString& section, const RawByteString& ident,
                                 TDateTime default_value);
  virtual double ReadFloat(const RawByteString& section, const RawByteString& ident,
                           double default_value);
  virtual TDateTime ReadTime(const RawByteString& section, const RawByteString& ident,
                             TDateTime default_value);
  // The stream's bytes from its position to its end as hexadecimal text.
  virtual void WriteBinaryStream(const RawByteString& section, const RawByteString& ident,
                                 TStream& stream);
  virtual void WriteDate(const RawByteString& section, const RawByteString& ident, TDateTime value);
  virtual void WriteDateTime(const RawByteString& section, const RawByteString& ident,
                             TDateTime value);
  virtual void WriteFloat(const RawByteString& section, const RawByteString& ident, double value);
  virtual void WriteTime(const RawByteString& section, const RawByteString& ident, TDateTime value);
  // Clears List and fills it with the names of the section's lines.
  virtual void ReadSection(const RawByteString& section, TAnsiStringList& list) = 0;
  virtual void ReadSection(const RawByteString& section, TStringList& list) = 0;
  // The section names in file order.
  virtual void ReadSections(TAnsiStringList& list) = 0;
  // ReadSections without the names that do not begin with Prefix (ASCII
  // case-insensitive).
  virtual void ReadSectionsStartingWith(const RawByteString& prefix, TAnsiStringList& list);
  // A new sorted list with copies of the section's lines; the caller owns it.
  virtual std::unique_ptr<TAnsiStringList> ReadSectionValues(const RawByteString& section) = 0;
  virtual void EraseSection(const RawByteString& section) = 0;
  void DeleteKey(const RawByteString& section, const RawByteString& ident) override = 0;
  void UpdateFile() override = 0;
  static UnicodeString DefaultExtension() { return u".ini"; }
  bool ValueExists(const RawByteString& section, const RawByteString& ident) override;
  int32_t MaxValueLength() override { return 10000; }

  bool SectionExists(const RawByteString& section);

  // Takes the object's lock: at most 60,000 ms, then SoftException
  // "Cannot lock INI access for thread". Recursive.
  void LockIni();
  void UnlockIni();
  // The same, under the names TRkLockGuard takes.
  void Lock() { LockIni(); }
  void Unlock() { UnlockIni(); }

 protected:
  void SetFileNameValue(const UnicodeString& file_name);

 private:
  TThreadSafeUnicodeString file_name_;
  // "rkini:" + the path (characters above 255 as "?").
  std::unique_ptr<TRkCriticalSectionSmall> lock_;
};

// The settings file held in memory.
class TRkMemIniFile : public TRkCustomINIFile {
 public:
  // Loads the file (or its newest backup); a file that cannot be read in 20
  // attempts raises from here. A read-only object (writeable false) never
  // writes.
  TRkMemIniFile(const UnicodeString& file_name, bool writeable, bool repair_flag);
  // Does not write.
  ~TRkMemIniFile() override;

  using TRkCustomINIFile::ReadString;
  using TRkCustomINIFile::WriteString;
  RawByteString ReadString(const RawByteString& section, const RawByteString& ident,
                           const RawByteString& default_value) override;
  // Replaces the first line named Ident (or appends one); an unchanged line
  // changes nothing.
  void WriteString(const RawByteString& section, const RawByteString& ident,
                   const RawByteString& value) override;
  void WriteStringValue(const RawByteString& section, const RawByteString& ident,
                        const RawByteString& value) {
    WriteString(section, ident, value);
  }
  void ReadSection(const RawByteString& section, TAnsiStringList& list) override;
  void ReadSection(const RawByteString& section, TStringList& list) override;
  void ReadSections(TAnsiStringList& list) override;
  std::unique_ptr<TAnsiStringList> ReadSectionValues(const RawByteString& section) override;
  void EraseSection(const RawByteString& section) override;
  void DeleteKey(const RawByteString& section, const RawByteString& ident) override;
  // Writes the file when it changed: through "<file>.<random>.$$$", keeping
  // the previous version as ".bak" (see RotateBackups).
  void UpdateFile() override;

  void Clear();
  // The file text: "[name]", the section's lines, an empty line, per section.
  void GetStrings(TAnsiStringList& list);
  // Replaces the content by the text of List (trimmed, comments and lines
  // before the first section dropped); marks the object changed.
  void SetStrings(TAnsiStringList& list);
  // The lines of the section at Index (SoftException "Invalid section index
  // in call to GetSectionValues" outside the list).
  TRkSimpleStringList& GetSectionValues(int32_t index);
  // Changes the file name under the lock, reloading when asked.
  void SetFileName(const UnicodeString& file_name, bool reload);
  // Switches the case sensitivity of the section names and of every
  // section's lines.
  void SetCaseSensitive(bool value);

  bool GetChanged() const { return changed_.load(); }
  bool GetWriteable() const { return writeable_; }

 protected:
  // Reads the file or its newest backup, runs the maintenance over the lines
  // and replaces the content; Changed is false afterwards.
  void LoadValues();

  std::atomic<bool> destroying_{false};

 private:
  struct Section {
    RawByteString name;
    std::unique_ptr<TRkSimpleStringList> lines;
  };
  Section* FindSection(const RawByteString& name);
  Section& AddSection(const RawByteString& name);
  void ClearSections();
  bool SameName(const RawByteString& a, const RawByteString& b) const;

  std::vector<Section> sections_;
  bool case_sensitive_ = true;
  std::atomic<bool> changed_{false};
  bool writeable_;
  bool repair_flag_;
};

// The file-backed settings file: writeable, saved when destroyed after a
// change (a failure there is swallowed).
class TRkIniFile : public TRkMemIniFile {
 public:
  explicit TRkIniFile(const UnicodeString& file_name) : TRkMemIniFile(file_name, true, false) {}
  ~TRkIniFile() override;
};

// The system layer's user settings file as a TRkIniFile (the program puts
// this into SystemHooks.OpenUserSettingsFile).
std::unique_ptr<TUserSettingsStore> OpenUserSettingsIniFile(const UnicodeString& path);

// ---- Saving, backups and maintenance ----

// Makes room for a new ".bak": within a minute of the last rotation (of any
// file) ".bak" is just deleted; otherwise ".bak" becomes ".bak2", unless
// ".bak2" is more than 1000 bytes larger (then ".bak" goes). False when a
// needed delete or rename failed.
bool RotateBackups(const UnicodeString& file_name);
// Removes invalid lines (a line of one byte, also between blanks; broken
// section lines and those whose name is blank, also after leading blanks;
// lines without "=") and puts "[Main]" in front of key lines that have no
// section.
// Message tells what was done (empty: nothing).
void CleanupIniLines(const UnicodeString& file_name, RawByteString& message,
                     TAnsiStringList& lines);
// The maintenance of the file on disk, at most once an hour for the whole
// process: the old text goes to ".bak", the cleaned text replaces the file
// through a temporary file. Failures are reported on the console only.
void RepairIniFile(const UnicodeString& file_name);

}  // namespace vantorell
