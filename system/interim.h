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

inline RawByteString JoinWithSeparator(const RawByteString& a, const RawByteString& b, char sep) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  const bool ea = a.back() == sep, sb = b.front() == sep;
  if (!ea && !sb) return a + sep + b;
  if (ea && sb) return a.substr(0, a.size() - 1) + b;
  return a + b;
}
inline UnicodeString JoinWithSeparator(const UnicodeString& a, const UnicodeString& b,
                                       char16_t sep) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  const bool ea = a.back() == sep, sb = b.front() == sep;
  if (!ea && !sb) return a + sep + b;
  if (ea && sb) return a.substr(0, a.size() - 1) + b;
  return a + b;
}

inline bool IsURL(const UnicodeString& s) {
  if (s.empty() || s[0] == u'/') return false;
  UnicodeString up = s.substr(0, 8);
  for (auto& c : up)
    if (c >= u'a' && c <= u'z') c -= 32;
  static const char16_t* const schemes[] = {u"FTP://",   u"SFTP://",  u"SMB://",   u"HTTP://",
                                            u"GDOCS://", u"RSYNC://", u"HTTPS://", u"S3://",
                                            u"GL://",    u"AZ://",    u"EXT://"};
  for (auto* sc : schemes)
    if (up.rfind(sc, 0) == 0) return true;
  return false;
}

inline UnicodeString ExtractFilePathEx(const UnicodeString& p) {
  auto i = p.rfind(u'/');
  return i == UnicodeString::npos ? UnicodeString() : p.substr(0, i + 1);
}
inline UnicodeString ExtractFileNameEx(const UnicodeString& p) {
  auto i = p.rfind(u'/');
  return i == UnicodeString::npos ? p : p.substr(i + 1);
}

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

inline uint32_t HexToDWord(const RawByteString& s) {
  return static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 16));
}

inline void SleepResponsive(uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace vantorell::interim
