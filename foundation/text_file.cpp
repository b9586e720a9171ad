/*
 * Buffers text between callers and a POSIX descriptor, and leaves failures in the I/O result
 * instead of throwing. Opening sets the descriptor, empties the buffer and then sets the mode,
 * which decides whether reads or writes are accepted. Both directions share one buffer: written
 * text gathers there until a flush, while reading consumes it from read_pos_ and refills it when
 * it runs out. A write failure can therefore surface only at a later write, flush or close.
 */
#include "foundation/text_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/descriptor_io.h"
#include "foundation/error_text.h"
#include "foundation/last_error.h"
#include "foundation/path_utils.h"
#include "foundation/safe_open.h"

namespace vantorell {

namespace {

// The run-time I/O results for a file that is not open, not open for input,
// not open for output, and for failed reads and writes.
constexpr int kFileNotOpen = 103;
constexpr int kNotOpenForInput = 104;
constexpr int kNotOpenForOutput = 105;
constexpr int kDiskReadError = 100;
constexpr int kDiskWriteError = 101;
constexpr size_t kBufferSize = 65536;

// Must run straight after the failing call, before anything else can change errno.
void SetIOResultFromErrno() { SetIOResult(ErrnoToWinError(errno, ERROR_ACCESS_DENIED)); }

}  // namespace

TextFile::~TextFile() {
  // The test matters because Close on a file that is not open would itself set an I/O result.
  if (IsOpen()) Close();
}

void TextFile::AssignFile(const RawByteString& file_name) {
  if (IsOpen()) Close();
  name_ = file_name;
}

bool TextFile::Open(int flags) {
  if (IsOpen()) Close();
  // Sets no mode: the caller does so on success. After a failure mode_ is still kClosed, since
  // Close has reset it.
  fd_ = RetryOnInterrupt([&] { return ::open(name_.c_str(), flags | O_CLOEXEC, 0666); });
  if (fd_ < 0) {
    SetIOResultFromErrno();
    return false;
  }
  buffer_.clear();
  read_pos_ = 0;
  return true;
}

void TextFile::Reset() {
  if (Open(O_RDONLY)) mode_ = Mode::kRead;
}

void TextFile::Rewrite() {
  if (Open(O_WRONLY | O_CREAT | O_TRUNC)) mode_ = Mode::kWrite;
}

void TextFile::Append() {
  if (Open(O_WRONLY | O_APPEND)) mode_ = Mode::kWrite;
}

void TextFile::AppendOwned(bool create) {
  if (IsOpen()) Close();
  fd_ = OpenOwnedFileForAppend(name_.c_str(), create, 0666);
  if (fd_ < 0) {
    SetIOResultFromErrno();
    return;
  }
  buffer_.clear();
  read_pos_ = 0;
  mode_ = Mode::kWrite;
}

bool TextFile::FlushBuffer() {
  if (!WriteAll(fd_, buffer_.data(), buffer_.size())) {
    // Text that could not be written is dropped, so a later flush or Close does not try it again.
    buffer_.clear();
    SetIOResult(errno == ENOSPC || errno == EDQUOT ? static_cast<int>(ERROR_DISK_FULL)
                                                   : kDiskWriteError);
    return false;
  }
  buffer_.clear();
  return true;
}

void TextFile::Write(const RawByteString& text) {
  if (mode_ != Mode::kWrite) {
    SetIOResult(IsOpen() ? kNotOpenForOutput : kFileNotOpen);
    return;
  }
  buffer_ += text;
  if (buffer_.size() >= kBufferSize) FlushBuffer();
}

void TextFile::WriteLn(const RawByteString& text) { Write(text + "\n"); }

void TextFile::Flush() {
  if (mode_ == Mode::kWrite) FlushBuffer();
}

bool TextFile::FillBuffer() {
  // Drops the part already read, which moves the rest to the front; offsets into buffer_ taken
  // before this call no longer hold.
  buffer_.erase(0, read_pos_);
  read_pos_ = 0;
  char chunk[kBufferSize];
  const ssize_t n = RetryOnInterrupt([&] { return ::read(fd_, chunk, sizeof chunk); });
  if (n < 0) {
    SetIOResult(kDiskReadError);
    return false;
  }
  buffer_.append(chunk, static_cast<size_t>(n));
  // False means that nothing was added, at the end of the file or after an error; only the error
  // sets the I/O result.
  return n > 0;
}

bool TextFile::Eof() {
  if (mode_ != Mode::kRead) {
    SetIOResult(IsOpen() ? kNotOpenForInput : kFileNotOpen);
    // Answers true on a wrong mode so that loops of the form "until Eof" end.
    return true;
  }
  return read_pos_ >= buffer_.size() && !FillBuffer();
}

bool TextFile::ReadLn(RawByteString& line) {
  line.clear();
  if (Eof()) return false;
  for (;;) {
    const size_t end = buffer_.find_first_of("\r\n", read_pos_);
    if (end != RawByteString::npos) {
      // Copied before the refill below, which may discard these bytes.
      line.append(buffer_, read_pos_, end - read_pos_);
      read_pos_ = end + 1;
      if (buffer_[end] == '\r') {
        // CR LF may straddle two reads.
        if (read_pos_ >= buffer_.size()) FillBuffer();
        if (read_pos_ < buffer_.size() && buffer_[read_pos_] == '\n') ++read_pos_;
      }
      return true;
    }
    line.append(buffer_, read_pos_, RawByteString::npos);
    read_pos_ = buffer_.size();
    // A last line without a line end still counts as a line, so what was gathered is returned with
    // true.
    if (!FillBuffer()) return true;
  }
}

void TextFile::Close() {
  if (!IsOpen()) {
    SetIOResult(kFileNotOpen);
    return;
  }
  if (mode_ == Mode::kWrite) FlushBuffer();
  if (::close(fd_) != 0 && mode_ == Mode::kWrite) SetIOResult(kDiskWriteError);
  // Reset even when close reported an error, so the descriptor is not closed a second time.
  fd_ = -1;
  mode_ = Mode::kClosed;
  buffer_.clear();
  read_pos_ = 0;
}

void AppendUTF8(TextFile& file) { file.Append(); }
void RewriteUTF8(TextFile& file) { file.Rewrite(); }
void CloseText(TextFile& file) { file.Close(); }
void CloseTextFile(TextFile& file) { file.Close(); }

RawByteString ReadTextFileToString(const UnicodeString& file_name) {
  RawByteString result;
  // A result left pending by earlier work would end the loop below before its first line.
  ClearIOResult();
  TextFile file(FileNameEncode(SysFileName(file_name)));
  file.Reset();
  if (file.IsOpen()) {
    RawByteString line;
    while (IOResult() == 0 && file.ReadLn(line)) {
      result += line;
      result += '\n';
    }
    CloseTextFile(file);
  }
  ClearIOResult();
  if (result.compare(0, 3, "\xEF\xBB\xBF") == 0) result.erase(0, 3);
  return result;
}

}  // namespace vantorell
