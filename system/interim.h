#pragma once
// Stand-ins for foundation routines that have not landed yet. Each is
// replaced by the real one as it lands; this header then goes away.
#include <sys/time.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/types.h"

namespace vantorell::interim {

inline std::mutex& TempFolderLock() {
  static std::mutex m;
  return m;
}
inline UnicodeString& TempFolderValue() {
  static UnicodeString v;
  return v;
}
inline UnicodeString GetConfiguredTempFolder() {
  std::lock_guard<std::mutex> g(TempFolderLock());
  return TempFolderValue();
}
inline void SetConfiguredTempFolder(const UnicodeString& v) {
  std::lock_guard<std::mutex> g(TempFolderLock());
  TempFolderValue() = v;
}
inline UnicodeString GetEnv(const char* name) {
  const std::string n = name;
  if (n == "TEMP" || n == "TMP" || n == "tmp" || n == "temp") {
    UnicodeString t = GetConfiguredTempFolder();
    if (!t.empty()) return t;
  }
  const char* v = std::getenv(name);
  return v ? Utf8Decode(v) : UnicodeString();
}

// Local time minus UTC in days.
inline double LocalOffsetFromUTC() {
  time_t t = time(nullptr);
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm.tm_gmtoff / 86400.0;
}
inline TDateTime NowUTC() {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  return 25569.0 + (tv.tv_sec + tv.tv_usec / 1e6) / 86400.0;
}
inline TDateTime NowLocal() { return NowUTC() + LocalOffsetFromUTC(); }

inline void SleepResponsive(uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace vantorell::interim
