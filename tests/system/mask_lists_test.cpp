#include "system/mask_lists.h"

#include <gtest/gtest.h>

#include "foundation/utf8_strings.h"
#include "system/wide_mask.h"

namespace vantorell {
namespace {

struct ListCase {
  const char* name;
  const char* rel_path;
  const char* masks;
  const char* defaults;
  bool want;
};

TEST(MaskLists, MatchesMaskListTable) {
  const ListCase cases[] = {
      // Blank lists fall back to the default masks.
      {"a.txt", "", "", "*", true},
      {"a.txt", "", "  \t ", "*", true},
      {"a.txt", "", "", "", false},
      {"a.txt", "", " ", "*.doc", false},
      // Separators and empty items.
      {"a.txt", "", "*.doc; *.txt", "", true},
      {"a.txt", "", "*.doc\r\n*.txt", "", true},
      {"a.txt", "", "*.doc\r*.txt", "", true},
      {"a.txt", "", "*.doc\n*.txt", "", true},
      {"x.doc", "", "*.doc;;", "", true},
      {"x.doc", "", ";;\r\n;*.doc", "", true},
      {"x.pdf", "", "*.doc;*.txt", "", false},
      // Keywords, exact and lower case only.
      {"a.txt", "", "(none);*.txt", "", false},
      {"a.txt", "", "*.txt;(none)", "", true},
      {"anything", "", "(all)", "", true},
      {"anything", "", "(alle)", "", true},
      {"a.txt", "", "(keine);*.txt", "", false},
      {"anything", "", "(ALL)", "", false},
      {"(ALL)", "", "(ALL)", "", true},
      {"anything", "", " (all) ", "", true},
      // The ".ext" rule.
      {"notes.TXT", "", ".txt", "", true},
      {"notes.txt", "", ".t?t", "", false},
      {".txt", "", ".t?t", "", true},
      {"x.txt", "", ".*", "", false},
      // Bracket sets in name masks.
      {"b.doc", "", "[a-c]*", "", true},
      {"d.doc", "", "[a-c]*", "", false},
      // Path items against the relative path.
      {"x.txt", "/Docs/sub/x.txt", "/docs", "", true},
      {"x.txt", "/Docs/sub/x.txt", "/Docs/*.txt", "", true},
      {"x.txt", "/Docs/sub/x.txt", "/Docs2", "", false},
      {"x.txt", "/Docs/sub/x.txt", "/Docs/sub/x.txt", "", true},
      {"x.txt", "/Docs/sub/x.txt", "/Docs/sub/", "", false},  // the rest must start with "/"
      {"x.txt", "/Docs/sub/x.txt", "/Docs/s", "", false},
      {"x.txt", "/Docs/sub/x.txt", "\\Docs", "", false},  // "\" is not "/"
      {"x.txt", "/Docs/sub/x.txt", "/*/sub/*", "", true},
      {"x.txt", "/Docs/sub/x.txt", "/Pics;*.txt", "", true},
      {"\xc3\xa4.txt", "/\xc3\x84RGER/\xc3\xa4.txt", "/\xc3\xa4rger", "", true},
      // Without a relative path, a path item is tested against the name.
      {"x.txt", "", "/Docs", "", false},
      {"sub/x.txt", "", "sub/*.txt", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesMaskList(Utf8Decode(c.name), Utf8Decode(c.rel_path), Utf8Decode(c.masks),
                              Utf8Decode(c.defaults)),
              c.want)
        << "name \"" << c.name << "\" path \"" << c.rel_path << "\" masks \"" << c.masks
        << "\" defaults \"" << c.defaults << "\"";
  }
}

// A precompiled list as the selection makes it.
struct MaskObjectList {
  TUtf8Strings list;
  explicit MaskObjectList(std::initializer_list<const char16_t*> masks) {
    list.SetOwnsObjects(true);
    for (const char16_t* m : masks) list.AddObjectW(m, new TMaskObject(m));
  }
};

TEST(MaskLists, MatchesMaskObjectsTable) {
  const struct {
    std::initializer_list<const char16_t*> masks;
    const char16_t* name;
    const char16_t* rel_path;
    bool want;
  } cases[] = {
      {{u"*.txt"}, u"a.TXT", u"/a.TXT", true},
      {{u"*.doc", u"*.txt"}, u"a.txt", u"", true},
      {{u"*.doc"}, u"a.txt", u"", false},
      {{u".txt"}, u"notes.txt", u"", false},  // no ".ext" rule here
      {{u"(all)"}, u"x", u"", false},         // no keywords either
      {{u"(all)"}, u"(ALL)", u"", true},
      {{u"[a-c]*"}, u"b1", u"", true},
      // Path masks stop at their own level.
      {{u"/Docs/*.txt"}, u"x.txt", u"/Docs/sub/x.txt", false},
      {{u"/Docs/*.txt"}, u"x.txt", u"/Docs/x.txt", true},
      {{u"/Docs/*/*.txt"}, u"x.txt", u"/Docs/sub/x.txt", true},
      {{u"/docs"}, u"x.txt", u"/Docs/sub/x.txt", true},
      {{u"/Docs"}, u"Docs", u"/Docs", true},
      {{u"/Docs"}, u"Docs2", u"/Docs2", false},
      // "\" does not make a path mask in this form.
      {{u"\\Docs"}, u"\\Docs", u"/Docs", true},
      // A path mask without a relative path is matched against the name.
      {{u"/Docs"}, u"/Docs", u"", true},
  };
  for (const auto& c : cases) {
    MaskObjectList l(c.masks);
    EXPECT_EQ(MatchesMaskObjects(c.name, c.rel_path, &l.list, !c.want), c.want)
        << "name \"" << Utf8Encode(c.name) << "\" path \"" << Utf8Encode(c.rel_path) << "\"";
  }
}

TEST(MaskLists, MaskObjectsDefaultsAndMissingObjects) {
  EXPECT_TRUE(MatchesMaskObjects(u"x", u"", nullptr, true));
  EXPECT_FALSE(MatchesMaskObjects(u"x", u"", nullptr, false));
  TUtf8Strings empty;
  EXPECT_TRUE(MatchesMaskObjects(u"x", u"", &empty, true));
  // Entries not yet precompiled are still matched.
  TUtf8Strings raw;
  raw.AddW(u"*.txt");
  EXPECT_TRUE(MatchesMaskObjects(u"a.txt", u"", &raw, false));
  EXPECT_FALSE(MatchesMaskObjects(u"a.doc", u"", &raw, true));
}

TEST(MaskLists, PathAliasTranslation) {
  EXPECT_EQ(TranslatePathAlias(u"/data/x", false), u"/data/x");

  PathAliasTable = {{u"", u"/data", u"/never"},
                    {u"/mnt/share", u"/srv/share", u"/data"},
                    {u"/Other", u"", u"/o"}};
  EXPECT_EQ(TranslatePathAlias(u"/mnt/share/a", true), u"/data/a");
  EXPECT_EQ(TranslatePathAlias(u"/srv/share/b", true), u"/data/b");
  EXPECT_EQ(TranslatePathAlias(u"/data/c", true), u"/data/c");    // empty first prefix skipped
  EXPECT_EQ(TranslatePathAlias(u"/other/d", true), u"/other/d");  // prefixes are case-sensitive
  EXPECT_EQ(TranslatePathAlias(u"/Other/d", true), u"/o/d");
  EXPECT_EQ(TranslatePathAlias(u"/mnt/share/a", false), u"/mnt/share/a");
  PathAliasTable.clear();
}

}  // namespace
}  // namespace vantorell
