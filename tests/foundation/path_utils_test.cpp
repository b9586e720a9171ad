/*
 * Pins down the text rules for paths and URLs: joining, recognising schemes, splitting into
 * folder, name and extension, trimming slashes, cleaning file names, testing folder membership and
 * going up one level. Most tests run a table of inputs with the wanted results and print the
 * failing input as UTF-8. The functions work on the text given, and positions count from 1, with 0
 * for not found. Wide and narrow strings are mixed in places to exercise the overloads.
 */
#include "foundation/path_utils.h"

#include <gtest/gtest.h>

namespace vantorell {
namespace {

TEST(PathUtils, JoinWithSeparator) {
  struct Case {
    UnicodeString a, b, sep, want;
  };
  // Exactly one separator ends up between two non-empty parts, whether neither, one or both bring
  // it, and an empty part adds none. A separator must match whole to be merged: "a:" does not end
  // in "::", so the result is "a:::b".
  const Case cases[] = {
      {u"a/", u"/b", u"/", u"a/b"}, {u"a", u"b", u"/", u"a/b"},     {u"", u"b", u"/", u"b"},
      {u"a", u"", u"/", u"a"},      {u"a/", u"b", u"/", u"a/b"},    {u"a", u"/b", u"/", u"a/b"},
      {u"a", u"b", u"::", u"a::b"}, {u"a:", u"b", u"::", u"a:::b"}, {u"", u"", u"/", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinWithSeparator(c.a, c.b, c.sep), c.want) << Utf8Encode(c.a + u"|" + c.b);
  }
  EXPECT_EQ(JoinWithSeparator(u"/d\u00e9j\u00e0/", "x", "/"), u"/d\u00e9j\u00e0/x");
  // The narrow part is decoded as UTF-8: the bytes C3 A9 become the single character U+00E9.
  EXPECT_EQ(JoinWithSeparator(u"/tmp", "f\xC3\xA9", u"/"), u"/tmp/f\u00e9");
  EXPECT_EQ(JoinWithSeparator(u"/tmp/", u"/x", "/"), u"/tmp/x");
  EXPECT_EQ(JoinWithSeparator(std::string_view("a/"), "/b", "/"), "a/b");
  EXPECT_EQ(JoinWithSeparator(std::string_view("a"), "b", "\\"), "a\\b");
}

TEST(PathUtils, IsURL) {
  struct Case {
    UnicodeString text;
    bool want;
  };
  const Case cases[] = {
      {u"sftp://host/x", true}, {u"Gl://bucket", true}, {u"/ftp://x", false}, {u"ftps://x", false},
      {u"c:\\dir", false},      {u"", false},           {u"HTTPS://h", true}, {u"rsync://h", true},
      {u"gdocs://", true},      {u"s3://b", true},      {u"az://c", true},    {u"ext://x", true},
      {u"smb://srv", true},     {u"http:/x", false},    {u"ftp", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsURL(c.text), c.want) << Utf8Encode(c.text);
    EXPECT_EQ(IsURL(Utf8Encode(c.text)), c.want) << Utf8Encode(c.text);
  }
}

TEST(PathUtils, PartsOfPathsAndURLs) {
  struct Case {
    UnicodeString path, folder, name, ext;
  };
  // In a URL the slash after "?" does not split the path, and the extension ends before the "?". A
  // dot in a folder name gives no extension, as "/a.b/c" shows, but a leading dot in the name
  // does, so ".hidden" is both name and extension.
  const Case cases[] = {
      {u"ftp://h/p/f.txt?x=1/2", u"ftp://h/p/", u"f.txt?x=1/2", u".txt"},
      {u"/a.b/c", u"/a.b/", u"c", u""},
      {u"/a/c.tar.gz", u"/a/", u"c.tar.gz", u".gz"},
      {u"name", u"", u"name", u""},
      {u"/name", u"/", u"name", u""},
      {u"/dir/", u"/dir/", u"", u""},
      {u".hidden", u"", u".hidden", u".hidden"},
      {u"http://h/dir/", u"http://h/dir/", u"", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractFilePathEx(c.path), c.folder) << Utf8Encode(c.path);
    EXPECT_EQ(ExtractFileNameEx(c.path), c.name) << Utf8Encode(c.path);
    EXPECT_EQ(ExtractFileExtEx(c.path), c.ext) << Utf8Encode(c.path);
  }
  EXPECT_EQ(LastDelimiterPos(u"./", u"a/b.c"), 4);
  // A NUL in the delimiter set matches nothing, although the text has one at position 2.
  EXPECT_EQ(LastDelimiterPos(UnicodeString(u"\0", 1), UnicodeString(u"a\0", 2)), 0);
  EXPECT_EQ(LastCharPos(u'/', u"a/b/"), 4);
  EXPECT_EQ(LastCharPos(u'x', u"a/b/"), 0);
}

TEST(PathUtils, Slashes) {
  // The root is the one case where the two trimming functions differ: the next one would return an
  // empty string.
  EXPECT_EQ(ExcludeTrailingSlashKeepRoot(u"/"), u"/");
  EXPECT_EQ(ExcludeTrailingSlashKeepRoot(u"/a/"), u"/a");
  EXPECT_EQ(ExcludeTrailingSlash(u"/"), u"");
  // One slash is removed per call, not the whole run.
  EXPECT_EQ(ExcludeTrailingSlash(u"/a//"), u"/a/");
  EXPECT_EQ(ExcludeLeadingSlash(u"//a"), u"/a");
  EXPECT_EQ(IncludeLeadingSlash(u""), u"/");
  EXPECT_EQ(IncludeLeadingSlash(u"a"), u"/a");
  EXPECT_EQ(IncludeLeadingSlash(u"/a"), u"/a");
  EXPECT_EQ(IncludeLeadingBackslash(u"a"), u"\\a");
  UnicodeString s = u"a/b\\c";
  SlashesToBackslashes(s);
  EXPECT_EQ(s, u"a\\b\\c");
  BackslashesToSlashes(s);
  EXPECT_EQ(s, u"a/b/c");
}

TEST(PathUtils, SafeFileName) {
  struct Case {
    UnicodeString text;
    bool keep_apostrophe;
    UnicodeString want;
  };
  // A colon becomes a dot and a slash a dash, then trailing dots are cut: "c::x:" turns into
  // "c..x." and then "c..x". A lone ":" would end up empty that way and gives "dot" instead, yet
  // "..." does give an empty name. The flag decides about quotes: without it both kinds become
  // "!", with it the apostrophe stays and a double quote turns into one.
  const Case cases[] = {
      {u"a:b/c", false, u"a.b-c"},
      {u"x:", false, u"x"},
      {u"what?..", false, u"what"},
      {u"it's", false, u"it!s"},
      {u"it's", true, u"it's"},
      {u":", false, u"dot"},
      {u"say \"hi\"", false, u"say !hi!"},
      {u"say \"hi\"", true, u"say 'hi'"},
      {u"a\tb\\c|<>*", false, u"a b\\c"},
      {u"c::x:", false, u"c..x"},
      {u"...", false, u""},
      {u"/srv/data", false, u"-srv-data"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeFileName(c.text, c.keep_apostrophe), c.want) << Utf8Encode(c.text);
  }
}

TEST(PathUtils, IsInFolder) {
  struct Case {
    UnicodeString path, folder;
    bool strip_masks, want;
  };
  // A match must end at a level boundary, so "/data/ab" is not in "/data/a". A folder given with a
  // trailing slash does not contain itself, but without the slash it does. Letter case, slash
  // direction and composed or decomposed accents make no difference.
  const Case cases[] = {
      {u"/Data/X", u"/data", false, true},
      {u"/data", u"/data", false, true},
      {u"/data/ab", u"/data/a", false, false},
      {u"/data/a", u"/data/a/", false, false},
      {u"/data/a/b", u"/data/a/", false, true},
      {u"/data/*.txt", u"/data/<all>", true, true},
      {u"/data/*.txt", u"/data/<all>", false, false},
      {u"\\data\\x", u"/DATA", false, true},
      {u"/caf\u00e9/x", u"/CAFE\u0301", false, true},
      {u"/x", u"", false, true},
      {u"", u"/x", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsInFolder(c.path, c.folder, c.strip_masks), c.want)
        << Utf8Encode(c.path) << " in " << Utf8Encode(c.folder);
  }
  EXPECT_EQ(CaseFoldFileName(u"\u00e9a.txt"), u"\u00c9A.TXT");
  EXPECT_EQ(SysFileName(u"/x"), u"/x");
}

TEST(PathUtils, StripLastPathLevel) {
  struct Case {
    UnicodeString path;
    char16_t sep;
    UnicodeString want;
    bool result;
  };
  const Case cases[] = {
      {u"a/b/c", u'/', u"a/b", true},
      {u"a/b/", u'/', u"a", true},
      {u"abc", u'/', u"", false},
      {u"/a", u'/', u"", false},
      {u"/", u'/', u"", false},
      {u"", u'/', u"", false},
      {u"GDOCS://", u'/', u"GDOCS://", true},
      {u"FTP://", u'/', u"FTP://", false},
      {u"ftp://host", u'/', u"ftp://host", false},
      {u"ftp://host/dir", u'/', u"ftp://host", true},
      {u"c:\\a\\b", u'\\', u"c:\\a", true},
  };
  for (const auto& c : cases) {
    // The function edits its argument, so each case works on a copy.
    UnicodeString path = c.path;
    EXPECT_EQ(StripLastPathLevel(path, c.sep), c.result) << Utf8Encode(c.path);
    EXPECT_EQ(path, c.want) << Utf8Encode(c.path);
  }
}

}  // namespace
}  // namespace vantorell
