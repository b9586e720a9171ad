#pragma once
// The calling thread's last error as a Windows-style error code.
//
// The last error lives in the thread's errno: SetLastError stores the errno
// that stands for a Windows code, GetLastError translates the current errno
// back. So an emulated Win32 call and a plain system call report through the
// same slot, and a caller reads GetLastError right after the failing call
// (any later system call of the same thread may overwrite errno).
//
// Only a fixed set of codes survives SetLastError/GetLastError unchanged
// (those listed in WinErrorToErrno whose errno maps back to them); any other
// code reads back as 5 (access denied). Every function here may be called
// from any thread and touches only the calling thread's errno.
#include <cstdint>

namespace vantorell {

// Windows error codes that the system produces or tests.
enum : uint32_t {
  ERROR_SUCCESS = 0,
  ERROR_FILE_NOT_FOUND = 2,
  ERROR_PATH_NOT_FOUND = 3,
  ERROR_TOO_MANY_OPEN_FILES = 4,
  ERROR_ACCESS_DENIED = 5,
  ERROR_INVALID_HANDLE = 6,
  ERROR_INVALID_DATA = 13,
  ERROR_NOT_SAME_DEVICE = 17,
  ERROR_NO_MORE_FILES = 18,
  ERROR_CRC = 23,
  ERROR_WRITE_FAULT = 29,
  ERROR_READ_FAULT = 30,
  ERROR_BAD_NET_NAME = 55,
  ERROR_INVALID_PASSWORD = 86,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_DISK_FULL = 112,
  ERROR_INVALID_NAME = 123,
  ERROR_DIR_NOT_EMPTY = 145,
  ERROR_BUSY = 170,
  ERROR_ALREADY_EXISTS = 183,
  ERROR_IO_INVALID_ARGUMENT = 218,  // the run-time I/O result for a bad argument
  ERROR_DIRECTORY = 267,
};

// The errno value that stands for a Windows code; Default for any other code.
int32_t WinErrorToErrno(int64_t code, int32_t default_errno) noexcept;
// The Windows code for an errno value; Default for any other value
// (negative ones included).
int32_t ErrnoToWinError(int64_t errno_value, int32_t default_code) noexcept;

// errno := WinErrorToErrno(code, 1).
void SetLastError(uint32_t code) noexcept;
// ErrnoToWinError(errno, 5).
uint32_t GetLastError() noexcept;

}  // namespace vantorell
