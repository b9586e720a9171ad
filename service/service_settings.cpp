#include "service/service_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "foundation/base64.h"
#include "foundation/console.h"
#include "foundation/critical_section.h"
#include "foundation/descriptor_io.h"
#include "foundation/environment.h"
#include "foundation/exceptions.h"
#include "foundation/path_utils.h"
#include "foundation/safe_open.h"
#include "foundation/user_messages.h"
#include "service/shared_parameters.h"
#include "settings/program_settings.h"
#include "settings/registry.h"
#include "settings/scramble.h"
#include "settings/stored_passwords.h"
#include "system/file_api.h"
#include "system/machine_id.h"
#include "system/path_cleanup.h"
#include "system/registry_keys.h"

namespace vantorell {

namespace {

std::mutex g_snapshot_lock;
std::shared_ptr<const TRemoteServiceOptions> g_snapshot;
// Bumped under g_snapshot_lock after every change of g_snapshot.
std::atomic<uint64_t> g_snapshot_stamp{1};
// Serialises ReadSettings and WriteSettings.
std::mutex g_file_lock;

// Password values are read up to this index.
constexpr int32_t kMaxStoredPasswordIndex = 10000;
constexpr const char* kWebAdminPasswordValue = "WebAdminPassword";
constexpr const char* kHostKeyPassphraseValue = "SFTPHostKeyPassphrase";

// Stored passwords are always written with the machine key.
void UseMachineKeyForStoredPasswords() {
  if (tProgramSettings* settings = ProgramSettings()) {
    settings->DefaultPasswordMode = kPasswordModeMachine;
  }
}

// A whole decimal number in the signed 32-bit range, else the default.
int32_t StrToIntDef(const RawByteString& text, int32_t def) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i == text.size()) return def;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return def;
    v = v * 10 + (text[i] - '0');
    if (v > int64_t{INT32_MAX} + 1) return def;
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return def;
  return static_cast<int32_t>(v);
}

// Runs a read; any exception gives the fallback instead.
template <typename T>
T Guarded(const std::function<T()>& read, T fallback) {
  try {
    return read();
  } catch (const std::exception&) {
    return fallback;
  }
}

// What reading the settings found worth saying (a hand edit that is not
// used, a number typed as text that is not a number), each text once per
// run: pending until TakeSettingsNotices, remembered in said.
std::mutex g_notices_lock;
std::vector<RawByteString> g_pending_notices;
std::set<RawByteString> g_said_notices;

void Notice(const RawByteString& text) {
  TRkLockGuard guard(g_notices_lock);
  if (g_said_notices.insert(text).second) g_pending_notices.push_back(text);
}

// The lines of a list as the service uses them: trimmed, without empty ones.
std::vector<RawByteString> UsedLines(const UnicodeString& text) {
  std::vector<RawByteString> lines;
  for (const RawByteString& line : ListFromText(Utf8Encode(text))) {
    const size_t first = line.find_first_not_of(" \t");
    if (first == RawByteString::npos) continue;
    lines.push_back(line.substr(first, line.find_last_not_of(" \t") - first + 1));
  }
  return lines;
}

// A folder list stored as Base64 of its UTF-8 text under Name + "BinHex",
// and plainly under Name for older readers. On a read error the field keeps
// its value.
void ReadFolderList(TRegistry& reg, const RawByteString& name, UnicodeString& field) {
  try {
    UnicodeString text = Utf8Decode(Base64Decode(reg.ReadString(name + "BinHex")));
    if (text.empty()) {
      text = Utf8Decode(reg.ReadString(name));
    } else if (reg.ValueExists(name)) {
      // Every save writes both; a hand edit of the plain value alone is
      // not used. Said, so that the edit does not vanish without a word.
      const UnicodeString plain = Utf8Decode(reg.ReadString(name));
      if (UsedLines(plain) != UsedLines(text)) {
        const size_t count = UsedLines(text).size();
        Notice("The settings file has two different lists of " + name + ": the service uses " +
               name + "BinHex (" + std::to_string(count) + (count == 1 ? " folder" : " folders") +
               "), which every save writes, not the plain value " + name +
               "; to edit the list by hand, change " + name + " and delete " + name +
               "BinHex (with the service stopped)");
      }
    }
    field = text;
  } catch (const std::exception&) {
  }
}

void WriteFolderList(TRegistry& reg, const RawByteString& name, const UnicodeString& field) {
  const RawByteString utf8 = Utf8Encode(field);
  reg.WriteString(name + "BinHex", Base64Encode(utf8));
  reg.WriteString(name, utf8);
}

// A number value; one typed into the file as text (Type="2") is taken when
// it holds a whole number. A failed read, or text that is no number, gives
// the fallback (the latter said once).
int32_t ReadNumber(TRegistry& reg, const char* name, int32_t fallback) {
  return Guarded<int32_t>(
      [&] {
        if (reg.GetDataType(name) != rdString) return reg.ReadInteger(name);
        const RawByteString text = reg.ReadString(name);
        const size_t first = text.find_first_not_of(" \t\r\n");
        const RawByteString trimmed =
            first == RawByteString::npos
                ? RawByteString()
                : text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
        constexpr int32_t kNoNumber = INT32_MIN;
        const int32_t v = StrToIntDef(trimmed, kNoNumber);
        if (v != kNoNumber || trimmed == "-2147483648") return v;
        Notice(RawByteString("The setting ") + name + " holds \"" + text.substr(0, 64) +
               "\", which is not a number: the service uses " + std::to_string(fallback));
        return fallback;
      },
      fallback);
}

// Reads an integer only when the value exists; a failed read gives the
// fallback.
void ReadIntegerIfPresent(TRegistry& reg, const char* name, int32_t& field, int32_t fallback) {
  if (!reg.ValueExists(name)) return;
  field = ReadNumber(reg, name, fallback);
}

// Key material: missing, empty or unreadable values give the default.
RawByteString ReadKeyMaterial(TRegistry& reg, const char* name, const RawByteString& def) {
  const RawByteString v = Guarded<RawByteString>([&] { return reg.ReadString(name); }, "");
  return v.empty() ? def : v;
}

// Hands the key material to the layers that derive keys from it.
void ApplyKeyMaterial(const TRemoteServiceOptions& o) {
  SetBuiltInPasswordKeyText(o.BuiltInPasswordKey);
  SetFallbackMachineID(o.FallbackMachineID);
  SetBuiltInKeyGUID(o.BuiltInKeyGUID);
}

void Publish(const TRemoteServiceOptions& o) {
  auto next = std::make_shared<const TRemoteServiceOptions>(o);
  TRkLockGuard guard(g_snapshot_lock);
  g_snapshot = std::move(next);
  g_snapshot_stamp.fetch_add(1, std::memory_order_acq_rel);
}

TRemoteServiceOptions InitialOptions() {
  TRemoteServiceOptions o;
  o.BuiltInPasswordKey = BuildBuiltInKeyText();
  o.FallbackMachineID = kDefaultFallbackMachineID;
  o.BuiltInKeyGUID = kDefaultBuiltInKeyGUID;
  return o;
}

// A password stored encrypted (or typed in as plain text).
void ReadProtectedPassword(TRegistry& reg, const char* value, TPasswordString& password) {
  password.Clear();
  if (!reg.ValueExists(value)) return;
  RawByteString stored = reg.ReadString(value);
  DecryptPasswordString(stored, password, true);
  WipeString(stored);
}

// A value typed into the file by hand: neither the stored form nor the
// legacy scrambled one.
bool TypedInPlain(const RawByteString& stored) {
  return !stored.empty() && !IsEncryptedPassword(stored) && !IsScrambledText(stored);
}

// True when the string value Name exists and was typed in by hand.
bool StoredTypedInPlain(TRegistry& reg, const RawByteString& name) {
  if (!reg.ValueExists(name)) return false;
  RawByteString stored = reg.ReadString(name);
  const bool plain = TypedInPlain(stored);
  WipeString(stored);
  return plain;
}

void ReadValues(TRegistry& reg, TRemoteServiceOptions& o) {
  o.BuiltInPasswordKey = ReadKeyMaterial(reg, "BuiltInPasswordKey", BuildBuiltInKeyText());
  o.FallbackMachineID = ReadKeyMaterial(reg, "FallbackMachineID", kDefaultFallbackMachineID);
  o.BuiltInKeyGUID = ReadKeyMaterial(reg, "BuiltInKeyGUID", kDefaultBuiltInKeyGUID);
  ApplyKeyMaterial(o);

  ReadFolderList(reg, "WatchFoldersForZIPPackages", o.WatchFoldersForZIPPackages);

  const int32_t flag =
      Guarded<int32_t>([&] { return StrToIntDef(reg.ReadString("RemoteServiceFlag"), 65537); }, 0);
  o.ServiceFlagBit0 = (flag & 1) != 0;
  o.VerboseUnzipLog = (flag & 2) != 0;
  o.WaitForPendingRequests = (flag & 4) != 0;
  o.PollSeconds = flag / 65536;
  if (o.PollSeconds < 1) o.PollSeconds = 1;

  ReadFolderList(reg, "WatchFoldersForChecksumming", o.WatchFoldersForChecksumming);

  o.RemoteServiceCPUUsage =
      reg.ValueExists("RemoteServiceCPUUsage") ? ReadNumber(reg, "RemoteServiceCPUUsage", 20) : 20;

  ReadIntegerIfPresent(reg, "MaxParallelListings", o.MaxParallelListings, 5);
  if (o.MaxParallelListings < 1) o.MaxParallelListings = 1;
  ReadIntegerIfPresent(reg, "RemSrvScanningThreads", o.RemSrvScanningThreads, 10);
  if (o.RemSrvScanningThreads < 1) o.RemSrvScanningThreads = 1;
  if (o.RemSrvScanningThreads > 10) o.RemSrvScanningThreads = 10;
  ReadIntegerIfPresent(reg, "MaxParallelMD5s", o.MaxParallelMD5s, 5);
  if (o.MaxParallelMD5s < 1) o.MaxParallelMD5s = 1;
  ReadIntegerIfPresent(reg, "ThreadPriority", o.ThreadPriority, 3);
  if (o.ThreadPriority < 0 || o.ThreadPriority > 3) o.ThreadPriority = 3;
  ReadIntegerIfPresent(reg, "RemServLogLevel", o.RemServLogLevel, 0);
  if (reg.ValueExists("RemServLogfile")) o.RemServLogfile = reg.ReadString("RemServLogfile");
  ReadIntegerIfPresent(reg, "DeleteListingFilesOlderThanMinutes",
                       o.DeleteListingFilesOlderThanMinutes, 28800);
  if (reg.ValueExists("ActivateSFTPServer")) {
    o.ActivateSFTPServer = ReadNumber(reg, "ActivateSFTPServer", 0) == 1;
  }
  if (reg.ValueExists("SFTPIPAddresses")) o.SFTPIPAddresses = reg.ReadString("SFTPIPAddresses");
  ReadIntegerIfPresent(reg, "SFTPPort", o.SFTPPort, 8937);
  if (o.SFTPPort < 22) o.SFTPPort = 8937;

  if (!o.SFTPUserNames) o.SFTPUserNames.emplace();
  // Names and passwords typed into the file by hand are taken as they are
  // (ReadSettings then stores them encrypted).
  if (reg.ValueExists("SFTPUserNames")) {
    RawByteString stored = reg.ReadString("SFTPUserNames");
    RawByteString names;
    DecryptPassword(names, stored, TypedInPlain(stored), false);
    *o.SFTPUserNames = ListFromText(Utf8Encode(Utf8Decode(names)));
    WipeString(names);
    WipeString(stored);
  }
  for (int32_t i = 0; i <= kMaxStoredPasswordIndex; ++i) {
    const RawByteString name = "SFTPPassword" + std::to_string(i);
    if (!reg.ValueExists(name)) break;
    o.SFTPPasswords.resize(static_cast<size_t>(i) + 1);
    RawByteString stored = reg.ReadString(name);
    DecryptPasswordString(stored, o.SFTPPasswords[static_cast<size_t>(i)], TypedInPlain(stored));
    WipeString(stored);
  }

  if (!o.SFTPBaseFolders) o.SFTPBaseFolders.emplace();
  if (reg.ValueExists("SFTPBaseFolders")) {
    *o.SFTPBaseFolders = ListFromText(reg.ReadString("SFTPBaseFolders"));
  }

  // Missing: no password (the default passphrase). A text that is not in
  // the stored form is taken as typed (and stored encrypted by ReadSettings).
  ReadProtectedPassword(reg, kWebAdminPasswordValue, o.WebAdminPassword);
  ReadProtectedPassword(reg, kHostKeyPassphraseValue, o.SFTPHostKeyPassphrase);
}

// True when the value holds a password as plain text.
bool StoredPlain(TRegistry& reg, const char* value) {
  if (!reg.ValueExists(value)) return false;
  RawByteString stored = reg.ReadString(value);
  const bool plain = !stored.empty() && !IsEncryptedPassword(stored);
  WipeString(stored);
  return plain;
}

void WriteProtectedPassword(TRegistry& reg, const char* value, const TPasswordString& password) {
  RawByteString stored;
  // An empty password removes the value.
  if (!password.IsEmpty()) EncryptPasswordString(stored, password, kPasswordModeDefault);
  reg.WriteString(value, stored);
}

void WriteValues(TRegistry& reg, const TRemoteServiceOptions& o) {
  WriteFolderList(reg, "WatchFoldersForZIPPackages", o.WatchFoldersForZIPPackages);
  const int64_t flag = (o.VerboseUnzipLog ? 2 : 0) + (o.ServiceFlagBit0 ? 1 : 0) +
                       (o.WaitForPendingRequests ? 4 : 0) + int64_t{o.PollSeconds} * 65536;
  reg.WriteString("RemoteServiceFlag", std::to_string(flag));
  WriteFolderList(reg, "WatchFoldersForChecksumming", o.WatchFoldersForChecksumming);
  reg.WriteInteger("RemoteServiceCPUUsage", o.RemoteServiceCPUUsage);
  reg.WriteInteger("MaxParallelListings", o.MaxParallelListings);
  reg.WriteInteger("RemSrvScanningThreads", o.RemSrvScanningThreads);
  reg.WriteInteger("MaxParallelMD5s", o.MaxParallelMD5s);
  reg.WriteInteger("ThreadPriority", o.ThreadPriority);
  reg.WriteInteger("RemServLogLevel", o.RemServLogLevel);
  reg.WriteString("RemServLogfile", o.RemServLogfile);
  reg.WriteInteger("DeleteListingFilesOlderThanMinutes", o.DeleteListingFilesOlderThanMinutes);
  reg.WriteInteger("ActivateSFTPServer", o.ActivateSFTPServer ? 1 : 0);
  reg.WriteString("SFTPIPAddresses", o.SFTPIPAddresses);
  reg.WriteInteger("SFTPPort", o.SFTPPort);
  if (o.SFTPUserNames) {
    RawByteString stored;
    EncryptPassword(stored, ListText(*o.SFTPUserNames), kPasswordModeDefault);
    reg.WriteString("SFTPUserNames", stored);
  }
  for (size_t i = 0; i < o.SFTPPasswords.size(); ++i) {
    RawByteString stored;
    // An empty password is stored too: a reader stops at the first missing
    // index, which would drop every password after it.
    EncryptPasswordString(stored, o.SFTPPasswords[i], kPasswordModeDefault, true);
    reg.WriteString("SFTPPassword" + std::to_string(i), stored);
  }
  reg.DeleteValue("SFTPPassword" + std::to_string(o.SFTPPasswords.size()));
  if (o.SFTPBaseFolders) reg.WriteString("SFTPBaseFolders", ListText(*o.SFTPBaseFolders));
  WriteProtectedPassword(reg, kWebAdminPasswordValue, o.WebAdminPassword);
  WriteProtectedPassword(reg, kHostKeyPassphraseValue, o.SFTPHostKeyPassphrase);
}

}  // namespace

RawByteString ListText(const std::vector<RawByteString>& list) {
  RawByteString text;
  for (const RawByteString& s : list) text += s + "\n";
  return text;
}

std::vector<RawByteString> ListFromText(const RawByteString& text) {
  std::vector<RawByteString> list;
  size_t i = 0;
  while (i < text.size()) {
    const size_t end = text.find_first_of("\r\n", i);
    if (end == RawByteString::npos) {
      list.push_back(text.substr(i));
      break;
    }
    list.push_back(text.substr(i, end - i));
    i = end + 1;
    if (text[end] == '\r' && i < text.size() && text[i] == '\n') ++i;
  }
  return list;
}

std::shared_ptr<const TRemoteServiceOptions> ServiceOptions() {
  TRkLockGuard guard(g_snapshot_lock);
  if (!g_snapshot) {
    g_snapshot = std::make_shared<const TRemoteServiceOptions>(InitialOptions());
    g_snapshot_stamp.fetch_add(1, std::memory_order_acq_rel);
  }
  return g_snapshot;
}

uint64_t ServiceOptionsStamp() noexcept { return g_snapshot_stamp.load(std::memory_order_acquire); }

void SetServiceOptions(const TRemoteServiceOptions& options) { Publish(options); }

void DefaultConfigFileName() {
  // The chosen home folder where the home search picked one, else HOME.
  RawByteString base = GetEnv("HOME");
  if (base.empty()) {
    std::error_code ec;
    base = std::filesystem::current_path(ec).string();
  }
  const RawByteString file = JoinWithSeparator(base, ".Vantorell/VantorellRemoteService.xml", "/");
  SetXmlRegistryFileName(file);
  const RawByteString folder = file.substr(0, file.rfind('/'));
  MakeSurePathExists(Utf8Decode(folder.substr(0, folder.rfind('/') + 1)));
  // The folder holds the SFTP users' stored passwords: owner only.
  MakeFolderPath(folder, 0700);
}

bool ReadSettings() {
  TRkLockGuard file_guard(g_file_lock);
  UseMachineKeyForStoredPasswords();
  TRemoteServiceOptions o = *ServiceOptions();
  o.ServiceFlagBit0 = false;
  o.VerboseUnzipLog = false;
  o.WaitForPendingRequests = false;
  o.PollSeconds = 5;
  o.RemoteServiceCPUUsage = 20;
  o.MaxParallelListings = 3;
  o.RemSrvScanningThreads = 5;
  o.MaxParallelMD5s = 3;
  o.ThreadPriority = 3;
  // Whatever happens below, the values read so far become the settings.
  struct PublishOnExit {
    TRemoteServiceOptions& o;
    ~PublishOnExit() { Publish(o); }
  } publish{o};

  TRegistry reg;
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  reg.RegistryConnect("");
  const char* key = kSettingsKey;
  if (!reg.KeyExists(kSettingsKey) && reg.KeyExists(kPredecessorSettingsKey)) {
    key = kPredecessorSettingsKey;
  }
  if (!reg.OpenKeyReadOnly(key)) return false;
  WriteConsoleLine("Reading Configuration from " + GetXmlRegistryFileName());
  ReadValues(reg, o);
  const bool own_key = RawByteString(key) == kSettingsKey;
  const bool encrypt_password = own_key && StoredPlain(reg, kWebAdminPasswordValue);
  const bool encrypt_passphrase = own_key && StoredPlain(reg, kHostKeyPassphraseValue);
  const bool encrypt_names = own_key && StoredTypedInPlain(reg, "SFTPUserNames");
  std::vector<size_t> plain_passwords;
  for (size_t i = 0; own_key && i < o.SFTPPasswords.size(); ++i) {
    if (StoredTypedInPlain(reg, "SFTPPassword" + std::to_string(i))) plain_passwords.push_back(i);
  }
  reg.CloseKey();
  if (encrypt_names || !plain_passwords.empty()) {
    // SFTP names and passwords typed into the file do not stay there in the
    // clear. A file that cannot be written keeps them; the service runs
    // with what it read.
    RawByteString stored;
    try {
      TRegistry writer;
      writer.SetRootKey(HKEY_LOCAL_MACHINE);
      if (writer.OpenKey(kSettingsKey, false)) {
        if (encrypt_names) {
          EncryptPassword(stored, ListText(*o.SFTPUserNames), kPasswordModeDefault);
          writer.WriteString("SFTPUserNames", stored);
        }
        for (const size_t i : plain_passwords) {
          EncryptPasswordString(stored, o.SFTPPasswords[i], kPasswordModeDefault, true);
          writer.WriteString("SFTPPassword" + std::to_string(i), stored);
        }
        writer.CloseKey();
      }
    } catch (const std::exception& e) {
      WriteConsoleLine("The SFTP user names and passwords could not be stored encrypted: " +
                       RawByteString(e.what()));
    }
    WipeString(stored);
  }
  if (encrypt_password || encrypt_passphrase) {
    // A password typed into the file does not stay there in the clear.
    // A settings file the service cannot write (a read-only file system, a
    // file it may only read) does not stop it: the values read are used from
    // memory, and the administrator is told once.
    TRegistry writer;
    writer.SetRootKey(HKEY_LOCAL_MACHINE);
    try {
      if (writer.OpenKey(kSettingsKey, false)) {
        if (encrypt_password) {
          WriteProtectedPassword(writer, kWebAdminPasswordValue, o.WebAdminPassword);
        }
        if (encrypt_passphrase) {
          WriteProtectedPassword(writer, kHostKeyPassphraseValue, o.SFTPHostKeyPassphrase);
        }
        writer.CloseKey();
      }
    } catch (const std::exception& e) {
      writer.DiscardChanges();
      // Said once per settings file, not on every re-read of it.
      static std::mutex told_lock;
      static std::string told_for;
      const std::string file = GetXmlRegistryFileName();
      bool tell;
      {
        TRkLockGuard guard(told_lock);
        tell = told_for != file;
        if (tell) told_for = file;
      }
      if (tell) {
        WriteConsoleLine(RawByteString("The plain-text ") +
                         (encrypt_password ? kWebAdminPasswordValue : kHostKeyPassphraseValue) +
                         (encrypt_password && encrypt_passphrase
                              ? RawByteString(" and ") + kHostKeyPassphraseValue
                              : RawByteString()) +
                         " in " + file + " could not be stored encrypted (" + ExceptionMessage(e) +
                         "); the service uses the value from memory");
      }
    }
  }
  return true;
}

std::vector<RawByteString> TakeSettingsNotices() {
  TRkLockGuard guard(g_notices_lock);
  return std::exchange(g_pending_notices, {});
}

bool WriteSettings() { return WriteSettings(*ServiceOptions()); }

bool WriteSettings(const TRemoteServiceOptions& options) {
  TRkLockGuard file_guard(g_file_lock);
  UseMachineKeyForStoredPasswords();
  TRegistry reg;
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  reg.RegistryConnect("");
  if (!reg.OpenKey(kSettingsKey, true)) {
    ShowUserMessage("Could not save config - must run as Administrator");
    return false;
  }
  WriteValues(reg, options);
  reg.CloseKey();
  return true;
}

void ClampServiceOptions(TRemoteServiceOptions& o) {
  if (o.MaxParallelListings < 1) o.MaxParallelListings = 1;
  if (o.RemSrvScanningThreads < 1) o.RemSrvScanningThreads = 1;
  if (o.RemSrvScanningThreads > 10) o.RemSrvScanningThreads = 10;
  if (o.MaxParallelMD5s < 1) o.MaxParallelMD5s = 1;
}

int AppendServiceLogLine(const UnicodeString& line) {
  const auto o = ServiceOptions();
  if (o->RemServLogLevel <= 0 || o->RemServLogfile.empty()) return 0;
  // The log may lie in a folder others can write to: no planted link, no
  // file of another user.
  const int fd = OpenOwnedFileForAppend(o->RemServLogfile.c_str(), true, 0644);
  if (fd < 0) return errno;
  const RawByteString text = Utf8Encode(line) + "\n";
  int result = WriteAll(fd, text.data(), text.size()) ? 0 : errno;
  if (::close(fd) != 0 && result == 0) result = errno;
  return result;
}

void InitializeServiceSettings() {
  const TRemoteServiceOptions initial = InitialOptions();
  ApplyKeyMaterial(initial);
  Publish(initial);
  SetRkRegBaseLocation(HKEY_LOCAL_MACHINE);
  SetRkRegBaseKey(kSettingsKey);
}

void FinalizeServiceSettings() {
  {
    TRkLockGuard guard(g_notices_lock);
    g_pending_notices.clear();
    g_said_notices.clear();
  }
  TRkLockGuard guard(g_snapshot_lock);
  g_snapshot.reset();
  g_snapshot_stamp.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace vantorell
