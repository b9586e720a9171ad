#pragma once
// The entries of the two package kinds for the extraction writer
// (package_extraction.h).
//
// ZIP: the entries of an open archiver, read and verified by the engine
// (ExtractItem: decryption, inflating, CRC-32 or AES check). The archiver's
// extract-file event decides which entries are passed over and may rename
// them; a failing entry goes to its process-file-failure event and counts in
// its FailedFileCount, as in the engine's own extraction; an exception other
// than the engine's own (a refused password, for one) ends the package.
//
// Vx: the entries of an open multi-file Vx archive, each read through its
// own read stream whose digest is checked at its end; the metadata an
// entry carries (security data, extended attributes) is applied as
// untrusted: no set-user-id or set-group-id bit, no "security." or
// "trusted." attribute.
#include <functional>
#include <memory>

#include "system/package_extraction.h"
#include "foundation/password_string.h"
#include "foundation/stream.h"

namespace vantorell {

// A package file (or a part of a split set) read through its descriptor:
// the stream keeps its own position and reads at it (pread, no seek calls)
// through a 64 KiB buffer, so that the many small reads of an archive's
// directory and of each entry's local header cost a system call per
// buffer, not several per entry. A read larger than the buffer goes
// straight to the caller. Read-only; one thread at a time.
class TPackageFileStream : public TStream {
 public:
  static constexpr int64_t kBufferSize = 64 * 1024;
  // Fd: open for reading; with Own the stream closes it.
  TPackageFileStream(int fd, bool own);
  ~TPackageFileStream() override;
  TPackageFileStream(const TPackageFileStream&) = delete;
  TPackageFileStream& operator=(const TPackageFileStream&) = delete;

  // Up to Count bytes at the position (fewer only at the end of the file);
  // -1 with errno when the file cannot be read.
  int64_t Read(void* buffer, int64_t count) override;
  // Raises EWriteError: the stream is read-only.
  int64_t Write(const void* buffer, int64_t count) override;
  // -1 with errno EINVAL for a position before the start.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  // The file's size now (-1 with errno).
  int64_t GetSize() override;
  const char* ClassName() const override { return "TPackageFileStream"; }
  int Handle() const { return fd_; }

 private:
  int fd_;
  bool own_;
  int64_t position_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
  // The file's bytes in the buffer: from BufferStart, BufferLength of them.
  int64_t buffer_start_ = 0;
  int64_t buffer_length_ = 0;
};

class TZFBaseArchiver;
class TVxArchive;
class TDeVxReadStream;

class TZipPackageEntries : public TPackageEntryReader {
 public:
  explicit TZipPackageEntries(TZFBaseArchiver& zip) : zip_(zip) {}
  int32_t Count() override;
  TPackageEntry Describe(int32_t index) override;
  void ReadData(int32_t index, TStream& out) override;
  [[noreturn]] void RefuseTarget(const UnicodeString& target) override;
  [[noreturn]] void RefuseFolder(const UnicodeString& target, const UnicodeString& folder,
                                 int err) override;
  [[noreturn]] void RefuseFile(const UnicodeString& target, int err) override;
  void EntryFailed(int32_t index, const UnicodeString& name, const std::exception& e) override;
  bool EndsPackage(const std::exception& e) override;

 private:
  TZFBaseArchiver& zip_;
};

class TVxPackageEntries : public TPackageEntryReader {
 public:
  // Log gets every line of the unpacking (the "Extracting" line of each
  // entry, the failures); PackageName names the package in them.
  TVxPackageEntries(TVxArchive& archive, const TPasswordString& password,
                    const RawByteString& package_name,
                    std::function<void(const RawByteString&)> log);
  ~TVxPackageEntries() override;
  int32_t Count() override;
  TPackageEntry Describe(int32_t index) override;
  void ReadData(int32_t index, TStream& out) override;
  bool ApplyMetadata(int32_t index, int fd, const UnicodeString& target) override;
  void EndEntry(int32_t index, bool whole) override;
  void EntryFailed(int32_t index, const UnicodeString& name, const std::exception& e) override;
  void Note(const RawByteString& line) override { log_(line); }

  // The line of the last entry that failed.
  RawByteString LastFailure;

 private:
  RawByteString NamePart(int32_t index) const;

  TVxArchive& archive_;
  TPasswordString password_;
  RawByteString package_name_;
  std::function<void(const RawByteString&)> log_;
  std::unique_ptr<TDeVxReadStream> reader_;
};

}  // namespace vantorell
