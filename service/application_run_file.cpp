#include "service/application_run_file.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <exception>

#include "foundation/checksum32.h"
#include "foundation/final_file.h"
#include "foundation/path_utils.h"
#include "system/file_api.h"
#include "system/host_utils.h"
#include "system/named_mutex.h"
#include "system/socket_owner.h"

namespace vantorell {

namespace {

// A run-time file holds three short lines.
constexpr size_t kMaxRunFileSize = 8192;

// The settings file's name as both sides compute it: the file's real path
// when it is there (a link and its target give the same name), else the
// name as given.
RawByteString CanonicalSettingsName(const RawByteString& settings_file) {
  char* real = realpath(settings_file.c_str(), nullptr);
  if (real == nullptr) return settings_file;
  RawByteString name(real);
  free(real);
  return name;
}

// The value after "Key=" on its own line of Text ("" when missing).
RawByteString Field(const RawByteString& text, const RawByteString& key) {
  const RawByteString marker = key + "=";
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == RawByteString::npos) end = text.size();
    if (text.compare(at, marker.size(), marker) == 0) {
      return text.substr(at + marker.size(), end - at - marker.size());
    }
    at = end + 1;
  }
  return RawByteString();
}

// A whole positive decimal number up to Max, else 0.
long PositiveNumber(const RawByteString& text, long max) {
  if (text.empty() || text.size() > 10) return 0;
  long v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v <= max ? v : 0;
}

// FindWebPortOwner's single look.
int FindWebPortOwnerOnce(int port, uint32_t& uid) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int result = -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    result = errno == ECONNREFUSED ? 0 : -1;
  } else {
    sockaddr_in client{};
    socklen_t length = sizeof client;
    // The server's end of this connection is a socket the listening one
    // made: it carries the listener's owner.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&client), &length) == 0 &&
        FindLoopbackClientUid("127.0.0.1", port, "127.0.0.1", ntohs(client.sin_port), uid)) {
      result = 1;
    }
  }
  close(fd);
  return result;
}

}  // namespace

RawByteString ServiceRunFilePath(const RawByteString& settings_file) {
  const RawByteString name = CanonicalSettingsName(settings_file);
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08x",
                CalcChecksum32(name.data(), static_cast<int64_t>(name.size()), 0));
  return JoinWithSeparator(Utf8Encode(GetTempPath()),
                           RawByteString("vantorell$dorp$remoteservice.") + crc + ".run", "/");
}

bool WriteServiceRunFile(const RawByteString& settings_file, int port, RawByteString& why) {
  // A copy of the service with the same settings file that runs already
  // keeps its file (this one stays idle).
  TServiceRunFile running;
  if (ReadServiceRunFile(settings_file, running) && running.Pid != getpid()) return true;
  const RawByteString path = ServiceRunFilePath(settings_file);
  // In the shared temporary folder, a file that another user put under the
  // name would make the rename fail (or be believed): it goes first.
  RemoveUntrustedEntry(path, S_IFREG);
  try {
    TFinalFile file(path, 0600);
    file.Write("port=" + std::to_string(port) + "\npid=" + std::to_string(getpid()) +
               "\nsettings=" + CanonicalSettingsName(settings_file) + "\n");
    file.Commit();
    return true;
  } catch (const std::exception& e) {
    why = e.what();
    return false;
  }
}

void RemoveServiceRunFile(const RawByteString& settings_file) {
  TServiceRunFile found;
  if (ReadServiceRunFile(settings_file, found) && found.Pid == getpid()) {
    RemovePath(ServiceRunFilePath(settings_file));
  }
}

bool TrustedServiceUser(uid_t uid, const RawByteString& settings_file) {
  if (uid == 0 || uid == geteuid()) return true;
  struct stat st {};
  return PathStatus(settings_file, st) && st.st_uid == uid;
}

bool ParseServiceRunFile(const RawByteString& text, TServiceRunFile& found) {
  found.Port = static_cast<int>(PositiveNumber(Field(text, "port"), 65535));
  found.Pid = static_cast<pid_t>(PositiveNumber(Field(text, "pid"), INT_MAX));
  found.SettingsFile = Field(text, "settings");
  return found.Port > 0 && found.Pid > 0;
}

bool ReadServiceRunFile(const RawByteString& settings_file, TServiceRunFile& found) {
  const RawByteString path = ServiceRunFilePath(settings_file);
  const int fd = OpenPath(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  RawByteString text;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 022) == 0 &&
      static_cast<size_t>(st.st_size) <= kMaxRunFileSize &&
      TrustedServiceUser(st.st_uid, settings_file)) {
    char buffer[kMaxRunFileSize];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() < kMaxRunFileSize) {
      text.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  if (!ParseServiceRunFile(text, found)) return false;
  found.Owner = st.st_uid;
  // A file left by a service that did not stop in order (its process is
  // gone) says nothing.
  return found.SettingsFile == CanonicalSettingsName(settings_file) &&
         (kill(found.Pid, 0) == 0 || errno == EPERM);
}

int FindWebPortOwner(int port, uint32_t& uid) {
  // The server's end may still be half made a moment after the connection
  // is: looked up again for a little while.
  for (int attempt = 0;; ++attempt) {
    const int found = FindWebPortOwnerOnce(port, uid);
    if (found >= 0 || attempt >= 20) return found;
    usleep(10000);
  }
}

}  // namespace vantorell
