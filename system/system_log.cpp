#include "system/system_log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "foundation/checkpoints.h"
#include "foundation/console.h"
#include "foundation/critical_section.h"
#include "system/file_api.h"
#include "system/signals.h"
#include "system/system_test_seam.h"

namespace vantorell {

namespace {

std::mutex g_syslog_lock;
// Guarded by g_syslog_lock: openlog keeps the pointer, so the text lives
// here for as long as the log is open.
RawByteString g_syslog_ident;
bool g_syslog_open = false;

std::mutex g_ident_lock;
RawByteString g_log_ident;

// -1 until the first LogEvent chooses: 1 write_log, 2 synologset1, 0 syslog.
std::atomic<int> g_method{-1};

const char* LevelWord(int32_t kind) {
  switch (kind) {
    case 1:
      return "err";
    case 2:
      return "warn";
    case 4:
      return "info";
    default:
      return "";
  }
}

// One record's text: every control byte escaped (CR as "\r", LF as "\n",
// tab as "\t", the others and DEL as "\xNN"), so that no text from
// outside (a file name) starts a record of its own under the service's
// name; and bounded as every log line is, cut between characters and
// escapes.
RawByteString RecordText(std::string_view text) {
  static constexpr std::string_view kEllipsis = "...";
  RawByteString out;
  // The longest start that ends between two characters and leaves room
  // for the ellipsis.
  size_t fits = 0;
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if ((b & 0xC0) != 0x80 && out.size() <= kMaxLogLineBytes - kEllipsis.size()) fits = out.size();
    if (out.size() > kMaxLogLineBytes) break;
    if (b >= 32 && b != 127) {
      out += ch;
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\t') {
      out += "\\t";
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  if (out.size() > kMaxLogLineBytes) {
    out.resize(fits);
    out += kEllipsis;
  }
  return out;
}

}  // namespace

RawByteString GetLogIdentification() {
  TRkLockGuard guard(g_ident_lock);
  return g_log_ident;
}

void SetLogIdentification(const RawByteString& ident) {
  TRkLockGuard guard(g_ident_lock);
  g_log_ident = ident;
}

namespace {

// One record (control characters already escaped) to the chosen log: the tools
// get "[" + the identification + "] " + the line; the system log gets it
// under Ident (the identification when set) with the facility given.
// The log of this run (1 write_log, 2 synologset1, 0 syslog) and the tools'
// paths.
int ChooseLogMethod(RawByteString& write_log, RawByteString& synologset) {
  write_log = "/sbin/write_log";
  synologset = "/usr/syno/bin/synologset1";
  if (const TSystemSeam* seam = SystemSeamIfAny()) {
    // A test program's tools; a change of them chooses the method again.
    static std::atomic<uint32_t> seen_changes{0};
    if (SystemChangeRequested(seam, &TSystemSeam::log_tool_changes, seen_changes)) g_method = -1;
    TRkLockGuard guard(seam->lock);
    if (!seam->write_log_path.empty()) write_log = seam->write_log_path;
    if (!seam->synologset_path.empty()) synologset = seam->synologset_path;
  }
  int method = g_method.load();
  if (method < 0) {
    method = FileExistsW(Utf8Decode(write_log)) ? 1 : FileExistsW(Utf8Decode(synologset)) ? 2 : 0;
    g_method = method;
  }
  return method;
}

void WriteLogLine(const RawByteString& message, int32_t kind, const RawByteString& syslog_ident,
                  int facility) {
  RawByteString write_log, synologset;
  const int method = ChooseLogMethod(write_log, synologset);
  const RawByteString ident = GetLogIdentification();
  if (method == 1) {
    StartDetachedProgram(write_log,
                         {write_log, "[" + ident + "] " + message, std::to_string(kind)});
    return;
  }
  if (method == 2) {
    StartDetachedProgram(synologset, {synologset, "sys", LevelWord(kind), "0x11100000",
                                      "[" + ident + "] " + message});
    return;
  }
  int priority;
  switch (kind) {
    case 1:
      priority = LOG_ERR;
      break;
    case 2:
      priority = LOG_WARNING;
      break;
    case 4:
      priority = LOG_INFO;
      break;
    default:
      return;
  }
  TRkLockGuard guard(g_syslog_lock);
  const RawByteString wanted = ident.empty() ? syslog_ident : ident;
  if (!g_syslog_open || g_syslog_ident != wanted) {
    if (g_syslog_open) closelog();
    g_syslog_ident = wanted;
    openlog(g_syslog_ident.c_str(), LOG_PID, facility);
    g_syslog_open = true;
  }
  syslog(facility | priority, "%s", message.c_str());
}

}  // namespace

void LogEvent(const UnicodeString& text, int32_t kind) {
  if (text.empty()) return;
  CP("LogEvent");
  CP(text);
  WriteLogLine(RecordText(Utf8Encode(text)), kind, "Vantorell", LOG_USER);
}

void LogConsoleText(const RawByteString& text) {
  // One console line, one record: only the line break that ends it goes.
  std::string_view line(text);
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (line.find_first_not_of(' ') == std::string_view::npos) return;
  WriteLogLine(RecordText(line), EVENTLOG_INFORMATION_TYPE, "VantorellRemoteService", LOG_DAEMON);
}

bool SystemLogReachable(RawByteString& why) {
  why.clear();
  RawByteString write_log, synologset;
  if (ChooseLogMethod(write_log, synologset) != 0) return true;
  // The C library's syslog sends to this socket, as a datagram or, where
  // the log daemon listens on a stream socket, as a stream.
  const char* const kPath = "/dev/log";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, kPath, sizeof(address.sun_path) - 1);
  int error = 0;
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      error = errno;
      continue;
    }
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    error = connected ? 0 : errno;
    ::close(fd);
    if (connected) return true;
    if (error != EPROTOTYPE) break;
  }
  why = RawByteString(kPath) + ": " + std::strerror(error);
  return false;
}

void FinalizeSystemLog() {
  TRkLockGuard guard(g_syslog_lock);
  if (g_syslog_open) closelog();
  g_syslog_open = false;
}

}  // namespace vantorell
