#include "system/file_cleanup.h"

#include <exception>
#include <vector>

#include "foundation/checkpoints.h"
#include "foundation/exceptions.h"
#include "foundation/path_utils.h"
#include "system/file_api.h"
#include "system/file_times.h"
#include "system/mask_lists.h"
#include "system/path_cleanup.h"

namespace vantorell {

namespace {

// Find attribute masks: files without hidden and system entries, or with.
constexpr int32_t kFilesOnly = 489;
constexpr int32_t kFilesWithHidden = 495;

// Wildcard searches return every matching name; the attribute mask decides
// here which of them count (folders never do).
bool Wanted(const TSearchRecW& rec, int32_t attr_mask) {
  if (rec.Name == u"." || rec.Name == u"..") return false;
  constexpr uint32_t kFiltered = faHidden | faSysFile | faDirectory;
  return (rec.Attr & kFiltered & ~static_cast<uint32_t>(attr_mask)) == 0;
}

}  // namespace

int32_t DeleteFilesOlderThan(const UnicodeString& mask, bool include_hidden, TDateTime before) {
  int64_t cut = 0;
  if (!DateTimeToFileTime(before, cut)) cut = 0;
  const UnicodeString folder = ExtractFilePathEx(mask);
  const int32_t attr = include_hidden ? kFilesWithHidden : kFilesOnly;
  int32_t deleted = 0;
  TSearchRecW rec;
  if (FindFirstW(mask, attr, rec) != 0) return 0;
  do {
    try {
      if (Wanted(rec, attr) && FileTimeToInt64(rec.FindData.ftLastWriteTime) < cut &&
          DeleteFileW(JoinWithSeparator(folder, rec.Name, u"/"))) {
        ++deleted;
      }
    } catch (const std::exception&) {
      // One file's trouble never stops the clean-up.
    }
  } while (FindNextW(rec) == 0);
  FindCloseW(rec);
  return deleted;
}

int32_t KeepOnlyNewest(int32_t keep, const UnicodeString& mask) {
  CP("KeepOnlyLt");
  struct Entry {
    UnicodeString name;
    int64_t time;
    bool removed;
  };
  std::vector<Entry> entries;
  TSearchRecW rec;
  if (FindFirstW(mask, kFilesOnly, rec) == 0) {
    do {
      if (Wanted(rec, kFilesOnly)) {
        entries.push_back({rec.Name, FileTimeToInt64(rec.FindData.ftLastWriteTime), false});
      }
      CP("KeepOnlyLt1");
    } while (FindNextW(rec) == 0);
    FindCloseW(rec);
  }
  CP("KeepOnlyLt2");
  UnicodeString folder = mask;
  if (!StripLastPathLevel(folder)) {
    // A mask directly below the root keeps the root; a bare name means here.
    folder = mask.starts_with(u"/") ? UnicodeString() : UnicodeString(u".");
  }
  auto n = static_cast<int32_t>(entries.size());
  CP("KeepOnlyLt3");
  while (n > 0 && keep < n) {
    CP("KeepOnlyLt4");
    Entry* oldest = nullptr;
    for (Entry& e : entries) {
      if (e.removed) continue;
      CP("KeepOnlyLt5");
      if (oldest == nullptr || e.time < oldest->time) oldest = &e;
    }
    CP("KeepOnlyLt6");
    CP("KeepOnlyLt7");
    try {
      DeleteFileW(RemoveDoubleSeparators(folder + u"/" + oldest->name));
    } catch (const std::exception&) {
      CP("KeepOnlyLt8");
    }
    CP("KeepOnlyLt9");
    oldest->removed = true;  // also when it could not be deleted
    --n;
  }
  CP("KeepOnlyLt10");
  return n;
}

}  // namespace vantorell
