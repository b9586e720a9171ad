#include "service/general_request.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/checkpoints.h"
#include "foundation/exceptions.h"
#include "foundation/final_file.h"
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
// fail: its file is gone) nor loses the rest. The lines keep their bytes as
// the file held them (names that are not UTF-8 stay the names they were).
// Written as a final file (under a name no request scan takes, flushed,
// then renamed over the request), keeping the request's owner and mode.
// False when that could not be done (the request then stays as it was and
// runs whole again).
bool KeepRemainingLines(const TConfinedFolder& folder, const UnicodeString& request_path,
                        const RawByteString& text) {
  const RawByteString name = FileNameEncode(ExtractFileNameEx(request_path));
  struct stat st {};
  if (!TConfinedFolder::StatEntry(folder.Handle(), name, st) || !S_ISREG(st.st_mode)) {
    return false;
  }
  try {
    TFinalFile file(folder.Handle(), name, st.st_mode & 07777);
    file.Write(text);
    if (::fchown(file.Handle(), st.st_uid, st.st_gid) != 0 && errno != EPERM) return false;
    file.Commit();
    return true;
  } catch (const std::exception&) {
    return false;
  }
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
    // The lines the rest of the request relies on: the last delimiter line,
    // the source line in force and the delimiter line that was in force
    // when the source line was read (kNone: none, the delimiter "\").
    constexpr size_t kNone = SIZE_MAX;
    size_t delimiter_line = kNone;
    size_t source_line = kNone;
    size_t source_delimiter_line = kNone;
    // The first line not done when a stop cut the request short.
    size_t stopped_at = lines.size();
    bool stopped = false;
    SetCurrentRequestStep("B");
    for (size_t index = 0; index < lines.size(); ++index) {
      SetCurrentRequestStep("C");
      if (RequestsStopping()) {
        stopped = true;
        stopped_at = index;
        break;
      }
      if (!RequestLineFits(lines, index, path_text)) {
        allok = false;
        continue;
      }
      const UnicodeString line = lines[index];
      const UnicodeString command = line.substr(0, 5);
      UnicodeString argument = line.size() > 5 ? line.substr(5) : UnicodeString();
      if (command == u"DELM:") {
        delimiter = argument;
        delimiter_line = index;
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
        source_line = index;
        source_delimiter_line = delimiter_line;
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
      auto keep = [&](size_t index) {
        if (index == kNone) return;
        rest.append(lines.Raw(index));
        rest += '\n';
      };
      if (source_set) {
        // The source is read again under the delimiter it was read under;
        // a delimiter set after it follows it.
        keep(source_delimiter_line);
        keep(source_line);
        if (delimiter_line != source_delimiter_line) keep(delimiter_line);
      } else {
        keep(delimiter_line);
      }
      for (size_t i = stopped_at; i < lines.size(); ++i) keep(i);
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
