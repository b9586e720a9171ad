#pragma once
// The Win32/SysUtils-style file and folder calls over UTF-16 paths on Linux:
// find-first/next/close with Windows attribute bits and FILETIMEs, file and
// folder tests, file age, attributes, delete, rename, create folder and free
// space. Paths are UTF-8 towards the system.
//
// No call raises for a missing or unreadable path: each reports by its result
// and the calling thread's last error (foundation/last_error.h). A search
// belongs to the thread that started it; searches share nothing.
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "foundation/last_error.h"
#include "foundation/types.h"

namespace vantorell {

// Windows attribute bits as produced on Linux.
enum : uint32_t {
  faReadOnly = 0x01,    // the owner may not write
  faHidden = 0x02,      // ".name" (not "." or "..")
  faSysFile = 0x04,     // socket, device or named pipe
  faDirectory = 0x10,   // a folder, or a link to one
  faArchive = 0x20,     // always set
  faSymLink = 0x400,    // a symbolic link (reparse point)
  faFifo = 0x100000,    // named pipe
  faDevice = 0x200000,  // character or block device
  faSocket = 0x400000,  // socket
};

struct FILETIME {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
};
inline int64_t FileTimeToInt64(const FILETIME& ft) {
  return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}
inline FILETIME Int64ToFileTime(int64_t v) {
  return FILETIME{static_cast<uint32_t>(static_cast<uint64_t>(v)),
                  static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32)};
}

// The 44-byte Win32 find data without its name arrays.
struct WIN32_FIND_DATAW {
  uint32_t dwFileAttributes;
  FILETIME ftCreationTime;  // status-change time on Linux
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  uint32_t nFileSizeHigh;
  uint32_t nFileSizeLow;
  uint32_t dwReserved0;
  uint32_t dwReserved1;
};
static_assert(sizeof(WIN32_FIND_DATAW) == 44);

// The state of one open search (owned through TRawSearchRec).
struct TUnixFindData;

// The back end's single-byte find record.
struct TRawSearchRec {
  int64_t Time = 0;
  int64_t Size = 0;
  uint32_t Attr = 0;
  RawByteString Name;
  uint32_t ExcludeAttr = 0;
  std::unique_ptr<TUnixFindData> FindHandle;
  uint32_t Mode = 0;
  TRawSearchRec();
  ~TRawSearchRec();
  TRawSearchRec(TRawSearchRec&&) noexcept;
  TRawSearchRec& operator=(TRawSearchRec&&) noexcept;
};

// The find record. Move-only: it may own an open directory stream, which its
// destruction releases as FindCloseW would.
struct TSearchRecW {
  int64_t Size = 0;  // -1 while unknown; a link's own size for a link
  uint32_t Attr = 0;
  UnicodeString Name;  // without folder
  WIN32_FIND_DATAW FindData{};
  TRawSearchRec RawRec;
  UnicodeString Folder;    // the folder against which Name is resolved
  struct stat StatBuf {};  // lstat of the entry; zero when unreadable
};

// Bits 0x01 to 0x400 from a status record (lstat of full_path); name is the
// entry's own name for the hidden rule.
uint32_t LinuxToWinAttr(const RawByteString& full_path, const RawByteString& name,
                        const struct stat& st);
// The same from the status record alone; link_to_folder tells whether a link
// leads to a folder (folder bit).
uint32_t WinAttrFromStat(const struct stat& st, std::string_view name, bool link_to_folder);
// The one extra bit of the file type in mode: FIFO, socket, device, link or
// folder.
uint32_t UnixModeToAttributes(uint32_t mode);
// UnixModeToAttributes without its checkpoints, for loops over many entries.
uint32_t FileTypeAttributes(uint32_t mode) noexcept;

// "*" any run (the empty one included), "?" one character (one UTF-8 code
// point), anything else itself, case-sensitively; the whole name must match.
bool NameMatchesPattern(std::string_view name, std::string_view pattern);

// Path unchanged: Linux has no length limit to lift.
inline const UnicodeString& ExtendedLengthPath(const UnicodeString& path) { return path; }

// Starts a search for a folder plus a name or a pattern ("*" any run, "?"
// one character, case-sensitive) in the last component. 0 and Rec filled
// when an entry was found; 2 when nothing matches; otherwise the Windows code
// of the failing system call. Attr restricts only searches without
// wildcards. With plain_name the path names one entry. A failed search holds
// nothing.
int32_t FindFirstW(const UnicodeString& path, int32_t attr, TSearchRecW& rec, int32_t reserved = 0,
                   bool plain_name = false);
// 0 and the next entry; 18 when there is none (the directory stream is then
// released at once); or the Windows code of a system failure.
int32_t FindNextW(TSearchRecW& rec);
// Releases the search and empties Name and Folder; harmless after a failed
// FindFirstW or after FindNextW returned 18.
void FindCloseW(TSearchRecW& rec);

// True when Path exists; Age is its modification time in UTC.
bool FileAgeW(const UnicodeString& path, TDateTime& age, bool reserved = false);
// The modification time of Path as a packed DOS date-time in local time, or
// -1 when Path does not exist.
int32_t FileAgeDosW(const UnicodeString& path);
// True for an existing entry that is not a folder.
bool FileExistsW(const UnicodeString& path);
// True when the open file Fd holds data that its size describes: a regular
// file, and not one of the kernel's own file systems (/proc, /sys and the
// like), whose sizes say nothing about what a read gives. False, with errno
// set, for a named pipe, device, socket or folder and for those files.
bool IsRegularDataFile(int fd);
// True when Path is a folder or a link to one. Leaves the last error 0 when
// it is, else the system's code for the failure (267 for a non-folder).
bool DirectoryExistsW(const UnicodeString& path, bool reserved = false);
// The attribute bits of Path (of the link itself for a link), or -1 when
// Path does not exist.
int32_t FileGetAttrW(const UnicodeString& path);
// Does nothing on Linux; 0.
int32_t FileSetAttrW(const UnicodeString& path, int32_t attr);
// Deletes a file (a link to a folder included). A folder is refused with
// last error 87.
bool DeleteFileW(const UnicodeString& path);
// Renames (replacing an existing target file); on failure the last error
// tells why (17 across file systems).
bool RenameFileW(const UnicodeString& old_path, const UnicodeString& new_path);
// Creates one folder (0777 before the umask; parents are not created). On
// failure the last error tells why: 2 for a missing parent, 183 for an
// existing entry, 112 for a full disk, 5 for no permission.
bool CreateDirectoryW(const UnicodeString& path, const void* security_attributes = nullptr);
// Free space for the caller, total size and (when given) total free space
// of Path's file system. -1 (all bits set) on success; 0 when the query
// fails, the outputs then untouched.
int32_t GetDiskFreeSpaceExW(const UnicodeString& path, uint64_t& free_for_caller, uint64_t& total,
                            uint64_t* total_free = nullptr);
// lseek: the new position or -1.
int64_t FileSeek(int handle, int64_t offset, int32_t origin);

// ---- The service's own files, by name ----
// Files outside the folders that clients write (the settings file and its
// folder, the run file, key and certificate files, libraries, the
// resolver's configuration, the ZIP engine's archives and scratch files) are
// reached by name through these; files in client-writable folders go
// beneath a TConfinedFolder. Each reports by its result and errno (which is
// also the last error); interrupted calls are retried and descriptors are
// close-on-exec. Paths are UTF-8 bytes.

// The status of Path; of a link itself when FollowLink is false.
bool PathStatus(const RawByteString& path, struct stat& status, bool follow_link = true);
// Opens Path with the open(2) Flags (and Mode where they create); the
// descriptor or -1.
int OpenPath(const RawByteString& path, int flags, mode_t mode = 0);
// Creates Path as a new file, never through a link and never over anything
// already there (EEXIST), opened with Flags besides; the descriptor or -1.
int CreateNewPath(const RawByteString& path, int flags, mode_t mode);
// Deletes the file or link Path (a folder is refused, EISDIR).
bool RemovePath(const RawByteString& path);
// Renames From to To, replacing a file under To.
bool RenamePath(const RawByteString& from, const RawByteString& to);
// Gives the file From the second name To (a hard link); EEXIST when To is
// taken.
bool LinkPath(const RawByteString& from, const RawByteString& to);
// The text of the link Path; empty when it is no link or cannot be read.
RawByteString ReadLinkPath(const RawByteString& path);
// Makes the one folder Path (Mode before the umask; parents not made).
bool MakeFolderPath(const RawByteString& path, mode_t mode);
// Removes the empty folder Path.
bool RemoveFolderPath(const RawByteString& path);

// The calling thread's file-name case switch: while set, lists of file names
// that follow it (the Vx archive's file list) compare case-sensitively; off
// at the start of every thread. Searches on Linux always match names
// case-sensitively, whatever it says.
extern thread_local bool ThreadCaseSensitiveFileNames;

// Unit start-up: masks floating-point traps of the calling (main) thread.
void InitializeFileApi();

}  // namespace vantorell
