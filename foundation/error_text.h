#pragma once
// English texts of Windows-style error codes for log lines, messages and the
// console; the text of the calling thread's last error; the thread's errno
// and the pending I/O result of the text-file routines.
//
// Every function works on the calling thread's values only and leaves errno
// (and so the thread's last error) as it found it.
#include <cstdint>

#include "foundation/types.h"

namespace vantorell {

// The system's own code for a failed verification of copied data.
constexpr int64_t kVerifyMismatchCode = 32767;

// The table text of Code, else "WinErr #" and the decimal code. Never empty.
RawByteString ErrorCodeText(int64_t code);

// The text of Code: empty for 0 unless Always; "Verify mismatch" alone for
// 32,767; otherwise the table text without a final CR LF, without its final
// dot when DropFinalDot, wrapped in Prefix and Suffix.
RawByteString FormatErrorCodeText(int64_t code, const RawByteString& prefix = RawByteString(),
                                  const RawByteString& suffix = RawByteString(), bool always = true,
                                  bool drop_final_dot = false);

// The text of the calling thread's last error (DefaultCode when it is 0;
// empty for 0 unless Always), wrapped in Prefix and Suffix.
RawByteString LastErrorText(const RawByteString& prefix, const RawByteString& suffix, bool always,
                            int64_t default_code);
RawByteString LastErrorText(bool always = true, int64_t default_code = 0);

// The calling thread's errno.
int GetErrno() noexcept;
void SetErrno(int value) noexcept;

// The pending I/O result that the text-file routines leave instead of
// raising (0: none). IOResult returns it and resets it; ClearIOResult only
// resets it.
int IOResult() noexcept;
void SetIOResult(int code) noexcept;
void ClearIOResult() noexcept;

}  // namespace vantorell
