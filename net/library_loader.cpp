/*
 * Tries shared-library file names one after another and returns the first handle dlopen gives.
 * LoadLibraryWithVersions joins the base name, ".so" and each suffix. Names containing "ssl" or
 * "crypt" first have their symbolic link read, which can rule a candidate out before it is opened.
 * Each step adds to a thread-local text that LibLoadLog exposes by reference; nothing here empties
 * it, so it grows until a caller clears it.
 */
#include "net/library_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "net/net_test_seam.h"
#include "system/file_api.h"

namespace vantorell {
namespace {

thread_local RawByteString t_lib_load_log;

// Keeps the low 32 bits only: 0x7F0012345678 is logged as "12345678", and a null handle as
// "00000000".
RawByteString Hex8(uintptr_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value & 0xFFFFFFFFu));
  return text;
}

// Where a cryptography library's links are looked at: "/usr/lib/", or the
// folder a test program chose.
const char* LinkFolder() {
  if (NetSeam != nullptr) {
    if (const TNetSeam* seam = NetSeam()) {
      if (const char* folder = seam->LibraryLinkFolder.load()) return folder;
    }
  }
  return "/usr/lib/";
}

}  // namespace

RawByteString& LibLoadLog() { return t_lib_load_log; }

void* LoadLibraryWithVersions(const RawByteString& base_name,
                              const std::vector<RawByteString>& versions) {
  // Several series of a cryptography library under one name must not mix:
  // a link to a series 3 or 4 file is passed over.
  const bool crypto = base_name.find("ssl") != RawByteString::npos ||
                      base_name.find("crypt") != RawByteString::npos;
  const char* folder = LinkFolder();
  for (const RawByteString& version : versions) {
    const RawByteString candidate = base_name + ".so" + version;
    const RawByteString path = (!candidate.empty() && candidate[0] == '/')
                                   ? candidate
                                   : RawByteString(folder) + candidate;
    struct stat st {};
    // Only a symbolic link is examined; a regular file or an absent path goes straight to dlopen,
    // which gets the bare candidate and searches its own paths.
    if (crypto && PathStatus(path, st, false) && S_ISLNK(st.st_mode)) {
      const RawByteString link = ReadLinkPath(path);
      if (link.find(".3") != RawByteString::npos || link.find(".4") != RawByteString::npos) {
        t_lib_load_log += "Skipping Library version " + candidate + " --> " + link + "\n";
        continue;
      }
      t_lib_load_log += "Considering Library version " + candidate + " --> " + link + "\n";
    }
    errno = 0;
    void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    // Saved at once, because building the log text may change errno.
    const int error = errno;
    t_lib_load_log +=
        "Loading " + candidate + " Result: " + Hex8(reinterpret_cast<uintptr_t>(handle));
    if (handle == nullptr) t_lib_load_log += ", errno=" + std::to_string(error);
    t_lib_load_log += "\n";
    if (handle != nullptr) return handle;
  }
  return nullptr;
}

}  // namespace vantorell
