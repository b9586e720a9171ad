/*
 * Pins the texts for numeric error codes and the handling of the last error and the pending I/O
 * result. ErrorCodeText gives the bare text, FormatErrorCodeText can wrap it in a prefix and
 * suffix, and LastErrorText finds the code itself. Asking for a text must leave errno as it was,
 * and reading the pending result clears it.
 */
#include "foundation/error_text.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "foundation/last_error.h"

namespace vantorell {
namespace {

TEST(ErrorTexts, CodesAndTheirTexts) {
  struct Case {
    int64_t code;
    const char* text;
  };
  const Case cases[] = {
      {0, "OK"},
      {2, "File not found"},
      {5, "Permission Denied"},
      {112, "No more space on volume (disk full)"},
      {123, "Invalid path or file name (possibly too long)"},
      {1223, "Operation Cancelled"},
      {1224, "WinErr #1224"},
      {-1, "WinErr #-1"},
      {32767, "WinErr #32767"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorCodeText(c.code), c.text) << c.code;
}

// Code 0 gives nothing unless always is set, even with a prefix and suffix. Code 32767 has a text
// here that ErrorCodeText does not give, and it comes without the brackets.
TEST(ErrorTexts, FormattedTexts) {
  struct Case {
    int64_t code;
    const char* prefix;
    const char* suffix;
    bool always;
    bool drop_dot;
    const char* want;
  };
  const Case cases[] = {
      {0, "", "", false, false, ""},
      {0, "", "", true, false, "OK"},
      {0, "[", "]", false, false, ""},
      {32767, "[", "]", false, false, "Verify mismatch"},
      {2, "[", "]", false, false, "[File not found]"},
      {5, "", ": ", true, true, "Permission Denied: "},
      {4, "", "", false, true, "Too many open files"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatErrorCodeText(c.code, c.prefix, c.suffix, c.always, c.drop_dot), c.want)
        << c.code;
  }
}

TEST(ErrorTexts, LastErrorTextLeavesErrnoAlone) {
  SetLastError(0);
  EXPECT_EQ(LastErrorText(false, 0), "");
  EXPECT_EQ(LastErrorText(false, 5), "Permission Denied");
  EXPECT_EQ(LastErrorText(true, 0), "OK");
  // The stored error wins over the code passed in: with 2 stored, 5 is ignored; with 0 stored, as
  // above, 5 is used.
  SetLastError(2);
  EXPECT_EQ(LastErrorText("(", ")", false, 5), "(File not found)");
  for (int e : {0, ENOENT, EACCES, ENOSPC, 4242}) {
    SetErrno(e);
    LastErrorText(true, 0);
    FormatErrorCodeText(3, "a", "b", true, true);
    FormatErrorCodeText(32767);
    EXPECT_EQ(GetErrno(), e);
  }
}

TEST(ErrorTexts, PendingIOResult) {
  SetIOResult(103);
  ClearIOResult();
  EXPECT_EQ(IOResult(), 0);
  SetIOResult(5);
  EXPECT_EQ(IOResult(), 5);
  EXPECT_EQ(IOResult(), 0);
}

}  // namespace
}  // namespace vantorell
