/*
 * Adapts two kinds of package to the one entry interface that the extraction writer reads, and
 * supplies a buffered, read-only stream over a file descriptor. The ZIP side hands the work to an
 * open archiver: its extract event can pass over an entry, and its error class carries the
 * refusals. The Vx side opens a decoding stream in ReadData and keeps it in reader_, because
 * ApplyMetadata takes the metadata from that same stream. EndEntry then drops it, so the calls for
 * one Vx entry must come in that order.
 */
#include "archive/package_readers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "archive/vx_archive.h"
#include "archive/vx_reader.h"
#include "foundation/descriptor_io.h"
#include "foundation/exceptions.h"
#include "foundation/last_error.h"
#include "system/file_copy.h"
#include "system/file_times.h"
#include "zip/archiver.h"
#include "zip/dir_manager.h"
#include "zip/engine_helpers.h"
#include "zip/zip_errors.h"

namespace vantorell {
namespace {

constexpr int64_t kCopyChunk = 1 << 20;

RawByteString Number(int64_t value) { return RawByteString(std::to_string(value)); }

int32_t WinError(int err) { return ErrnoToWinError(err, 5); }

// A FILETIME as the time of the file system.
struct timespec FileTimeToTimespec(int64_t file_time) {
  constexpr int64_t kUnixEpoch = 116444736000000000LL;  // 1970-01-01 as a FILETIME
  const int64_t ticks = file_time - kUnixEpoch;
  int64_t seconds = ticks / 10000000;
  int64_t rest = ticks % 10000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder, which a
  // timespec may not hold. One tick before the epoch gives seconds 0 and rest -1; this turns them
  // into seconds -1 and rest 9999999, which is 999999900 ns.
  if (rest < 0) {
    rest += 10000000;
    --seconds;
  }
  return {static_cast<time_t>(seconds), static_cast<long>(rest * 100)};
}

}  // namespace

// ------------------------------------------------------- the package file

TPackageFileStream::TPackageFileStream(int fd, bool own) : fd_(fd), own_(own) {}

TPackageFileStream::~TPackageFileStream() {
  if (own_ && fd_ >= 0) ::close(fd_);
}

// Each turn of the loop takes one of three ways: copy what the buffer holds at the position, read
// straight into the caller's memory when at least 64 KiB is still wanted, or refill the buffer and
// go round again. A request for 100,000 bytes on an empty buffer goes straight to the file; if
// that yields 40,000, the remaining 60,000 come through the buffer.
int64_t TPackageFileStream::Read(void* buffer, int64_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const int64_t buffered_end = buffer_start_ + buffer_length_;
    // Seek leaves the buffer alone, so the position can lie on either side of the buffered range
    // and both ends are tested.
    if (position_ >= buffer_start_ && position_ < buffered_end) {
      const int64_t n = std::min(count - done, buffered_end - position_);
      std::memcpy(out + done, buffer_.get() + (position_ - buffer_start_), static_cast<size_t>(n));
      done += n;
      position_ += n;
      continue;
    }
    const int64_t rest = count - done;
    if (rest >= kBufferSize) {
      const ssize_t n = RetryOnInterrupt(
          [&] { return ::pread(fd_, out + done, static_cast<size_t>(rest), position_); });
      // Bytes already delivered win over the error: the call reports them, and the position stands
      // behind them, so a lasting error shows up as -1 on the next call.
      if (n < 0) return done > 0 ? done : -1;
      if (n == 0) break;
      done += n;
      position_ += n;
      continue;
    }
    if (!buffer_) buffer_ = std::make_unique<uint8_t[]>(static_cast<size_t>(kBufferSize));
    const ssize_t n = RetryOnInterrupt(
        [&] { return ::pread(fd_, buffer_.get(), static_cast<size_t>(kBufferSize), position_); });
    if (n < 0) {
      // The buffer may have been touched by the failed read, so its range is emptied and the next
      // call reads the file again.
      buffer_length_ = 0;
      return done > 0 ? done : -1;
    }
    buffer_start_ = position_;
    buffer_length_ = n;
    if (n == 0) break;
  }
  return done;
}

int64_t TPackageFileStream::Write(const void*, int64_t) {
  throw EWriteError("The package file is read-only");
}

// Moves the position without a system call, except that soEnd asks for the file's current size. A
// target past the end is accepted, and a read there returns 0. On failure the position stays where
// it was.
int64_t TPackageFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = 0;
  if (origin == TSeekOrigin::soCurrent) {
    base = position_;
  } else if (origin == TSeekOrigin::soEnd) {
    base = GetSize();
    if (base < 0) return -1;
  }
  int64_t target = 0;
  if (__builtin_add_overflow(base, offset, &target) || target < 0) {
    errno = EINVAL;
    return -1;
  }
  position_ = target;
  return position_;
}

int64_t TPackageFileStream::GetSize() {
  struct stat status {};
  if (::fstat(fd_, &status) != 0) return -1;
  return status.st_size;
}

// ------------------------------------------------------------------- ZIP

int32_t TZipPackageEntries::Count() {
  zip_.CheckActive();
  return zip_.DirManager()->Items.Count();
}

// The extract event runs before the folder test and the path stripping, so a name changed by the
// handler is the one they work on. The size and the DOS date and time are taken from the directory
// item beforehand. A skipped entry returns with its remaining fields at their defaults.
TPackageEntry TZipPackageEntries::Describe(int32_t index) {
  const TDirItem& item = zip_.DirManager()->Items.Items(index);
  const RawByteString comment = item.Extras().Comment;
  const uint16_t dos_date = item.CentralDir.lastModDate;
  const uint16_t dos_time = item.CentralDir.lastModTime;
  const uint64_t size = item.UncompressedSize64();
  TPackageEntry entry;
  entry.Name = item.Name;
  uint32_t attr = item.CentralDir.externalAttributes;
  if (!zip_.DoOnExtractFile(entry.Name, attr, comment)) {
    entry.Skip = true;
    return entry;
  }
  // Either sign is enough: the DOS directory attribute 0x10 or a trailing slash. "docs/" is a
  // folder even with attributes 0.
  entry.Folder = (attr & 0x10) != 0 || (!entry.Name.empty() && entry.Name.back() == u'/');
  // Has to follow the folder test, which needs the trailing slash of the full name.
  if (!zip_.Options.CreateDirs)
    entry.Name = ZipExtractFileName(entry.Folder ? UnicodeString() : entry.Name);
  // The directory's size is unsigned; a value above INT64_MAX would turn negative in the cast
  // below.
  if (size > static_cast<uint64_t>(INT64_MAX)) throw EZFException(8, 0, &zip_);
  entry.Size = static_cast<int64_t>(size);
  ZipItemTimesAndMode(comment, dos_date, dos_time, attr, zip_.Options.SetAttributes, entry);
  return entry;
}

void TZipPackageEntries::ReadData(int32_t index, TStream& out) {
  // Both flags live in the archiver and may still be set from an earlier entry, so they are
  // cleared before ExtractItem and tested after it.
  zip_.FSkipFile = false;
  zip_.FCancel = false;
  zip_.ExtractItem(index, out, 0, 0);
  // Passed over by a handler, or cancelled: not extracted.
  if (zip_.FSkipFile || zip_.FCancel) throw EZFException(8, 0, &zip_);
}

void TZipPackageEntries::RefuseTarget(const UnicodeString& target) {
  throw EZFException(19, {target}, 0, &zip_);
}

void TZipPackageEntries::RefuseFolder(const UnicodeString&, const UnicodeString& folder, int err) {
  throw EZFException(20, {folder}, WinError(err), &zip_);
}

void TZipPackageEntries::RefuseFile(const UnicodeString& target, int err) {
  throw EZFException(19, {target}, WinError(err), &zip_);
}

// Counts the failure and reports it to the archiver's event. Both codes stay 0 for an exception
// that is not an EZFException; the message is passed on in either case.
void TZipPackageEntries::EntryFailed(int32_t, const UnicodeString& name, const std::exception& e) {
  int32_t native = 0;
  int32_t code = 0;
  if (const auto* z = dynamic_cast<const EZFException*>(&e)) {
    native = z->NativeError;
    code = z->ErrorCode;
  }
  ++zip_.FailedFileCount;
  TZFAction action = fxaIgnore;
  zip_.DoOnProcessFileFailure(name, poExtract, native, code, Utf8Decode(ExceptionMessage(e)),
                              action);
}

bool TZipPackageEntries::EndsPackage(const std::exception& e) {
  // The engine's own errors and the stream errors of one entry fail that
  // entry; anything else (a handler refusing the password) ends the run.
  return dynamic_cast<const EZFException*>(&e) == nullptr &&
         dynamic_cast<const EStreamError*>(&e) == nullptr;
}

// -------------------------------------------------------------------- Vx

TVxPackageEntries::TVxPackageEntries(TVxArchive& archive, const TPasswordString& password,
                                     const RawByteString& package_name,
                                     std::function<void(const RawByteString&)> log)
    : archive_(archive), password_(password), package_name_(package_name), log_(std::move(log)) {}

// Releases a reader still open after an entry that was not ended. EndEntry ignores its index, so
// -1 will do.
TVxPackageEntries::~TVxPackageEntries() { EndEntry(-1, false); }

int32_t TVxPackageEntries::Count() { return archive_.FileCount(); }

// "docs/a.txt" gives "a.txt". A name that uses backslashes is kept whole, since the search looks
// for "/" alone.
RawByteString TVxPackageEntries::NamePart(int32_t index) const {
  const RawByteString stored = archive_.FileName(index);
  const size_t slash = stored.rfind('/');
  return slash == RawByteString::npos ? stored : stored.substr(slash + 1);
}

TPackageEntry TVxPackageEntries::Describe(int32_t index) {
  const TMultiVxDirectoryRecord record = archive_.FileRecord(index);
  log_("Extracting " + package_name_ + ", Sizes: " + Number(record.OriginalSize) +
       " Bytes, compressed: " + Number(record.CompressedSize) + " Bytes for " + NamePart(index));
  TPackageEntry entry;
  entry.Name = FileNameDecode(archive_.FileName(index));
  // Brings "a\b.txt" to "a/b.txt". In an archive whose delimiter is "/", a backslash is an
  // ordinary character of the name and stays.
  if (archive_.PathDelimiter() != "/")
    std::replace(entry.Name.begin(), entry.Name.end(), u'\\', u'/');
  entry.Size = record.OriginalSize;
  // An entry without a time (0) keeps the time of its unpacking.
  if (record.ModificationTime > 0) {
    entry.HasTimes = true;
    entry.Modified = FileTimeToTimespec(record.ModificationTime);
    entry.Accessed = record.AccessTime > 0 ? FileTimeToTimespec(record.AccessTime) : entry.Modified;
  }
  entry.Mode = 0;  // what the metadata gives
  return entry;
}

// Assigning reader_ drops any reader left from an earlier entry. The data reaches out before the
// digest is checked, so what was written counts only once this method has returned without an
// exception.
void TVxPackageEntries::ReadData(int32_t index, TStream& out) {
  reader_ = archive_.GetFileReadStream(index, password_);
  std::vector<uint8_t> buffer(static_cast<size_t>(kCopyChunk));
  for (;;) {
    const int64_t n = reader_->Read(buffer.data(), kCopyChunk);
    if (n <= 0) break;
    out.WriteBuffer(buffer.data(), n);
  }
  reader_->EnsureETagVerified();
}

// Needs the reader that ReadData left behind and returns false without one. A failure while
// restoring is logged and also becomes false, so bad metadata does not fail an entry whose data
// was read.
bool TVxPackageEntries::ApplyMetadata(int32_t index, int fd, const UnicodeString& target) {
  if (!reader_) return false;
  bool applied = false;
  if (TStream* meta = reader_->DecryptedMetaStream()) {
    try {
      meta->SetPosition(0);
      RestoreFileMetadataFromStream(meta, target, true, true, nullptr, amUntrusted, fd);
      applied = true;
    } catch (const std::exception& e) {
      log_("Error " + ExceptionMessage(e) + " applying MetaStream for " + NamePart(index));
    }
  }
  reader_->SetFlushOnDestroy(false);
  return applied;
}

// A second call finds no reader and does nothing, which lets the destructor call this at any time.
void TVxPackageEntries::EndEntry(int32_t, bool whole) {
  if (!reader_) return;
  // A stream not read to its end runs no final checks when it goes.
  if (!whole) reader_->SetFinished(true);
  reader_.reset();
}

void TVxPackageEntries::EntryFailed(int32_t index, const UnicodeString&, const std::exception& e) {
  LastFailure = "Error " + ExceptionMessage(e) + " extracting " + NamePart(index);
  log_(LastFailure);
}

}  // namespace vantorell
