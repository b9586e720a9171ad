#pragma once
// File-name and URL path utilities: joining with exactly one separator, the
// folder, name and extension of a path or URL, the URL test, leading and
// trailing slashes, safe file names, the folder test and the special folders
// and files (the program's folder, the temporary folder, the CA bundle).
//
// Local paths and URLs use "/"; "\" is only converted or tested. Texts are
// Unicode unless the signature says otherwise; positions are 1-based. All
// functions may run on any thread; the process-wide caches are filled once.
#include <concepts>
#include <cstdint>
#include <string_view>

#include "foundation/types.h"

namespace vantorell {

class TThreadSafeUnicodeString;

// A and B joined with exactly one separator between them (an empty side
// gives the other). A separator longer than one character is always put in.
UnicodeString JoinWithSeparator(std::u16string_view a, std::u16string_view b,
                                std::u16string_view sep);
UnicodeString JoinWithSeparator(std::u16string_view a, std::u16string_view b, std::string_view sep);
UnicodeString JoinWithSeparator(std::u16string_view a, std::string_view b, std::string_view sep);
UnicodeString JoinWithSeparator(std::u16string_view a, std::string_view b, std::u16string_view sep);
// A thread-safe value is read once. (Templates, so that a plain string never
// converts to a thread-safe one on the way.)
UnicodeString JoinThreadSafe(const TThreadSafeUnicodeString& a, std::u16string_view b,
                             std::u16string_view sep);
template <class T>
requires std::same_as<T, TThreadSafeUnicodeString> UnicodeString
JoinWithSeparator(const T& a, std::u16string_view b, std::string_view sep) {
  return JoinThreadSafe(a, b, Utf8Decode(sep));
}
template <class T>
requires std::same_as<T, TThreadSafeUnicodeString> UnicodeString
JoinWithSeparator(const T& a, std::u16string_view b, std::u16string_view sep) {
  return JoinThreadSafe(a, b, sep);
}
RawByteString JoinWithSeparator(std::string_view a, std::string_view b, std::string_view sep);

// The text is a URL of one of the known schemes (FTP, SFTP, SMB, HTTP,
// GDOCS, RSYNC, HTTPS, S3, GL, AZ, EXT), compared without case.
bool IsURL(std::u16string_view text);
bool IsURL(std::string_view text);

// For a URL the URL forms below; otherwise: the text up to and including the
// last "/"; the text after it; the extension from the last "." after the last
// "/" (dot included, empty when none).
UnicodeString ExtractFilePathEx(std::u16string_view path);
UnicodeString ExtractFileNameEx(std::u16string_view path);
UnicodeString ExtractFileExtEx(std::u16string_view path);
// URL forms: the path ignores the query; the name keeps the query attached.
UnicodeString ExtractURLPath(std::u16string_view url);
UnicodeString ExtractURLName(std::u16string_view url);
UnicodeString ExtractURLExt(std::u16string_view url);
// Position of the last character of text that is one of delimiters (U+0000
// never matches), 0 when none.
int32_t LastDelimiterPos(std::u16string_view delimiters, std::u16string_view text);
int32_t LastCharPos(char16_t c, std::u16string_view text);

UnicodeString ExcludeTrailingSlash(std::u16string_view s);
// Keeps a lone "/".
UnicodeString ExcludeTrailingSlashKeepRoot(std::u16string_view s);
UnicodeString ExcludeLeadingSlash(std::u16string_view s);
UnicodeString IncludeLeadingSlash(std::u16string_view s);
UnicodeString IncludeLeadingBackslash(std::u16string_view s);
void SlashesToBackslashes(UnicodeString& s);
void BackslashesToSlashes(UnicodeString& s);

// A text usable as one file name: ":" becomes "." (a final one goes, a lone
// one becomes "dot"), "<>*?|" go, double quotes become apostrophes and
// apostrophes "!" (unless kept), "/" becomes "-", final dots go and control
// characters become blanks. "\" stays. The result may be empty.
UnicodeString SafeFileName(std::u16string_view text, bool keep_apostrophe = false);
// The Unicode upper case of a file name; names are compared in this form.
UnicodeString CaseFoldFileName(std::u16string_view name);
// Path is folder itself or lies below it: compared in NFC, case folded, with
// "\" as "/". strip_masks cuts both before their first "<", then "*".
bool IsInFolder(std::u16string_view path, std::u16string_view folder, bool strip_masks = false);
// Removes the last level of path; true when something is left. A bare scheme
// root ("FTP://") stays and gives false, except "GDOCS://" (true).
bool StripLastPathLevel(UnicodeString& path, char16_t sep = u'/');
// The name in the form the file routines take: unchanged on this platform.
UnicodeString SysFileName(std::u16string_view name);

// The folder of the running program, without a trailing "/" (a root stays
// "/"); taken once the program path is known.
UnicodeString ExeFolder();
// TEMP as GetEnv reads it (the configured temporary folder), else "/tmp".
UnicodeString GetTempFolder();
// The distribution's CA bundle, trusted only when the product has none.
inline constexpr const char16_t* kSystemCACertFile = u"/etc/ssl/certs/ca-certificates.crt";
// The trusted CA bundle: "cacert.pem" beside the program, else the first of
// the installation paths that exists; remembered once found. When none
// exists, the distribution's bundle when it is there, else the path beside
// the program (neither remembered, so a bundle placed later is found).
UnicodeString GetCACertFile();

}  // namespace vantorell
