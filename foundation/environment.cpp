/*
 * Answers environment look-ups by trying several sources in a fixed order and holds the
 * process-wide folders that take part in them. GetEnv returns at the first source that has an
 * answer, and its HOME and APPWORKDIR cases call GetEnv again for other names. The configured
 * temporary folder is read through a per-thread copy that a shared stamp keeps current, so a
 * change to it must be followed by a bump of the stamp. InitializeEnvironment fills the folders
 * through GetEnv itself, while they are still empty.
 */
#include "foundation/environment.h"

#include <atomic>
#include <cstdlib>
#include <memory>

#include "foundation/ansi_strings.h"
#include "foundation/checkpoints.h"
#include "foundation/exceptions.h"
#include "foundation/foundation_hooks.h"
#include "foundation/path_utils.h"
#include "foundation/process.h"
#include "foundation/threadsafe_string.h"

namespace vantorell {

RawByteString ApplicationFolderName = "Vantorell";

namespace {

std::unique_ptr<TThreadSafeUnicodeString> configured_temp;
// Bumped after every change of configured_temp, so that each thread reads
// it (under its lock) only when it has changed: the temporary folder is
// asked for by every page and by many file operations.
std::atomic<uint64_t> configured_temp_stamp{1};
std::unique_ptr<TThreadSafeUnicodeString> default_temp;
std::unique_ptr<TThreadSafeUnicodeString> chosen_home;

// A null pointer, as before InitializeEnvironment and after FinalizeEnvironment, reads as the
// empty text.
UnicodeString Read(const std::unique_ptr<TThreadSafeUnicodeString>& value) {
  return value ? value->GetValue() : UnicodeString();
}

void Write(const std::unique_ptr<TThreadSafeUnicodeString>& value, const UnicodeString& text) {
  if (value) value->SetValue(text);
}

UnicodeString ReadConfiguredTemp() {
  // The stamp starts at 1, so a thread's first call differs from 0 and fetches the text.
  thread_local uint64_t seen = 0;
  thread_local UnicodeString text;
  // The stamp is loaded before the text. If a change slips in between, the thread holds the newer
  // text under the older stamp and merely reads once more next time; the other order could keep an
  // old text for good.
  const uint64_t stamp = configured_temp_stamp.load(std::memory_order_acquire);
  if (stamp != seen) {
    text = Read(configured_temp);
    seen = stamp;
  }
  return text;
}

void ConfiguredTempChanged() { configured_temp_stamp.fetch_add(1, std::memory_order_acq_rel); }

RawByteString Found(RawByteString value) {
  CP("GetEnv=" + value);
  return value;
}

// The platform's temporary folder, with a trailing "/".
RawByteString PlatformTempFolder() {
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as missing, so the next name is tried.
    if (v != nullptr && *v != '\0') {
      RawByteString folder = v;
      if (folder.back() != '/') folder += '/';
      return folder;
    }
  }
  return "/tmp/";
}

}  // namespace

RawByteString GetEnv(const RawByteString& name) {
  CP("GetEnv:" + name);
  // Only these four spellings get the configured folder. A mixed form such as "Temp" goes on to
  // the arguments and the environment, though it still ends at the platform's folder.
  if (name == "TEMP" || name == "TMP" || name == "tmp" || name == "temp") {
    const UnicodeString temp = ReadConfiguredTemp();
    if (!temp.empty()) return Found(Utf8Encode(temp));
  }
  const RawByteString key = UpperCaseA(name) + "=";
  const int count = ParamCount();
  for (int i = 1; i <= count; ++i) {
    const RawByteString arg = ParamStr(i);
    // The "=" is part of the key, so TEMPX=1 does not match TEMP. The first matching argument
    // wins, even with an empty value.
    if (UpperCaseA(arg.substr(0, key.size())) == key) return Found(arg.substr(key.size(), 255));
  }
  if (name == "HOME") {
    RawByteString home = Utf8Encode(Read(chosen_home));
    // This inner call cannot come back here, as its name is not HOME.
    if (home.empty()) home = GetEnv("VANTORELL_HOME");
    if (!home.empty()) return Found(home);
  }
  if (name == "APPWORKDIR") {
    return JoinWithSeparator(std::string_view(GetEnv("HOME")), "." + ApplicationFolderName, "/");
  }
  const char* env = std::getenv(name.c_str());
  RawByteString value = env != nullptr ? env : "";
  const RawByteString upper = UpperCaseA(name);
  const bool temp_name = upper == "TEMP" || upper == "TMP";
  const GetShellEnvironmentFunc shell_environment = FoundationHooks.GetShellEnvironment.load();
  if (value.empty() && !temp_name && shell_environment != nullptr) {
    // The shell's text is searched as entries separated by CR; the CR put in front lets the first
    // entry match like the others. For "A=1\rB=2" and name B the marker is found at 4, the value
    // starts at 7, and with no further CR it runs to the end.
    const RawByteString shell = "\r" + shell_environment();
    const RawByteString marker = "\r" + name + "=";
    const size_t at = shell.find(marker);
    if (at != RawByteString::npos) {
      const size_t from = at + marker.size();
      value = shell.substr(from, shell.find('\r', from) - from);
    }
  }
  if (value.empty() && temp_name) value = PlatformTempFolder();
  return Found(value);
}

RawByteString GetEnvVar(const RawByteString& name) { return GetEnv(name); }

UnicodeString GetConfiguredTempFolder() { return ReadConfiguredTemp(); }
uint64_t ConfiguredTempFolderStamp() noexcept {
  return configured_temp_stamp.load(std::memory_order_acquire);
}
void SetConfiguredTempFolder(const UnicodeString& folder) {
  // The text is stored before the stamp is bumped; otherwise a thread could note the new stamp
  // with the old text.
  Write(configured_temp, folder);
  ConfiguredTempChanged();
}
UnicodeString GetDefaultTempFolder() { return Read(default_temp); }
UnicodeString GetChosenHomeFolder() { return Read(chosen_home); }
void SetChosenHomeFolder(const UnicodeString& folder) { Write(chosen_home, folder); }

void InitializeEnvironment() {
  CP("RkAnsiStringUtils.ini");
  configured_temp = std::make_unique<TThreadSafeUnicodeString>();
  default_temp = std::make_unique<TThreadSafeUnicodeString>();
  chosen_home = std::make_unique<TThreadSafeUnicodeString>();
  ConfiguredTempChanged();
  try {
    // The configured folder is still empty here, so this look-up falls through to the arguments,
    // the environment and the platform's folder.
    const UnicodeString temp = Utf8Decode(GetEnv("TEMP"));
    configured_temp->SetValue(temp);
    ConfiguredTempChanged();
    default_temp->SetValue(temp);
  } catch (const std::exception& e) {
    CP("Ex:" + ExceptionMessage(e));
  }
  CP("RkAnsiStringUtils.ini done");
}

void FinalizeEnvironment() {
  configured_temp.reset();
  // Makes threads drop their cached copy, so the folder reads as empty again.
  ConfiguredTempChanged();
  default_temp.reset();
  chosen_home.reset();
}

}  // namespace vantorell
