/*
 * Cleans up path text and creates chains of folders. Templates shared by byte strings and UTF-16
 * strings do the text work, and the public functions choose the string type and find out whether
 * the text is a URL. Doubled separators are reduced first, from an index past scheme and
 * credentials, and ".." segments are folded afterwards, because an empty segment left by "//"
 * would stop a ".." from climbing. Folder creation works by recursion on the parent and reports
 * through the last error.
 */
#include "system/path_cleanup.h"

#include <algorithm>
#include <string_view>

#include "foundation/checkpoints.h"
#include "foundation/last_error.h"
#include "foundation/path_utils.h"
#include "system/file_api.h"

namespace vantorell {

namespace {

bool IsUrlA(const RawByteString& s) { return IsURL(std::string_view(s)); }
bool IsUrlU(const UnicodeString& s) { return IsURL(std::u16string_view(s)); }

// Converts a plain ASCII literal character by character, so that one template body can search both
// byte and UTF-16 strings.
template <typename Str>
Str Literal(const char* s) {
  return Str(s, s + std::char_traits<char>::length(s));
}

// The 0-based index from which doubled separators are reduced.
template <typename Str>
size_t CleanStart(const Str& path, bool is_url) {
  struct Prefix {
    const char* lower;
    const char* upper;
    size_t add;
  };
  static const Prefix prefixes[] = {
      {"ftp:", "FTP:", 5},     {"http:", "HTTP:", 6}, {"https:", "HTTPS:", 7}, {"ext:", "EXT:", 7},
      {"rsync:", "RSYNC:", 7}, {"s3:", "S3:", 4},     {"gl:", "GL:", 4},       {"az:", "AZ:", 4}};
  size_t start = 0;
  for (const auto& p : prefixes) {
    size_t at = path.find(Literal<Str>(p.lower));
    if (at == Str::npos) at = path.find(Literal<Str>(p.upper));
    if (at != Str::npos) {
      start = at + p.add;
      break;
    }
  }
  if (is_url) {
    // A password may contain "//" itself, so nothing before the end of the 10-character marker is
    // touched.
    const size_t m = path.find(Literal<Str>("{.:CRED:.}"));
    if (m != Str::npos) start = std::max(start, m + 10);
  }
  return start;
}

template <typename Str>
Str ReduceDoubled(Str path, size_t start) {
  const Str twice = Literal<Str>("//");
  // Each search restarts at the same index, so longer runs shrink as well: "a///b" becomes "a//b",
  // then "a/b".
  for (size_t at; start < path.size() && (at = path.find(twice, start)) != Str::npos;) {
    path.erase(at, 1);
  }
  return path;
}

template <typename Str>
Str Collapse(Str path, typename Str::value_type sep, bool is_url) {
  using Ch = typename Str::value_type;
  const Str dotdot = Literal<Str>("..");
  if (path.size() >= 2 && path[path.size() - 2] == sep && path.back() == Ch('.')) {
    path.resize(path.size() - 2);
  }
  const bool absolute = !path.empty() && path[0] == sep;
  // Index of the separator before the first whole ".." segment.
  auto first_dotdot = [&](const Str& s) -> size_t {
    for (size_t i = s.find(sep); i != Str::npos; i = s.find(sep, i + 1)) {
      // The segment must be exactly "..", so a name such as "..b" is not taken for a climb.
      if (s.compare(i + 1, 2, dotdot) == 0 && (i + 3 == s.size() || s[i + 3] == sep)) return i;
    }
    return Str::npos;
  };
  for (;;) {
    size_t i = first_dotdot(path);
    if (i == Str::npos) break;
    if (i == 0 || path[i - 1] == sep) {
      // Not climbable where it stands; a final ".." may still be.
      const size_t n = path.size();
      // "/../a/.." still folds its end and becomes "/..", while "/../a/../b" stays as it is.
      if (n < 4 || path.compare(n - 3, 3, Str(1, sep) + dotdot) != 0 || path[n - 4] == sep) break;
      i = n - 3;
    }
    if (is_url) {
      const size_t scheme = path.find(Literal<Str>("://"));
      const size_t host_end = scheme == Str::npos ? Str::npos : path.find(sep, scheme + 3);
      if (host_end == Str::npos || i <= host_end) break;
    }
    const size_t prev_sep = path.rfind(sep, i - 1);
    const size_t p = prev_sep == Str::npos ? 0 : prev_sep + 1;
    const Str segment = path.substr(p, i - p);
    // An all-dots segment is no folder name to cancel: "../../x" must keep both climbs.
    if (segment.empty() || segment.find_first_not_of(Ch('.')) == Str::npos) break;
    Str rest = path.substr(i + 3);
    // "/a/b/../c" becomes "/a" + "/c". With no separator before the segment, "a/../b" also drops
    // the one after it and stays relative as "b".
    if (p > 0) {
      path = path.substr(0, p - 1) + rest;
    } else {
      path = rest.empty() ? rest : rest.substr(1);
    }
  }
  // "/a/.." folds to nothing, which would otherwise read as an empty relative path.
  if (absolute && path.empty()) path = Str(1, sep);
  return path;
}

}  // namespace

UnicodeString CollapseDotSegments(const UnicodeString& path, char16_t separator, bool) {
  UnicodeString r = Collapse(path, separator, IsUrlU(path));
  if (r.size() >= 3 && r[0] == separator && r[1] == u'.' && r[2] == u'.') r.erase(0, 1);
  return r;
}

UnicodeString CollapseDotSegments(const UnicodeString& path) {
  return CollapseDotSegments(path, u'/', false);
}

RawByteString CollapseDotSegmentsA(const RawByteString& path) {
  return Collapse(path, '/', IsUrlA(path));
}

UnicodeString RemoveDoubleSeparators(const UnicodeString& path) {
  const bool url = IsUrlU(path);
  return CollapseDotSegments(ReduceDoubled(path, CleanStart(path, url)));
}

RawByteString RemoveDoubleSeparatorsA(const RawByteString& path) {
  const bool url = IsUrlA(path);
  return CollapseDotSegmentsA(ReduceDoubled(path, CleanStart(path, url)));
}

UnicodeString UrlPathPart(const UnicodeString& path) {
  if (!IsUrlU(path)) return path;
  UnicodeString head = path.substr(0, 8);
  for (auto& c : head)
    if (c >= u'a' && c <= u'z') c -= 32;
  const bool gdocs = head == u"GDOCS://";
  UnicodeString r = path;
  const size_t scheme = r.find(u"://");
  if (scheme != UnicodeString::npos) r.erase(0, scheme + 3);
  // Removed before the search for the host's slash, since a "/" within the credentials would be
  // taken for the start of the path.
  const size_t cred = r.find(kCredentialsMarker);
  if (cred != UnicodeString::npos) r.erase(0, cred + 10);
  if (gdocs) {
    if (r.empty() || r[0] != u'/') r = u"/" + r;
    return r;
  }
  const size_t slash = r.find(u'/');
  return slash == UnicodeString::npos ? UnicodeString(u"/") : r.substr(slash);
}

bool CreateDirectoryChecked(const UnicodeString& path) {
  return CreateDirectoryW(ExtendedLengthPath(path), nullptr);
}

bool MakeSurePathExists(const UnicodeString& path_in) {
  CP("MSPE");
  if (path_in.empty()) return true;
  if (IsUrlU(path_in)) {
    CP("MSPE1");
    SetLastError(ERROR_BAD_NET_NAME);
    return false;
  }
  UnicodeString path = path_in;
  if (path.size() > 3 && path.back() == u'/') path.pop_back();
  CP("MSPE2");
  if (DirectoryExistsW(path)) {
    CP("MSPEX");
    return true;
  }
  CP("MSPE3");
  UnicodeString parent = path;
  while (!parent.empty() && parent.back() != u'/') parent.pop_back();
  if (parent.size() > 3 && parent.back() == u'/') parent.pop_back();
  CP("MSPE4");
  if (!MakeSurePathExists(parent)) {
    CP("MSPE5");
    return false;
  }
  const bool created = CreateDirectoryChecked(path);
  // Read at once, before a later call can replace the code.
  const uint32_t error = GetLastError();
  CP("MSPE6");
  bool result;
  if (created || error == ERROR_ALREADY_EXISTS) {
    CP("MSPE7");
    // Something other than a folder may hold the name.
    result = created || DirectoryExistsW(path);
    if (created) CP("MSPE9");
    // Set again because the folder check may have changed it.
    if (!result) SetLastError(ERROR_ALREADY_EXISTS);
  } else {
    CP("MSPE10");
    result = DirectoryExistsW(path);  // made meanwhile by another thread or process
    if (result) CP("MSPE11");
    SetLastError(result ? 0 : error);
  }
  CP("MSPEX");
  return result;
}

}  // namespace vantorell
