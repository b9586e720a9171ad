#include "system/daemon.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace vantorell {

namespace {
std::vector<char> LookupBuffer() {
  long n = sysconf(_SC_GETPW_R_SIZE_MAX);
  return std::vector<char>(n > 0 ? static_cast<size_t>(n) : 16384);
}
}  // namespace

RawByteString UserNameFromUID(int64_t uid) {
  std::vector<char> buf = LookupBuffer();
  struct passwd pw {};
  struct passwd* found = nullptr;
  while (getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (found) return found->pw_name;
  return "UID:" + std::to_string(uid);
}

RawByteString GroupNameFromGID(int64_t gid) {
  std::vector<char> buf = LookupBuffer();
  struct group gr {};
  struct group* found = nullptr;
  while (getgrgid_r(static_cast<gid_t>(gid), &gr, buf.data(), buf.size(), &found) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (found) return found->gr_name;
  return "GID:" + std::to_string(gid);
}

int64_t UIDFromUserName(const RawByteString& name) {
  std::vector<char> buf = LookupBuffer();
  struct passwd pw {};
  struct passwd* found = nullptr;
  while (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  return found ? static_cast<int64_t>(found->pw_uid) : -1;
}

int64_t GIDFromGroupName(const RawByteString& name) {
  std::vector<char> buf = LookupBuffer();
  struct group gr {};
  struct group* found = nullptr;
  while (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  return found ? static_cast<int64_t>(found->gr_gid) : -1;
}

int ChownLogged(const RawByteString& path, int64_t uid, int64_t gid) {
  return chown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid));
}

}  // namespace vantorell
