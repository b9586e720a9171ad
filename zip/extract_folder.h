#pragma once
// The destination folder of an extraction, held open as a descriptor. An
// archive comes from outside, and the service unpacks it (often as root)
// into a folder that its clients may write to, so nothing named in the
// archive is trusted: the names are cut into whole path components by the
// engine itself (SplitTargetName: "." and ".." collapsed, a name that would
// climb above the folder or holds U+0000 refused), and every folder and
// file is then reached or created relative to the folder's descriptor, one
// component at a time, without following a link. A link already inside the
// folder (planted by a client, or by an earlier entry) therefore cannot
// lead a write out of it; it fails the item instead.
//
// One object serves one extraction run on one thread and owns its
// descriptors.
#include <sys/stat.h>

#include <cstdint>
#include <vector>

#include "foundation/types.h"

namespace vantorell {

// The path components of Name below a destination folder: leading "/"
// dropped (an absolute name lands inside the folder), empty and "."
// components skipped, ".." taking back the component before it. False when
// a ".." would climb above the folder or the name holds U+0000. Display
// gets the collapsed name ("a/b/c"), Components its parts as they go to the
// file system.
bool SplitTargetName(const UnicodeString& name, std::vector<RawByteString>& components,
                     UnicodeString& display);

class TZFExtractFolder {
 public:
  TZFExtractFolder() = default;
  ~TZFExtractFolder();
  TZFExtractFolder(const TZFExtractFolder&) = delete;
  TZFExtractFolder& operator=(const TZFExtractFolder&) = delete;

  // Opens the folder (a link to it is followed: the folder itself is the
  // caller's choice), first made with its parents when Create is set. False
  // with errno when it cannot be opened.
  bool Open(const UnicodeString& folder, bool create);
  // Takes the folder open as Handle (a duplicate of it: the caller keeps
  // and closes the original), shown as Path; false with errno when it is
  // not an open folder.
  bool OpenHandle(int handle, const UnicodeString& path);
  bool IsOpen() const { return root_ >= 0; }
  // The folder as opened, with a trailing "/".
  const UnicodeString& Path() const { return path_; }

  // The folder below the root named by the first Count components, each
  // level made (mode 0755) when missing and Create is set; -1 with errno
  // (ELOOP or ENOTDIR for a link or a file in the way). The descriptor stays
  // the object's and is valid until the next call.
  int OpenFolder(const std::vector<RawByteString>& components, size_t count, bool create);

  // Status of the entry Name in the folder Folder, a link's own (never its
  // target's); false with errno.
  static bool StatEntry(int folder, const RawByteString& name, struct stat& status);

  // Flushes the file system that holds the folder: one flush for all the
  // files of a run, before the caller relies on them.
  bool Flush();

  // What an extraction into the folder may write in all: the free space of
  // its file system less a margin (5 % of the file system, at least 64 MiB
  // and at most 1 GiB), so that no archive, however its entries are made,
  // fills the disk that the service and the next packages need. False with
  // errno when the file system cannot be asked.
  static bool SpaceAllowance(int folder, uint64_t& allowed);
  // The same from figures already known.
  static uint64_t SpaceAllowance(uint64_t available, uint64_t fs_size);

 private:
  void CloseCached();

  int root_ = -1;
  UnicodeString path_;
  // The folder opened last (most archives list their entries folder by
  // folder), so that its walk is not repeated for every file in it.
  int cached_ = -1;
  std::vector<RawByteString> cached_components_;
};

}  // namespace vantorell
