#pragma once
// Text files of the run-time kind: a file variable that is assigned a name,
// opened for reading, writing or appending, written line by line and closed.
// Operations never raise: a failure is left as the calling thread's pending
// I/O result (IOResult), and later operations on a file that is not open do
// nothing but set it again. Text is written as UTF-8 bytes, lines end in LF.
//
// A TextFile belongs to one thread at a time.
#include <cstdint>

#include "foundation/types.h"

namespace vantorell {

class TextFile {
 public:
  TextFile() = default;
  explicit TextFile(RawByteString file_name) : name_(std::move(file_name)) {}
  ~TextFile();
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;

  // Names the file (closing it first when open).
  void AssignFile(const RawByteString& file_name);
  const RawByteString& FileName() const { return name_; }
  bool IsOpen() const { return fd_ >= 0; }

  // Opens for reading, creates or truncates for writing, or opens an
  // existing file for appending (rights 0666 before the umask).
  void Reset();
  void Rewrite();
  void Append();
  // Opens for appending (creating a missing file with create, rights 0666
  // before the umask) without following a link; anything but a regular file
  // owned by the process's user is refused with I/O result 5. For logs in
  // folders that others may write to.
  void AppendOwned(bool create);

  void Write(const RawByteString& text);
  void WriteLn(const RawByteString& text = RawByteString());
  // The next line without its line end (LF, CR LF or CR); false at the end
  // of the file or on an error.
  bool ReadLn(RawByteString& line);
  bool Eof();
  // Hands the written text to the system.
  void Flush();
  void Close();

 private:
  enum class Mode { kClosed, kRead, kWrite };
  bool Open(int flags);
  bool FillBuffer();
  bool FlushBuffer();

  RawByteString name_;
  int fd_ = -1;
  Mode mode_ = Mode::kClosed;
  RawByteString buffer_;
  size_t read_pos_ = 0;
};

// Opens the file for appending (UTF-8 text); creates nothing.
void AppendUTF8(TextFile& file);
// Creates or truncates the file for writing (UTF-8 text).
void RewriteUTF8(TextFile& file);
void CloseText(TextFile& file);
void CloseTextFile(TextFile& file);

// The whole file as one byte string, every line followed by LF whatever its
// line end was; a leading UTF-8 byte-order mark is dropped. A missing or
// unreadable file gives the empty text; no pending I/O result is left.
RawByteString ReadTextFileToString(const UnicodeString& file_name);

}  // namespace vantorell
