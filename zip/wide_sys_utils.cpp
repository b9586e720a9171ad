/*
 * Takes file names apart, relates one path to another, forwards file-system calls and matches
 * names against masks. The path, name and extension functions rest on WideLastDelimiter, whose
 * 1-based result also serves as the number of units up to and including the delimiter. Relative
 * paths are built by walking the folder parts of both names side by side, with letter case
 * ignored.
 */
#include "zip/wide_sys_utils.h"

#include "foundation/unicode.h"

namespace vantorell {

int32_t WideStrScan(const char16_t* text, char16_t c) {
  for (int32_t i = 0; text[i] != 0; ++i) {
    if (text[i] == c) return i;
  }
  return -1;
}

int32_t WideLastDelimiter(const UnicodeString& delimiters, const UnicodeString& s) {
  for (int32_t i = static_cast<int32_t>(s.size()); i >= 1; --i) {
    const char16_t c = s[i - 1];
    if (c != 0 && WideStrScan(delimiters.c_str(), c) >= 0) return i;
  }
  return 0;
}

UnicodeString WideExtractFilePath(const UnicodeString& file_name) {
  // For "a/b.txt" the position is 2, so the path is "a/" and WideExtractFileName returns "b.txt".
  // Without a "/" it is 0, which gives an empty path and the whole name.
  return file_name.substr(0, WideLastDelimiter(u"/", file_name));
}

UnicodeString WideExtractFileName(const UnicodeString& file_name) {
  return file_name.substr(WideLastDelimiter(u"/", file_name));
}

UnicodeString WideExtractFileExt(const UnicodeString& file_name) {
  // The "/" is searched for too, so that a dot in a folder name does not count: "a.b/c" has no
  // extension. A name such as ".profile" is all extension.
  const int32_t i = WideLastDelimiter(u"./", file_name);
  if (i > 0 && file_name[i - 1] == u'.') return file_name.substr(i - 1);
  return UnicodeString();
}

UnicodeString WideExtractFileDrive(const UnicodeString& file_name) {
  const int32_t len = static_cast<int32_t>(file_name.size());
  if (len >= 2 && file_name[0] == u'/' && file_name[1] == u'/') {
    int32_t slashes = 0;
    int32_t i = 3;  // 1-based
    while (i < len && slashes < 2) {
      if (file_name[i - 1] == u'/') ++slashes;
      if (slashes < 2) ++i;
    }
    // In "//host/share/x" the walk stops on the second slash, at position 13, and steps back to
    // 12, the length of "//host/share". When the name ends with the share, there is no slash to
    // drop.
    if (file_name[i - 1] == u'/') --i;
    return file_name.substr(0, i);
  }
  return UnicodeString();
}

namespace {

bool SameTextW(const UnicodeString& a, const UnicodeString& b) {
  return WideUpperCase(a) == WideUpperCase(b);
}

// Splits at "/" as the relative-path walk needs it: the component from the
// cursor to the next "/", the cursor behind it, or npos when none is left.
struct ComponentCursor {
  const UnicodeString* text;
  size_t pos;  // npos: none
  bool Next(UnicodeString& component) {
    if (pos == UnicodeString::npos) return false;
    const size_t slash = text->find(u'/', pos);
    if (slash == UnicodeString::npos) {
      component = text->substr(pos);
      pos = UnicodeString::npos;
    } else {
      component = text->substr(pos, slash - pos);
      // After a closing "/" the cursor stands at the end of the text, not at npos, so "a/b/"
      // yields "a", "b" and one empty component. WideExtractRelativePath counts on that last one.
      pos = slash + 1;
    }
    return true;
  }
};

}  // namespace

UnicodeString WideExtractRelativePath(const UnicodeString& base_name,
                                      const UnicodeString& dest_name) {
  const UnicodeString base_drive = WideExtractFileDrive(base_name);
  const UnicodeString dest_drive = WideExtractFileDrive(dest_name);
  // No "../" path leads from one share to another, so the destination is returned unchanged.
  if (!SameTextW(base_drive, dest_drive)) return dest_name;
  const UnicodeString base_path = WideExtractFilePath(base_name).substr(base_drive.size());
  const UnicodeString dest_path = WideExtractFilePath(dest_name).substr(dest_drive.size());
  ComponentCursor base{&base_path, 0};
  ComponentCursor dest{&dest_path, 0};
  UnicodeString b, d;
  bool has_b = base.Next(b);
  bool has_d = dest.Next(d);
  while (has_b && has_d && SameTextW(b, d)) {
    has_b = base.Next(b);
    has_d = dest.Next(d);
  }
  UnicodeString result;
  // The first differing component is already read, but the empty one at the end is not, so the
  // unread components equal the levels to climb. From "/a/b/x" to "/a/c/y" the walk stops at "b"
  // and "c", adds one "../", then "c/" and "y".
  while (base.pos != UnicodeString::npos) {
    result += u"../";
    base.Next(b);
  }
  if (has_d && !d.empty()) result += d + u"/";
  if (dest.pos != UnicodeString::npos) result += dest_path.substr(dest.pos);
  return result + WideExtractFileName(dest_name);
}

UnicodeString WideExpandFileName(const UnicodeString& file_name) { return file_name; }

bool WideDirectoryExists(const UnicodeString& path) { return DirectoryExistsW(path, false); }
bool WideFileExists(const UnicodeString& path) { return FileExistsW(path); }
int32_t WideFileGetAttr(const UnicodeString& path) { return FileGetAttrW(path); }
bool WideFileSetAttr(const UnicodeString& path, int32_t attr) {
  // Zero from FileSetAttrW counts as success, so it is compared here instead of being passed on.
  return FileSetAttrW(path, attr) == 0;
}
bool WideRenameFile(const UnicodeString& old_name, const UnicodeString& new_name) {
  return RenameFileW(old_name, new_name);
}
bool WideDeleteFile(const UnicodeString& path) { return DeleteFileW(path); }

int32_t WideFindFirst(const UnicodeString& path, int32_t attr, TSearchRecW& rec) {
  rec = TSearchRecW();
  return FindFirstW(path, attr, rec, 0, 0);
}
int32_t WideFindNext(TSearchRecW& rec) { return FindNextW(rec); }
void WideFindClose(TSearchRecW& rec) { FindCloseW(rec); }

namespace {

bool RestIs(const char16_t* mask, const char16_t* text) {
  for (; *text != 0; ++mask, ++text) {
    // A mask shorter than text differs at its terminator, so the loop does not read past its end.
    if (*mask != *text) return false;
  }
  return *mask == 0;
}

size_t UnitsLeft(const char16_t* p) {
  size_t n = 0;
  while (p[n] != 0) ++n;
  return n;
}

}  // namespace

bool MatchesWildcard(const char16_t* name, const char16_t* mask, bool ignore_case) {
  // Tested once on entry, not in each round: "*.*" accepts "README", while "R*.*" requires a dot
  // and refuses it.
  if (RestIs(mask, u"*.*")) return true;
  for (;;) {
    // Has to precede the end-of-name test, so that "ab*" also matches "ab".
    if (RestIs(mask, u"*")) return true;
    if (*name == 0) return *mask == 0;
    if (*mask == u'*') {
      const size_t left = UnitsLeft(name);
      // Tries the rest of the mask at each remaining position, beginning with an empty run for
      // "*". For "a.txt" and "*.txt" the first try fails and the second, at ".txt", succeeds.
      for (size_t i = 0; i < left; ++i) {
        if (MatchesWildcard(name + i, mask + 1, ignore_case)) return true;
      }
      return false;
    }
    // Takes one UTF-16 unit, so a character stored as a surrogate pair needs two "?".
    if (*mask == u'?') {
      ++name;
      ++mask;
      continue;
    }
    // Equal units skip the costlier comparison. Units are compared one against one, so outside a
    // "*" run the name and the mask must have the same number of units.
    if (*name != *mask) {
      UnicodeString a(1, *name), b(1, *mask);
      if (ignore_case) {
        a = WideUpperCase(a);
        b = WideUpperCase(b);
      }
      if (CompareStrNFC(a, b) != 0) return false;
    }
    ++name;
    ++mask;
  }
}

}  // namespace vantorell
