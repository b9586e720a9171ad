/*
 * Turns archive entry names into lists of path components and walks them below a destination
 * folder with descriptor-relative calls. SplitTargetName does the text work; OpenFolder then opens
 * or makes one level at a time from the root descriptor, which Open or OpenHandle must have set.
 * The last folder reached stays open with its components, so a later walk can reuse it or continue
 * below it.
 */
#include "zip/extract_folder.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "foundation/descriptor_io.h"
#include "zip/engine_helpers.h"

namespace vantorell {
namespace {

// O_NOFOLLOW guards only the last component of a path, so OpenAt must be given a single component,
// never "a/b".
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int OpenAt(int folder, const RawByteString& name) {
  return RetryOnInterrupt([&] { return ::openat(folder, name.c_str(), kFolderFlags); });
}

bool SameStart(const std::vector<RawByteString>& a, const std::vector<RawByteString>& b,
               size_t count) {
  return a.size() >= count && b.size() >= count &&
         std::equal(a.begin(), a.begin() + static_cast<ptrdiff_t>(count), b.begin());
}

}  // namespace

// For "/a/./b/../c" the parts go a, a b, a, a c, so display becomes "a/c"; "a/../../b" fails at
// the second "..". An empty name or "a/.." succeeds with no components, which OpenFolder takes as
// the root itself.
bool SplitTargetName(const UnicodeString& name, std::vector<RawByteString>& components,
                     UnicodeString& display) {
  components.clear();
  display.clear();
  if (name.find(u'\0') != UnicodeString::npos) return false;
  std::vector<UnicodeString> parts;
  size_t pos = 0;
  // The bound includes name.size(), so a name ending in "/" gives one last empty part, which is
  // skipped.
  while (pos <= name.size()) {
    size_t slash = name.find(u'/', pos);
    if (slash == UnicodeString::npos) slash = name.size();
    UnicodeString part = name.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == u".") continue;
    if (part == u"..") {
      // Never above the folder, not even on the way to a name inside it.
      if (parts.empty()) return false;
      parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
  }
  for (const UnicodeString& part : parts) {
    RawByteString bytes = FileNameEncode(part);
    // What reaches the file system must still be one whole component.
    if (bytes.empty() || bytes == "." || bytes == ".." ||
        bytes.find_first_of(std::string_view("/\0", 2)) != RawByteString::npos) {
      // Earlier parts may already be stored, so both outputs are emptied again and a refusal never
      // leaves a partial path.
      components.clear();
      display.clear();
      return false;
    }
    if (!display.empty()) display += u'/';
    display += part;
    components.push_back(std::move(bytes));
  }
  return true;
}

TZFExtractFolder::~TZFExtractFolder() {
  CloseCached();
  if (root_ >= 0) ::close(root_);
}

void TZFExtractFolder::CloseCached() {
  if (cached_ >= 0) ::close(cached_);
  cached_ = -1;
  cached_components_.clear();
}

bool TZFExtractFolder::Open(const UnicodeString& folder, bool create) {
  // The cached folder lies below the old root, so it must go before the root is replaced.
  CloseCached();
  if (root_ >= 0) ::close(root_);
  root_ = -1;
  path_ = ZipIncludeTrailingSlash(folder);
  if (create && !folder.empty() && !ZipForceDirectories(folder)) {
    // The caller reads errno after a failure, so it must not be left at 0.
    if (errno == 0) errno = ENOENT;
    return false;
  }
  const RawByteString path = FileNameEncode(folder.empty() ? UnicodeString(u".") : folder);
  root_ =
      RetryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  return root_ >= 0;
}

// The path is only recorded for display; nothing here compares it with the folder behind the
// handle.
bool TZFExtractFolder::OpenHandle(int handle, const UnicodeString& path) {
  CloseCached();
  if (root_ >= 0) ::close(root_);
  path_ = ZipIncludeTrailingSlash(path);
  // Reopened through itself, for reading, so that it can also be flushed.
  root_ = RetryOnInterrupt([&] { return ::openat(handle, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  return root_ >= 0;
}

int TZFExtractFolder::OpenFolder(const std::vector<RawByteString>& components, size_t count,
                                 bool create) {
  if (root_ < 0) {
    errno = EBADF;
    return -1;
  }
  count = std::min(count, components.size());
  // Returning here keeps root_ out of the cache, so cached_ is always a separate descriptor and
  // CloseCached never closes the root.
  if (count == 0) return root_;
  if (cached_ >= 0 && cached_components_.size() == count &&
      SameStart(cached_components_, components, count)) {
    return cached_;
  }
  // A walk below the folder opened last starts there.
  size_t i = 0;
  int current = root_;
  if (cached_ >= 0 && cached_components_.size() < count &&
      SameStart(cached_components_, components, cached_components_.size())) {
    // With a/b cached, a request for a/b/c starts at i = 2 and opens only c; a request for a/x
    // starts again at the root.
    i = cached_components_.size();
    current = cached_;
  }
  // False while current is still root_ or cached_, which the walk must not close; true once it
  // holds a level it opened itself.
  bool owned = false;
  for (; i < count; ++i) {
    const RawByteString& name = components[i];
    int next = OpenAt(current, name);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST means that something took the name after the first attempt. The second OpenAt still
      // decides, so a link or a plain file there fails.
      if (::mkdirat(current, name.c_str(), 0755) == 0 || errno == EEXIST)
        next = OpenAt(current, name);
    }
    if (next < 0) {
      // close may overwrite errno, so the cause is saved first. The cache is untouched by a failed
      // walk.
      const int err = errno;
      if (owned) ::close(current);
      errno = err;
      return -1;
    }
    if (owned) ::close(current);
    current = next;
    owned = true;
  }
  // Only now can the old cached folder be closed, because the walk may have started from it.
  CloseCached();
  cached_ = current;
  cached_components_.assign(components.begin(), components.begin() + static_cast<ptrdiff_t>(count));
  return cached_;
}

bool TZFExtractFolder::StatEntry(int folder, const RawByteString& name, struct stat& status) {
  return ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

bool TZFExtractFolder::Flush() { return root_ >= 0 && ::syncfs(root_) == 0; }

// A 10 GiB file system keeps back 512 MiB, a 100 GiB one 1 GiB and a 500 MiB one 64 MiB. The
// comparison comes before the subtraction because the unsigned difference would wrap.
uint64_t TZFExtractFolder::SpaceAllowance(uint64_t available, uint64_t fs_size) {
  constexpr uint64_t kMinMargin = 64ull << 20;
  constexpr uint64_t kMaxMargin = 1ull << 30;
  const uint64_t margin = std::clamp(fs_size / 20, kMinMargin, kMaxMargin);
  return available > margin ? available - margin : 0;
}

bool TZFExtractFolder::SpaceAllowance(int folder, uint64_t& allowed) {
  struct statvfs fs {};
  if (::fstatvfs(folder, &fs) != 0) return false;
  // Both counts are in units of f_frsize and are widened before multiplying, so the product does
  // not overflow a narrower type. f_bavail leaves out the blocks reserved for privileged users.
  allowed = SpaceAllowance(static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize,
                           static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize);
  return true;
}

}  // namespace vantorell
