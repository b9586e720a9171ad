/*
 * Offers Windows-style file calls on top of POSIX ones: searches, attributes, file age, existence
 * tests, renaming and disk space, followed by thin wrappers that take encoded paths directly. A
 * search starts in FindFirstW, which has RawFindFirst set up the state and RawFindNextEntry read
 * the first wildcard match; FillEntryData then completes the record, as it does for each
 * FindNextW. The age and existence tests are built on the same search. Failure reasons travel in
 * errno, which is why several functions clear, save or restore it around other calls.
 */
#include "system/file_api.h"

#include <dirent.h>
#include <fcntl.h>
#include <fenv.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/checkpoints.h"
#include "foundation/descriptor_io.h"
#include "foundation/path_utils.h"
#include "system/file_times.h"
#include "system/host_utils.h"

namespace vantorell {

thread_local bool ThreadCaseSensitiveFileNames = false;

// State of one search, owned by the record's FindHandle. Resetting that handle runs the
// destructor, which closes the directory stream and so ends the search.
struct TUnixFindData {
  size_t name_pos = 0;  // length of the pattern's folder part, up to and including the last "/"
  // Stays null until the first RawFindNextEntry, so a folder that cannot be opened is reported
  // there and not by RawFindFirst.
  DIR* dir = nullptr;
  RawByteString pattern;  // empty for a search without wildcards
  uint8_t kind = 0;
  uint32_t search_attr = 0;
  RawByteString folder;  // the record's Folder in UTF-8, against which entries are resolved
  ~TUnixFindData() {
    if (dir) closedir(dir);
  }
};

// These members are defaulted here, where TUnixFindData is complete: destroying or moving the
// handle must be able to delete it.
TRawSearchRec::TRawSearchRec() = default;
TRawSearchRec::~TRawSearchRec() = default;
TRawSearchRec::TRawSearchRec(TRawSearchRec&&) noexcept = default;
TRawSearchRec& TRawSearchRec::operator=(TRawSearchRec&&) noexcept = default;

namespace {

constexpr uint32_t kFullAttrMask = 0x1FF;

bool HasWildcards(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// Length in bytes of the UTF-8 sequence that starts at s[i]; a byte that does
// not start a well-formed sequence counts as one character.
size_t CodePointLength(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation byte such
  // as 0xA9 fits no case and counts as 1.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text counts byte by byte, so callers cannot step past the
  // end.
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

}  // namespace

// True when the pattern covers the whole name. Letters are compared byte for byte, so case
// matters, and "*.*" needs a real dot: "abc" does not match it.
bool NameMatchesPattern(std::string_view name, std::string_view pattern) {
  // Iterative glob with one back-track point for the last "*".
  size_t n = 0, p = 0;
  size_t star_p = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // A later "*" replaces the earlier back-track point. That is enough, because whatever the
      // earlier one could still swallow, the later one can swallow as well.
      star_p = p++;
      star_n = n;
      continue;
    }
    if (p < pattern.size()) {
      const size_t pl = CodePointLength(pattern, p);
      const size_t nl = CodePointLength(name, n);
      // "?" takes one whole character, so it matches a two-byte letter too.
      if (pattern[p] == '?') {
        p += 1;
        n += nl;
        continue;
      }
      if (pl == nl && pattern.compare(p, pl, name.substr(n, nl)) == 0) {
        p += pl;
        n += nl;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    // Mismatch: the last "*" swallows one more character and matching resumes behind it. For
    // "abcb" against "*b" the "b" at 1 matches, but the pattern is then used up with "cb" left
    // over; star_n moves to 2, then 3, where the final "b" fits.
    p = star_p + 1;
    star_n += CodePointLength(name, star_n);
    n = star_n;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

uint32_t WinAttrFromStat(const struct stat& st, std::string_view name, bool link_to_folder) {
  uint32_t attr = faArchive;
  const mode_t type = st.st_mode & S_IFMT;
  if (type == S_IFDIR) attr |= faDirectory;
  // The test of the second character keeps "." and ".." from being marked hidden.
  if (name.size() > 1 && name[0] == '.' && name[1] != '.') attr |= faHidden;
  // Only the owner's write bit counts, whoever asks: mode 0464 is read-only here although the
  // group may write.
  if ((st.st_mode & S_IWUSR) == 0) attr |= faReadOnly;
  if (type == S_IFSOCK || type == S_IFBLK || type == S_IFCHR || type == S_IFIFO) attr |= faSysFile;
  if (type == S_IFLNK) {
    attr |= faSymLink;
    if (link_to_folder) attr |= faDirectory;
  }
  return attr;
}

// A link to a folder gets both faSymLink and faDirectory. A dangling link makes stat fail and
// counts as no folder, which leaves errno set although this function succeeds.
uint32_t LinuxToWinAttr(const RawByteString& full_path, const RawByteString& name,
                        const struct stat& st) {
  bool link_to_folder = false;
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    link_to_folder = stat(full_path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
  }
  return WinAttrFromStat(st, name, link_to_folder);
}

uint32_t FileTypeAttributes(uint32_t mode) noexcept {
  // Keeps the file type and drops the permissions: a folder with mode 040755 is 0x41ED, which
  // leaves 0x4000. A regular file falls to the default and adds nothing.
  switch (mode & 0xF000) {
    case 0x1000:
      return faFifo;
    case 0xC000:
      return faSocket;
    case 0x2000:
    case 0x6000:
      return faDevice;
    case 0xA000:
      return faSymLink;
    case 0x4000:
      return faDirectory;
    default:
      return 0;
  }
}

uint32_t UnixModeToAttributes(uint32_t mode) {
  CP("UM2A");
  const uint32_t attr = FileTypeAttributes(mode);
  CP("UM2AX");
  return attr;
}

namespace {

// Back end: starts a search; false with errno telling why (0: nothing found).
bool RawFindFirst(const RawByteString& path, uint32_t attr, TRawSearchRec& r) {
  if (path.empty()) return false;
  auto fd = std::make_unique<TUnixFindData>();
  // The bits of 0x21 are allowed whatever the caller asked for. Only the branch without wildcards
  // tests this mask; wildcard matches are returned whatever their attributes.
  fd->search_attr = attr | 0x21;
  const size_t slash = path.rfind('/');
  // Wildcards count in the last component only; a folder may have "*" or
  // "?" in its name.
  if (!HasWildcards(slash == RawByteString::npos ? path : path.substr(slash + 1))) {
    struct stat st {};
    // Unless the caller asks for faSymLink, the link's target is tested, so a dangling link is not
    // found. FillEntryData later describes the link itself in both cases.
    const int rc =
        (fd->search_attr & faSymLink) ? lstat(path.c_str(), &st) : stat(path.c_str(), &st);
    if (rc != 0) return false;
    r.Name = (path == "/" || slash == RawByteString::npos) ? path : path.substr(slash + 1);
    if (r.Name.empty()) r.Name = path;
    const uint32_t a = LinuxToWinAttr(path, r.Name, st);
    if ((a & ~fd->search_attr) != 0) {
      // An entry with an attribute that was not asked for counts as absent. Clearing errno, which
      // LinuxToWinAttr may have set, makes FindFirstW report "file not found".
      errno = 0;
      return false;
    }
    r.Attr = a;
    r.FindHandle = std::move(fd);
    return true;
  }
  fd->name_pos = slash == RawByteString::npos ? 0 : slash + 1;
  fd->pattern = path;
  r.FindHandle = std::move(fd);
  return true;
}

// Reads the next entry of a wildcard search; false with errno 0 at the end.
bool RawFindNextEntry(TRawSearchRec& r) {
  TUnixFindData* fd = r.FindHandle.get();
  // A search without wildcards has just the one entry that RawFindFirst delivered, so any further
  // read is the end.
  if (!fd || fd->pattern.empty()) {
    errno = 0;
    return false;
  }
  if (!fd->dir) {
    const RawByteString folder = fd->name_pos ? fd->pattern.substr(0, fd->name_pos) : "./";
    fd->dir = opendir(folder.c_str());
    if (!fd->dir) return false;
  }
  const std::string_view mask = std::string_view(fd->pattern).substr(fd->name_pos);
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* e = readdir(fd->dir);
    if (!e) return false;
    // "." and ".." come through as well when the mask fits them, as "*" does.
    if (NameMatchesPattern(e->d_name, mask)) {
      r.Name = e->d_name;
      return true;
    }
  }
}

// Needs a live FindHandle whose folder is already set, because the entry's full path is built from
// it.
void FillEntryData(TSearchRecW& rec) {
  CP("CUSD");
  rec.Attr = 0;
  // Attr 0 and Size -1 remain when lstat fails, for instance because the entry vanished after it
  // was listed. Both halves of the size in FindData are then 0xFFFFFFFF.
  rec.Size = -1;
  rec.Name = FileNameDecode(rec.RawRec.Name);
  rec.FindData = WIN32_FIND_DATAW{};
  CP("CUSD1");
  const RawByteString& raw = rec.RawRec.Name;
  const RawByteString& folder = rec.RawRec.FindHandle->folder;
  RawByteString full;
  if (raw == "/") {
    full = raw;
  } else if (folder == "/") {
    full = "/" + raw;
  } else {
    full = JoinWithSeparator(folder, raw, "/");
  }
  CP("CUSD2");
  if (lstat(full.c_str(), &rec.StatBuf) != 0) {
    CP("CUSD3");
    std::memset(&rec.StatBuf, 0, sizeof rec.StatBuf);
  } else {
    CP("CUSD4");
    const struct stat& st = rec.StatBuf;
    rec.Attr = LinuxToWinAttr(full, raw, st);
    CP("CUSD5");
    rec.Attr |= UnixModeToAttributes(st.st_mode);
    CP("CUSD6");
    rec.Size = st.st_size;
    CP("CUSD7");
    rec.FindData.ftLastWriteTime =
        Int64ToFileTime(UnixTimeToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
    // The creation time is filled from the time of the last status change, so a chmod or rename
    // can move it.
    rec.FindData.ftCreationTime =
        Int64ToFileTime(UnixTimeToFileTime(st.st_ctim.tv_sec, st.st_ctim.tv_nsec));
    rec.FindData.ftLastAccessTime =
        Int64ToFileTime(UnixTimeToFileTime(st.st_atim.tv_sec, st.st_atim.tv_nsec));
    CP("CUSD8");
  }
  CP("CUSDA");
  const auto size = static_cast<uint64_t>(rec.Size);
  // A size of 5368709120 (5 GiB) splits into high 1 and low 1073741824.
  rec.FindData.nFileSizeHigh = static_cast<uint32_t>(size >> 32);
  rec.FindData.nFileSizeLow = static_cast<uint32_t>(size);
  CP("CUSDB");
  rec.FindData.dwFileAttributes = rec.Attr;
  CP("CUSDX");
}

}  // namespace

// Returns 0 with the first entry in the record, or a Windows error code with an emptied record and
// errno kept. A search already running in the record is ended first.
int32_t FindFirstW(const UnicodeString& path_in, int32_t attr, TSearchRecW& rec, int32_t,
                   bool plain_name) {
  rec = TSearchRecW{};
  UnicodeString path = ExtendedLengthPath(path_in);
  // "/tmp/" is searched as "/tmp", or its last component would be empty; "/" itself stays.
  if (path.size() > 1 && path.back() == u'/') path.pop_back();
  // Entries are always resolved against the folder part: the back end only
  // matches wildcards in the last component.
  (void)plain_name;
  rec.Folder = ExtractFilePathEx(path);
  // RawFindFirst can fail without a failed system call, and an old errno would then pass for the
  // reason.
  errno = 0;
  if (!RawFindFirst(FileNameEncode(path), static_cast<uint32_t>(attr) & 0x7FFFFFFF, rec.RawRec) ||
      (!rec.RawRec.FindHandle->pattern.empty() && !RawFindNextEntry(rec.RawRec))) {
    const int32_t code = ErrnoToWinError(errno, ERROR_ACCESS_DENIED);
    // Emptying the record may close a directory stream, which can change errno.
    const int saved = errno;
    rec = TSearchRecW{};
    errno = saved;
    return code == 0 ? static_cast<int32_t>(ERROR_FILE_NOT_FOUND) : code;
  }
  // The handle exists only after RawFindFirst, and FillEntryData reads the folder from it, so this
  // assignment has to stand between them.
  rec.RawRec.FindHandle->folder = FileNameEncode(rec.Folder);
  FillEntryData(rec);
  return 0;
}

// An error leaves the search open, so FindCloseW is still due. After the end the handle is gone,
// and further calls return ERROR_NO_MORE_FILES again.
int32_t FindNextW(TSearchRecW& rec) {
  errno = 0;
  if (!RawFindNextEntry(rec.RawRec)) {
    const int32_t code = ErrnoToWinError(errno, ERROR_ACCESS_DENIED);
    if (code != 0) return code;
    rec.RawRec.FindHandle.reset();  // the end: release the directory stream at once
    return ERROR_NO_MORE_FILES;
  }
  FillEntryData(rec);
  return 0;
}

void FindCloseW(TSearchRecW& rec) {
  rec.RawRec.FindHandle.reset();
  rec.RawRec.Name.clear();
  rec.Name.clear();
  rec.Folder.clear();
}

// The last component may hold wildcards, in which case the first match supplies the time. On
// failure the age is left untouched.
bool FileAgeW(const UnicodeString& path, TDateTime& age, bool) {
  CP("FilAg");
  TSearchRecW rec;
  const int32_t rc = FindFirstW(path, kFullAttrMask, rec, 0, true);
  CP("FilAg1");
  if (rc != 0) return false;
  age = FileTimeToDateTime(FileTimeToInt64(rec.FindData.ftLastWriteTime));
  CP("FilAg2");
  FindCloseW(rec);
  CP("FilAg3");
  CP("FilAgX");
  return true;
}

int32_t FileAgeDosW(const UnicodeString& path) {
  TSearchRecW rec;
  if (FindFirstW(path, kFullAttrMask, rec, 0, true) != 0) return -1;
  const int32_t dos = FileTimeToLocalDosDateTime(FileTimeToInt64(rec.FindData.ftLastWriteTime));
  FindCloseW(rec);
  return dos;
}

bool FileExistsW(const UnicodeString& path) {
  CP("FilEx");
  TDateTime age = 0;
  bool result = FileAgeW(path, age);
  CP("FilEx2");
  if (!result) {
    if (GetLastError() == ERROR_ACCESS_DENIED) {
      CP("FilEx3");
      // A name that may not be looked up may still open.
      result = FileExistsByOpen(path);
    }
  } else {
    // DirectoryExistsW writes errno on every path, ENOTDIR for an ordinary file, so the value from
    // the successful look-up is put back afterwards.
    const int saved = errno;
    CP("FilEx4");
    if (DirectoryExistsW(path)) result = false;
    errno = saved;
  }
  CP((result ? u"Ex:" : u"Nx:") + ExtractFileNameEx(path));
  return result;
}

// A link to a folder counts as a folder, since FileGetAttrW sets faDirectory for it. Each outcome
// leaves errno set: 0 on success, otherwise the reason.
bool DirectoryExistsW(const UnicodeString& path, bool) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  if (path == u"/") {
    errno = 0;
    return true;
  }
  const int32_t attr = FileGetAttrW(path);
  if (attr == -1) return false;  // errno from the failed status query
  if ((attr & faDirectory) == 0) {
    errno = ENOTDIR;
    return false;
  }
  errno = 0;
  return true;
}

int32_t FileGetAttrW(const UnicodeString& path) {
  const RawByteString p = FileNameEncode(ExtendedLengthPath(path));
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0 && stat(p.c_str(), &st) != 0) return -1;
  const size_t slash = p.rfind('/');
  const RawByteString name = slash == RawByteString::npos ? p : p.substr(slash + 1);
  return static_cast<int32_t>(LinuxToWinAttr(p, name, st));
}

int32_t FileSetAttrW(const UnicodeString&, int32_t) { return 0; }

bool IsRegularDataFile(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  struct statfs fs {};
  if (fstatfs(fd, &fs) != 0) return false;
  // These file systems present kernel state as regular files, so S_ISREG alone would let them
  // through.
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
      errno = EINVAL;
      return false;
    default:
      return true;
  }
}

bool DeleteFileW(const UnicodeString& path) {
  const int32_t attr = FileGetAttrW(path);
  // A failed query gives -1, which has every bit set, the folder bit included. Testing for attr >
  // 0 sends that case on to unlink, whose errno names the real reason. A link to a folder is
  // refused like a folder.
  if (attr > 0 && (attr & faDirectory)) {
    errno = EISDIR;
    return false;
  }
  return unlink(FileNameEncode(ExtendedLengthPath(path)).c_str()) == 0;
}

// An existing file at the new path is replaced, as POSIX rename does.
bool RenameFileW(const UnicodeString& old_path, const UnicodeString& new_path) {
  if (rename(FileNameEncode(ExtendedLengthPath(old_path)).c_str(),
             FileNameEncode(ExtendedLengthPath(new_path)).c_str()) == 0) {
    return true;
  }
  SetLastError(ErrnoToWinError(errno, ERROR_ACCESS_DENIED));
  return false;
}

bool CreateDirectoryW(const UnicodeString& path, const void*) {
  // The process's creation mask narrows 0777: under 022 the folder gets 0755. Only the last
  // component is created.
  if (mkdir(FileNameEncode(ExtendedLengthPath(path)).c_str(), 0777) == 0) return true;
  SetLastError(ErrnoToWinError(errno, ERROR_ACCESS_DENIED));
  return false;
}

// Returns -1 on success and 0 on failure, unlike the search functions, where 0 is success.
int32_t GetDiskFreeSpaceExW(const UnicodeString& path, uint64_t& free_for_caller, uint64_t& total,
                            uint64_t* total_free) {
  struct statvfs sv {};
  if (statvfs(FileNameEncode(ExtendedLengthPath(path)).c_str(), &sv) != 0) return 0;
  const uint64_t unit = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
  // f_bavail leaves out the blocks reserved for privileged users, while f_bfree below includes
  // them. Widening before the multiplication keeps large volumes from overflowing.
  free_for_caller = static_cast<uint64_t>(sv.f_bavail) * unit;
  total = static_cast<uint64_t>(sv.f_blocks) * unit;
  if (total_free) *total_free = static_cast<uint64_t>(sv.f_bfree) * unit;
  return -1;
}

// This and the following path functions use the bytes as given, without ExtendedLengthPath, and
// leave the failure reason in errno.
bool PathStatus(const RawByteString& path, struct stat& status, bool follow_link) {
  return (follow_link ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status)) == 0;
}

int OpenPath(const RawByteString& path, int flags, mode_t mode) {
  // O_CLOEXEC keeps the descriptor out of programs that a child process executes.
  return RetryOnInterrupt([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
}

int CreateNewPath(const RawByteString& path, int flags, mode_t mode) {
  // Fails with EEXIST when the name is taken, even by a dangling link, so a descriptor returned
  // here belongs to a newly made file.
  return OpenPath(path, flags | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
}

bool RemovePath(const RawByteString& path) { return ::unlink(path.c_str()) == 0; }

bool RenamePath(const RawByteString& from, const RawByteString& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// Fails when the new name exists, whereas RenamePath replaces it.
bool LinkPath(const RawByteString& from, const RawByteString& to) {
  return ::link(from.c_str(), to.c_str()) == 0;
}

RawByteString ReadLinkPath(const RawByteString& path) {
  RawByteString target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n <= 0) return RawByteString();
    // readlink cuts a long target without an error, so a full buffer may mean a cut one. A target
    // of 300 bytes fills the first 256, the buffer doubles to 512, and the second call returns
    // 300.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

bool MakeFolderPath(const RawByteString& path, mode_t mode) {
  return ::mkdir(path.c_str(), mode) == 0;
}

bool RemoveFolderPath(const RawByteString& path) { return ::rmdir(path.c_str()) == 0; }

int64_t FileSeek(int handle, int64_t offset, int32_t origin) {
  // Any origin other than 1 or 2 counts from the start of the file.
  const int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
  return lseek(handle, offset, whence);
}

// Floating-point errors such as a division by zero then yield infinity or NaN instead of raising
// SIGFPE in the calling thread.
void InitializeFileApi() { fedisableexcept(FE_ALL_EXCEPT); }

}  // namespace vantorell
