#pragma once
// The files a listing writes beside its request, and the one form in which
// names reach a listing.
//
// The request folder is writable by clients, so every listing file (the
// text part, the record parts, the index, the log, the temporary ZIP) is
// made afresh: an old entry of that name is removed and the file is created
// with O_CREAT|O_EXCL|O_NOFOLLOW. A link or file a client planted under the
// name is never written through; a name taken again in between makes the
// creation fail.
//
// Names go into listings as UTF-8 text. A name read from the disk that is
// not valid UTF-8 is written with every byte that does not begin a
// well-formed UTF-8 sequence replaced by U+FFFD (EF BF BD), so every listing
// stays valid UTF-8; the walk itself reaches such entries by their bytes.
//
// Each object belongs to the one thread that writes it.
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "foundation/record_streams.h"
#include "foundation/stream.h"
#include "foundation/types.h"

namespace vantorell {

class TZFDeflateAhead;

// Each step on a listing file reaches it beneath its folder, opened once as
// a folder handle (TConfinedFolder), never by the whole name.

// Creates Path (UTF-8) afresh as described above, mode 0644 before the
// umask. The descriptor (open for writing), or -1 with errno set.
int CreateListingFile(const RawByteString& path);
// Deletes the file or link Path; a missing one counts as deleted. False
// with the last error set.
bool DeleteListingFile(const RawByteString& path);
// The status of the entry Path (a link's own); false with errno.
bool ListingFileStatus(const RawByteString& path, struct stat& status);
// Opens Path for reading, never through a link and never waiting on a
// named pipe; the descriptor or -1 with errno.
int OpenListingFileForReading(const RawByteString& path);
// The same, closing the new empty file at once; 0 or the Windows code.
int32_t CreateEmptyListingFile(const RawByteString& path);

// True when Text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);
// Appends Name to Out in the listing's form (see above).
void AppendListingName(RawByteString& out, std::string_view name);
RawByteString ListingName(std::string_view name);

// The text-format part file: lines collected in a buffer and written to the
// file when it fills, at Flush and at Close. A failed write leaves its
// Windows code pending (later lines are dropped); the caller tests IOError
// after each step, as with a run-time text file. While the text is also
// deflated ahead, the buffer is the deflater's next piece: it keeps what
// was written until the piece is full, and is then given away whole (the
// few bytes past the piece start the next one), so that the text is never
// copied for the deflater.
class TListingTextFile {
 public:
  TListingTextFile() = default;
  ~TListingTextFile();
  TListingTextFile(const TListingTextFile&) = delete;
  TListingTextFile& operator=(const TListingTextFile&) = delete;

  // Creates the file afresh; 0 or the Windows code (which also stays
  // pending).
  int32_t Create(const RawByteString& path);
  bool IsOpen() const { return fd_ >= 0; }
  // The line and an LF.
  void WriteLine(std::string_view line);
  // The buffer the next line is appended to; CommitLine ends it with an LF.
  RawByteString& LineBuffer() { return buffer_; }
  void CommitLine();
  // Hands the buffered lines to the file; the pending code.
  int32_t Flush();
  // Flush, then closes the file; 0 or the first error met.
  int32_t Close();
  // The pending error code (0: none).
  int32_t IOError() const { return error_; }
  // After Close: true when Path is still the file this object wrote (the
  // same file, size and modification time, a regular file), so that what
  // was written is what it holds.
  bool Unchanged(const RawByteString& path) const;
  // Every byte written to the file from now on also goes to Ahead (none:
  // stops that); a failed write makes Ahead give up, as the file then
  // lacks what Ahead was given.
  void CopyTo(TZFDeflateAhead* ahead);
  void ClearIOError() { error_ = 0; }

 private:
  void WriteOut();
  void HandOverPiece();

  static constexpr size_t kFlushAt = 256 * 1024;
  int fd_ = -1;
  int32_t error_ = 0;
  RawByteString buffer_;
  // How much of the buffer's start is in the file already (while the text
  // is deflated ahead; else the buffer is emptied when written).
  size_t written_ = 0;
  TZFDeflateAhead* ahead_ = nullptr;
  bool closed_whole_ = false;
  struct stat closed_ {};
};

// Holds the descriptor of a record part file (a base of TListingRecordFile,
// so that it exists before the stream is built on it).
class TListingFileHandle {
 protected:
  explicit TListingFileHandle(const RawByteString& path);
  ~TListingFileHandle();
  int fd_;
  std::unique_ptr<THandleStream> handle_stream_;
  RawByteString path_;
};

// A typed-record file of the indexed format, or the index file, on a file
// created afresh. Finish writes out the rest and closes the file, raising
// when either fails; destroying it without Finish drops what is buffered.
class TListingRecordFile : private TListingFileHandle, public TFormattedOutputStream {
 public:
  // Raises EFCreateError when the file cannot be created.
  TListingRecordFile(const RawByteString& path, int64_t buffer_size);
  ~TListingRecordFile() override;
  const char* ClassName() const override { return "TListingRecordFile"; }
  UnicodeString GetFileName() override { return Utf8Decode(path_); }
  const RawByteString& Path() const { return path_; }
  void Finish() override;
  // A record whose payload is a 44-byte search block and a UTF-8 name, in
  // one write.
  void WriteEntryRecord(uint8_t rec_type, const TPortableSearchRec& rec, std::string_view name);

 private:
  RawByteString record_;
};

}  // namespace vantorell
