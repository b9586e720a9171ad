/*
 * Turns file names into the names stored for them, and removes folder trees that hold nothing but
 * folders. MakeStoredName first resolves the base folder, then the file against it, and lets the
 * mode decide how much of the path is kept. RemoveEmptyFolderTree works separately, from the
 * deepest folder upwards.
 */
#include "zip/stored_names.h"

#include <unistd.h>

#include "system/file_api.h"

namespace vantorell {

UnicodeString EffectiveBaseDir(const UnicodeString& base, const UnicodeString& current) {
  return ZipIncludeTrailingSlash(!base.empty() ? base : current);
}

UnicodeString ResolvePath(const UnicodeString& base, const UnicodeString& name,
                          const UnicodeString& current) {
  const UnicodeString cur = current.empty() ? ZipGetTempFolder() : current;
  const UnicodeString folder = EffectiveBaseDir(base, cur);
  // An absolute name ignores the base and is returned unexpanded; an empty name asks for the base
  // folder itself.
  if (!name.empty() && name[0] == u'/') return name;
  if (!name.empty()) return ZipExpandPath(folder + name);
  if (!base.empty() && base[0] == u'/') return base;
  if (!ZipDirectoryExists(folder) && !base.empty()) return base;
  if (folder != u"/") return ZipExpandPath(folder);
  return ZipExtractFilePath(ZipExpandPath(u".")) + u"/";
}

UnicodeString MakeStoredName(const UnicodeString& file_name, const UnicodeString& base_dir,
                             TZFStorePathMode mode, const UnicodeString& current_dir) {
  const UnicodeString b = ResolvePath(base_dir, UnicodeString(), current_dir);
  UnicodeString n = ResolvePath(b, file_name, current_dir);
  // Without its trailing slash, a folder such as /data/docs/ still has a last part, docs, for
  // spNoPath to return.
  if (!n.empty() && (n.back() == u'/' || n.back() == u'\\')) n.pop_back();
  if (!n.empty() && n.back() == u'.') n.pop_back();
  switch (mode) {
    case spNoPath:
      return ZipExtractFileName(n);
    case spRelativePath: {
      const UnicodeString rel = ZipExtractRelativePath(EffectiveBaseDir(b, current_dir), n);
      if (rel.find(u"..\\") == UnicodeString::npos && rel.find(u"../") == UnicodeString::npos) {
        return rel;
      }
      return n;
    }
    case spFullPath:
      return n;
    case spFullPathWithDrive:
      return ZipExpandPath(n);
  }
  return n;
}

// The folder must end with a slash, since the search mask and subfolder names are appended
// directly. Files are not deleted here. A failing subfolder stops the walk, but folders already
// removed stay removed.
bool RemoveEmptyFolderTree(const UnicodeString& folder) {
  TSearchRecW rec;
  if (ZipFindFirst(folder + u"*", 0x1F7, rec) == 0) {
    bool ok = true;
    do {
      if ((rec.Attr & 0x10) != 0 && (rec.Attr & 0x400) == 0 && rec.Name != u"." &&
          rec.Name != u"..") {
        if (!RemoveEmptyFolderTree(folder + rec.Name + u"/")) {
          ok = false;
          break;
        }
      }
    } while (ZipFindNext(rec) == 0);
    ZipFindClose(rec);
    if (!ok) return false;
  }
  const RawByteString path = Utf8Encode(ZipExcludeTrailingSlash(folder));
  // A folder that is already gone counts as success.
  return RemoveFolderPath(path) || !ZipDirectoryExists(folder);
}

}  // namespace vantorell
