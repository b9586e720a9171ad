/*
 * Splits, joins, cleans and compares file paths and URLs, and finds a few fixed locations: the
 * program's folder, the temporary folder and the CA certificate file. The text helpers keep no
 * state; the Ex extractors ask IsURL first, then cut a URL's query off before looking for slashes
 * or dots, while a local path is searched whole. The location lookups at the end share one mutex
 * and two cached strings, filled on first success and kept for the life of the process.
 */
#include "foundation/path_utils.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "foundation/critical_section.h"
#include "foundation/environment.h"
#include "foundation/process.h"
#include "foundation/threadsafe_string.h"
#include "foundation/unicode.h"

namespace vantorell {

namespace {

constexpr std::array<std::u16string_view, 11> kSchemes = {
    u"FTP://",   u"SFTP://", u"SMB://", u"HTTP://", u"GDOCS://", u"RSYNC://",
    u"HTTPS://", u"S3://",   u"GL://",  u"AZ://",   u"EXT://"};
constexpr std::array<std::string_view, 11> kSchemesA = {
    "FTP://",   "SFTP://", "HTTP://", "SMB://", "GDOCS://", "RSYNC://",
    "HTTPS://", "S3://",   "GL://",   "AZ://",  "EXT://"};

// Puts exactly one separator at the seam if it is a single unit: "a/" and "/b" give "a/b", as do
// "a" and "b". An empty side returns the other unchanged, without a separator. A longer separator
// is never looked for at the seam, so it is inserted whenever both sides have text.
UnicodeString Join(std::u16string_view a, std::u16string_view b, std::u16string_view sep) {
  if (a.empty()) return UnicodeString(b);
  if (b.empty()) return UnicodeString(a);
  const bool a_ends = sep.size() == 1 && a.back() == sep[0];
  const bool b_starts = sep.size() == 1 && b.front() == sep[0];
  UnicodeString r(a);
  if (a_ends && b_starts) {
    r.pop_back();
  } else if (!a_ends && !b_starts) {
    r += sep;
  }
  r += b;
  return r;
}

// Without a question mark find returns npos, which min turns into the full length, so the whole
// text comes back.
std::u16string_view BeforeQuery(std::u16string_view url) {
  return url.substr(0, std::min(url.find(u'?'), url.size()));
}

UnicodeString LocalPath(std::u16string_view path) {
  const size_t at = path.rfind(u'/');
  return at == std::u16string_view::npos ? UnicodeString() : UnicodeString(path.substr(0, at + 1));
}

UnicodeString LocalName(std::u16string_view path) {
  const size_t at = path.rfind(u'/');
  return UnicodeString(at == std::u16string_view::npos ? path : path.substr(at + 1));
}

// The slash is searched along with the dot so that a dot in a folder name does not count: in
// "a.b/c" the last delimiter is the slash and the result is empty. "x.tar.gz" gives ".gz", dot
// included, and ".profile" is returned whole.
UnicodeString LocalExt(std::u16string_view path) {
  const int32_t at = LastDelimiterPos(u"./", path);
  if (at == 0 || path[at - 1] != u'.') return UnicodeString();
  return UnicodeString(path.substr(at - 1));
}

void ReplaceAllChars(UnicodeString& s, char16_t from, char16_t to) {
  std::replace(s.begin(), s.end(), from, to);
}

}  // namespace

UnicodeString JoinWithSeparator(std::u16string_view a, std::u16string_view b,
                                std::u16string_view sep) {
  return Join(a, b, sep);
}

UnicodeString JoinWithSeparator(std::u16string_view a, std::u16string_view b,
                                std::string_view sep) {
  return Join(a, b, Utf8Decode(sep));
}

UnicodeString JoinWithSeparator(std::u16string_view a, std::string_view b, std::string_view sep) {
  return Join(a, Utf8Decode(b), Utf8Decode(sep));
}

UnicodeString JoinWithSeparator(std::u16string_view a, std::string_view b,
                                std::u16string_view sep) {
  return Join(a, Utf8Decode(b), sep);
}

UnicodeString JoinThreadSafe(const TThreadSafeUnicodeString& a, std::u16string_view b,
                             std::u16string_view sep) {
  return Join(a.GetValue(), b, sep);
}

// Same seam rule as Join, but counted in bytes: a separator that takes several bytes is inserted
// as it is, never merged.
RawByteString JoinWithSeparator(std::string_view a, std::string_view b, std::string_view sep) {
  if (a.empty()) return RawByteString(b);
  if (b.empty()) return RawByteString(a);
  const bool a_ends = sep.size() == 1 && a.back() == sep[0];
  const bool b_starts = sep.size() == 1 && b.front() == sep[0];
  RawByteString r(a);
  if (a_ends && b_starts) {
    r.pop_back();
  } else if (!a_ends && !b_starts) {
    r += sep;
  }
  r += b;
  return r;
}

bool IsURL(std::u16string_view text) {
  if (text.empty() || text.front() == u'/') return false;
  UnicodeString head(text);
  // Five characters are enough because the longest scheme names (HTTPS, GDOCS, RSYNC) have five
  // letters; the rest is "://". Flipping bit 0x20 turns "a" (0x61) into "A" (0x41).
  for (size_t i = 0; i < head.size() && i < 5; ++i) {
    const char16_t c = head[i];
    if (c >= u'a' && c <= u'z') {
      head[i] = c ^ 0x20;
    } else if (c > 127) {
      head[i] = UpCaseWideChar(c);
    }
  }
  for (const auto scheme : kSchemes) {
    if (std::u16string_view(head).starts_with(scheme)) return true;
  }
  return false;
}

bool IsURL(std::string_view text) {
  if (text.empty() || text.front() == '/') return false;
  RawByteString head(text.substr(0, 8));
  for (size_t i = 0; i < head.size() && i < 5; ++i) {
    if (head[i] >= 'a' && head[i] <= 'z') head[i] = static_cast<char>(head[i] ^ 0x20);
  }
  for (const auto scheme : kSchemesA) {
    if (std::string_view(head).starts_with(scheme)) return true;
  }
  return false;
}

UnicodeString ExtractURLPath(std::u16string_view url) { return LocalPath(BeforeQuery(url)); }

UnicodeString ExtractURLName(std::u16string_view url) {
  const size_t q = url.find(u'?');
  if (q == std::u16string_view::npos) return LocalName(url);
  return LocalName(url.substr(0, q)) + UnicodeString(url.substr(q));
}

UnicodeString ExtractURLExt(std::u16string_view url) { return LocalExt(BeforeQuery(url)); }

UnicodeString ExtractFilePathEx(std::u16string_view path) {
  return IsURL(path) ? ExtractURLPath(path) : LocalPath(path);
}

UnicodeString ExtractFileNameEx(std::u16string_view path) {
  return IsURL(path) ? ExtractURLName(path) : LocalName(path);
}

UnicodeString ExtractFileExtEx(std::u16string_view path) {
  return IsURL(path) ? ExtractURLExt(path) : LocalExt(path);
}

// Positions count from 1, leaving 0 for "not found"; callers subtract 1 before indexing, as
// LocalExt does. A NUL in the text never matches, even if it is among the delimiters.
int32_t LastDelimiterPos(std::u16string_view delimiters, std::u16string_view text) {
  for (size_t i = text.size(); i > 0; --i) {
    const char16_t c = text[i - 1];
    if (c != 0 && delimiters.find(c) != std::u16string_view::npos) {
      return static_cast<int32_t>(i);
    }
  }
  return 0;
}

int32_t LastCharPos(char16_t c, std::u16string_view text) {
  const size_t at = text.rfind(c);
  return at == std::u16string_view::npos ? 0 : static_cast<int32_t>(at + 1);
}

// Removes one slash at most: "/a//" becomes "/a/", and "/" becomes empty. Where the root must
// survive, ExcludeTrailingSlashKeepRoot is the one to use.
UnicodeString ExcludeTrailingSlash(std::u16string_view s) {
  if (s.ends_with(u'/')) s.remove_suffix(1);
  return UnicodeString(s);
}

UnicodeString ExcludeTrailingSlashKeepRoot(std::u16string_view s) {
  if (s.size() > 1 && s.ends_with(u'/')) s.remove_suffix(1);
  return UnicodeString(s);
}

UnicodeString ExcludeLeadingSlash(std::u16string_view s) {
  if (s.starts_with(u'/')) s.remove_prefix(1);
  return UnicodeString(s);
}

UnicodeString IncludeLeadingSlash(std::u16string_view s) {
  return s.starts_with(u'/') ? UnicodeString(s) : u"/" + UnicodeString(s);
}

UnicodeString IncludeLeadingBackslash(std::u16string_view s) {
  return s.starts_with(u'\\') ? UnicodeString(s) : u"\\" + UnicodeString(s);
}

void SlashesToBackslashes(UnicodeString& s) { ReplaceAllChars(s, u'/', u'\\'); }
void BackslashesToSlashes(UnicodeString& s) { ReplaceAllChars(s, u'\\', u'/'); }

UnicodeString SafeFileName(std::u16string_view text, bool keep_apostrophe) {
  UnicodeString s(text);
  // A colon inside the text becomes a dot ("a:b" gives "a.b"), a last one is dropped ("name:"
  // gives "name"), and a lone ":" becomes "dot". Each turn removes one colon and adds none, so the
  // loop ends.
  for (size_t at = s.find(u':'); at != UnicodeString::npos; at = s.find(u':')) {
    if (at + 1 < s.size()) {
      s[at] = u'.';
    } else if (at > 0) {
      s.erase(at, 1);
    } else {
      s = u"dot";
    }
  }
  std::erase_if(
      s, [](char16_t c) { return c == u'<' || c == u'>' || c == u'*' || c == u'?' || c == u'|'; });
  // Must precede the apostrophe step: unless apostrophes are kept, a double quote passes through
  // an apostrophe and also ends as "!".
  ReplaceAllChars(s, u'"', u'\'');
  if (!keep_apostrophe) ReplaceAllChars(s, u'\'', u'!');
  ReplaceAllChars(s, u'/', u'-');
  while (!s.empty() && s.back() == u'.') s.pop_back();
  for (char16_t& c : s) {
    if (c < 32) c = u' ';
  }
  return s;
}

UnicodeString CaseFoldFileName(std::u16string_view name) { return WideUpperCase(name); }

bool IsInFolder(std::u16string_view path, std::u16string_view folder, bool strip_masks) {
  auto strip = [](std::u16string_view s) {
    s = s.substr(0, std::min(s.find(u'<'), s.size()));
    return s.substr(0, std::min(s.find(u'*'), s.size()));
  };
  if (strip_masks) {
    path = strip(path);
    folder = strip(folder);
  }
  // Composed and decomposed spellings of an accented letter must compare equal, so both sides are
  // normalized before their lengths are compared.
  UnicodeString p = NormalizeToNFC(UnicodeString(path));
  UnicodeString f = NormalizeToNFC(UnicodeString(folder));
  if (p.size() < f.size()) return false;
  if (f.empty()) return true;
  p = CaseFoldFileName(p);
  f = CaseFoldFileName(f);
  BackslashesToSlashes(p);
  BackslashesToSlashes(f);
  if (p == f) return true;
  // The closing slash makes the prefix end at a level boundary; without it "/database" would count
  // as lying in "/data".
  if (!f.ends_with(u'/')) f += u'/';
  return p.starts_with(f);
}

bool StripLastPathLevel(UnicodeString& path, char16_t sep) {
  const UnicodeString doubled(2, sep);
  const size_t root = path.find(doubled);
  if (root != UnicodeString::npos && path.find(sep, root + 2) == UnicodeString::npos) {
    if (path.compare(0, root + 2, u"GDOCS://") == 0) {
      path.resize(root + 2);
      return true;
    }
    return false;
  }
  size_t cut = 0;
  if (path.size() >= 2) {
    // The search starts before the last character so that a trailing separator is not taken for
    // the boundary of the last level.
    const size_t at = path.rfind(sep, path.size() - 2);
    if (at != UnicodeString::npos) cut = at + 1;
  }
  path.resize(cut);
  if (!path.empty() && path.back() == sep) path.pop_back();
  return !path.empty();
}

UnicodeString SysFileName(std::u16string_view name) { return UnicodeString(name); }

namespace {

std::mutex special_files_lock;
UnicodeString exe_folder;    // guarded by special_files_lock
UnicodeString ca_cert_file;  // guarded by special_files_lock

// stat follows symbolic links, so a link to a regular file counts; a failed call counts as no
// file.
bool IsFile(const UnicodeString& path) {
  struct stat st {};
  return ::stat(Utf8Encode(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

UnicodeString ExeFolder() {
  TRkLockGuard guard(special_files_lock);
  if (exe_folder.empty()) {
    const RawByteString program = ProgramPath();
    // Returned without being cached, so a later call asks for the program path again.
    if (program.empty()) return u"/";
    exe_folder = ExcludeTrailingSlashKeepRoot(ExtractFilePathEx(Utf8Decode(program)));
    if (exe_folder.empty()) exe_folder = u"/";
  }
  return exe_folder;
}

UnicodeString GetTempFolder() {
  const UnicodeString temp = Utf8Decode(GetEnv("TEMP"));
  return temp.empty() ? UnicodeString(u"/tmp") : temp;
}

UnicodeString GetCACertFile() {
  {
    // The lock is released at the end of this block because ExeFolder takes the same non-recursive
    // mutex; holding it across that call would deadlock.
    TRkLockGuard guard(special_files_lock);
    if (!ca_cert_file.empty()) return ca_cert_file;
  }
  const UnicodeString beside = JoinWithSeparator(ExeFolder(), u"cacert.pem", u"/");
  UnicodeString found;
  if (IsFile(beside)) {
    found = beside;
  } else {
    for (const char16_t* candidate :
         {u"/usr/local/lib/Vantorell/cacert.pem", u"/usr/lib/Vantorell/cacert.pem",
          u"/var/packages/Vantorell/target/usr/bin/cacert.pem"}) {
      if (IsFile(candidate)) {
        found = candidate;
        break;
      }
    }
  }
  if (found.empty()) {
    // Without a bundle of the product's own, the distribution's bundle is
    // trusted; it is not remembered, so that a product bundle placed later
    // takes its place.
    if (IsFile(kSystemCACertFile)) return kSystemCACertFile;
    // No file was found here, so a caller can receive a path that does not exist.
    return beside;
  }
  TRkLockGuard guard(special_files_lock);
  // Two threads may search at the same time; the first result stored wins, and both return it.
  if (ca_cert_file.empty()) ca_cert_file = found;
  return ca_cert_file;
}

}  // namespace vantorell
