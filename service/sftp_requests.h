#pragma once
// The file side of one SFTP session (protocol version 3): each request the
// client sends, already taken apart (sftp_requests_wire.h), is carried out beneath
// the session's base folder and answered with one reply.
//
// The base folder is the session's "/". Paths are taken apart here: "." and
// empty components are dropped, ".." steps back one component and never
// above "/" (such a path is refused), and what is left is resolved beneath
// a descriptor of the base folder (TConfinedFolder), so that no link leads
// out and nothing a client swaps meanwhile moves an operation elsewhere.
// Links are never made (SYMLINK), read (READLINK) or listed (READDIR); a
// link that stays beneath is followed when named. Only regular files are
// opened; modes set by a client lose the set-id and sticky bits, and a file
// written or cut loses its set-id bits first. The handler is made on the
// thread that uses it, once that thread acts as the session's user.
//
// Everything read from a request is bounded: paths of at most kMaxSFTPPath
// bytes, reads of at most kMaxSFTPRead bytes, at most kMaxSFTPHandles open
// handles, directory replies of at most kSFTPNamesPerReply names.
//
// One handler serves one session, on that session's thread only. It owns
// the files and folders it has open and closes them when it is destroyed.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "foundation/types.h"
#include "system/confined_folder.h"

namespace vantorell {

// Request types (the packet type numbers).
inline constexpr uint8_t kSFTPOpen = 3;
inline constexpr uint8_t kSFTPClose = 4;
inline constexpr uint8_t kSFTPRead = 5;
inline constexpr uint8_t kSFTPWrite = 6;
inline constexpr uint8_t kSFTPLstat = 7;
inline constexpr uint8_t kSFTPFstat = 8;
inline constexpr uint8_t kSFTPSetstat = 9;
inline constexpr uint8_t kSFTPFsetstat = 10;
inline constexpr uint8_t kSFTPOpendir = 11;
inline constexpr uint8_t kSFTPReaddir = 12;
inline constexpr uint8_t kSFTPRemove = 13;
inline constexpr uint8_t kSFTPMkdir = 14;
inline constexpr uint8_t kSFTPRmdir = 15;
inline constexpr uint8_t kSFTPRealpath = 16;
inline constexpr uint8_t kSFTPStat = 17;
inline constexpr uint8_t kSFTPRename = 18;
inline constexpr uint8_t kSFTPReadlink = 19;
inline constexpr uint8_t kSFTPSymlink = 20;
inline constexpr uint8_t kSFTPExtended = 200;

// Status codes of version 3.
inline constexpr uint32_t kSFTPStatusOk = 0;
inline constexpr uint32_t kSFTPStatusEof = 1;
inline constexpr uint32_t kSFTPStatusNoSuchFile = 2;
inline constexpr uint32_t kSFTPStatusPermissionDenied = 3;
inline constexpr uint32_t kSFTPStatusFailure = 4;
inline constexpr uint32_t kSFTPStatusBadMessage = 5;
inline constexpr uint32_t kSFTPStatusOpUnsupported = 8;

// Attribute flags.
inline constexpr uint32_t kSFTPAttrSize = 0x1;
inline constexpr uint32_t kSFTPAttrUidGid = 0x2;
inline constexpr uint32_t kSFTPAttrPermissions = 0x4;
inline constexpr uint32_t kSFTPAttrTimes = 0x8;

// Open flags.
inline constexpr uint32_t kSFTPOpenRead = 0x01;
inline constexpr uint32_t kSFTPOpenWrite = 0x02;
inline constexpr uint32_t kSFTPOpenAppend = 0x04;
inline constexpr uint32_t kSFTPOpenCreate = 0x08;
inline constexpr uint32_t kSFTPOpenTruncate = 0x10;
inline constexpr uint32_t kSFTPOpenExclusive = 0x20;

inline constexpr size_t kMaxSFTPPath = 4096;
// A packet of the session holds at most kMaxSFTPPacket bytes (the bound
// OpenSSH's own server sets) and a read or write at most kMaxSFTPTransfer
// bytes of data, so that a request and its reply both fit.
inline constexpr uint32_t kMaxSFTPPacket = 256 * 1024;
inline constexpr uint32_t kMaxSFTPTransfer = 255 * 1024;
inline constexpr uint32_t kMaxSFTPRead = kMaxSFTPTransfer;
inline constexpr size_t kMaxSFTPHandles = 256;
inline constexpr size_t kSFTPNamesPerReply = 100;

struct TSFTPAttributes {
  uint32_t Flags = 0;
  uint64_t Size = 0;
  uint32_t Uid = 0;
  uint32_t Gid = 0;
  uint32_t Permissions = 0;
  uint32_t Atime = 0;
  uint32_t Mtime = 0;
};

// The attributes of a file as a reply carries them.
TSFTPAttributes AttributesOf(const struct stat& st);

// One request. The views point into the packet it came in and stay valid
// while the request is handled.
struct TSFTPRequest {
  uint8_t Type = 0;
  std::string_view Path;       // the (first) path
  std::string_view Data;       // WRITE: the bytes; RENAME, SYMLINK: the second path
  std::string_view Handle;     // the handle of CLOSE, READ, WRITE, FSTAT, ...
  std::string_view Extension;  // EXTENDED: the request's name
  uint32_t Flags = 0;          // OPEN: the open flags
  uint64_t Offset = 0;
  uint32_t Length = 0;
  TSFTPAttributes Attrs;
};

struct TSFTPName {
  RawByteString Name;
  RawByteString LongName;
  TSFTPAttributes Attrs;
};

struct TSFTPReply {
  enum class TKind { Status, Handle, Data, Names, Attrs, Extended };
  TKind Kind = TKind::Status;
  uint32_t Status = kSFTPStatusOk;
  RawByteString Message;
  RawByteString Handle;
  // Data: points into the handler's buffer until the next request.
  std::string_view Data;
  std::vector<TSFTPName> Names;
  TSFTPAttributes Attrs;
  // Extended: the fields of an extension's reply, encoded.
  RawByteString Body;
};

// Takes Path apart as above: the components beneath "/" joined by "/" (""
// for "/" itself). False for a path that climbs above "/", holds a zero
// byte or is longer than kMaxSFTPPath.
bool NormalizeSFTPPath(std::string_view path, RawByteString& relative);

// The "ls -l" line of a directory entry, as clients show it.
RawByteString SFTPLongName(const RawByteString& name, const struct stat& st, int64_t now);

// The open handles of every session together, so that no user and no
// crowd of sessions can use up the process's descriptors: at most PerUser
// handles for one user name across sessions and Total in all. Reaching a
// cap refuses the open and writes one log line (the next once the count has
// fallen below the cap again). Any thread.
class TSFTPHandleBudget {
 public:
  TSFTPHandleBudget(size_t total, size_t per_user,
                    std::function<void(const RawByteString& text)> log);
  // Caps that fit the process's descriptor limit (RLIMIT_NOFILE): the total
  // a quarter of it, one user half of that, each at least a few.
  static void CapsFromDescriptorLimit(size_t& total, size_t& per_user);

  // One more handle for User; false when a cap is reached.
  bool Take(const RawByteString& user);
  void Give(const RawByteString& user);
  size_t Used() const;

 private:
  const size_t total_cap_;
  const size_t per_user_cap_;
  const std::function<void(const RawByteString&)> log_;
  mutable std::mutex lock_;
  size_t used_ = 0;
  std::map<RawByteString, size_t> by_user_;
  bool total_logged_ = false;
  std::set<RawByteString> users_logged_;
};

class TSFTPRequestHandler {
 public:
  // Root: the session's base folder, opened; it must outlive the handler,
  // as must Budget (may be null: no budget beyond kMaxSFTPHandles), in
  // which the handles count for User.
  explicit TSFTPRequestHandler(const TConfinedFolder& root, TSFTPHandleBudget* budget = nullptr,
                               RawByteString user = RawByteString());
  ~TSFTPRequestHandler();
  TSFTPRequestHandler(const TSFTPRequestHandler&) = delete;
  TSFTPRequestHandler& operator=(const TSFTPRequestHandler&) = delete;

  // Carries out Request and fills Reply (never throws for anything the
  // client sent).
  void Handle(const TSFTPRequest& request, TSFTPReply& reply);
  size_t OpenHandleCount() const { return handles_.size(); }

 private:
  struct TOpenHandle;

  void Open(const TSFTPRequest& request, TSFTPReply& reply);
  void Close(const TSFTPRequest& request, TSFTPReply& reply);
  void Read(const TSFTPRequest& request, TSFTPReply& reply);
  void Write(const TSFTPRequest& request, TSFTPReply& reply);
  void StatPath(const TSFTPRequest& request, bool follow, TSFTPReply& reply);
  void StatHandle(const TSFTPRequest& request, TSFTPReply& reply);
  void SetStatPath(const TSFTPRequest& request, TSFTPReply& reply);
  void SetStatHandle(const TSFTPRequest& request, TSFTPReply& reply);
  void OpenDir(const TSFTPRequest& request, TSFTPReply& reply);
  void ReadDir(const TSFTPRequest& request, TSFTPReply& reply);
  void Remove(const TSFTPRequest& request, bool folder, TSFTPReply& reply);
  void MakeDir(const TSFTPRequest& request, TSFTPReply& reply);
  void RealPath(const TSFTPRequest& request, TSFTPReply& reply);
  void Rename(std::string_view from, std::string_view to, TSFTPReply& reply);
  void Extended(const TSFTPRequest& request, TSFTPReply& reply);

  // The handle's object, or nullptr (Reply then says why).
  TOpenHandle* Find(std::string_view handle, TSFTPReply& reply);
  // A new handle for Object; false (Reply says why) when too many are open.
  bool AddHandle(std::unique_ptr<TOpenHandle> object, TSFTPReply& reply);
  // Applies times and mode to the file open as Fd (one opened O_PATH when
  // ByPath); other attributes only when they change nothing.
  void ApplyAttributes(int fd, const TSFTPAttributes& attrs, TSFTPReply& reply);

  // A budget ticket for a handle about to be opened; false (Reply says
  // why) when none is left.
  bool Reserve(TOpenHandle& object, TSFTPReply& reply);
  // Clears the set-id bits of the file open as Fd before it is written to
  // or cut, as the kernel does for writers other than root; nothing when
  // the session's thread is such a writer.
  bool ClearSetIdBits(int fd, TSFTPReply& reply);

  const TConfinedFolder& root_;
  TSFTPHandleBudget* const budget_;
  const RawByteString user_;
  // The thread keeps root's right to leave set-id bits on what it writes.
  const bool clear_set_id_bits_;
  std::map<uint32_t, std::unique_ptr<TOpenHandle>> handles_;
  uint32_t next_handle_ = 1;
  std::vector<char> buffer_;
};

}  // namespace vantorell
