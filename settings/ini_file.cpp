/*
 * Turns settings text into typed values and back, and keeps the whole content in memory as an
 * ordered list of sections with their "name=value" lines. The typed reads and writes of the base
 * class go through the two virtual string operations, so storage and locking matter only in the
 * in-memory class. Loading passes the file's lines through cleanup and then SetStrings, which
 * builds the sections. Edits then work on those sections and set a changed flag. The file-backed
 * class checks that flag in its destructor and saves if it is set. Methods nest freely because the
 * object's lock is recursive.
 */
#include "settings/ini_file.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "foundation/ansi_strings.h"
#include "foundation/checkpoints.h"
#include "foundation/hex.h"
#include "foundation/process.h"
#include "settings/ini_file_support.h"
#include "system/file_api.h"

namespace vantorell {

namespace {

// The name part of a line (up to its first "="); false when it has none.
bool LineName(const RawByteString& line, RawByteString& name) {
  // The first "=" splits the line, so "a=b=c" has the name "a" and "=x" has an empty name, which
  // still counts as one.
  const size_t eq = line.find('=');
  if (eq == RawByteString::npos) return false;
  name = line.substr(0, eq);
  return true;
}

// Folds only a to z, without regard to the locale. Bytes of multi-byte UTF-8 characters are
// compared as they are, so "é" and "É" differ. Equal texts have equal lengths, which ReadString
// relies on when it cuts off the name.
bool SameTextAscii(const RawByteString& a, const RawByteString& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// A whole number within the signed 64-bit range; false for anything else.
bool ParseInt64(const RawByteString& text, int64_t& value) {
  // Without this test an empty text could pass as 0, because strtoll would stop at the start,
  // which is also the end.
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoll reports overflow through errno and does not reset it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  const long long v = strtoll(text.c_str(), &end, 10);
  // The end pointer catches trailing characters such as "12px". A leading blank needs its own test
  // because strtoll skips it.
  if (errno != 0 || end != text.c_str() + text.size() || text[0] == ' ') return false;
  value = v;
  return true;
}

// Counts days, with 1970-01-01 as day 25569: 2000-01-01 is 10957 days later and gives 36526.
// timegm reads the fields as UTC, so the local time zone cannot shift the day.
TDateTime EncodeDate(int year, int month, int day) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  return static_cast<double>(timegm(&tm)) / 86400.0 + 25569.0;
}

RawByteString FormatDate(TDateTime t) {
  // The inner floor drops the time of day, so 36526.75 still prints as 2000-01-01. Adding 0.5
  // before the outer floor rounds to the nearest second, so a tiny floating-point error cannot
  // slip into the previous day.
  const time_t secs = static_cast<time_t>(std::floor((std::floor(t) - 25569.0) * 86400.0 + 0.5));
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  snprintf(buf, sizeof(buf), "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

RawByteString FormatTime(TDateTime t) {
  // Subtracting the floor keeps the fraction between 0 and 1 for negative values too.
  const double frac = t - std::floor(t);
  int64_t secs = static_cast<int64_t>(std::floor(frac * 86400.0 + 0.5));
  // Rounding in the last half second of a day reaches 86400, which would print as "24:00:00". It
  // is held at 23:59:59 because FormatDate works from the unrounded day and would not move on to
  // the next one.
  if (secs >= 86400) secs = 86399;
  char buf[32];
  snprintf(buf, sizeof(buf), "%02d:%02d:%02d", static_cast<int>(secs / 3600),
           static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  return buf;
}

bool ParseDate(const RawByteString& s, TDateTime& t) {
  int y, m, d, n = 0;
  if (sscanf(s.c_str(), "%4d-%2d-%2d%n", &y, &m, &d, &n) != 3 || m < 1 || m > 12 || d < 1 || d > 31)
    return false;
  t = EncodeDate(y, m, d);
  // %n stored how many characters were used. The date must end the text or be followed by a blank,
  // which lets ReadDateTime pass its whole text here.
  return static_cast<size_t>(n) == s.size() || s[n] == ' ';
}

// Gives the time as a fraction of a day: "06:00:00" is 21600 seconds, or 0.25. Unlike ParseDate it
// accepts nothing after the last field.
bool ParseTime(const RawByteString& s, TDateTime& t) {
  int h, mi, se, n = 0;
  if (sscanf(s.c_str(), "%2d:%2d:%2d%n", &h, &mi, &se, &n) != 3 ||
      static_cast<size_t>(n) != s.size() || h > 23 || mi > 59 || se > 59 || h < 0 || mi < 0 ||
      se < 0)
    return false;
  t = (h * 3600 + mi * 60 + se) / 86400.0;
  return true;
}

}  // namespace

// ---- TRkCustomINIFile ----

TRkCustomINIFile::TRkCustomINIFile(const UnicodeString& file_name) {
  SetFileNameValue(file_name);
  RawByteString lock_name = "rkini:";
  for (char16_t c : file_name) lock_name += c > 255 ? '?' : static_cast<char>(c);
  // The lock is created once and named after the path passed in. A later change of the file name
  // leaves it as it is.
  lock_ = std::make_unique<TRkCriticalSectionSmall>(lock_name);
}

TRkCustomINIFile::~TRkCustomINIFile() = default;

void TRkCustomINIFile::SetFileNameValue(const UnicodeString& file_name) {
  UnicodeString name = file_name;
  if (name.find(u'?') != UnicodeString::npos) {
    // Thrown before the name is stored, so a rejected path leaves the previous one in place.
    if (DebugMode) throw SoftException("Bad INI filename: " + Utf8Encode(file_name));
    for (auto& c : name)
      if (c == u'?') c = u'x';
  }
  file_name_.SetValue(name);
}

UnicodeString TRkCustomINIFile::GetFileName() const { return file_name_.GetValue(); }

void TRkCustomINIFile::LockIni() {
  // On a timeout the lock is not held, so UnlockIni must be called only after this has returned
  // normally.
  if (!lock_->TryEnterTimeout(60000)) throw SoftException("Cannot lock INI access for thread");
}

void TRkCustomINIFile::UnlockIni() { lock_->Release(); }

UnicodeString TRkCustomINIFile::ReadString(const UnicodeString& section, const UnicodeString& ident,
                                           const UnicodeString& default_value) {
  return Utf8Decode(ReadString(Utf8Encode(section), Utf8Encode(ident), Utf8Encode(default_value)));
}

void TRkCustomINIFile::WriteString(const UnicodeString& section, const UnicodeString& ident,
                                   const UnicodeString& value) {
  WriteString(Utf8Encode(section), Utf8Encode(ident), Utf8Encode(value));
}

int32_t TRkCustomINIFile::ReadInteger(const RawByteString& section, const RawByteString& ident,
                                      int32_t default_value) {
  const RawByteString text = ReadString(section, ident, RawByteString());
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    const RawByteString digits = text.substr(2);
    // These tests keep stoull from throwing: sixteen hex digits are at most 64 bits, and all of
    // them are known to be valid. A bare "0x" does not get here; it fails in ParseInt64 and gives
    // the default.
    if (digits.size() > 16 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != RawByteString::npos)
      return default_value;
    // Keeps the low 32 bits, so "0xFFFFFFFF" reads as -1.
    return static_cast<int32_t>(static_cast<uint32_t>(std::stoull(digits, nullptr, 16)));
  }
  int64_t value = 0;
  if (!ParseInt64(text, value)) return default_value;
  // Decimal text is cut to 32 bits in the same way, so "4294967295" also reads as -1 and not as
  // the default.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

void TRkCustomINIFile::WriteInteger(const RawByteString& section, const RawByteString& ident,
                                    int32_t value) {
  WriteString(section, ident, std::to_string(value));
}

bool TRkCustomINIFile::ReadBool(const RawByteString& section, const RawByteString& ident,
                                bool default_value) {
  // Any number other than 0 counts as true. Words such as "true" are not numbers and give the
  // default.
  return ReadInteger(section, ident, default_value ? 1 : 0) != 0;
}

void TRkCustomINIFile::WriteBool(const RawByteString& section, const RawByteString& ident,
                                 bool value) {
  WriteString(section, ident, value ? "1" : "0");
}

int32_t TRkCustomINIFile::ReadBinaryStream(const RawByteString& section, const RawByteString& ident,
                                           TStream& stream) {
  const RawByteString text = ReadString(section, ident, RawByteString());
  RawByteString bytes;
  // Takes two digits per byte. The bound i + 1 keeps to full pairs, so a single digit left at the
  // end is ignored: "FF0" gives one byte.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<char>(HexToDWord(text.substr(i, 2))));
  }
  if (!bytes.empty()) stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return static_cast<int32_t>(bytes.size());
}

void TRkCustomINIFile::WriteBinaryStream(const RawByteString& section, const RawByteString& ident,
                                         TStream& stream) {
  RawByteString text;
  unsigned char buf[4096];
  int64_t n;
  while ((n = stream.Read(buf, sizeof(buf))) > 0) {
    for (int64_t i = 0; i < n; ++i) text += ByteToHex(buf[i]);
  }
  WriteString(section, ident, text);
}

TDateTime TRkCustomINIFile::ReadDate(const RawByteString& section, const RawByteString& ident,
                                     TDateTime default_value) {
  const RawByteString text = ReadString(section, ident, RawByteString());
  TDateTime t;
  return !text.empty() && ParseDate(text, t) ? t : default_value;
}

TDateTime TRkCustomINIFile::ReadDateTime(const RawByteString& section, const RawByteString& ident,
                                         TDateTime default_value) {
  const RawByteString text = ReadString(section, ident, RawByteString());
  TDateTime date, time = 0;
  if (text.empty() || !ParseDate(text, date)) return default_value;
  // The date fills positions 0 to 9 and the blank position 10, so the time starts at 11.
  // "2000-01-01 06:00:00" gives 36526.25. A date alone means midnight, while an unreadable time
  // rejects the whole value.
  if (text.size() > 10 && !ParseTime(text.substr(11), time)) return default_value;
  return date + time;
}

double TRkCustomINIFile::ReadFloat(const RawByteString& section, const RawByteString& ident,
                                   double default_value) {
  const RawByteString text = ReadString(section, ident, RawByteString());
  if (text.empty()) return default_value;
  char* end = nullptr;
  const double v = strtod(text.c_str(), &end);
  // The number must use up the entire text; "1.5 mm" gives the default.
  return end == text.c_str() + text.size() ? v : default_value;
}

TDateTime TRkCustomINIFile::ReadTime(const RawByteString& section, const RawByteString& ident,
                                     TDateTime default_value) {
  const RawByteString text = ReadString(section, ident, RawByteString());
  TDateTime t;
  return !text.empty() && ParseTime(text, t) ? t : default_value;
}

void TRkCustomINIFile::WriteDate(const RawByteString& section, const RawByteString& ident,
                                 TDateTime value) {
  WriteString(section, ident, FormatDate(value));
}

void TRkCustomINIFile::WriteDateTime(const RawByteString& section, const RawByteString& ident,
                                     TDateTime value) {
  WriteString(section, ident, FormatDate(value) + " " + FormatTime(value));
}

void TRkCustomINIFile::WriteFloat(const RawByteString& section, const RawByteString& ident,
                                  double value) {
  char buf[64];
  // Fifteen significant digits keep short decimals readable: 0.1 is stored as "0.1", where
  // seventeen digits would give 0.10000000000000001.
  snprintf(buf, sizeof(buf), "%.15g", value);
  WriteString(section, ident, buf);
}

void TRkCustomINIFile::WriteTime(const RawByteString& section, const RawByteString& ident,
                                 TDateTime value) {
  WriteString(section, ident, FormatTime(value));
}

void TRkCustomINIFile::ReadSectionsStartingWith(const RawByteString& prefix,
                                                TAnsiStringList& list) {
  ReadSections(list);
  // Goes from the end to the front so that a deletion does not shift entries still to be checked.
  // An empty prefix keeps the whole list.
  for (int32_t i = list.GetCount() - 1; i >= 0; --i) {
    if (!SameTextAscii(list.Get(i).substr(0, prefix.size()), prefix)) list.Delete(i);
  }
}

bool TRkCustomINIFile::ValueExists(const RawByteString& section, const RawByteString& ident) {
  TRkLockGuard guard(*this);
  TAnsiStringList names;
  names.SetCaseSensitive(true);
  ReadSection(section, names);
  return names.IndexOf(ident) >= 0;
}

// Counts the names ReadSection returns, so a section without a "name=value" line gives false.
bool TRkCustomINIFile::SectionExists(const RawByteString& section) {
  TAnsiStringList names;
  ReadSection(section, names);
  return names.GetCount() > 0;
}

// ---- TRkMemIniFile ----

TRkMemIniFile::TRkMemIniFile(const UnicodeString& file_name, bool writeable, bool repair_flag)
    : TRkCustomINIFile(file_name), writeable_(writeable), repair_flag_(repair_flag) {
  LoadValues();
}

// Unsaved changes are dropped here. A subclass that wants to save must do so in its own
// destructor, which runs first, while the sections still exist.
TRkMemIniFile::~TRkMemIniFile() {
  destroying_ = true;
  ClearSections();
  changed_ = false;
}

bool TRkMemIniFile::SameName(const RawByteString& a, const RawByteString& b) const {
  return case_sensitive_ ? a == b : SameTextAscii(a, b);
}

// Returns the first match, so of two sections with the same name only the earlier one is reached.
// The pointer holds until sections_ is next changed.
TRkMemIniFile::Section* TRkMemIniFile::FindSection(const RawByteString& name) {
  for (Section& s : sections_)
    if (SameName(s.name, name)) return &s;
  return nullptr;
}

// Does not look for an existing section of that name; WriteString does so beforehand. The returned
// reference becomes invalid when sections_ grows.
TRkMemIniFile::Section& TRkMemIniFile::AddSection(const RawByteString& name) {
  Section s;
  s.name = name;
  s.lines = std::make_unique<TRkSimpleStringList>();
  s.lines->SetCaseSensitive(case_sensitive_);
  sections_.push_back(std::move(s));
  return sections_.back();
}

void TRkMemIniFile::ClearSections() { sections_.clear(); }

RawByteString TRkMemIniFile::ReadString(const RawByteString& section, const RawByteString& ident,
                                        const RawByteString& default_value) {
  TRkLockGuard guard(*this);
  Section* s = FindSection(section);
  if (!s) return default_value;
  RawByteString name;
  for (int32_t i = 0; i < s->lines->GetCount(); ++i) {
    const RawByteString line = s->lines->Get(i);
    // The matched name is as long as ident even when case is ignored, so skipping ident and the
    // "=" leaves exactly the value, including any further "=".
    if (LineName(line, name) && SameName(name, ident)) return line.substr(ident.size() + 1);
  }
  return default_value;
}

void TRkMemIniFile::WriteString(const RawByteString& section, const RawByteString& ident,
                                const RawByteString& value) {
  TRkLockGuard guard(*this);
  Section* s = FindSection(section);
  if (!s) s = &AddSection(section);
  const RawByteString new_line = ident + "=" + value;
  RawByteString name;
  for (int32_t i = 0; i < s->lines->GetCount(); ++i) {
    const RawByteString line = s->lines->Get(i);
    if (LineName(line, name) && SameName(name, ident)) {
      // Compares the whole line. With case ignored, writing "Width" over "width" is therefore
      // still a change, even if the value is the same.
      if (line == new_line) return;
      s->lines->Put(i, new_line);
      // A read-only object takes the new value in memory but is not marked as changed.
      changed_ = writeable_;
      return;
    }
  }
  s->lines->Add(new_line);
  changed_ = writeable_;
}

void TRkMemIniFile::DeleteKey(const RawByteString& section, const RawByteString& ident) {
  TRkLockGuard guard(*this);
  Section* s = FindSection(section);
  if (!s) return;
  RawByteString name;
  for (int32_t i = 0; i < s->lines->GetCount(); ++i) {
    if (LineName(s->lines->Get(i), name) && SameName(name, ident)) {
      s->lines->Delete(i);
      changed_ = writeable_;
      // Stops after the first match, so the shifted indexes do no harm. A later line with the same
      // name stays and is what ReadString finds next.
      return;
    }
  }
}

void TRkMemIniFile::EraseSection(const RawByteString& section) {
  TRkLockGuard guard(*this);
  for (auto it = sections_.begin(); it != sections_.end(); ++it) {
    if (SameName(it->name, section)) {
      sections_.erase(it);
      changed_ = writeable_;
      // erase invalidates the iterator, so the loop must end here.
      return;
    }
  }
}

void TRkMemIniFile::ReadSection(const RawByteString& section, TAnsiStringList& list) {
  TRkLockGuard guard(*this);
  // Cleared before the lookup, so an unknown section gives an empty list and not the caller's old
  // entries.
  list.Clear();
  Section* s = FindSection(section);
  if (!s) return;
  RawByteString name;
  for (int32_t i = 0; i < s->lines->GetCount(); ++i)
    if (LineName(s->lines->Get(i), name)) list.Add(name);
}

void TRkMemIniFile::ReadSection(const RawByteString& section, TStringList& list) {
  TRkLockGuard guard(*this);
  list.Clear();
  Section* s = FindSection(section);
  if (!s) return;
  RawByteString name;
  for (int32_t i = 0; i < s->lines->GetCount(); ++i)
    if (LineName(s->lines->Get(i), name)) list.Add(name);
}

void TRkMemIniFile::ReadSections(TAnsiStringList& list) {
  TRkLockGuard guard(*this);
  list.Clear();
  for (const Section& s : sections_) list.Add(s.name);
}

std::unique_ptr<TAnsiStringList> TRkMemIniFile::ReadSectionValues(const RawByteString& section) {
  TRkLockGuard guard(*this);
  auto list = std::make_unique<TAnsiStringList>();
  // A sorted list may drop or refuse equal entries, so duplicates are allowed before sorting is
  // switched on. Identical lines of the section then all appear.
  list->SetDuplicates(TDuplicates::dupAccept);
  list->SetSorted(true);
  if (Section* s = FindSection(section)) {
    for (int32_t i = 0; i < s->lines->GetCount(); ++i) list->Add(s->lines->Get(i));
  }
  return list;
}

void TRkMemIniFile::Clear() {
  TRkLockGuard guard(*this);
  if (!sections_.empty()) changed_ = true;
  ClearSections();
}

void TRkMemIniFile::GetStrings(TAnsiStringList& list) {
  TRkLockGuard guard(*this);
  list.Clear();
  for (const Section& s : sections_) {
    list.Add("[" + s.name + "]");
    for (int32_t i = 0; i < s.lines->GetCount(); ++i) list.Add(s.lines->Get(i));
    list.Add("");
  }
}

void TRkMemIniFile::SetStrings(TAnsiStringList& list) {
  TRkLockGuard guard(*this);
  ClearSections();
  bool in_section = false;
  for (int32_t i = 0; i < list.GetCount(); ++i) {
    const RawByteString line = TrimA(list.Get(i));
    // Comments are not stored, so a later save writes the file without them.
    if (line.empty() || line[0] == ';') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      // Adds a section for each heading, even if the name is already there. "[ Main ]" is stored
      // as "Main".
      AddSection(TrimA(line.substr(1, line.size() - 2)));
      in_section = true;
      continue;
    }
    // sections_.back() below needs at least one section, so lines ahead of the first heading are
    // skipped.
    if (!in_section) continue;
    const size_t eq = line.find('=');
    if (eq == RawByteString::npos) {
      sections_.back().lines->Add(line);
    } else {
      // Trims the name but keeps blanks right after the "=": "Width = 5" is stored as "Width= 5".
      sections_.back().lines->Add(TrimA(line.substr(0, eq)) + "=" + line.substr(eq + 1));
    }
  }
  changed_ = true;
}

TRkSimpleStringList& TRkMemIniFile::GetSectionValues(int32_t index) {
  TRkLockGuard guard(*this);
  if (index < 0 || index >= static_cast<int32_t>(sections_.size())) {
    throw SoftException("Invalid section index in call to GetSectionValues");
  }
  // The list is held by pointer, so the reference survives growth of sections_. It ends when the
  // section is erased or the content is replaced, as a reload does.
  return *sections_[static_cast<size_t>(index)].lines;
}

void TRkMemIniFile::SetFileName(const UnicodeString& file_name, bool reload) {
  TRkLockGuard guard(*this);
  SetFileNameValue(file_name);
  // A reload discards unsaved edits. Without it the content and the changed flag stay, and only
  // the name is new.
  if (reload) LoadValues();
}

void TRkMemIniFile::SetCaseSensitive(bool value) {
  TRkLockGuard guard(*this);
  case_sensitive_ = value;
  for (Section& s : sections_) s.lines->SetCaseSensitive(value);
}

void TRkMemIniFile::LoadValues() {
  TRkLockGuard guard(*this);
  CP("MemIniLoadV");
  const UnicodeString file_name = GetFileName();
  if (file_name.empty()) {
    Clear();
    // Clear marks the object as changed if it held sections, so the flag is reset after it.
    changed_ = false;
    CP("MILdVX");
    return;
  }
  const RawByteString path = Utf8Encode(file_name);
  TRkSimpleStringList lines;
  for (int attempt = 1;; ++attempt) {
    try {
      // Removes whatever a failed attempt may have left behind.
      lines.Clear();
      // The first existing name wins, with the file itself ahead of its backups. A file that
      // exists but fails to load is tried again and not replaced by a backup. If none exists, the
      // object starts empty.
      for (const char* suffix : {"", ".bak", ".bak2", ".bak3", ".bak4"}) {
        if (FileExistsW(Utf8Decode(path + suffix))) {
          lines.LoadFromFile(path + suffix);
          break;
        }
      }
      break;
    } catch (const std::exception&) {
      // The last failure is passed on before SetStrings runs, so a failed reload leaves the
      // previous content intact.
      if (attempt >= 20) throw;
      ini_detail::IniSleep(100 + ini_detail::IniRandom(300));
    }
  }
  RawByteString message;
  CleanupIniLines(file_name, message, lines);
  // The file on disk is touched only if the cleanup altered something. Memory takes the cleaned
  // lines either way.
  if (!message.empty()) RepairIniFile(file_name);
  SetStrings(lines);
  // SetStrings has just set the flag. Left on, it would make TRkIniFile write back a file nobody
  // edited.
  changed_ = false;
  CP("MILdVX");
}

// Saves here because the sections are gone once the base destructor has run. An exception leaving
// a destructor would end the program, so all of them are caught.
TRkIniFile::~TRkIniFile() {
  try {
    if (GetChanged()) UpdateFile();
  } catch (...) {
  }
}

}  // namespace vantorell

namespace vantorell {

// The file is loaded during this call, so a read that keeps failing throws from here. Destroying
// the returned store saves pending changes.
std::unique_ptr<TUserSettingsStore> OpenUserSettingsIniFile(const UnicodeString& path) {
  return std::make_unique<TRkIniFile>(path);
}

}  // namespace vantorell
