/*
 * Carries out SFTP requests inside one base folder and fills in one reply for each. Handle picks
 * the method by request type; paths go through NormalizeSFTPPath first and then through root_, so
 * a way out is refused both in the text and in the file system. Open and OpenDir reserve a slot,
 * open the object and store it under a numeric id, which later requests send back as a four-byte
 * handle. Each handler limits its own handles, while a TSFTPHandleBudget shared between handlers
 * limits them in total and per user. Failed system calls become SFTP statuses through SetErrno.
 */
#include "service/sftp_requests.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/critical_section.h"
#include "foundation/final_file.h"

namespace vantorell {

// What one client handle stands for: either Fd or Dir is open, never both. The object owns its
// descriptor and its place in the budget, so destroying it at any point, also halfway through a
// failed open, releases both.
struct TSFTPRequestHandler::TOpenHandle {
  TFileDescriptor Fd;  // a file
  TFolderStream Dir;   // or a folder (the stream owns its descriptor)
  // Set when the folder is the base folder itself; ReadDir then shows ".." as that same folder.
  bool AtRoot = false;
  // Set when the listing has ended, so that the next ReadDir answers end of file without reading
  // the stream again.
  bool Done = false;
  // The budget the handle counts in (given back when it closes).
  TSFTPHandleBudget* Budget = nullptr;
  RawByteString User;

  TOpenHandle() = default;
  // A copy would give the same budget slot back twice.
  TOpenHandle(const TOpenHandle&) = delete;
  TOpenHandle& operator=(const TOpenHandle&) = delete;
  // The descriptor is closed before its slot is given back, so another session cannot take the
  // slot while the descriptor still counts against the process limit.
  ~TOpenHandle() {
    Dir.Close();
    Fd.Reset();
    if (Budget != nullptr) Budget->Give(User);
  }
  int Descriptor() const { return Dir.IsOpen() ? Dir.Handle() : Fd.Get(); }
};

namespace {

// Relies on the GNU form of strerror_r, which returns the text; that pointer need not point into
// buffer, so the return value is used and not the buffer.
RawByteString ErrorText(int err) {
  char buffer[256];
  return ::strerror_r(err, buffer, sizeof buffer);
}

void SetStatus(TSFTPReply& reply, uint32_t status, const RawByteString& message) {
  reply.Kind = TSFTPReply::TKind::Status;
  reply.Status = status;
  reply.Message = message;
}

void SetOk(TSFTPReply& reply) { SetStatus(reply, kSFTPStatusOk, "Success"); }

// The status of a failed system call.
void SetErrno(TSFTPReply& reply, int err) {
  // Anything not listed becomes a general failure with the system's text. EEXIST, for instance,
  // from MakeDir on the base folder, ends up there.
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      SetStatus(reply, kSFTPStatusNoSuchFile, "No such file");
      break;
    case EACCES:
    case EPERM:
    case EROFS:
    case EXDEV:  // the way leads out of the base folder
      SetStatus(reply, kSFTPStatusPermissionDenied, "Permission denied");
      break;
    default:
      SetStatus(reply, kSFTPStatusFailure, ErrorText(err));
      break;
  }
}

// The same answer that SetErrno gives for EXDEV, so a client cannot tell whether the path text or
// the file system stopped it.
void SetOutside(TSFTPReply& reply) {
  SetStatus(reply, kSFTPStatusPermissionDenied, "Permission denied");
}

// Most significant byte first: id 258 becomes the bytes 0, 0, 1, 2. Find and Close put the number
// together in the same order.
RawByteString HandleText(uint32_t id) {
  RawByteString text(4, '\0');
  for (int i = 0; i < 4; ++i) text[static_cast<size_t>(i)] = static_cast<char>(id >> (24 - 8 * i));
  return text;
}

UnicodeString Relative(const RawByteString& relative) { return FileNameDecode(relative); }

// Mode bits a client may set: no set-id or sticky bits, which a file made
// by the service (often as root) must never carry on a client's word.
mode_t ClientMode(uint32_t permissions) { return static_cast<mode_t>(permissions & 0777); }

char TypeLetter(mode_t mode) {
  if (S_ISDIR(mode)) return 'd';
  if (S_ISLNK(mode)) return 'l';
  if (S_ISCHR(mode)) return 'c';
  if (S_ISBLK(mode)) return 'b';
  if (S_ISFIFO(mode)) return 'p';
  if (S_ISSOCK(mode)) return 's';
  return '-';
}

// Mode 0100644 gives "-rw-r--r--". The set-id and sticky bits share the places of the execute
// letters, so they are worked in after those are written.
RawByteString ModeText(mode_t mode) {
  RawByteString text(10, '-');
  text[0] = TypeLetter(mode);
  const char* letters = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    if ((mode & (0400 >> i)) != 0) text[static_cast<size_t>(i) + 1] = letters[i];
  }
  // A capital letter means the bit is set without the execute right: 04755 gives "-rwsr-xr-x", but
  // 04644 gives "-rwSr--r--".
  auto special = [&](size_t at, mode_t bit, char with_x, char without_x) {
    if ((mode & bit) != 0) text[at] = text[at] == 'x' ? with_x : without_x;
  };
  special(3, S_ISUID, 's', 'S');
  special(6, S_ISGID, 's', 'S');
  special(9, S_ISVTX, 't', 'T');
  return text;
}

}  // namespace

TSFTPAttributes AttributesOf(const struct stat& st) {
  TSFTPAttributes a;
  a.Flags = kSFTPAttrSize | kSFTPAttrUidGid | kSFTPAttrPermissions | kSFTPAttrTimes;
  a.Size = static_cast<uint64_t>(st.st_size);
  a.Uid = st.st_uid;
  a.Gid = st.st_gid;
  // The whole st_mode, including the file type bits, from which a client can tell folders from
  // files.
  a.Permissions = st.st_mode;
  a.Atime = static_cast<uint32_t>(st.st_atime);
  a.Mtime = static_cast<uint32_t>(st.st_mtime);
  return a;
}

// Turns a client path into one relative to the base folder by text alone: "/a/./b/../c" becomes
// "a/c", and "/", "." and "" become "", which stands for the base folder. Returns false for a path
// that climbs above the base, is too long or holds a NUL; relative is then left as it was. Path
// must not point into relative, which is cleared while the parts still refer to path.
bool NormalizeSFTPPath(std::string_view path, RawByteString& relative) {
  if (path.size() > kMaxSFTPPath || path.find('\0') != std::string_view::npos) return false;
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Start may equal the size, which covers an empty path and a trailing slash with one last empty
  // part; after that part it is past the size and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      // Refused at the very step that climbs out, so "../base/x" fails even if it would lead back
      // in.
      if (parts.empty()) return false;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  relative.clear();
  for (const std::string_view part : parts) {
    if (!relative.empty()) relative += '/';
    relative += part;
  }
  return true;
}

// Builds an "ls -l" style line with numeric owner and group. The time column stays empty when the
// time cannot be converted.
RawByteString SFTPLongName(const RawByteString& name, const struct stat& st, int64_t now) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm {};
  const time_t mtime = st.st_mtime;
  char when[32] = "";
  if (::localtime_r(&mtime, &tm) != nullptr) {
    const int64_t age = now - static_cast<int64_t>(mtime);
    // Recent entries show the time of day, older ones (and future ones) the
    // year, as ls does.
    if (age >= 0 && age < int64_t{182} * 24 * 3600) {
      std::snprintf(when, sizeof when, "%s %2d %02d:%02d", kMonths[tm.tm_mon % 12], tm.tm_mday,
                    tm.tm_hour, tm.tm_min);
    } else {
      std::snprintf(when, sizeof when, "%s %2d  %d", kMonths[tm.tm_mon % 12], tm.tm_mday,
                    tm.tm_year + 1900);
    }
  }
  char line[160];
  std::snprintf(line, sizeof line, "%s %3lu %-8u %-8u %8lld %s ", ModeText(st.st_mode).c_str(),
                static_cast<unsigned long>(st.st_nlink), static_cast<unsigned>(st.st_uid),
                static_cast<unsigned>(st.st_gid), static_cast<long long>(st.st_size), when);
  // The name is added outside the fixed buffer, so a long one is not cut off.
  return line + name;
}

TSFTPHandleBudget::TSFTPHandleBudget(size_t total, size_t per_user,
                                     std::function<void(const RawByteString& text)> log)
    : total_cap_(total), per_user_cap_(per_user), log_(std::move(log)) {}

// A quarter of the descriptor limit goes to handles and half of that to one user: 1024 gives 256
// and 128, while 64 gives the lower bounds 16 and 8. When the limit cannot be read, 1024 is
// assumed; an unlimited one counts as 1048576.
void TSFTPHandleBudget::CapsFromDescriptorLimit(size_t& total, size_t& per_user) {
  rlimit limit{};
  uint64_t descriptors = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    descriptors = limit.rlim_cur;
  } else if (limit.rlim_cur == RLIM_INFINITY) {
    descriptors = uint64_t{1} << 20;
  }
  // The rest stays for the connections, the web page, the requests and the
  // pipe.
  total = static_cast<size_t>(std::max<uint64_t>(descriptors / 4, 16));
  per_user = std::max<size_t>(total / 2, 8);
}

// Takes one slot for user, or returns false when the total or the user's share is used up. A
// refusal is logged once, and again only after Give has brought the count back below that cap.
// Each true result must be matched by one Give with the same user.
bool TSFTPHandleBudget::Take(const RawByteString& user) {
  RawByteString line;
  {
    TRkLockGuard guard(lock_);
    // The lookup creates an entry for an unknown user; a refused one is removed again below, so
    // refusals do not make the table grow.
    size_t& mine = by_user_[user];
    if (used_ >= total_cap_) {
      if (!total_logged_) {
        total_logged_ = true;
        line = "SFTP Server refuses to open more files: the limit of " +
               std::to_string(total_cap_) + " open handles of all sessions is reached (user " +
               user + ")";
      }
    } else if (mine >= per_user_cap_) {
      if (users_logged_.insert(user).second) {
        line = "SFTP Server refuses to open more files for user " + user + ": the limit of " +
               std::to_string(per_user_cap_) + " open handles per user is reached";
      }
    } else {
      ++mine;
      ++used_;
      return true;
    }
    if (mine == 0) by_user_.erase(user);
  }
  // Called after the lock is released, so a slow log does not hold up other sessions, and one that
  // asks for Used cannot deadlock.
  if (!line.empty() && log_) log_(line);
  return false;
}

// Undoes one Take. A user without slots is ignored, so the counts cannot drop below zero.
void TSFTPHandleBudget::Give(const RawByteString& user) {
  TRkLockGuard guard(lock_);
  const auto it = by_user_.find(user);
  if (it == by_user_.end() || it->second == 0 || used_ == 0) return;
  --used_;
  if (--it->second < per_user_cap_) users_logged_.erase(user);
  // Comes last for this entry, as the iterator is no longer valid afterwards.
  if (it->second == 0) by_user_.erase(it);
  if (used_ < total_cap_) total_logged_ = false;
}

size_t TSFTPHandleBudget::Used() const {
  TRkLockGuard guard(lock_);
  return used_;
}

namespace {

// Whether the calling thread may keep set-id bits on a file it writes
// (CAP_FSETID, which a thread loses when its file-system user is not root).
bool ThreadKeepsSetIdBits() {
  // Process id 0 asks about the calling thread, not the whole process.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  // Unknown: as if it kept them, so that the bits are cleared here.
  if (::syscall(SYS_capget, &header, data) != 0) return true;
  // The capabilities are spread over 32-bit words: the division picks the word and the remainder
  // the bit.
  return (data[CAP_FSETID / 32].effective & (1u << (CAP_FSETID % 32))) != 0;
}

}  // namespace

// The set-id question is settled once, for the thread that constructs the handler. Requests must
// therefore run with the same rights; a thread that still has CAP_FSETID would otherwise skip the
// clearing that it needs.
TSFTPRequestHandler::TSFTPRequestHandler(const TConfinedFolder& root, TSFTPHandleBudget* budget,
                                         RawByteString user)
    : root_(root),
      budget_(budget),
      user_(std::move(user)),
      clear_set_id_bits_(ThreadKeepsSetIdBits()) {}

// Called before anything is opened, so a refused request uses no descriptor. The session's own
// limit is tested first, so no budget slot is taken when that one refuses. Once this succeeds, an
// early return in the caller gives the slot back through the object's destructor.
bool TSFTPRequestHandler::Reserve(TOpenHandle& object, TSFTPReply& reply) {
  if (handles_.size() >= kMaxSFTPHandles || (budget_ != nullptr && !budget_->Take(user_))) {
    SetStatus(reply, kSFTPStatusFailure, "Too many open handles");
    return false;
  }
  // Set only after Take has succeeded; otherwise the destructor would give back a slot that was
  // never taken.
  object.Budget = budget_;
  object.User = user_;
  return true;
}

// Must come before the write or cut it protects. False means that reply already holds the error
// and the caller must leave the file alone.
bool TSFTPRequestHandler::ClearSetIdBits(int fd, TSFTPReply& reply) {
  // Without CAP_FSETID the kernel clears them itself on every write and cut.
  if (!clear_set_id_bits_) return true;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    SetErrno(reply, errno);
    return false;
  }
  if ((st.st_mode & (S_ISUID | S_ISGID)) == 0) return true;
  // A file that cannot lose the bits is not changed at all.
  if (::fchmod(fd, st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID)) != 0) {
    SetErrno(reply, errno);
    return false;
  }
  return true;
}

// Defined here, where TOpenHandle is complete, because the handle table destroys such objects.
// Handles left open are closed and their slots given back, so the budget must outlive the handler.
TSFTPRequestHandler::~TSFTPRequestHandler() = default;

void TSFTPRequestHandler::Handle(const TSFTPRequest& request, TSFTPReply& reply) {
  // Starts from an empty reply, so nothing of an earlier one is left; ReadDir relies on this when
  // it counts and appends names.
  reply = TSFTPReply();
  switch (request.Type) {
    case kSFTPOpen:
      Open(request, reply);
      break;
    case kSFTPClose:
      Close(request, reply);
      break;
    case kSFTPRead:
      Read(request, reply);
      break;
    case kSFTPWrite:
      Write(request, reply);
      break;
    case kSFTPLstat:
      StatPath(request, false, reply);
      break;
    case kSFTPStat:
      StatPath(request, true, reply);
      break;
    case kSFTPFstat:
      StatHandle(request, reply);
      break;
    case kSFTPSetstat:
      SetStatPath(request, reply);
      break;
    case kSFTPFsetstat:
      SetStatHandle(request, reply);
      break;
    case kSFTPOpendir:
      OpenDir(request, reply);
      break;
    case kSFTPReaddir:
      ReadDir(request, reply);
      break;
    case kSFTPRemove:
      Remove(request, false, reply);
      break;
    case kSFTPRmdir:
      Remove(request, true, reply);
      break;
    case kSFTPMkdir:
      MakeDir(request, reply);
      break;
    case kSFTPRealpath:
      RealPath(request, reply);
      break;
    case kSFTPRename:
      // For a rename the new path travels in Data.
      Rename(request.Path, request.Data, reply);
      break;
    case kSFTPReadlink:
    case kSFTPSymlink:
      // Links are neither shown nor made: a link is a way out of the folder.
      SetStatus(reply, kSFTPStatusPermissionDenied, "Links are not supported");
      break;
    case kSFTPExtended:
      Extended(request, reply);
      break;
    default:
      SetStatus(reply, kSFTPStatusOpUnsupported, "Operation unsupported");
      break;
  }
}

// Returns the object for a handle, or null with an error already in reply. The table keeps
// ownership, so the pointer is good only until the handle is closed.
TSFTPRequestHandler::TOpenHandle* TSFTPRequestHandler::Find(std::string_view handle,
                                                            TSFTPReply& reply) {
  if (handle.size() == 4) {
    uint32_t id = 0;
    // The cast to unsigned char matters: a byte from 0x80 up could otherwise be sign-extended and
    // overwrite the bytes before it.
    for (const char c : handle) id = (id << 8) | static_cast<unsigned char>(c);
    const auto it = handles_.find(id);
    if (it != handles_.end()) return it->second.get();
  }
  SetStatus(reply, kSFTPStatusFailure, "Invalid handle");
  return nullptr;
}

// Takes over the object and answers with its new handle. When it refuses, the object is destroyed
// on return, which closes it and gives its slot back.
bool TSFTPRequestHandler::AddHandle(std::unique_ptr<TOpenHandle> object, TSFTPReply& reply) {
  if (handles_.size() >= kMaxSFTPHandles) {
    SetStatus(reply, kSFTPStatusFailure, "Too many open handles");
    return false;
  }
  // Ids are never reused within a session, so a stale handle finds nothing.
  while (next_handle_ == 0 || handles_.count(next_handle_) != 0) ++next_handle_;
  const uint32_t id = next_handle_++;
  handles_.emplace(id, std::move(object));
  reply.Kind = TSFTPReply::TKind::Handle;
  reply.Handle = HandleText(id);
  return true;
}

// Opens a regular file in steps whose order matters: check the path, reserve a slot, open, check
// the type, and only then cut the file. Each failure before AddHandle releases what was taken so
// far.
void TSFTPRequestHandler::Open(const TSFTPRequest& request, TSFTPReply& reply) {
  RawByteString rel;
  if (!NormalizeSFTPPath(request.Path, rel)) return SetOutside(reply);
  if (rel.empty()) return SetStatus(reply, kSFTPStatusFailure, "Is a directory");
  auto object = std::make_unique<TOpenHandle>();
  if (!Reserve(*object, reply)) return;
  const bool read = (request.Flags & kSFTPOpenRead) != 0;
  const bool write = (request.Flags & kSFTPOpenWrite) != 0;
  // A request that asks for neither reading nor writing is opened for reading.
  int flags = read && write ? O_RDWR : (write ? O_WRONLY : O_RDONLY);
  // On Linux pwrite adds to the end of a file opened this way whatever offset it is given, so the
  // offsets sent to Write do not place the data.
  if ((request.Flags & kSFTPOpenAppend) != 0) flags |= O_APPEND;
  // Non-blocking, so that a FIFO in the folder cannot hold the session; such
  // entries are refused below anyway.
  flags |= O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const UnicodeString relative = Relative(rel);
  TFileDescriptor fd;
  if ((request.Flags & kSFTPOpenCreate) != 0) {
    const bool exclusive = (request.Flags & kSFTPOpenExclusive) != 0;
    const mode_t mode = (request.Attrs.Flags & kSFTPAttrPermissions) != 0
                            ? ClientMode(request.Attrs.Permissions)
                            : 0644;
    // An exclusive request goes to CreateNew and gets no second try through a link, since it asks
    // for a name that did not exist.
    fd = exclusive ? root_.CreateNew(relative, flags, mode)
                   : root_.OpenOrCreate(relative, flags, mode);
    if (!fd && errno == ELOOP && !exclusive) {
      // The name is a link: it is followed only while it stays beneath.
      fd = root_.Open(relative, flags);
    }
  } else {
    fd = root_.Open(relative, flags);
  }
  if (!fd) return SetErrno(reply, errno);
  struct stat st {};
  // Looks at the opened descriptor rather than the path, so the type checked is that of the very
  // object used later, even if the name has changed meanwhile.
  if (::fstat(fd.Get(), &st) != 0) return SetErrno(reply, errno);
  if (!S_ISREG(st.st_mode)) {
    return SetStatus(reply, kSFTPStatusFailure,
                     S_ISDIR(st.st_mode) ? "Is a directory" : "Not a regular file");
  }
  // The cut is not left to the open call: it waits until the file is known to be regular and its
  // set-id bits are gone. Without write access the flag has no effect.
  if ((request.Flags & kSFTPOpenTruncate) != 0 && write) {
    if (!ClearSetIdBits(fd.Get(), reply)) return;
    if (::ftruncate(fd.Get(), 0) != 0) return SetErrno(reply, errno);
  }
  object->Fd = std::move(fd);
  AddHandle(std::move(object), reply);
}

void TSFTPRequestHandler::Close(const TSFTPRequest& request, TSFTPReply& reply) {
  // Find has now made sure that the handle has four bytes and exists. The id is worked out again
  // because the table is erased by key.
  if (Find(request.Handle, reply) == nullptr) return;
  uint32_t id = 0;
  for (const char c : request.Handle) id = (id << 8) | static_cast<unsigned char>(c);
  // Destroys the object, which closes the descriptor and gives its budget slot back.
  handles_.erase(id);
  SetOk(reply);
}

// Reads at the offset in the request without moving a file position, so reads may come in any
// order. The data in the reply points into buffer_ and must be sent or copied before the next Read
// on this handler.
void TSFTPRequestHandler::Read(const TSFTPRequest& request, TSFTPReply& reply) {
  TOpenHandle* h = Find(request.Handle, reply);
  if (h == nullptr) return;
  if (h->Dir.IsOpen()) return SetStatus(reply, kSFTPStatusFailure, "Is a directory");
  // The file offset type is signed, so a larger value would turn negative in the cast below.
  if (request.Offset > static_cast<uint64_t>(INT64_MAX)) return SetErrno(reply, EINVAL);
  // A longer request is not refused but answered with fewer bytes; the client asks for the rest.
  const size_t length = request.Length < kMaxSFTPRead ? request.Length : kMaxSFTPRead;
  if (buffer_.size() < length) buffer_.resize(length);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(h->Fd.Get(), buffer_.data() + done, length - done,
                              static_cast<off_t>(request.Offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes already read are delivered as a short read; an error that persists shows when the
      // client reads on from there.
      if (done > 0) break;
      return SetErrno(reply, errno);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  // A request for zero bytes is answered with empty data, not with end of file.
  if (done == 0 && length > 0) return SetStatus(reply, kSFTPStatusEof, "End of file");
  reply.Kind = TSFTPReply::TKind::Data;
  reply.Data = std::string_view(buffer_.data(), done);
}

// Writes the whole block at the given offset or reports an error. After an error part of the block
// may already be in the file.
void TSFTPRequestHandler::Write(const TSFTPRequest& request, TSFTPReply& reply) {
  TOpenHandle* h = Find(request.Handle, reply);
  if (h == nullptr) return;
  if (h->Dir.IsOpen()) return SetStatus(reply, kSFTPStatusFailure, "Is a directory");
  const uint64_t size = request.Data.size();
  // Subtracting on the right avoids a sum that could wrap around: an offset of INT64_MAX passes
  // only with no data.
  if (request.Offset > static_cast<uint64_t>(INT64_MAX) - size) return SetErrno(reply, EFBIG);
  // Repeated for each write, because the bits may have been set by someone else since the file was
  // opened.
  if (!ClearSetIdBits(h->Fd.Get(), reply)) return;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(h->Fd.Get(), request.Data.data() + done, size - done,
                               static_cast<off_t>(request.Offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return SetErrno(reply, errno);
    }
    done += static_cast<size_t>(n);
  }
  SetOk(reply);
}

// With follow set the entry a link leads to is described, otherwise the link itself. The base
// folder has no name below itself, so it is read through its own descriptor.
void TSFTPRequestHandler::StatPath(const TSFTPRequest& request, bool follow, TSFTPReply& reply) {
  RawByteString rel;
  if (!NormalizeSFTPPath(request.Path, rel)) return SetOutside(reply);
  struct stat st {};
  if (rel.empty()) {
    if (::fstat(root_.Handle(), &st) != 0) return SetErrno(reply, errno);
  } else if (follow) {
    // O_PATH only locates the entry: it needs no read permission on it and does not open a FIFO or
    // device.
    const TFileDescriptor fd = root_.Open(Relative(rel), O_PATH);
    if (!fd || ::fstat(fd.Get(), &st) != 0) return SetErrno(reply, errno);
  } else if (!root_.Stat(Relative(rel), st)) {
    return SetErrno(reply, errno);
  }
  reply.Kind = TSFTPReply::TKind::Attrs;
  reply.Attrs = AttributesOf(st);
}

void TSFTPRequestHandler::StatHandle(const TSFTPRequest& request, TSFTPReply& reply) {
  TOpenHandle* h = Find(request.Handle, reply);
  if (h == nullptr) return;
  struct stat st {};
  if (::fstat(h->Descriptor(), &st) != 0) return SetErrno(reply, errno);
  reply.Kind = TSFTPReply::TKind::Attrs;
  reply.Attrs = AttributesOf(st);
}

// All refusals come before the first change, so an unsupported request alters nothing. The mode is
// set before the times; if setting the times fails, the new mode stays. The descriptor may be an
// O_PATH one from SetStatPath, on which plain fchmod fails, so the helpers used here must cope
// with both kinds.
void TSFTPRequestHandler::ApplyAttributes(int fd, const TSFTPAttributes& attrs, TSFTPReply& reply) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SetErrno(reply, errno);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return SetStatus(reply, kSFTPStatusPermissionDenied, "Not a regular file or folder");
  }
  // Only times and mode are set; a size or owner the client merely repeats
  // is accepted, as some clients send every attribute back.
  if ((attrs.Flags & kSFTPAttrSize) != 0 && attrs.Size != static_cast<uint64_t>(st.st_size)) {
    return SetStatus(reply, kSFTPStatusOpUnsupported, "Changing the size is not supported");
  }
  if ((attrs.Flags & kSFTPAttrUidGid) != 0 && (attrs.Uid != st.st_uid || attrs.Gid != st.st_gid)) {
    return SetStatus(reply, kSFTPStatusOpUnsupported, "Changing the owner is not supported");
  }
  if ((attrs.Flags & kSFTPAttrPermissions) != 0 &&
      !ChangeFileMode(fd, ClientMode(attrs.Permissions))) {
    return SetErrno(reply, errno);
  }
  if ((attrs.Flags & kSFTPAttrTimes) != 0 &&
      !ChangeFileTimes(fd, static_cast<time_t>(attrs.Atime), static_cast<time_t>(attrs.Mtime))) {
    return SetErrno(reply, errno);
  }
  SetOk(reply);
}

void TSFTPRequestHandler::SetStatPath(const TSFTPRequest& request, TSFTPReply& reply) {
  RawByteString rel;
  if (!NormalizeSFTPPath(request.Path, rel)) return SetOutside(reply);
  // O_PATH allows changing an entry that may not be read, such as one with mode 0200.
  const TFileDescriptor fd = root_.Open(Relative(rel), O_PATH);
  if (!fd) return SetErrno(reply, errno);
  ApplyAttributes(fd.Get(), request.Attrs, reply);
}

void TSFTPRequestHandler::SetStatHandle(const TSFTPRequest& request, TSFTPReply& reply) {
  TOpenHandle* h = Find(request.Handle, reply);
  if (h == nullptr) return;
  ApplyAttributes(h->Descriptor(), request.Attrs, reply);
}

// The slot is reserved before the folder is opened, as in Open. O_DIRECTORY makes the open fail
// for anything but a folder.
void TSFTPRequestHandler::OpenDir(const TSFTPRequest& request, TSFTPReply& reply) {
  RawByteString rel;
  if (!NormalizeSFTPPath(request.Path, rel)) return SetOutside(reply);
  auto object = std::make_unique<TOpenHandle>();
  if (!Reserve(*object, reply)) return;
  if (!object->Dir.Open(root_.Open(Relative(rel), O_RDONLY | O_DIRECTORY | O_NONBLOCK))) {
    return SetErrno(reply, errno);
  }
  object->AtRoot = rel.empty();
  AddHandle(std::move(object), reply);
}

// Returns the next batch of names; the stream keeps its place between requests. Skipped entries do
// not count towards the batch, so a long run of links cannot produce an empty reply before the
// folder has ended.
void TSFTPRequestHandler::ReadDir(const TSFTPRequest& request, TSFTPReply& reply) {
  TOpenHandle* h = Find(request.Handle, reply);
  if (h == nullptr) return;
  if (!h->Dir.IsOpen()) return SetStatus(reply, kSFTPStatusFailure, "Not a directory");
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  RawByteString name;
  while (!h->Done && reply.Names.size() < kSFTPNamesPerReply) {
    if (!h->Dir.Next(name)) {
      if (errno != 0 && reply.Names.empty()) return SetErrno(reply, errno);
      h->Done = true;
      break;
    }
    struct stat st {};
    bool found;
    if (h->AtRoot && name == "..") {
      // Nothing above the base folder shows: ".." is the folder itself.
      found = ::fstat(root_.Handle(), &st) == 0;
    } else {
      found = TConfinedFolder::StatEntry(h->Dir.Handle(), name, st);
    }
    // Gone meanwhile, or a link: links are not shown, as they are neither
    // read nor made.
    if (!found || S_ISLNK(st.st_mode)) continue;
    reply.Names.push_back(TSFTPName{name, SFTPLongName(name, st, now), AttributesOf(st)});
  }
  // SFTP ends a listing with a status, so the last names go out first and the end of file follows
  // on the next request.
  if (reply.Names.empty()) return SetStatus(reply, kSFTPStatusEof, "End of directory");
  reply.Kind = TSFTPReply::TKind::Names;
}

void TSFTPRequestHandler::Remove(const TSFTPRequest& request, bool folder, TSFTPReply& reply) {
  RawByteString rel;
  // An empty path is the base folder itself, which must not be removed.
  if (!NormalizeSFTPPath(request.Path, rel) || rel.empty()) return SetOutside(reply);
  const UnicodeString relative = Relative(rel);
  if (!(folder ? root_.RemoveFolder(relative) : root_.DeleteFile(relative))) {
    return SetErrno(reply, errno);
  }
  SetOk(reply);
}

void TSFTPRequestHandler::MakeDir(const TSFTPRequest& request, TSFTPReply& reply) {
  RawByteString rel;
  if (!NormalizeSFTPPath(request.Path, rel)) return SetOutside(reply);
  if (rel.empty()) return SetErrno(reply, EEXIST);
  const mode_t mode = (request.Attrs.Flags & kSFTPAttrPermissions) != 0
                          ? ClientMode(request.Attrs.Permissions)
                          : 0755;
  // The process umask may take further rights away from the mode, as for any newly made folder.
  if (!root_.MakeFolder(Relative(rel), mode)) return SetErrno(reply, errno);
  SetOk(reply);
}

// Works on the text alone: "." gives "/", and "a/../b" gives "/b". The result is not checked to
// exist, and the base folder's real place does not show.
void TSFTPRequestHandler::RealPath(const TSFTPRequest& request, TSFTPReply& reply) {
  RawByteString rel;
  if (!NormalizeSFTPPath(request.Path, rel)) return SetOutside(reply);
  const RawByteString path = "/" + rel;
  reply.Kind = TSFTPReply::TKind::Names;
  reply.Names.push_back(TSFTPName{path, path, TSFTPAttributes()});
}

// Serves both the plain rename and the posix-rename extension. The base folder can be neither
// source nor target.
void TSFTPRequestHandler::Rename(std::string_view from, std::string_view to, TSFTPReply& reply) {
  RawByteString from_rel, to_rel;
  if (!NormalizeSFTPPath(from, from_rel) || !NormalizeSFTPPath(to, to_rel) || from_rel.empty() ||
      to_rel.empty()) {
    return SetOutside(reply);
  }
  RawByteString from_name, to_name;
  // Both parent folders are held open and the rename uses only the last names relative to them, so
  // a folder swapped along the path in the meantime cannot redirect it.
  const TFileDescriptor from_parent = root_.OpenParent(Relative(from_rel), from_name);
  if (!from_parent) return SetErrno(reply, errno);
  const TFileDescriptor to_parent = root_.OpenParent(Relative(to_rel), to_name);
  if (!to_parent) return SetErrno(reply, errno);
  // A rename never replaces what the new name holds.
  if (!RenameNoReplaceAt(from_parent.Get(), from_name.c_str(), to_parent.Get(), to_name.c_str(),
                         true)) {
    return SetErrno(reply, errno);
  }
  SetOk(reply);
}

void TSFTPRequestHandler::Extended(const TSFTPRequest& request, TSFTPReply& reply) {
  // OpenSSH's client renames through this extension when it is offered; it
  // behaves as the plain rename does and never replaces an existing name.
  if (request.Extension == "posix-rename@openssh.com") {
    return Rename(request.Path, request.Data, reply);
  }
  // The sizes this server takes, so that clients move data in requests as
  // large as fit: the packet, a read, a write, and the open handles.
  if (request.Extension == "limits@openssh.com") {
    reply.Kind = TSFTPReply::TKind::Extended;
    reply.Body.clear();
    for (const uint64_t limit : {uint64_t{kMaxSFTPPacket}, uint64_t{kMaxSFTPTransfer},
                                 uint64_t{kMaxSFTPTransfer}, uint64_t{kMaxSFTPHandles}}) {
      // Each limit is written as eight bytes, highest first, 32 bytes in all; 1024 would be six
      // zero bytes, then 4 and 0.
      for (int shift = 56; shift >= 0; shift -= 8) reply.Body += static_cast<char>(limit >> shift);
    }
    return;
  }
  SetStatus(reply, kSFTPStatusOpUnsupported, "Operation unsupported");
}

}  // namespace vantorell
