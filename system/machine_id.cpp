#include "system/machine_id.h"

#include <fstream>
#include <iterator>
#include <mutex>

#include "foundation/checkpoints.h"
#include "foundation/critical_section.h"

namespace vantorell {

namespace {

struct State {
  std::mutex lock;
  RawByteString fallback_machine_id = kDefaultFallbackMachineID;
  RawByteString built_in_key_guid = kDefaultBuiltInKeyGUID;
  RawByteString nas_conf = "/etc/nas.conf";
  std::vector<RawByteString> files = {"/proc/sys/kernel/syno_serial", "/var/hw_serial_number",
                                      "/etc/machine-id", "/var/lib/dbus/machine-id"};
};

State& TheState() {
  static State state;
  return state;
}

// The whole file; "" when it cannot be read.
RawByteString ReadText(const RawByteString& path, bool* exists = nullptr) {
  std::ifstream f(path, std::ios::binary);
  if (exists) *exists = static_cast<bool>(f);
  if (!f) return "";
  return RawByteString(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Removes bytes up to 32 (blanks and control characters) from both ends.
RawByteString Trim(const RawByteString& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return s.substr(b, e - b);
}

}  // namespace

namespace {

RawByteString FindMachineID(int mode) {
  RawByteString nas_conf;
  std::vector<RawByteString> files;
  RawByteString fallback;
  {
    State& s = TheState();
    TRkLockGuard guard(s.lock);
    nas_conf = s.nas_conf;
    files = s.files;
    fallback = s.fallback_machine_id;
  }
  if (mode == 2) {
    bool exists = false;
    const RawByteString text = ReadText(nas_conf, &exists);
    const size_t p = text.find("SerialNumber =");
    if (exists && p != RawByteString::npos) {
      const RawByteString serial = Trim(text.substr(p + 14, 100));
      const size_t lf = serial.find('\n');
      // The line feed must stand after the fifth character.
      if (lf != RawByteString::npos && lf + 1 > 5) return serial.substr(0, lf);
    }
  }
  for (const RawByteString& file : files) {
    const RawByteString text = ReadText(file);
    if (text.empty()) continue;
    const size_t eq = text.find('=');
    const RawByteString id =
        eq == RawByteString::npos ? Trim(text) : Trim(text.substr(eq + 1, 1000));
    if (!id.empty()) return id;
  }
  return fallback;
}

}  // namespace

RawByteString GetMachineID(int mode) {
  RawByteString id = FindMachineID(mode);
  CP("GPFUUIDX");
  return id;
}

RawByteString GetBuiltInKeyGUID() {
  State& s = TheState();
  TRkLockGuard guard(s.lock);
  return s.built_in_key_guid;
}

RawByteString GetFallbackMachineID() {
  State& s = TheState();
  TRkLockGuard guard(s.lock);
  return s.fallback_machine_id;
}

void SetFallbackMachineID(const RawByteString& id) {
  State& s = TheState();
  TRkLockGuard guard(s.lock);
  s.fallback_machine_id = id.empty() ? kDefaultFallbackMachineID : id;
}

void SetBuiltInKeyGUID(const RawByteString& guid) {
  State& s = TheState();
  TRkLockGuard guard(s.lock);
  s.built_in_key_guid = guid.empty() ? kDefaultBuiltInKeyGUID : guid;
}

void SetMachineIDSources(const RawByteString& nas_conf, const std::vector<RawByteString>& files) {
  State& s = TheState();
  TRkLockGuard guard(s.lock);
  s.nas_conf = nas_conf.empty() ? "/etc/nas.conf" : nas_conf;
  if (files.empty()) {
    s.files = {"/proc/sys/kernel/syno_serial", "/var/hw_serial_number", "/etc/machine-id",
               "/var/lib/dbus/machine-id"};
  } else {
    s.files = files;
  }
}

}  // namespace vantorell
