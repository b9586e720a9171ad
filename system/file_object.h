#pragma once
// The file object of the file access layer: tRkFile opens, reads, writes,
// locks, time-stamps and carries the metadata of one file; tMacintoshFile is
// its Linux implementation (made by CreatePlatformFile), and tMacFileStat the
// status record with times, mode, owner, ACLs and extended attributes.
// TRkFileStream presents a file object as a stream.
//
// Share modes are non-blocking whole-file flock locks: readers share, a
// writer excludes everybody, across processes and between objects of one
// process alike; a refused lock fails the open at once. No operation raises:
// failures return false or a negative count and leave the Windows error code
// in LastError.
//
// A file object is used by one thread at a time; only its name is guarded by
// its own lock.
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "foundation/combiners.h"
#include "foundation/stream.h"
#include "foundation/threadsafe_string.h"
#include "foundation/types.h"
#include "system/confined_folder.h"
#include "system/security.h"

namespace vantorell {

class tRkFileStat {
 public:
  virtual ~tRkFileStat() = default;
};

class tMacFileStat : public tRkFileStat {
 public:
  int64_t ChangeTime = 0;  // FILETIMEs
  int64_t AccessTime = 0;
  int64_t ModifyTime = 0;
  uint32_t Attributes = 0;  // UnixModeToAttributes of the mode
  bool ModeValid = false;
  bool OwnerValid = false;
  tExtendedAttrs XAttrs;   // filled only when asked for
  struct stat StatBuf {};  // mode, user id and group id are read from here
  TAclHandle AccessAcl;
  TAclHandle DefaultAcl;
  // After an ACL read: the file has no such ACL. False with no handle: the
  // ACL state could not be read.
  bool NoAccessAcl = true;
  bool NoDefaultAcl = true;
};

// What SetAttr applies.
enum : uint32_t {
  saXAttrs = 0x20,
  saMode = 0x08,
  saOwner = 0x02,
  saAcls = 0x10,
  saAll = 127,
};

// How SetAttr applies metadata that comes from outside (uploaded packages).
enum : uint32_t {
  amDefault = 0,
  // Never follow a symbolic link: work through the open descriptor, or on
  // the entry itself (a link's mode and ACLs are left alone).
  amNoFollow = 0x1,
  // Clear the set-user-id and set-group-id bits of the mode.
  amDropSetId = 0x2,
  // Neither write nor remove "security." and "trusted." attributes.
  amSkipPrivilegedXAttrs = 0x4,
  amUntrusted = amNoFollow | amDropSetId | amSkipPrivilegedXAttrs,
};

class tRkFile {
 public:
  tRkFile() = default;
  virtual ~tRkFile() = default;
  tRkFile(const tRkFile&) = delete;
  tRkFile& operator=(const tRkFile&) = delete;

  virtual bool isReadOnly() = 0;
  virtual bool isReadOnlyForAll(tRkFileStat* stat) = 0;
  virtual std::unique_ptr<tRkFileStat> GetStat(bool with_acls, bool reserved, bool with_xattrs) = 0;
  virtual bool RefreshStat(std::unique_ptr<tRkFileStat>& stat) = 0;
  virtual bool SetTimes(tRkFileStat* stat) = 0;
  virtual bool SetAttr(tRkFileStat* stat, uint32_t what, bool apply_times,
                       uint32_t mode = amDefault) = 0;
  virtual bool UndoSetReadWriteAttr(tRkFileStat* stat) { return SetAttr(stat, saAll, false); }
  virtual int64_t GetSize() = 0;
  virtual int64_t GetPosition() = 0;
  virtual bool OpenRead(bool deny_write) = 0;
  virtual bool Rewrite() = 0;
  virtual bool OpenWrite() = 0;
  // Creates a new file that must not exist yet (never through a symbolic
  // link) under an exclusive lock.
  virtual bool CreateNew(mode_t rights) = 0;
  virtual bool Close() = 0;
  virtual bool Delete() = 0;
  virtual bool IsOpen() = 0;
  virtual bool Rename(const UnicodeString& new_name) = 0;
  virtual bool MoveTo(const UnicodeString& new_name) { return Rename(new_name); }
  virtual int32_t Read(void* buffer, int32_t count) = 0;
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  virtual bool Seek(int64_t position) = 0;
  virtual bool SetEndOfFile() { return false; }
  // Switches positioned reads to a cache of cache_size bytes (only the size
  // changes when it is on already).
  virtual void EnableReadCombiner(int64_t cache_size, int64_t total_size);
  // Reads up to count bytes at position (through the cache when it is on).
  virtual int32_t ReadAt(int64_t position, void* buffer, int32_t count);

  UnicodeString GetName() const { return name_.GetValue(); }
  void SetName(const UnicodeString& name) { name_.SetValue(name); }

  int64_t LastError = 0;  // the last Windows error code of a failed operation
  int64_t Position = 0;
  bool DontFollowLinks = false;  // GetStat (and SetTimes) report a link itself

 protected:
  std::unique_ptr<TReadCombiner> read_combiner_;

 private:
  TThreadSafeUnicodeString name_;
};

class tMacintoshFile : public tRkFile {
 public:
  ~tMacintoshFile() override;

  bool isReadOnly() override;
  bool isReadOnlyForAll(tRkFileStat*) override { return false; }
  std::unique_ptr<tRkFileStat> GetStat(bool with_acls, bool reserved, bool with_xattrs) override;
  bool RefreshStat(std::unique_ptr<tRkFileStat>& stat) override;
  bool SetTimes(tRkFileStat* stat) override;
  bool SetAttr(tRkFileStat* stat, uint32_t what, bool apply_times,
               uint32_t mode = amDefault) override;
  bool UndoSetReadWriteAttr(tRkFileStat* stat) override;
  int64_t GetSize() override;
  int64_t GetPosition() override { return Position; }
  // Opens for reading with a shared lock (whatever deny_write says).
  bool OpenRead(bool deny_write) override;
  // Opens the file Relative names beneath Folder for reading with a shared
  // lock (the name stays what SetName gave, for messages). A way that leads
  // out of the folder fails as access denied and sets *Outside.
  bool OpenReadBeneath(const TConfinedFolder& folder, std::u16string_view relative,
                       bool* outside = nullptr);
  // Creates the file or empties it (rights 0666 before the umask) under an
  // exclusive lock; a file that another open holds is left untouched; a
  // link is never written through. A final file is not written this way
  // but through TFinalFile.
  bool Rewrite() override;
  // Opens the existing file for reading and writing with an exclusive lock.
  bool OpenWrite() override;
  bool CreateNew(mode_t rights) override;
  bool Close() override;
  bool Delete() override;
  bool IsOpen() override { return handle_ >= 0; }
  bool Rename(const UnicodeString& new_name) override;
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  bool Seek(int64_t position) override;
  bool SetEndOfFile() override;

  // Opens a lock file: created when missing (never through a symbolic link,
  // never truncated), a regular file only, its rights set to `rights`, held
  // with an exclusive lock. False with LastError 170 when another open holds
  // the lock.
  bool OpenLockFile(mode_t rights);

  // The descriptor, or -1 when the file is not open.
  int Handle() const { return handle_; }
  // Makes a descriptor the caller opened this object's open file (closed
  // with it); whatever was open before is closed first.
  void AdoptHandle(int fd);

 private:
  bool ApplyTimes(const tMacFileStat& stat, int fd, bool no_follow);
  bool OpenLocked(int flags, mode_t rights, bool exclusive, bool truncate_when_locked);
  // Locks and keeps a descriptor just opened (closed on failure).
  bool TakeOpened(int fd, bool exclusive, bool truncate_when_locked);
  void FailOpen();

  int handle_ = -1;
};

// A new Linux file object; the caller owns it.
std::unique_ptr<tRkFile> CreatePlatformFile();

// A stream over a file object that it uses but does not own.
class TRkFileStream : public TStream {
 public:
  explicit TRkFileStream(tRkFile* file) : file_(file) {}
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return file_->GetSize(); }
  // Positions the file at new_size and ends it there; SoftException
  // "TRkFileStream.SetSize unsuccessful" when it cannot be positioned.
  void SetSize(int64_t new_size) override;
  const char* ClassName() const override { return "TRkFileStream"; }
  tRkFile* File() const { return file_; }

 private:
  tRkFile* file_;
};

}  // namespace vantorell
