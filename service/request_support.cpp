/*
 * Loads a request file into indexed lines, paces and retries the work done on a line, checks the
 * paths it names, and passes progress to the reports the calling thread has in place.
 * LoadRequestLines yields the lines, RequestLineFits measures one without decoding it, and
 * RetryRequestLine drives the attempts, with RequestSleep between them. RequestsStopping links
 * these parts: it cuts sleeps short and ends retries. The step mark and the reports pointer belong
 * to each thread, while the sleep lock and its condition are shared by all sleepers.
 */
#include "service/request_support.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "foundation/critical_section.h"
#include "foundation/descriptor_io.h"
#include "foundation/exceptions.h"
#include "foundation/string_list.h"
#include "service/remote_service.h"
#include "system/file_api.h"

namespace vantorell {

namespace {
// Wakes the sleepers when the service stops.
std::mutex sleep_lock;
// Carries no state itself: sleepers test RequestsStopping, so the stop flag must be set before the
// notify, or a woken thread goes back to waiting out its time.
std::condition_variable sleep_wake;
}  // namespace

void RequestSleep(int64_t milliseconds) {
  if (milliseconds <= 0) return;
  if (RequestTiming.Sleep != nullptr) {
    RequestTiming.Sleep(milliseconds);
    return;
  }
  std::unique_lock<std::mutex> lock(sleep_lock);
  // The test runs before the first wait, so a thread already stopping does not sleep at all. It
  // runs on the sleeping thread with sleep_lock held, so a Stopping() implementation must not call
  // WakeRequestSleeps.
  sleep_wake.wait_for(lock, std::chrono::milliseconds(milliseconds),
                      [] { return RequestsStopping(); });
}

void WakeRequestSleeps() {
  // Under the lock: a sleeper between its test of the flag and its wait
  // cannot miss the wake-up.
  TRkLockGuard guard(sleep_lock);
  sleep_wake.notify_all();
}

// ---- Step mark ----

namespace {
thread_local RawByteString current_request_step;
}  // namespace

// The reference is to the thread's own string and changes with the next SetCurrentRequestStep;
// copy it to keep a step.
const RawByteString& CurrentRequestStep() { return current_request_step; }

void SetCurrentRequestStep(const char* step) { current_request_step = step; }

void ClearRequestWorkingTexts() {
  current_request_step.clear();
  current_request_step.shrink_to_fit();
}

// ---- Loading ----

namespace {

// Raised for a request file above the size limit; never retried.
VANTORELL_EXCEPTION(ERequestFileTooLarge, EReadError);

RawByteString TooLargeText(const UnicodeString& path, int64_t size) {
  return "Request file \"" + Utf8Encode(path) + "\" is too large: " + std::to_string(size) +
         " bytes or more, at most " + std::to_string(kMaxRequestFileSize) + " are accepted";
}

// The whole request file; raises on failure.
RawByteString ReadRequestFile(const UnicodeString& path) {
  const RawByteString name = FileNameEncode(path);
  // Non-blocking only so that a named pipe planted under a request name is
  // not waited on; a regular file reads the same either way.
  const int fd = OpenPath(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  // With O_NOFOLLOW, a symbolic link as the last path component fails here as well.
  if (fd < 0) {
    throw EFOpenError("Unable to open request file \"" + Utf8Encode(path) +
                      "\": " + std::strerror(errno));
  }
  struct stat st {};
  // Checks the open descriptor, not the path, so the file tested is the one read even if the name
  // is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw EFOpenError("Request file \"" + Utf8Encode(path) + "\" is not a regular file");
  }
  if (st.st_size > kMaxRequestFileSize) {
    ::close(fd);
    throw ERequestFileTooLarge(TooLargeText(path, st.st_size));
  }
  // Read up to one byte beyond the limit: a file that grows meanwhile is
  // refused as well, and never read further.
  RawByteString text;
  text.reserve(static_cast<size_t>(st.st_size));
  if (!ReadWholeDescriptor(fd, text, static_cast<size_t>(kMaxRequestFileSize))) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    throw EReadError("Unable to read request file \"" + Utf8Encode(path) +
                     "\": " + std::strerror(err));
  }
  ::close(fd);
  if (text.size() > static_cast<size_t>(kMaxRequestFileSize)) {
    throw ERequestFileTooLarge(TooLargeText(path, static_cast<int64_t>(text.size())));
  }
  return text;
}

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

// Both passes must split alike, or the reserved count is wrong. "a\r\nb\n" gives starts 0 and 3;
// "\n\n" gives two empty lines.
TRequestLines::TRequestLines(RawByteString text) : text_(std::move(text)) {
  // Counted first, so that the starts take exactly the room they need.
  size_t count = 0;
  const size_t n = text_.size();
  for (size_t at = 0; at < n;) {
    while (at < n && !IsLineBreak(text_[at])) ++at;
    // Steps onto the LF of a CR LF, so that the pair ends one line instead of adding an empty one.
    if (at < n && text_[at] == '\r' && at + 1 < n && text_[at + 1] == '\n') ++at;
    ++at;
    ++count;
  }
  starts_.reserve(count);
  for (size_t at = 0; at < n;) {
    // Four bytes suffice for text from LoadRequestLines, at most 64 MiB; text from elsewhere must
    // stay below 4 GiB.
    starts_.push_back(static_cast<uint32_t>(at));
    while (at < n && !IsLineBreak(text_[at])) ++at;
    if (at < n && text_[at] == '\r' && at + 1 < n && text_[at + 1] == '\n') ++at;
    ++at;
  }
}

// Index must be below size(). The view points into text_, so it must not outlive this object. The
// end is searched for on each call.
std::string_view TRequestLines::Raw(size_t index) const {
  const size_t start = starts_[index];
  size_t end = start;
  while (end < text_.size() && !IsLineBreak(text_[end])) ++end;
  return std::string_view(text_).substr(start, end - start);
}

UnicodeString TRequestLines::operator[](size_t index) const { return FileNameDecode(Raw(index)); }

void TRequestLines::DropLeadingMark() {
  if (starts_.empty()) return;
  const size_t start = starts_[0];
  // Only the start moves; the bytes stay, so the other starts remain valid. A first line holding
  // just the mark becomes an empty line.
  if (text_.compare(start, 3, "\xEF\xBB\xBF") == 0) starts_[0] = static_cast<uint32_t>(start + 3);
}

TRequestLines LoadRequestLines(const UnicodeString& path, int attempts) {
  RawByteString text;
  for (int attempt = 1;; ++attempt) {
    try {
      text = ReadRequestFile(path);
      break;
    } catch (const ERequestFileTooLarge&) {
      throw;  // no attempt makes it smaller
    } catch (const std::exception&) {
      // The last failure goes to the caller: 40 attempts mean 39 waits, about 10 s. The size error
      // derives from EReadError, so its handler must stay ahead of this one.
      if (attempt >= attempts) throw;
    }
    RequestSleep(250);
  }
  // Dropped before splitting, so a file holding only the mark has no lines rather than one empty
  // line.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  return TRequestLines(std::move(text));
}

bool RequestLineFits(const TRequestLines& lines, size_t index, const RawByteString& request_text) {
  const size_t size = lines.Raw(index).size();
  if (size <= kMaxRequestLineBytes) return true;
  const RawByteString message = "Refused line " + std::to_string(index + 1) + " of request " +
                                request_text + ": " + std::to_string(size) +
                                " bytes, longer than any path (at most " +
                                std::to_string(kMaxRequestLineBytes) + ")";
  SetRequestLastResult(message);
  RequestStatus(4, message, true, true);
  return false;
}

// ---- Reporting ----

namespace {
thread_local TRequestReports* current_reports = nullptr;

TVantorell_RemoteService* Service() { return ServiceInstance.load(std::memory_order_acquire); }
}  // namespace

TRequestReportsScope::TRequestReportsScope(TRequestReports* reports) : saved_(current_reports) {
  // Reports is not owned and must outlive the scope. Scopes nest, and each must end on the thread
  // that made it, in reverse order, since the destructor restores that thread's pointer.
  current_reports = reports;
}

TRequestReportsScope::~TRequestReportsScope() { current_reports = saved_; }

TRequestReports* CurrentRequestReports() { return current_reports; }

void RequestStatus(int32_t code, const RawByteString& text, bool to_console, bool to_log) {
  if (current_reports != nullptr) {
    current_reports->Status(code, text, to_console, to_log);
  } else if (TVantorell_RemoteService* service = Service()) {
    service->SetStatus(code, text, to_console, to_log);
  }
}

void RequestActivity(const RawByteString& text) {
  if (current_reports != nullptr) {
    current_reports->Activity(text);
  } else if (TVantorell_RemoteService* service = Service()) {
    service->AddToActivityLog(text);
  }
}

void SetRequestLastResult(const RawByteString& text) {
  // Bypasses the thread's TRequestReports: under a scope, status lines go to the scope but this
  // text still goes to the service object.
  if (TVantorell_RemoteService* service = Service()) service->SetLastResultText(text);
}

bool RequestsStopping() {
  // A thread with reports in place follows their answer alone; the service's flag is not
  // consulted.
  if (current_reports != nullptr) return current_reports->Stopping();
  return ServiceStopping.load(std::memory_order_acquire);
}

// ---- Retrying a request line ----

TLineOutcome RetryRequestLine(const RawByteString& what,
                              const std::function<TLineAttempt(int attempt)>& attempt) {
  constexpr int kAttempts = 10;
  for (int n = 1; n <= kAttempts; ++n) {
    // Set again each round, so a mark left by the previous attempt does not carry over.
    SetCurrentRequestStep("D");
    // Tested before the first attempt too, so kStopped can mean that nothing was tried.
    if (RequestsStopping()) return TLineOutcome::kStopped;
    if (n > 1) RequestStatus(4, "Attempt " + std::to_string(n) + " for " + what, true, true);
    switch (attempt(n)) {
      case TLineAttempt::kDone:
        return TLineOutcome::kDone;
      case TLineAttempt::kGivenUp:
        return TLineOutcome::kFailed;
      case TLineAttempt::kFailed:
        break;
    }
    // No wait follows the tenth failure, so the waits total at most 9 × 2 s = 18 s.
    if (n < kAttempts) RequestSleep(2000);
  }
  return TLineOutcome::kFailed;
}

// ---- Confinement ----

bool RelativeInsideFolder(const UnicodeString& argument, UnicodeString& relative) {
  // No file name holds U+0000: the system would read such a path only up to
  // it, which names another file than the one meant.
  if (argument.find(u'\0') != UnicodeString::npos) return false;
  // The segments are views into Argument, so Relative must be a different string: it is cleared
  // before they are joined.
  std::vector<std::u16string_view> segments;
  const std::u16string_view arg(argument);
  size_t start = 0;
  while (start <= arg.size()) {
    size_t end = arg.find(u'/', start);
    if (end == std::u16string_view::npos) end = arg.size();
    const std::u16string_view segment = arg.substr(start, end - start);
    if (segment == u"..") {
      // "a/../../b" fails here: the first ".." removes "a", the second finds nothing left.
      // "/a//./b/../c" passes as "a/c", its leading slash dropped.
      if (segments.empty()) return false;
      segments.pop_back();
    } else if (!segment.empty() && segment != u".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  // Reached only on success; a refused argument leaves Relative as it was.
  relative.clear();
  for (const auto& segment : segments) {
    if (!relative.empty()) relative += u'/';
    relative.append(segment);
  }
  return true;
}

void ReportRequestException(const RawByteString& what) {
  // Must run on the thread that failed, as the step mark is per thread; step "D" gives "D: " and
  // the text.
  const RawByteString message = CurrentRequestStep() + ": " + what;
  SetRequestLastResult("Checksumming exception " + message);
  RequestStatus(4, "Checksumming exception: " + message, true, true);
}

RawByteString RefusedPathText(const UnicodeString& path) {
  return "Refused, outside the request folder: " + Utf8Encode(path);
}

}  // namespace vantorell
