/*
 * Finds the machine identifier and keeps the two per-installation values that go with it.
 * GetMachineID reads the files afresh on each call and ends at the fall-back value when they yield
 * nothing. Both values live in one State behind one lock; the setters replace them and the getters
 * hand out copies, so a change shows from the next call on.
 */
#include "system/machine_id.h"

#include <fstream>
#include <iterator>
#include <mutex>

#include "foundation/checkpoints.h"
#include "foundation/critical_section.h"
#include "system/system_test_seam.h"

namespace vantorell {

namespace {

struct State {
  std::mutex lock;
  RawByteString fallback_machine_id = kDefaultFallbackMachineID;
  RawByteString built_in_key_guid = kDefaultBuiltInKeyGUID;
};

// Built on first use, which C++ makes safe between threads, so the accessors also work while other
// static objects are still being set up.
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
  RawByteString nas_conf = "/etc/nas.conf";
  // The order is part of the result: on a machine with several of these files the first usable one
  // decides, so reordering them would change the identifier and the keys derived from it.
  std::vector<RawByteString> files = {"/proc/sys/kernel/syno_serial", "/var/hw_serial_number",
                                      "/etc/machine-id", "/var/lib/dbus/machine-id"};
  if (const TSystemSeam* seam = SystemSeamIfAny()) {
    // A test program's files in place of the machine's.
    TRkLockGuard guard(seam->lock);
    if (!seam->machine_id_nas_conf.empty()) nas_conf = seam->machine_id_nas_conf;
    if (!seam->machine_id_files.empty()) files = seam->machine_id_files;
  }
  RawByteString fallback;
  {
    State& s = TheState();
    TRkLockGuard guard(s.lock);
    // Copied out so that the lock is not held during the file reads below.
    fallback = s.fallback_machine_id;
  }
  if (mode == 2) {
    bool exists = false;
    const RawByteString text = ReadText(nas_conf, &exists);
    const size_t p = text.find("SerialNumber =");
    if (exists && p != RawByteString::npos) {
      // The key is 14 characters long. With "SerialNumber = AB123" and a further line after it,
      // the trimmed text starts at "AB123", the line feed is at index 5, and "AB123" is returned.
      // With "AB12" the index is 4, the test fails, and the identifier files are tried instead.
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
    // A file with nothing but blanks, or nothing after its "=", does not end the search.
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
  // An empty value must not be stored: it would let GetMachineID return an empty identifier.
  s.fallback_machine_id = id.empty() ? kDefaultFallbackMachineID : id;
}

void SetBuiltInKeyGUID(const RawByteString& guid) {
  State& s = TheState();
  TRkLockGuard guard(s.lock);
  s.built_in_key_guid = guid.empty() ? kDefaultBuiltInKeyGUID : guid;
}

}  // namespace vantorell
