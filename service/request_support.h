#pragma once
// What the request processors share: the thread's current step mark, the
// loading of a request file, the reporting channel to the service object,
// the fixed waits (with their test seam) and the confinement of the paths
// that a request names to its request folder.
//
// Request files are written by whoever may write into a watched folder (an
// SFTP user, a network share), while the service often runs as root: a
// relative path from a request never leads out of its request folder, by
// ".." or by a symbolic link.
//
// Every function may be called from any thread; the step mark is per thread.
// The timing seam is set before the service starts and only read afterwards.
#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "foundation/types.h"

namespace vantorell {

// ---- Fixed waits and age rules, with their test seam ----

struct TRequestTiming {
  // Every fixed wait of the request handling (the start delay of the action
  // thread, the poll interval, the retries of commands, lines and loads, the
  // pending-request wait) goes through Sleep; empty: a plain sleep.
  void (*Sleep)(int64_t milliseconds) = nullptr;
  // A claimed request file older than this is deleted unprocessed.
  int64_t RequestExpiryMs = 3600000;
  // A failed request whose file is younger than this stays for a later cycle.
  int64_t FailedRequestKeepMs = 60000;
  // The scan waits while a "$$$" request file was written within this time...
  int64_t PendingRequestWindowMs = 60000;
  // ...but never longer than this in one scan.
  int64_t PendingWaitLimitMs = 300000;
};
inline TRequestTiming RequestTiming;

// Waits Milliseconds through the seam; without the seam the wait ends as
// soon as the service stops (RequestsStopping, after WakeRequestSleeps).
void RequestSleep(int64_t milliseconds);
// Ends the waits of RequestSleep in progress; the service stop calls it
// after it has set its stopping flag.
void WakeRequestSleeps();

// ---- Step mark ----

// The calling thread's current step in a request ("A" to "E", "0" to "9x"),
// shown in exception texts.
const RawByteString& CurrentRequestStep();
void SetCurrentRequestStep(const char* step);
// Clears the per-thread working texts of the request processors.
void ClearRequestWorkingTexts();

// ---- Loading ----

// Request files above this size are refused unread: a real request is far
// smaller, and a request's memory stays a small multiple of its size.
inline constexpr int64_t kMaxRequestFileSize = 64 * 1048576;

// The lines of a request file: its bytes, held once as they were read, and
// where each line starts (four bytes a line), so that a request costs a
// small multiple of its size however it is split. Lines end at LF, CR LF or
// CR; a line break at the end adds no empty line. A line is decoded when it
// is taken, as a file name is (bytes that are not UTF-8 kept, see
// FileNameDecode): the lines name files.
class TRequestLines {
 public:
  TRequestLines() = default;
  explicit TRequestLines(RawByteString text);

  size_t size() const noexcept { return starts_.size(); }
  bool empty() const noexcept { return starts_.empty(); }
  UnicodeString operator[](size_t index) const;
  // The bytes of a line as the file holds them (no line break): what the
  // line decodes from, and encodes back to exactly.
  std::string_view Raw(size_t index) const;
  UnicodeString back() const { return (*this)[size() - 1]; }
  void pop_back() { starts_.pop_back(); }
  // Removes a byte-order mark (U+FEFF) at the start of the first line.
  void DropLeadingMark();

  class const_iterator {
   public:
    const_iterator(const TRequestLines* lines, size_t index) : lines_(lines), index_(index) {}
    UnicodeString operator*() const { return (*lines_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator!=(const const_iterator& other) const { return index_ != other.index_; }

   private:
    const TRequestLines* lines_;
    size_t index_;
  };
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

 private:
  RawByteString text_;
  std::vector<uint32_t> starts_;
};

// The lines of a request file (a byte-order mark at the start dropped). Up
// to Attempts attempts 250 ms apart; the last failure raises EFOpenError or
// EReadError. A request file must be a regular file and is never read
// through a symbolic link; one larger than kMaxRequestFileSize is refused at
// once (EReadError "Request file ... is too large ...", not retried).
TRequestLines LoadRequestLines(const UnicodeString& path, int attempts = 40);

// The longest request line taken, in bytes: a line names a path (after a
// command of a few characters), and the system takes no longer path.
inline constexpr size_t kMaxRequestLineBytes = PATH_MAX;
// True when line Index fits; otherwise reports it (status line and last
// result, naming the request Request_text and the line's number and size)
// and false: such a line is refused unread, as a failed line.
bool RequestLineFits(const TRequestLines& lines, size_t index, const RawByteString& request_text);

// ---- Reporting (through the service object; nothing while there is none) ----

// Where the request handling reports. Without a scope below, the reports
// go to the service object (nothing while there is none) and "stopping"
// is the service's stop flag; a test puts its stand-in in place.
class TRequestReports {
 public:
  virtual ~TRequestReports() = default;
  virtual void Status(int32_t code, const RawByteString& text, bool to_console, bool to_log) = 0;
  // The activity log.
  virtual void Activity(const RawByteString& text) = 0;
  virtual bool Stopping() = 0;
};

// Puts Reports in place on the calling thread for the scope's life (null:
// the service object's). The threads that request handling starts (a
// scan's task threads, a checksum request's reading threads) take the
// reports of the thread that makes them, so one scope around a scan or a
// request covers all of its work.
class TRequestReportsScope {
 public:
  explicit TRequestReportsScope(TRequestReports* reports);
  ~TRequestReportsScope();
  TRequestReportsScope(const TRequestReportsScope&) = delete;
  TRequestReportsScope& operator=(const TRequestReportsScope&) = delete;

 private:
  TRequestReports* saved_;
};

// The calling thread's reports; null: the service object's.
TRequestReports* CurrentRequestReports();

void RequestStatus(int32_t code, const RawByteString& text, bool to_console, bool to_log);
void RequestActivity(const RawByteString& text);
// The status record's last-result text (the service object's; nothing while
// there is none).
void SetRequestLastResult(const RawByteString& text);
// The service is stopping: no further line, command or attempt.
bool RequestsStopping();
// Reports an exception that ended a request routine (What: its text), with
// the thread's current step, as the last result and a status line.
void ReportRequestException(const RawByteString& what);

// ---- Retrying a request line ----

// The outcome of one attempt at a request line.
enum class TLineAttempt {
  kDone,     // the line is answered
  kFailed,   // this attempt failed; a later one may succeed
  kGivenUp,  // the line failed for good (no retry can help)
};
// Tries a line up to 10 times, 2 s apart (RequestSleep), announcing each
// attempt after the first as status "Attempt <n> for <what>"; the step mark
// is "D" meanwhile. Stops without a further attempt once the service stops
// (kStopped: the line may be unanswered).
enum class TLineOutcome {
  kDone,     // the line is answered
  kFailed,   // given up, or 10 failed attempts
  kStopped,  // the service stops: no further attempt was made
};
TLineOutcome RetryRequestLine(const RawByteString& what,
                              const std::function<TLineAttempt(int attempt)>& attempt);

// ---- Confinement to the request folder ----

// The path Argument names below the request folder, as a path relative to
// it ("a/b"; empty for the folder itself, which counts as inside): "." and
// empty segments dropped, ".." resolved against Argument's own segments.
// False when a ".." would lead above the folder, or when Argument holds a
// U+0000 (the system reads a name only up to it). What lies on the disk is
// not looked at here: the request processors resolve the relative path
// through a TConfinedFolder of the request folder, which refuses a way
// that leads out by a link when it is used, not before.
bool RelativeInsideFolder(const UnicodeString& argument, UnicodeString& relative);

// The text of a refused path, for status lines.
RawByteString RefusedPathText(const UnicodeString& path);

}  // namespace vantorell
