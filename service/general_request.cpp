#include "service/general_request.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/checkpoints.h"
#include "foundation/last_error.h"
#include "service/request_support.h"
#include "system/file_api.h"

namespace vantorell {

namespace {

// Copies Source into the new file Target (made afresh, never through a
// link) and gives it the source's modification time. False, with the last
// error set, when anything fails; a partial target is removed.
bool CopyToNewFile(const UnicodeString& source, const UnicodeString& target) {
  const RawByteString from = Utf8Encode(source);
  const RawByteString to = Utf8Encode(target);
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    SetLastError(ErrnoToWinError(errno, 5));
    return false;
  }
  struct stat st {};
  if (::fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
    SetLastError(S_ISDIR(st.st_mode) ? 5 : ErrnoToWinError(errno, 5));
    ::close(in);
    return false;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) {
    SetLastError(ErrnoToWinError(errno, 5));
    ::close(in);
    return false;
  }
  bool ok = true;
  std::vector<char> buffer(1048576);
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (w == 0) errno = ENOSPC;
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  const int copy_errno = errno;
  if (ok) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
  }
  if (::close(out) != 0 && ok) ok = false;
  ::close(in);
  if (!ok) {
    SetLastError(ErrnoToWinError(copy_errno, 29));
    ::unlink(to.c_str());
  }
  return ok;
}

RawByteString Num(int64_t value) { return std::to_string(value); }

}  // namespace

bool ExecuteGeneralCommand(const UnicodeString& command, const UnicodeString& path,
                           const UnicodeString& source, const UnicodeString& folder,
                           bool& refused) {
  refused = false;
  if (command == u"DELE:") {
    if (!StaysInsideOnDisk(folder, path, false)) {
      refused = true;
      return false;
    }
    return DeleteFileW(path);
  }
  if (command == u"RENM:") {
    if (source.empty()) return false;
    if (!StaysInsideOnDisk(folder, source, false) || !StaysInsideOnDisk(folder, path, false)) {
      refused = true;
      return false;
    }
    return RenameFileW(source, path);
  }
  if (command == u"COPY:") {
    if (source.empty()) return false;
    // The source is read through any link it is, so its real path counts.
    if (!StaysInsideOnDisk(folder, source, true) || !StaysInsideOnDisk(folder, path, false)) {
      refused = true;
      return false;
    }
    // The old target stays until the complete copy replaces it.
    const UnicodeString temp = path + kCopyTempSuffix;
    DeleteFileW(temp);
    if (!CopyToNewFile(source, temp)) return false;
    if (RenameFileW(temp, path)) return true;
    const int32_t error = GetLastError();
    DeleteFileW(temp);
    SetLastError(error);
    return false;
  }
  return true;
}

bool ProcessGeneralRequest(const UnicodeString& request_path, const UnicodeString& request_folder) {
  bool allok = true;
  const RawByteString path_text = Utf8Encode(request_path);
  try {
    UnicodeString delimiter = u"\\";
    SetCurrentRequestStep("A");
    CP("GenReqA");
    RequestStatus(4, "Processing request " + path_text, true, true);
    std::vector<UnicodeString> lines = LoadRequestLines(request_path);
    RequestStatus(4, "Loaded req " + path_text, false, true);
    if (lines.size() > 1 && !lines[0].empty() && lines[0][0] == u'\uFEFF') lines[0].erase(0, 1);

    UnicodeString source;
    bool source_refused = false;
    UnicodeString refused_source;
    SetCurrentRequestStep("B");
    for (const UnicodeString& line : lines) {
      SetCurrentRequestStep("C");
      if (RequestsStopping()) break;
      const UnicodeString command = line.substr(0, 5);
      UnicodeString argument = line.size() > 5 ? line.substr(5) : UnicodeString();
      UnicodeString path;
      bool inside = true;
      if (command != u"DELM:") {
        if (delimiter != u"/") std::replace(argument.begin(), argument.end(), u'\\', u'/');
        inside = JoinInsideFolder(request_folder, argument, path);
      }
      if (command == u"DELM:") {
        delimiter = argument;
        continue;
      }
      if (command == u"FROM:") {
        source = inside ? path : UnicodeString();
        source_refused = !inside;
        refused_source = inside ? UnicodeString() : argument;
        if (!inside) {
          const RawByteString message = RefusedPathText(argument);
          SetRequestLastResult(message);
          RequestStatus(4, message, true, true);
          allok = false;
        }
        continue;
      }
      const bool uses_source = command == u"RENM:" || command == u"COPY:";
      const bool file_command = uses_source || command == u"DELE:";
      if (file_command && (!inside || (uses_source && source_refused))) {
        // Retrying cannot bring the path back inside.
        const RawByteString message = RefusedPathText(!inside ? argument : refused_source);
        SetRequestLastResult(message);
        RequestStatus(4, message, true, true);
        allok = false;
        continue;
      }
      for (int attempt = 1; attempt <= 10; ++attempt) {
        SetCurrentRequestStep("D");
        if (RequestsStopping()) break;
        if (attempt > 1) {
          RequestStatus(4, "Attempt " + Num(attempt) + " for request " + path_text, true, true);
        }
        bool refused = false;
        if (ExecuteGeneralCommand(command, path, source, request_folder, refused)) {
          source.clear();
          source_refused = false;
          break;
        }
        if (refused) {
          const RawByteString message = RefusedPathText(path);
          SetRequestLastResult(message);
          RequestStatus(4, message, true, true);
          allok = false;
          break;
        }
        if (attempt == 10) {
          allok = false;
          break;
        }
        RequestSleep(2000);
      }
    }
    SetCurrentRequestStep("E");
    RequestStatus(4, RawByteString("Done with general request, allok=") + (allok ? "1" : "0"), true,
                  true);
  } catch (const std::exception& e) {
    ReportRequestException(e.what());
    allok = false;
  } catch (...) {
    ReportRequestException("unknown exception");
    allok = false;
  }
  SetCurrentRequestStep("");
  return allok;
}

}  // namespace vantorell
