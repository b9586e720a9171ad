/*
 * Creates, deletes, checks and opens the files of a listing, turns names into valid UTF-8, and
 * writes the text and record part files. The path functions split a path and act through the
 * folder handle of a TListingPlace, and both writers get their file from CreateListingFile. In the
 * text writer, lines gather in buffer_, Flush writes the bytes past written_ and only then gives
 * full pieces to the deflater, and Close hands over the rest. The text writer keeps its first
 * error as a pending code, while the record writer raises.
 */
#include "service/listing_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/descriptor_io.h"
#include "foundation/last_error.h"
#include "system/confined_folder.h"
#include "zip/parallel_deflate.h"

namespace vantorell {

namespace {

// A listing file's place: its folder (a request folder, which clients
// write) opened once as a folder handle, and its name there. Every step on
// the file acts beneath that handle.
class TListingPlace {
 public:
  explicit TListingPlace(const RawByteString& path)
      : folder_(FileNameDecode(FolderPart(path))), name_(FileNameDecode(NamePart(path))) {}

  // False with errno when the folder cannot be opened (or Path names no
  // file in it: an empty name is never the folder itself).
  bool Open() const {
    if (name_.empty()) {
      errno = ENOENT;
      return false;
    }
    // The folder was opened in the constructor, so its error is kept in the handle and put into
    // errno only here, where the caller is about to read it.
    if (folder_.IsOpen()) return true;
    errno = folder_.OpenError();
    return false;
  }
  const TConfinedFolder& Folder() const { return folder_; }
  const UnicodeString& Name() const { return name_; }

 private:
  // "a/b/c.txt" gives the folder "a/b", "c.txt" gives ".", and "/c.txt" gives "/", since cutting
  // at the slash would leave an empty folder name there.
  static RawByteString FolderPart(const RawByteString& path) {
    const size_t slash = path.rfind('/');
    if (slash == RawByteString::npos) return ".";
    return slash == 0 ? RawByteString("/") : path.substr(0, slash);
  }
  static RawByteString NamePart(const RawByteString& path) {
    const size_t slash = path.rfind('/');
    return slash == RawByteString::npos ? path : path.substr(slash + 1);
  }

  TConfinedFolder folder_;
  UnicodeString name_;
};

}  // namespace

int CreateListingFile(const RawByteString& path) {
  const TListingPlace place(path);
  if (!place.Open()) return -1;
  // The old entry goes first (whatever it is: a file, a link); a folder
  // stays and makes the creation fail.
  if (!place.Folder().DeleteFile(place.Name()) && errno != ENOENT && errno != EISDIR &&
      errno != EPERM) {
    return -1;
  }
  // Release hands the descriptor over, so the caller must close it.
  return place.Folder().CreateNew(place.Name(), O_WRONLY, 0644).Release();
}

bool DeleteListingFile(const RawByteString& path) {
  const TListingPlace place(path);
  // ENOENT counts from either step, so a missing folder or a path ending in a slash (an empty
  // name) is also reported as deleted.
  if ((place.Open() && place.Folder().DeleteFile(place.Name())) || errno == ENOENT) return true;
  SetLastError(ErrnoToWinError(errno, ERROR_ACCESS_DENIED));
  return false;
}

bool ListingFileStatus(const RawByteString& path, struct stat& status) {
  const TListingPlace place(path);
  return place.Open() && place.Folder().Stat(place.Name(), status);
}

int OpenListingFileForReading(const RawByteString& path) {
  const TListingPlace place(path);
  if (!place.Open()) return -1;
  return place.Folder().Open(place.Name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK).Release();
}

int32_t CreateEmptyListingFile(const RawByteString& path) {
  const int fd = CreateListingFile(path);
  if (fd < 0) return ErrnoToWinError(errno, ERROR_ACCESS_DENIED);
  // A failing close is reported, but the new entry stays in the folder.
  if (::close(fd) != 0) return ErrnoToWinError(errno, ERROR_WRITE_FAULT);
  return 0;
}

// ---- Names ----

namespace {

// The length of the well-formed UTF-8 sequence at p[0..n), or 0.
size_t SequenceLength(const unsigned char* p, size_t n) {
  // The caller must pass at least one byte, as p[0] is read before n is looked at.
  const unsigned char b = p[0];
  size_t len;
  uint32_t c;
  uint32_t min;
  if (b < 0x80) return 1;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII characters.
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, c = b & 0x1F, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, c = b & 0x0F, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, c = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (len > n) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (p[k] & 0x3F);
  }
  // Catches what the lead byte alone lets through: E0 80 80 gives 0, below the minimum 0x800; ED
  // A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000, past the last code point.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t len = SequenceLength(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void AppendListingName(RawByteString& out, std::string_view name) {
  if (IsValidUtf8(name)) {
    out.append(name);
    return;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  const size_t n = name.size();
  size_t i = 0;
  while (i < n) {
    const size_t len = SequenceLength(p + i, n - i);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      // Only one byte is skipped, so a good character right after a broken sequence is still
      // found: 61 E2 82 7A becomes "a", two replacement characters and "z".
      ++i;
    } else {
      out.append(name.substr(i, len));
      i += len;
    }
  }
}

RawByteString ListingName(std::string_view name) {
  RawByteString out;
  AppendListingName(out, name);
  return out;
}

// ---- Text part file ----

TListingTextFile::~TListingTextFile() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

constexpr auto kPiece = static_cast<size_t>(TZFDeflateAhead::kPieceSize);
// Room for a full piece and the line that passes its end, so that the
// buffer is not moved while it fills.
constexpr size_t kPieceRoom = kPiece + 64 * 1024;

}  // namespace

int32_t TListingTextFile::Create(const RawByteString& path) {
  // A file still open is closed without a flush, and its buffered lines are dropped with the clear
  // below.
  if (fd_ >= 0) ::close(fd_);
  closed_whole_ = false;
  buffer_.clear();
  written_ = 0;
  fd_ = CreateListingFile(path);
  if (fd_ < 0) {
    error_ = ErrnoToWinError(errno, ERROR_ACCESS_DENIED);
    return error_;
  }
  // Without a deflater the buffer is emptied once it reaches kFlushAt, so the extra 4096 bytes are
  // for the line that crosses that mark.
  const size_t room = ahead_ != nullptr ? kPieceRoom : kFlushAt + 4096;
  if (buffer_.capacity() < room) buffer_.reserve(room);
  return 0;
}

void TListingTextFile::CopyTo(TZFDeflateAhead* ahead) {
  // Without a deflater the buffer must hold unwritten bytes only. With 300000 bytes buffered and
  // 262144 of them written, the last 37856 stay for the next flush; the erased bytes do not reach
  // the deflater.
  if (ahead_ != nullptr && ahead == nullptr && written_ > 0) {
    // What was written only waited for the deflater.
    buffer_.erase(0, written_);
    written_ = 0;
  }
  ahead_ = ahead;
  if (ahead_ != nullptr && buffer_.capacity() < kPieceRoom) buffer_.reserve(kPieceRoom);
}

void TListingTextFile::WriteLine(std::string_view line) {
  buffer_.append(line);
  CommitLine();
}

void TListingTextFile::CommitLine() {
  buffer_.push_back('\n');
  // The first test counts from written_, because with a deflater the written bytes stay in the
  // buffer; on the whole size, each line after the first kFlushAt bytes would cause a write of its
  // own. The second test hands a piece over as soon as it is full.
  if (buffer_.size() - written_ >= kFlushAt || (ahead_ != nullptr && buffer_.size() >= kPiece)) {
    Flush();
  }
}

// Writes what the file lacks of the buffer.
void TListingTextFile::WriteOut() {
  if (error_ == 0 && !WriteAll(fd_, buffer_.data() + written_, buffer_.size() - written_)) {
    error_ = ErrnoToWinError(errno, ERROR_WRITE_FAULT);
  }
  // Moves on even after an error, so the bytes that failed are not tried again; the first error
  // code is kept because no write is attempted while one is pending.
  written_ = buffer_.size();
}

// Gives the full piece at the buffer's start to the deflater; the bytes
// past it (written already) start a fresh buffer.
void TListingTextFile::HandOverPiece() {
  // Needs at least kPiece bytes, all of them written by WriteOut. The tail is copied before the
  // resize cuts it off: with kPiece + 100 bytes, the next buffer starts with 100, and written_
  // becomes 100 so that they are not written to the file twice.
  RawByteString next;
  next.reserve(kPieceRoom);
  next.assign(buffer_, kPiece);
  buffer_.resize(kPiece);
  ahead_->AppendPiece(std::move(buffer_));
  buffer_ = std::move(next);
  written_ = buffer_.size();
}

int32_t TListingTextFile::Flush() {
  if (fd_ < 0) {
    if (error_ == 0) error_ = 103;  // the run-time's "file not open"
    buffer_.clear();
    written_ = 0;
    return error_;
  }
  // The file comes first, so that a failed write is known before the deflater gets any of these
  // bytes. The hand-over below loops because one long line can fill several pieces.
  WriteOut();
  if (ahead_ == nullptr) {
    buffer_.clear();
    written_ = 0;
  } else if (error_ != 0) {
    ahead_->Abandon();
    buffer_.clear();
    written_ = 0;
  } else {
    while (buffer_.size() >= kPiece) HandOverPiece();
  }
  return error_;
}

int32_t TListingTextFile::Close() {
  if (fd_ < 0) return error_;
  Flush();
  if (ahead_ != nullptr && error_ == 0) {
    // The rest after the last full piece.
    ahead_->AppendPiece(std::move(buffer_));
    // A moved-from string has no specified content, so the buffer is made empty explicitly.
    buffer_ = RawByteString();
    written_ = 0;
  }
  // Taken after the last write, so size and time are final, and before the close, while the
  // descriptor still names this very file whatever now stands under its path.
  closed_whole_ = error_ == 0 && ::fstat(fd_, &closed_) == 0;
  if (::close(fd_) != 0 && error_ == 0) error_ = ErrnoToWinError(errno, ERROR_WRITE_FAULT);
  fd_ = -1;
  return error_;
}

bool TListingTextFile::Unchanged(const RawByteString& path) const {
  // closed_ means something only while closed_whole_ is set, which Create resets. Device and inode
  // tell a file put under the same name from the one written here.
  struct stat now {};
  return closed_whole_ && fd_ < 0 && ListingFileStatus(path, now) && S_ISREG(now.st_mode) &&
         now.st_dev == closed_.st_dev && now.st_ino == closed_.st_ino &&
         now.st_size == closed_.st_size && now.st_mtim.tv_sec == closed_.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == closed_.st_mtim.tv_nsec;
}

// ---- Record part files ----

TListingFileHandle::TListingFileHandle(const RawByteString& path) : path_(path) {
  fd_ = CreateListingFile(path);
  if (fd_ < 0) {
    throw EFCreateError("Cannot create file \"" + path + "\". " + std::strerror(errno));
  }
  handle_stream_ = std::make_unique<THandleStream>(fd_);
}

// Runs after the formatted stream's destructor, as this base is built first, so the descriptor and
// handle_stream_ outlive the stream that uses them. After Finish has closed the file, fd_ is -1
// and nothing is done.
TListingFileHandle::~TListingFileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

TListingRecordFile::TListingRecordFile(const RawByteString& path, int64_t buffer_size)
    : TListingFileHandle(path), TFormattedOutputStream(handle_stream_.get(), buffer_size) {}

TListingRecordFile::~TListingRecordFile() = default;

void TListingRecordFile::Finish() {
  if (Finished()) return;
  // If this raises, fd_ still holds the descriptor and the destructor closes it.
  TFormattedOutputStream::Finish();
  const int fd = fd_;
  // Cleared before the close, so that the destructor does not close the same number again when the
  // failure below raises; by then it could belong to another file.
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) {
    throw EStreamWriteError("Cannot close file \"" + path_ + "\". " + std::strerror(errno));
  }
}

void TListingRecordFile::WriteEntryRecord(uint8_t rec_type, const TPortableSearchRec& rec,
                                          std::string_view name) {
  const size_t payload = TPortableSearchRec::kSize + name.size();
  // The limit keeps payload + 5 at or below 0x7FFFFFF5, so the length below fits in 32 bits, even
  // signed.
  if (payload > 0x7FFFFFF0u) WriteHeader(rec_type, static_cast<int64_t>(payload));  // raises
  // Cuts the previous record back to its fixed part; the string is a member so that its memory
  // serves the next record too.
  record_.resize(5 + TPortableSearchRec::kSize);
  auto* p = reinterpret_cast<uint8_t*>(record_.data());
  // The length counts its own four bytes and the type byte, and is stored lowest byte first: a
  // 10-byte name gives 44 + 10 + 5 = 59, stored as 3B 00 00 00.
  const uint32_t length = static_cast<uint32_t>(payload + 5);
  p[0] = static_cast<uint8_t>(length);
  p[1] = static_cast<uint8_t>(length >> 8);
  p[2] = static_cast<uint8_t>(length >> 16);
  p[3] = static_cast<uint8_t>(length >> 24);
  p[4] = rec_type;
  uint8_t block[TPortableSearchRec::kSize];
  // BlockSize is set in a copy, so the caller's record stays as it was and its own BlockSize does
  // not reach the file.
  TPortableSearchRec out = rec;
  out.BlockSize = TPortableSearchRec::kSize;
  out.Encode(block);
  std::memcpy(p + 5, block, sizeof block);
  record_.append(name);
  Write(record_.data(), static_cast<int64_t>(record_.size()));
}

}  // namespace vantorell
