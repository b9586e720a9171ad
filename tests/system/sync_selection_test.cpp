/*
 * Checks which folders and files a synchronisation selection takes in. A test fills the item and
 * mask lists it needs, compiles the masks where it uses them, prepares a selection text against
 * the two base folders and then queries the level of a path and name or asks whether a file is
 * included. Tables cover the forms of the selection text, and the last test queries one prepared
 * object from several threads.
 */
#include "system/sync_selection.h"

#include <gtest/gtest.h>

#include <thread>

#include "system/wide_mask.h"

namespace vantorell {
namespace {

std::unique_ptr<TProtectedStringList> List(const char* name, const char16_t* comma_text) {
  auto list = std::make_unique<TProtectedStringList>(name);
  list->SetCommaTextW(comma_text);
  return list;
}

// path is the folder that holds name, empty for the root. want is 0 for left out, 1 for selected
// and 2 for an entry with the ? marker.
struct LevelCase {
  const char16_t* path;
  const char16_t* name;
  bool is_folder;
  int32_t want;
};

void ExpectLevels(tSyncSelection& sel, std::initializer_list<LevelCase> cases, const char* what) {
  for (const auto& c : cases) {
    EXPECT_EQ(sel.SelectedLevel(c.path, c.name, c.is_folder), c.want)
        << what << ": path \"" << Utf8Encode(c.path) << "\" name \"" << Utf8Encode(c.name)
        << "\" folder " << c.is_folder;
  }
}

TEST(SyncSelection, EmptySelectionTakesEverything) {
  tSyncSelection sel;
  EXPECT_EQ(sel.LeftSel->Name(), "LeftSel");
  EXPECT_EQ(sel.RightSel->Name(), "RightSel");
  sel.PrecompileMasks();
  // The final false says that no subfolder selection is in force, so the queries below all give
  // level 1.
  sel.PrepareSelection(u"", u"", u"/data", u"/data", false);
  ExpectLevels(sel, {{u"", u"DOCS", true, 1}, {u"/DOCS", u"a.txt", false, 1}, {u"", u"", true, 1}},
               "empty");
  EXPECT_TRUE(sel.IsFileIncluded(u"DOCS", u"/DOCS", true));
  EXPECT_TRUE(sel.IsFileIncluded(u"a.txt", u"/a.txt", false));
}

struct SelectionCase {
  const char* what;
  const char16_t* selection;
  const char16_t* left_base;
  std::initializer_list<LevelCase> levels;
};

// Entries start with a backslash and are separated by commas, and a slash parts the left side from
// the right. An entry may end in * for all subfolders, ? for the marker or a file list in angle
// brackets. Case is ignored: \DOCS* also takes docs. Without the * a subfolder is left out, but
// files directly in the folder are taken.
TEST(SyncSelection, SelectedLevelTable) {
  // The prefix //?// turns the meaning round: \TEMP* is then left out and the rest is taken, while
  // \TEMP without the * stays at level 1. From a URL base the path part is what counts, here
  // /data.
  const SelectionCase cases[] = {
      {"all subfolders",
       u"\\DOCS*/",
       u"/data",
       {{u"", u"DOCS", true, 1},
        {u"", u"docs", true, 1},
        {u"/DOCS", u"SUB", true, 1},
        {u"/DOCS/SUB", u"DEEP", true, 1},
        {u"", u"PICS", true, 0},
        {u"", u"DOCS2", true, 0},
        {u"/DOCS", u"a.txt", false, 1},
        {u"", u"a.txt", false, 0}}},
      {"one deep folder",
       u"\\DOCS\\2020/",
       u"/data",
       {{u"", u"DOCS", true, 1},  // above a selected entry: entered
        {u"/DOCS", u"2020", true, 1},
        {u"/DOCS", u"2019", true, 0},
        {u"/DOCS/2020", u"SUB", true, 0},  // no all-subfolders flag
        {u"/DOCS/2020", u"x.txt", false, 1},
        {u"/DOCS", u"x.txt", false, 0}}},
      {"entries made relative to the base",
       u"\\data\\Docs*/",
       u"/data",
       {{u"", u"DOCS", true, 1}, {u"", u"DATA", true, 0}}},
      {"the base itself",
       u"\\data/",
       u"/data",
       {{u"", u"a.txt", false, 1}, {u"", u"SUB", true, 0}}},
      {"a URL base", u"\\data\\Docs/", u"ftp://user{.:CRED:.}host/data", {{u"", u"DOCS", true, 1}}},
      {"right side",
       u"\\LEFT/\\RIGHT*",
       u"",
       {{u"", u"LEFT", true, 1},
        {u"", u"RIGHT", true, 1},
        {u"/RIGHT", u"X", true, 1},
        {u"/LEFT", u"X", true, 0}}},
      {"several entries",
       u"\\A,\\B*,\"\\C D\"",
       u"",
       {{u"", u"A", true, 1},
        {u"", u"B", true, 1},
        {u"/B", u"X", true, 1},
        {u"", u"C D", true, 1},
        {u"", u"C", true, 0}}},
      {"marker",
       u"\\DOCS?,\\PICS*?",
       u"",
       {{u"", u"DOCS", true, 2},
        {u"/DOCS", u"SUB", true, 0},
        {u"/DOCS", u"a.txt", false, 2},
        {u"", u"PICS", true, 2},
        {u"/PICS", u"SUB", true, 2}}},
      {"file lists",
       u"\\DOCS<A.TXT|B.TXT>",
       u"",
       {{u"", u"DOCS", true, 1},
        {u"/DOCS", u"a.txt", false, 1},
        {u"/DOCS", u"B.TXT", false, 1},
        {u"/DOCS", u"c.txt", false, 0},
        {u"/DOCS", u"*", false, 1}}},
      {"exclusion form",
       u"//?//\\TEMP*/",
       u"",
       {{u"", u"TEMP", true, 0},
        {u"/TEMP", u"X", true, 0},
        {u"", u"DOCS", true, 1},
        {u"/DOCS", u"X", true, 1},
        {u"", u"a.txt", false, 1}}},
      {"exclusion form without all subfolders",
       u"//?//\\TEMP",
       u"",
       {{u"", u"TEMP", true, 1}, {u"", u"DOCS", true, 1}}},
      {"exclusion form, nothing left out", u"//?//", u"", {{u"", u"ANY", true, 1}}},
  };
  for (const auto& c : cases) {
    tSyncSelection sel;
    sel.PrepareSelection(u"", c.selection, c.left_base, u"", true);
    ExpectLevels(sel, c.levels, c.what);
  }
}

TEST(SyncSelection, PreparedEntries) {
  tSyncSelection sel;
  // The left entries lose the base /data and their endings: \data\Docs*? becomes \DOCS, and \data
  // itself becomes a single backslash. \database keeps its full text because the match must end at
  // a whole folder name. On the right, \x\y less /x gives \Y.
  sel.PrepareSelection(u"", u"\\data\\Docs*?,\\database,\\data,\\Pics<a|b>/\\x\\y", u"/data", u"/x",
                       true);
  ASSERT_EQ(sel.LeftSel->GetCount(), 4);
  EXPECT_EQ(sel.LeftSel->GetW(0), u"\\DOCS");
  EXPECT_EQ(sel.LeftSel->GetW(1), u"\\DATABASE");  // not below /data
  EXPECT_EQ(sel.LeftSel->GetW(2), u"\\");
  EXPECT_EQ(sel.LeftSel->GetW(3), u"\\PICS");
  ASSERT_EQ(sel.RightSel->GetCount(), 1);
  EXPECT_EQ(sel.RightSel->GetW(0), u"\\Y");
  EXPECT_TRUE(sel.HasFileLists());
  EXPECT_FALSE(sel.ExclusionForm());

  // A second preparation starts afresh.
  sel.PrepareSelection(u"", u"//?//", u"", u"", true);
  EXPECT_EQ(sel.LeftSel->GetCount(), 0);
  EXPECT_TRUE(sel.ExclusionForm());
  EXPECT_FALSE(sel.HasSubfolderSelection());
  EXPECT_FALSE(sel.HasFileLists());
}

TEST(SyncSelection, ListingMakersForm) {
  tSyncSelection sel;
  // In this longer call the right side is measured against /r, the fifth argument: \r\B becomes
  // \B. The fourth, /ignored, has no part in either entry.
  sel.PrepareSelection(u"/DOCS", u"\\data\\A/\\r\\B", u"/data", u"/ignored", u"/r", true, false,
                       false);
  EXPECT_EQ(sel.FolderMasks.GetValue(), u"/DOCS");
  EXPECT_EQ(sel.LeftSel->GetW(0), u"\\A");
  EXPECT_EQ(sel.RightSel->GetW(0), u"\\B");
  EXPECT_TRUE(sel.HasSubfolderSelection());
}

TEST(SyncSelection, AdditionalAndExcludedItems) {
  tSyncSelection sel;
  sel.AdditionalItems = List("add", u"EXTRA\\SUB");
  sel.ExcludedItems = List("excl", u"DOCS,A\\B");
  sel.PrepareSelection(u"", u"\\DOCS,\\PICS?,\\A*", u"", u"", true);
  // EXTRA itself has level 0, since the additional item is EXTRA\SUB; from there down the entries
  // are taken. \A* takes the subfolders of A, but the excluded A\B is cut out again.
  ExpectLevels(sel,
               {{u"", u"DOCS", true, 0},  // excluded
                {u"", u"PICS", true, 2},  // a marked level is never tested
                {u"", u"EXTRA", true, 0},
                {u"/EXTRA", u"SUB", true, 1},  // an additional item
                {u"/EXTRA/SUB", u"DEEP", true, 1},
                {u"/EXTRA/SUB", u"f.txt", false, 1},
                {u"/A", u"B", true, 0},
                {u"/A", u"C", true, 1}},
               "items");
  // Slash, backslash and case make no difference: /a\b is the item A\B. Its parent A and the empty
  // path stay allowed.
  EXPECT_FALSE(sel.ItemNotExcluded(u"\\A\\B"));
  EXPECT_FALSE(sel.ItemNotExcluded(u"/a\\b"));
  EXPECT_TRUE(sel.ItemNotExcluded(u"\\A"));
  EXPECT_TRUE(sel.ItemNotExcluded(u""));
  // Takes effect without another PrepareSelection, and an additional item wins over the same
  // excluded one.
  sel.AdditionalItems->AddW(u"A\\B");
  EXPECT_TRUE(sel.ItemNotExcluded(u"\\A\\B"));

  // Excluded items alone count even without a subfolder selection.
  tSyncSelection only_excluded;
  only_excluded.ExcludedItems = List("excl", u"TEMP");
  only_excluded.PrepareSelection(u"", u"", u"", u"", false);
  ExpectLevels(only_excluded, {{u"", u"TEMP", true, 0}, {u"", u"DOCS", true, 1}}, "excluded");
}

TEST(SyncSelection, FolderMasksAndExcludeMasks) {
  // A folder mask can match by name, as D* does for DATA, or by path, as /DOCS does for DOCS and
  // what lies below it. (none) refuses all but the additional items, and exclude masks beat a
  // matching folder mask.
  const struct {
    const char16_t* folder_masks;
    const char16_t* name;
    const char16_t* rel_path;
    bool want;
  } cases[] = {
      {u"(none)", u"DOCS", u"/DOCS", false},
      {u"(all)", u"DOCS", u"/DOCS", true},
      {u"/DOCS", u"DOCS", u"/DOCS", true},
      {u"/DOCS", u"SUB", u"/DOCS/SUB", true},
      {u"/DOCS", u"PICS", u"/PICS", false},
      {u"D*", u"DATA", u"/DATA", true},
      {u"  ", u"ANY", u"/ANY", true},  // blank: the default "*"
      {u"", u"ANY", u"/ANY", true},
      {u"*", u"TMP", u"/TMP", false},           // an exclude mask
      {u"*", u"X", u"/PICS/OLD/X", false},      // path exclude mask
      {u"(none)", u"KEEP", u"/KEEP", true},     // additional upper-case item
      {u"(none)", u"SUB", u"/keep/sub", true},  // folded to upper case first
      {u"(none)", u"K", u"/", false},
  };
  for (const auto& c : cases) {
    tSyncSelection sel;
    sel.ExcludeMasks = List("ex", u"TMP,/PICS/OLD");
    sel.AdditionalItemsUC = List("uc", u"KEEP,KEEP/SUB");
    sel.PrecompileMasks();
    sel.PrepareSelection(c.folder_masks, u"", u"", u"", false);
    EXPECT_EQ(sel.IsFileIncluded(c.name, c.rel_path, true), c.want)
        << Utf8Encode(c.folder_masks) << " " << Utf8Encode(c.rel_path);
  }
}

TEST(SyncSelection, IncludeMasksWithoutFolderMasks) {
  tSyncSelection sel;
  // A file needs one include mask and no exclude mask: b.doc passes by [a-c]*, x.doc by none, and
  // secret.txt matches *.txt but is shut out by secret*.
  sel.IncludeMasks = List("in", u"*.txt,[a-c]*");
  sel.ExcludeMasks = List("ex", u"secret*");
  sel.PrecompileMasks();
  sel.PrepareSelection(u"", u"", u"", u"", false);
  EXPECT_TRUE(sel.IsFileIncluded(u"x.TXT", u"/x.TXT", false));
  EXPECT_TRUE(sel.IsFileIncluded(u"b.doc", u"/b.doc", false));
  EXPECT_FALSE(sel.IsFileIncluded(u"x.doc", u"/x.doc", false));
  EXPECT_FALSE(sel.IsFileIncluded(u"secret.txt", u"/secret.txt", false));
  // Folder masks ignore the include masks.
  EXPECT_TRUE(sel.IsFileIncluded(u"x.doc", u"/x.doc", true));
  // A second compilation replaces the objects.
  sel.PrecompileMasks();
  EXPECT_TRUE(sel.IsFileIncluded(u"x.txt", u"/x.txt", false));
}

TEST(SyncSelection, InvalidMaskFailsPrecompile) {
  tSyncSelection sel;
  // The empty brackets are the invalid part; the error comes from compiling, before a file is
  // tested.
  sel.IncludeMasks = List("in", u"*.txt,[]*");
  EXPECT_THROW(sel.PrecompileMasks(), EWideMaskException);
}

TEST(SyncSelection, QueriedFromSeveralThreads) {
  tSyncSelection sel;
  sel.ExcludedItems = List("excl", u"DOCS\\OLD");
  sel.AdditionalItems = List("add", u"EXTRA");
  sel.PrepareSelection(u"/DOCS;/EXTRA", u"\\DOCS*,\\PICS?", u"", u"", true);
  // Preparation is finished before the threads start, and they only query. OLD is excluded below
  // DOCS*, PICS carries the marker, and EXTRA counts as an additional item although the selection
  // does not name it.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&sel] {
      for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(sel.SelectedLevel(u"/DOCS", u"SUB", true), 1);
        ASSERT_EQ(sel.SelectedLevel(u"/DOCS", u"OLD", true), 0);
        ASSERT_EQ(sel.SelectedLevel(u"", u"PICS", true), 2);
        ASSERT_EQ(sel.SelectedLevel(u"", u"EXTRA", true), 1);
        ASSERT_TRUE(sel.IsFileIncluded(u"SUB", u"/DOCS/SUB", true));
        // The folder masks name DOCS and EXTRA, so PICS is refused here although its level is 2.
        ASSERT_FALSE(sel.IsFileIncluded(u"PICS", u"/PICS", true));
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace vantorell
