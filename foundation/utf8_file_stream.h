#pragma once
// File streams opened by name: TUtf8FileStreamBase takes the name as UTF-8
// bytes (what goes to the operating system), TUtf8FileStream takes a Unicode
// name and retries an open that another open's lock refuses.
//
// The mode word: bits 0-1 access (0 read, 1 write, 2 read and write); bits
// 4-6 share (0x00 and 0x10 exclusive: an exclusive non-blocking advisory
// lock; 0x20 deny write: a shared one for a reader, an exclusive one for an
// open that writes, so that it never meets another open that denies
// writing; 0x40 deny none: no lock); any of bits
// 8-15 (0xFF00) creates the file, emptying an existing one only once the
// lock is held, so that a file another open holds never loses its data. A
// refused lock fails the open at once with the operating system's error 11.
// Locks belong to each open, so two opens of one process conflict as two
// processes do.
//
// The stream owns its descriptor and closes it when destroyed. One thread at
// a time (or a wrapper that locks it).
#include <cstdint>

#include "foundation/stream.h"
#include "foundation/types.h"

namespace vantorell {

enum : uint16_t {
  fmOpenRead = 0x0000,
  fmOpenWrite = 0x0001,
  fmOpenReadWrite = 0x0002,
  fmShareCompat = 0x0000,
  fmShareExclusive = 0x0010,
  fmShareDenyWrite = 0x0020,
  fmShareDenyNone = 0x0040,
  fmCreate = 0xFF00,
};

// A stream over a descriptor: a failing read or write returns 0 bytes.
class TUtf8HandleStream : public THandleStream {
 public:
  using THandleStream::THandleStream;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  // Truncates or extends the file, then moves the position to the new size;
  // EInOutError "Error setting stream size" when that fails.
  void SetSize(int64_t new_size) override;
  const char* ClassName() const override { return "TUtf8HandleStream"; }
};

class TUtf8FileStreamBase : public TUtf8HandleStream {
 public:
  // Opens (or with a create mode creates, rights 0666 before the umask) the
  // file. EFCreateError "Unable to create file "<name>": <reason>" or
  // EFOpenError "Unable to open file "<name>": <reason>" when it cannot.
  TUtf8FileStreamBase(const RawByteString& file_name, uint16_t mode, uint32_t rights = 0666);
  ~TUtf8FileStreamBase() override;
  TUtf8FileStreamBase(const TUtf8FileStreamBase&) = delete;
  TUtf8FileStreamBase& operator=(const TUtf8FileStreamBase&) = delete;

  const char* ClassName() const override { return "TUtf8FileStreamBase"; }
  // The name as it went to the operating system.
  const RawByteString& FileName() const { return file_name_; }
  // Closes the descriptor now; EInOutError "Error closing file "<name>"" when
  // the system reports a failure (data may not have reached the disk).
  void Close();

  // One open attempt: the descriptor, or -1 with errno telling why.
  static int OpenHandle(const RawByteString& file_name, uint16_t mode, uint32_t rights);
  // The exception for a failed open attempt (errno as OpenHandle left it).
  [[noreturn]] static void RaiseOpenError(const RawByteString& file_name, uint16_t mode, int err);

 protected:
  // Takes over a descriptor that is open already.
  TUtf8FileStreamBase(int handle, const RawByteString& file_name);

 private:
  static int OpenOrRaise(const RawByteString& file_name, uint16_t mode, uint32_t rights);

  RawByteString file_name_;
};

class TUtf8FileStream : public TUtf8FileStreamBase {
 public:
  // Opens by a Unicode name (UTF-8 on disk). An open refused by another
  // open's lock is tried 5 times, waiting 250, 500, 750 and 1,000 ms in
  // between; every other failure is raised at once.
  TUtf8FileStream(const UnicodeString& file_name, uint16_t mode);
  const char* ClassName() const override { return "TUtf8FileStream"; }

 private:
  struct Opened {
    int handle;
    RawByteString name;
  };
  explicit TUtf8FileStream(Opened opened);
  static Opened OpenWithRetries(const UnicodeString& file_name, uint16_t mode);
};

}  // namespace vantorell
