#include "service/general_request.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/checkpoints.h"
#include "foundation/exceptions.h"
#include "foundation/last_error.h"
#include "foundation/path_utils.h"
#include "service/request_support.h"
#include "system/confined_folder.h"
#include "system/file_copy.h"

namespace vantorell {

namespace {

// How often a copy tries to open its source (and create its target) in one
// attempt, 250 ms apart: a writer that holds the source is waited for.
constexpr int32_t kCopyOpenAttempts = 20;

// A stop cut the request short: the request file is replaced by the lines
// still to run, led by the delimiter and the source they rely on, so that
// the next start neither repeats a rename or delete that is done (it would
// fail: its file is gone) nor loses the rest. Written under a name no
// request scan takes, flushed, then renamed over the request, keeping its
// owner and mode. False when that could not be done (the request then
// stays as it was and runs whole again).
bool KeepRemainingLines(const TConfinedFolder& folder, const UnicodeString& request_path,
                        const RawByteString& text) {
  const RawByteString name = FileNameEncode(ExtractFileNameEx(request_path));
  const RawByteString temp = ".vantorell-rest-" + name;
  const int dir = folder.Handle();
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  ::unlinkat(dir, temp.c_str(), 0);
  const int fd =
      ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t at = 0; ok && at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) at += static_cast<size_t>(n);
  }
  if (ok && ::fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) ok = false;
  ok = ok && ::fchmod(fd, st.st_mode & 07777) == 0 && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::renameat(dir, temp.c_str(), dir, name.c_str()) == 0) {
    ::fsync(dir);
    return true;
  }
  ::unlinkat(dir, temp.c_str(), 0);
  return false;
}

bool Refuse(bool& refused) {
  refused = true;
  SetLastError(ERROR_ACCESS_DENIED);
  return false;
}

}  // namespace

bool ExecuteGeneralCommand(const UnicodeString& command, const TGeneralPath& path,
                           const TGeneralPath* source, const TConfinedFolder& folder,
                           bool& refused) {
  refused = false;
  const bool uses_source = command == u"RENM:" || command == u"COPY:";
  if (command != u"DELE:" && !uses_source) return true;
  if (uses_source && source == nullptr) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  if (!path.inside || (uses_source && !source->inside)) return Refuse(refused);
  if (command == u"DELE:") {
    if (folder.DeleteFile(path.relative)) return true;
    if (IsOutsideError(errno)) return Refuse(refused);
    SetLastError(ErrnoToWinError(errno, ERROR_ACCESS_DENIED));
    return false;
  }
  if (command == u"RENM:") {
    if (folder.RenameFile(source->relative, path.relative)) return true;
    if (IsOutsideError(errno)) return Refuse(refused);
    SetLastError(ErrnoToWinError(errno, ERROR_ACCESS_DENIED));
    return false;
  }
  // COPY: the system's file copy, beneath the folder: the source is opened
  // with the share mode a writer's lock holds back, and the copy takes the
  // target's name only when it is complete.
  TFileCopyOptions options;
  options.NoQuestions = true;
  options.Attempts = kCopyOpenAttempts;
  options.Folder = &folder;
  int32_t result;
  try {
    result = FileCopy(source->relative, path.relative, options);
  } catch (const SoftException&) {
    // The source is the target itself: nothing to copy, and nothing to
    // gain from more attempts either.
    result = ERROR_INVALID_PARAMETER;
  }
  if (result == 0) return true;
  SetLastError(static_cast<uint32_t>(result));
  return false;
}

bool ProcessGeneralRequest(const UnicodeString& request_path, const UnicodeString& request_folder) {
  bool allok = true;
  const RawByteString path_text = Utf8Encode(request_path);
  try {
    UnicodeString delimiter = u"\\";
    SetCurrentRequestStep("A");
    CP("GenReqA");
    RequestStatus(4, "Processing request " + path_text, true, true);
    TRequestLines lines = LoadRequestLines(request_path);
    RequestStatus(4, "Loaded req " + path_text, false, true);
    if (lines.size() > 1) lines.DropLeadingMark();

    // The folder is held for the whole request: every path below resolves
    // beneath it.
    const TConfinedFolder folder(request_folder);
    if (!folder.IsOpen()) {
      throw EFOpenError("Unable to open request folder \"" + Utf8Encode(request_folder) +
                        "\": " + std::strerror(folder.OpenError()));
    }
    TGeneralPath source;
    bool source_set = false;
    UnicodeString source_shown;
    // The lines the rest of the request relies on: the last delimiter line
    // and the source line in force.
    UnicodeString delimiter_line;
    UnicodeString source_line;
    // The first line not done when a stop cut the request short.
    size_t stopped_at = lines.size();
    bool stopped = false;
    SetCurrentRequestStep("B");
    for (size_t index = 0; index < lines.size(); ++index) {
      const UnicodeString line = lines[index];
      SetCurrentRequestStep("C");
      if (RequestsStopping()) {
        stopped = true;
        stopped_at = index;
        break;
      }
      const UnicodeString command = line.substr(0, 5);
      UnicodeString argument = line.size() > 5 ? line.substr(5) : UnicodeString();
      if (command == u"DELM:") {
        delimiter = argument;
        delimiter_line = line;
        continue;
      }
      if (delimiter != u"/") std::replace(argument.begin(), argument.end(), u'\\', u'/');
      TGeneralPath path;
      path.inside = RelativeInsideFolder(argument, path.relative);
      // For the status lines: the path as the folder joined with it.
      const UnicodeString shown = path.inside
                                      ? JoinWithSeparator(request_folder, path.relative, "/")
                                      : JoinWithSeparator(request_folder, argument, "/");
      if (command == u"FROM:") {
        source = path;
        source_set = true;
        source_shown = shown;
        source_line = line;
        continue;
      }
      const TLineOutcome outcome = RetryRequestLine("request " + path_text, [&](int) {
        bool refused = false;
        if (ExecuteGeneralCommand(command, path, source_set ? &source : nullptr, folder, refused)) {
          source = TGeneralPath();
          source_set = false;
          return TLineAttempt::kDone;
        }
        if (refused) {
          // A path that leads out fails like a missing file: its attempts
          // (a name swapped back meanwhile is served), then the request's
          // failure.
          const RawByteString message =
              command == u"DELE:" ? RefusedPathText(shown)
                                  : RefusedPathText(source_shown) + " -> " + Utf8Encode(shown);
          SetRequestLastResult(message);
          RequestStatus(4, message, true, true);
        }
        return TLineAttempt::kFailed;
      });
      if (outcome == TLineOutcome::kFailed) allok = false;
      if (outcome == TLineOutcome::kStopped) {
        stopped = true;
        stopped_at = index;
        break;
      }
    }
    if (stopped) {
      // Not done: the request stays for the next start, with only what is
      // still to run.
      allok = false;
      RawByteString rest;
      if (!delimiter_line.empty()) rest += Utf8Encode(delimiter_line) + "\n";
      if (source_set) rest += Utf8Encode(source_line) + "\n";
      for (size_t i = stopped_at; i < lines.size(); ++i) rest += Utf8Encode(lines[i]) + "\n";
      if (!KeepRemainingLines(folder, request_path, rest)) {
        RequestStatus(4, "Could not keep the remaining lines of request " + path_text, true, true);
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
