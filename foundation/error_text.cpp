/*
 * Turns numeric error codes into English text by searching a fixed table, and holds the pending
 * I/O result in a thread-local. FormatErrorCodeText works on a code given by the caller,
 * LastErrorText on the thread's last error; both build on ErrorCodeText and put errno back when
 * they end, because building strings may change it.
 */
#include "foundation/error_text.h"

#include <cerrno>

#include "foundation/descriptor_io.h"
#include "foundation/last_error.h"

namespace vantorell {

namespace {

thread_local int tls_io_result = 0;

struct CodeText {
  int64_t code;
  const char* text;
};

constexpr CodeText kErrorTexts[] = {
    {0, "OK"},
    {1, "Invalid function"},
    {2, "File not found"},
    {3, "Folder not found"},
    {4, "Too many open files"},
    {5, "Permission Denied"},
    {6, "Invalid handle"},
    {13, "Invalid Data"},
    {17, "Cannot move across volumes"},
    {22, "Bad Command"},
    {29, "Write fault"},
    {30, "Read fault"},
    {31, "General Failure"},
    {32, "File is locked"},
    {33, "File is partially locked"},
    {59, "Network error"},
    {86, "Incorrect Password"},
    {87, "Invalid parameter"},
    {112, "No more space on volume (disk full)"},
    {123, "Invalid path or file name (possibly too long)"},
    {145, "Directory not empty"},
    {183, "The file already exists"},
    {267, "Not a directory"},
    {1223, "Operation Cancelled"},
};

void DropFinalCrLf(RawByteString& text) {
  if (text.size() > 2 && text.compare(text.size() - 2, 2, "\r\n") == 0)
    text.resize(text.size() - 2);
}

}  // namespace

// Takes the first entry with the code: 5 gives "Permission Denied", while a code outside the
// table, such as 9999, gives "WinErr #9999".
RawByteString ErrorCodeText(int64_t code) {
  for (const CodeText& e : kErrorTexts) {
    if (e.code == code) return e.text;
  }
  return "WinErr #" + std::to_string(code);
}

RawByteString FormatErrorCodeText(int64_t code, const RawByteString& prefix,
                                  const RawByteString& suffix, bool always, bool drop_final_dot) {
  TErrnoKeeper keep;
  if (!always && code == 0) return RawByteString();
  // Returned before the prefix and suffix are applied, so this text stands without them.
  if (code == kVerifyMismatchCode) return "Verify mismatch";
  RawByteString text = ErrorCodeText(code);
  DropFinalCrLf(text);
  if (drop_final_dot && !text.empty() && text.back() == '.') text.pop_back();
  if (!prefix.empty() || !suffix.empty()) return prefix + text + suffix;
  return text;
}

RawByteString LastErrorText(const RawByteString& prefix, const RawByteString& suffix, bool always,
                            int64_t default_code) {
  // Read first, before any other work can disturb the thread's last error.
  int64_t code = GetLastError();
  TErrnoKeeper keep;
  // The default replaces 0 before the test on always, so with no last error LastErrorText(false,
  // 5) still gives "Permission Denied", and only a default of 0 gives the empty text.
  if (code == 0) code = default_code;
  if (!always && code == 0) return RawByteString();
  RawByteString text = ErrorCodeText(code);
  DropFinalCrLf(text);
  if (!prefix.empty() || !suffix.empty()) return prefix + text + suffix;
  return text;
}

RawByteString LastErrorText(bool always, int64_t default_code) {
  return LastErrorText(RawByteString(), RawByteString(), always, default_code);
}

int GetErrno() noexcept { return errno; }
void SetErrno(int value) noexcept { errno = value; }

// Reading consumes the value: a second call in a row returns 0, so a caller that needs it twice
// must keep it.
int IOResult() noexcept {
  const int r = tls_io_result;
  tls_io_result = 0;
  return r;
}
void SetIOResult(int code) noexcept { tls_io_result = code; }
void ClearIOResult() noexcept { tls_io_result = 0; }

}  // namespace vantorell
