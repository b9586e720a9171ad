/*
 * Exercises the string lists from single entries up to whole files: splitting and joining text,
 * sorting and searching, object ownership, change events, wiping and the UTF-16 accessors. Most
 * tests fill a list, call one operation and compare the whole content through Entries. Settings
 * such as sorting, duplicate rule or delimiter belong to a list and decide what later calls do, so
 * they are set before the calls they affect. DebugMode is global instead and is changed only
 * through a scope object. Byte string stream and helper function tests are here as well.
 */
#include "foundation/string_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

using namespace std::string_literals;

#include "foundation/ansi_strings.h"
#include "foundation/process.h"
#include "foundation/unicode.h"
#include "foundation/utf8_strings.h"
#include "support/temp_dir.h"

namespace vantorell {
namespace {

// An object that counts how many of its kind are alive.
struct Counted : TObject {
  // The constructor counts up and the destructor down, so a count of 0 shows that no object is
  // left. The int must outlive the objects.
  explicit Counted(int* alive) : alive_(alive) { ++*alive_; }
  ~Counted() override { --*alive_; }
  int* alive_;
};

// Copies the entries into a vector, so that content, order and count are compared in one check.
std::vector<RawByteString> Entries(TAnsiStringList& list) {
  std::vector<RawByteString> v;
  for (int32_t i = 0; i < list.GetCount(); ++i) v.push_back(list.Get(i));
  return v;
}

template <class L>
void Fill(L& list, const std::vector<RawByteString>& items) {
  // Clearing drops the entries but not the settings: a delimiter or strict switch set earlier
  // still applies after a refill.
  list.Clear();
  for (const auto& s : items) list.Add(s);
}

// Restores the global in its destructor, so the old value also comes back when FAIL leaves the
// test early or an exception passes through.
struct DebugModeScope {
  explicit DebugModeScope(bool on) : saved(DebugMode) { DebugMode = on; }
  ~DebugModeScope() { DebugMode = saved; }
  bool saved;
};

TEST(StringList, TextSplitsAtEveryLineEnd) {
  struct Case {
    RawByteString line_break;
    RawByteString text;
    std::vector<RawByteString> want;
  };
  // With the line break "\n", a CR, an LF and a CR LF pair each end one line: in "a\r\r\nb" the
  // first CR ends "a" and the pair behind it ends an empty line. With another line break only that
  // exact text splits, so "b\nc" stays one entry. A line end at the very end of the text adds no
  // empty entry.
  const Case cases[] = {
      {"\n", "a\r\nb\rc\n", {"a", "b", "c"}},
      {"\n", "a\n\nb", {"a", "", "b"}},
      {"\n", "a\r\r\nb", {"a", "", "b"}},
      {"\n", "", {}},
      {"\n", "\n", {""}},
      {"\n", "last", {"last"}},
      {"\r\n", "a\r\nb\nc\r\n", {"a", "b\nc"}},
      {"||", "a||b||", {"a", "b"}},
  };
  for (const auto& c : cases) {
    TAnsiStringList list;
    list.SetLineBreak(c.line_break);
    list.SetTextStr(c.text);
    EXPECT_EQ(Entries(list), c.want) << c.text;
  }
  TAnsiStringList list;
  list.SetTextStr("a\r\nb\rc\n");
  // Joining writes the list's own line break after each entry, the last included, whatever line
  // ends the text came in with.
  EXPECT_EQ(list.GetTextStr(), "a\nb\nc\n");
  list.SetTextLineBreakStyle(1);
  EXPECT_EQ(list.GetText(), "a\r\nb\r\nc\r\n");
}

TEST(StringList, CommaTextQuotesWhereNeeded) {
  struct Case {
    std::vector<RawByteString> items;
    RawByteString want;
  };
  // A single empty entry is written as a pair of quotes, since an empty text already stands for an
  // empty list. Two empty entries need no quotes, because the comma shows them.
  const Case cases[] = {
      {{"a b", "c"}, "\"a b\",c"},
      {{""}, "\"\""},
      {{"", ""}, ","},
      {{"x", "", "y"}, "x,,y"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
      {{"a,b"}, "\"a,b\""},
      {{"tab\there"}, "\"tab\there\""},
      {{"plain", "ümlaut"}, "plain,ümlaut"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    TAnsiStringList list;
    Fill(list, c.items);
    EXPECT_EQ(list.GetCommaText(), c.want);
  }
  // Comma text uses "," and the double quote whatever the list's own
  // settings, and leaves them as they were.
  TAnsiStringList list;
  Fill(list, {"a;b", "c"});
  list.SetDelimiter(';');
  list.SetQuoteChar('\'');
  // Here ";" is an ordinary character and needs no quotes; in the delimited text below it is the
  // delimiter, so the same entry is quoted with the list's own quote character.
  EXPECT_EQ(list.GetCommaText(), "a;b,c");
  EXPECT_EQ(list.GetDelimitedText(), "'a;b';c");
  list.SetStrictDelimiter(true);
  Fill(list, {"a b", "c"});
  // Under the strict switch only the delimiter separates, so a blank no longer forces quotes.
  EXPECT_EQ(list.GetDelimitedText(), "a b;c");
}

TEST(StringList, CommaTextSplitting) {
  struct Case {
    RawByteString text;
    bool strict;
    std::vector<RawByteString> want;
  };
  // Without strict, blanks separate like commas and those around an entry are dropped, while a
  // trailing comma still adds an empty entry. With strict, blanks belong to the entry: "a b,c "
  // gives "a b" and "c ". A quote left open ends with the text.
  const Case cases[] = {
      {"x, y,", false, {"x", "y", ""}},
      {"a b,c", false, {"a", "b", "c"}},
      {"\"a b\",c", false, {"a b", "c"}},
      {"\"say \"\"hi\"\"\",z", false, {"say \"hi\"", "z"}},
      {"  lead,trail  ", false, {"lead", "trail"}},
      {",", false, {"", ""}},
      {"", false, {}},
      {"\"\"", false, {""}},
      {"\"open", false, {"open"}},
      {"a,,b", false, {"a", "", "b"}},
      {"a b,c ", true, {"a b", "c "}},
      {"x\0y", false, {"x"}},
  };
  for (const auto& c : cases) {
    TAnsiStringList list;
    list.SetStrictDelimiter(c.strict);
    list.SetCommaText(c.text);
    EXPECT_EQ(Entries(list), c.want) << c.text;
  }
  // Splitting and joining give back the entries.
  TAnsiStringList a, b;
  // "a b" and "x,y" would split without quotes, and the quotes around q would vanish unless
  // doubled.
  Fill(a, {"a b", "", "\"q\"", "x,y", "z"});
  b.SetCommaText(a.GetCommaText());
  EXPECT_TRUE(a.Equals(b));
}

TEST(StringList, SortedFindUnderTheDuplicateRules) {
  // b, A, a into a sorted, case-insensitive list.
  TAnsiStringList ignore;
  ignore.SetSorted(true);
  // Add returns where the entry stands at that moment: "b" goes to 0, "A" sorts before it and
  // takes 0, and "a" counts as equal to "A", so nothing is added and the index of the existing
  // entry comes back.
  EXPECT_EQ(ignore.Add("b"), 0);
  EXPECT_EQ(ignore.Add("A"), 0);
  EXPECT_EQ(ignore.Add("a"), 0);
  EXPECT_EQ(Entries(ignore), (std::vector<RawByteString>{"A", "b"}));

  TAnsiStringList error;
  error.SetSorted(true);
  error.SetDuplicates(TDuplicates::dupError);
  error.Add("b");
  error.Add("A");
  // Catches by hand instead of using EXPECT_THROW, because the message is checked too; FAIL covers
  // the case that nothing is thrown.
  try {
    error.Add("a");
    FAIL();
  } catch (const EStringListError& e) {
    EXPECT_STREQ(e.what(), "String list does not allow duplicates");
  }
  EXPECT_EQ(error.GetCount(), 2);

  TAnsiStringList accept;
  accept.SetSorted(true);
  accept.SetDuplicates(TDuplicates::dupAccept);
  for (const char* s : {"m", "b", "m", "a", "m", "z"}) accept.Add(s);
  EXPECT_EQ(Entries(accept), (std::vector<RawByteString>{"a", "b", "m", "m", "m", "z"}));
  int32_t index = -1;
  // The order is a, b, m, m, m, z, so "M" matches indexes 2 to 4 and the lowest must come back. On
  // a miss the index is the insertion point, which for "zz" equals the count, 6.
  EXPECT_TRUE(accept.Find("M", index));
  EXPECT_EQ(index, 2);  // the first of the equal entries
  EXPECT_FALSE(accept.Find("c", index));
  EXPECT_EQ(index, 2);  // where it would go
  EXPECT_FALSE(accept.Find("zz", index));
  EXPECT_EQ(index, 6);
  EXPECT_EQ(accept.IndexOf("Z"), 5);
  EXPECT_EQ(accept.IndexOf("q"), -1);

  // Case-sensitive lists compare bytes: upper case sorts first.
  TAnsiStringList cs;
  cs.SetCaseSensitive(true);
  cs.SetSorted(true);
  for (const char* s : {"b", "a", "B", "A"}) cs.Add(s);
  EXPECT_EQ(Entries(cs), (std::vector<RawByteString>{"A", "B", "a", "b"}));
  // The byte order A, B, a, b does not suit a search that ignores case, so the list has to be put
  // in order again. Afterwards "b" and "B" are equal entries, and looking up either gives the same
  // index.
  cs.SetCaseSensitive(false);  // sorts again
  EXPECT_EQ(cs.IndexOf("b"), cs.IndexOf("B"));
}

TEST(StringList, SortedListRefusesPositionalChanges) {
  TAnsiStringList list;
  list.SetSorted(true);
  list.Add("a");
  // The unary plus turns each lambda into a plain function pointer; two closure types could not
  // share one initializer list.
  for (auto op : {+[](TAnsiStringList& l) { l.Put(0, "x"); },
                  +[](TAnsiStringList& l) { l.Insert(0, "x"); }}) {
    try {
      op(list);
      FAIL();
    } catch (const EStringListError& e) {
      EXPECT_STREQ(e.what(), "Operation not allowed on sorted list");
    }
  }
}

TEST(StringList, ReplaceDuplicateObjectFreesTheOldOne) {
  int alive = 0;
  {
    TAnsiStringList list;
    list.SetSorted(true);
    list.SetOwnsObjects(true);
    list.SetReplaceDuplicateObject(true);
    auto* first = new Counted(&alive);
    EXPECT_EQ(list.AddObject("k", first), 0);
    auto* second = new Counted(&alive);
    // "K" matches "k", so the new object takes the place of the first, which the owning list
    // frees: the count of live objects goes from 2 back to 1.
    EXPECT_EQ(list.AddObject("K", second), 0);
    EXPECT_EQ(alive, 1);
    EXPECT_EQ(list.GetObject(0), second);
    // Freeing the old object without comparing the pointers first would leave the entry pointing
    // at a dead one.
    EXPECT_EQ(list.AddObject("k", second), 0);  // same object: nothing changes
    EXPECT_EQ(alive, 1);
    EXPECT_EQ(list.GetCount(), 1);

    // Without the switch the existing object stays.
    TAnsiStringList keep;
    // This list is not told to own its objects: second still belongs to the first list, and other
    // lives on the stack.
    keep.SetSorted(true);
    Counted other(&alive);
    keep.AddObject("k", second);
    EXPECT_EQ(keep.AddObject("k", &other), 0);
    EXPECT_EQ(keep.GetObject(0), second);
  }
  // Also covers other, which is destroyed at the end of the block together with the lists.
  EXPECT_EQ(alive, 0);
}

TEST(StringList, OwnedObjectsAreFreedOnDeleteClearAndDestruction) {
  int alive = 0;
  {
    TAnsiStringList list;
    list.SetOwnsObjects(true);
    for (int i = 0; i < 5; ++i) list.AddObject("x" + std::to_string(i), new Counted(&alive));
    // Follows the entries by position: Delete leaves x0 x2 x3 x4, Move makes it x2 x3 x4 x0, and
    // Exchange x0 x3 x4 x2.
    list.Delete(1);
    EXPECT_EQ(alive, 4);
    list.Move(0, 3);  // moving keeps the object alive
    EXPECT_EQ(alive, 4);
    EXPECT_EQ(list.Get(3), "x0");
    list.Exchange(0, 3);
    EXPECT_EQ(list.Get(0), "x0");
    EXPECT_EQ(list.IndexOfObject(list.GetObject(2)), 2);
    list.Clear();
    EXPECT_EQ(alive, 0);
    // Left in the list on purpose, so that the destructor has an object to free.
    list.AddObject("y", new Counted(&alive));
  }
  EXPECT_EQ(alive, 0);
}

TEST(StringList, LenientIndexesOutsideDebugMode) {
  TAnsiStringList list;
  Fill(list, {"a", "b", "c"});
  {
    // Outside debug mode reads past either end give an empty text or null and Delete does nothing,
    // but calls that would store or swap something still throw.
    DebugModeScope normal(false);
    EXPECT_EQ(list.Get(5), "");
    EXPECT_EQ(list.Get(-1), "");
    EXPECT_EQ(list.GetObject(5), nullptr);
    list.Delete(5);
    EXPECT_EQ(list.GetCount(), 3);
    EXPECT_THROW(list.Put(5, "x"), EStringListError);
    EXPECT_THROW(list.Exchange(0, 5), EStringListError);
    EXPECT_THROW(list.Insert(4, "x"), EStringListError);
  }
  {
    DebugModeScope debug(true);
    try {
      list.Get(5);
      FAIL();
    } catch (const EStringListError& e) {
      EXPECT_STREQ(e.what(), "List index (5) out of bounds");
    }
    // 3 is the first index past the three entries, the closest one that must be refused.
    EXPECT_THROW(list.Delete(3), EStringListError);
  }
  // The general list is strict everywhere.
  TStringList strict;
  strict.Add("a");
  EXPECT_THROW(strict.Get(1), EStringListError);
  EXPECT_THROW(strict.Delete(1), EStringListError);
}

TEST(StringList, CapacityFollowsTheCountAndKeepsTheItems) {
  TAnsiStringList list;
  for (int i = 0; i < 100; ++i) {
    list.Add(std::to_string(i));
    ASSERT_GE(list.GetCapacity(), list.GetCount()) << i;
  }
  for (int i = 0; i < 100; ++i) ASSERT_EQ(list.Get(i), std::to_string(i)) << i;
  // Below the count is refused and changes nothing; above keeps every item.
  EXPECT_THROW(list.SetCapacity(10), EStringListError);
  EXPECT_EQ(list.GetCount(), 100);
  list.SetCapacity(500);
  EXPECT_EQ(list.GetCapacity(), 500);
  EXPECT_EQ(list.Get(99), "99");
  list.Clear();
  // Clearing gives up the array as well as the entries.
  EXPECT_EQ(list.GetCapacity(), 0);
}

TEST(StringList, NamesAndValues) {
  TAnsiStringList list;
  // The first separator splits an entry, so "K3=a=b" has the value "a=b". "k2=" has a name and an
  // empty value; "plain" has no separator and therefore no name.
  Fill(list, {"k=v", "k2=", "plain", "K3=a=b"});
  EXPECT_EQ(list.GetValue("k"), "v");
  EXPECT_EQ(list.GetValue("k2"), "");
  EXPECT_EQ(list.GetValue("plain"), "");
  EXPECT_EQ(list.GetValue("k3"), "a=b");  // names compare without case
  EXPECT_EQ(list.GetName(2), "");
  EXPECT_EQ(list.GetName(3), "K3");
  EXPECT_EQ(list.IndexOfName("k2"), 1);
  EXPECT_EQ(list.GetValueFromIndex(0), "v");
  EXPECT_EQ(list.GetValueFromIndex(-1), "");

  list.SetValue("k", "");  // an empty value deletes the entry
  EXPECT_EQ(list.Get(0), "k2=");
  // An existing name keeps its place and gets the new value; a name not found, as below, is
  // appended as a new entry.
  list.SetValue("k2", "new");
  EXPECT_EQ(list.Get(0), "k2=new");
  list.SetValue("added", "1");
  EXPECT_EQ(list.Get(list.GetCount() - 1), "added=1");
  // Index -1 appends an entry with an empty name, hence "=z".
  list.SetValueFromIndex(-1, "z");
  EXPECT_EQ(list.Get(list.GetCount() - 1), "=z");
  // An empty value deletes by index too: "k2=new" goes, and "plain" moves up to 0.
  list.SetValueFromIndex(0, "");
  EXPECT_EQ(list.Get(0), "plain");

  TAnsiStringList cs;
  cs.SetCaseSensitive(true);
  Fill(cs, {"Key=1"});
  EXPECT_EQ(cs.GetValue("key"), "");
  EXPECT_EQ(cs.GetValue("Key"), "1");
}

TEST(StringList, ChangeEventsOnlyOutsideUpdates) {
  TAnsiStringList list;
  int changing = 0, changed = 0;
  list.OnChanging = [&](auto&) { ++changing; };
  list.OnChange = [&](auto&) { ++changed; };
  list.Add("a");
  EXPECT_EQ(changing, 1);
  EXPECT_EQ(changed, 1);
  // The two adds inside the pair are reported as one change, so both counters go from 1 to 2.
  list.BeginUpdate();
  list.Add("b");
  list.Add("c");
  list.EndUpdate();
  EXPECT_EQ(changing, 2);
  EXPECT_EQ(changed, 2);
  // Replacing the whole text counts as one change, not one per line.
  list.SetTextStr("x\ny\nz\n");
  EXPECT_EQ(changed, 3);
}

TEST(StringList, SortIsSafeWithAnyComparison) {
  // A fixed seed makes a failure repeatable. Values below 50 give 500 entries many duplicates, and
  // keep the subtraction in the second comparison from overflowing.
  std::mt19937 rng(7);
  TUtf8Strings list;
  for (int i = 0; i < 500; ++i) list.Add(std::to_string(rng() % 50));
  // A comparison that answers at random must not run outside the list.
  list.CustomSort([&](auto&, int32_t, int32_t) { return static_cast<int>(rng() % 3) - 1; });
  // With random answers no order can be expected; what must hold is that no entry is lost or
  // added.
  EXPECT_EQ(list.GetCount(), 500);
  // A proper one sorts.
  list.CustomSort(
      [](auto& l, int32_t a, int32_t b) { return std::stoi(l.Get(a)) - std::stoi(l.Get(b)); });
  for (int32_t i = 1; i < list.GetCount(); ++i) {
    EXPECT_LE(std::stoi(list.Get(i - 1)), std::stoi(list.Get(i)));
  }
  // Sorting by the NFC-aware name order goes through CustomSort as well.
  TUtf8Strings names;
  // The accented name comes in two spellings, one with a combining accent and one precomposed.
  // Both stay, since the list is not a sorted one that drops duplicates, hence the count of 5.
  for (const char16_t* s : {u"zeta", u"E\u0301cole", u"alpha", u"\u00c9cole", u"Beta"}) {
    names.AddW(s);
  }
  names.CustomSort([](auto& l, int32_t a, int32_t b) {
    // The sort passes the list to the comparison as its base type. The cast is valid because names
    // is a TUtf8Strings.
    return CompareTextNFC(static_cast<TUtf8Strings&>(l).GetW(a),
                          static_cast<TUtf8Strings&>(l).GetW(b));
  });
  EXPECT_EQ(names.GetW(0), u"alpha");
  EXPECT_EQ(names.GetW(1), u"Beta");
  EXPECT_EQ(names.GetCount(), 5);
}

TEST(StringList, AssignAddStringsAndEquals) {
  TAnsiStringList source;
  source.SetNameValueSeparator(':');
  Fill(source, {"c:1", "a:2", "b:3"});
  TAnsiStringList copy;
  copy.Assign(source);
  EXPECT_TRUE(copy.Equals(source));
  // Finding "2" shows that Assign copies the separator too: with "=" the entry "a:2" would have no
  // name.
  EXPECT_EQ(copy.GetValue("a"), "2");

  TAnsiStringList sorted;
  sorted.SetSorted(true);
  sorted.AddStrings(source);  // direct copy into an empty list, then sorted
  EXPECT_EQ(Entries(sorted), (std::vector<RawByteString>{"a:2", "b:3", "c:1"}));
  sorted.AddStrings(source);  // one by one: duplicates ignored
  EXPECT_EQ(sorted.GetCount(), 3);
}

TEST(StringList, FilesAndStreams) {
  test::TempDir dir;
  TAnsiStringList list;
  Fill(list, {"one", "", "three"});
  list.SaveToFile(dir / "list.txt");
  EXPECT_EQ(test::ReadFile(dir / "list.txt"), "one\n\nthree\n");
  TAnsiStringList back;
  back.Add("old");
  back.LoadFromFile(dir / "list.txt");
  EXPECT_TRUE(back.Equals(list));
  try {
    back.LoadFromFile(dir / "missing.txt");
    FAIL();
  } catch (const EFOpenError& e) {
    // Looks for the start of the message only, because a reason follows the colon.
    EXPECT_NE(std::string(e.what()).find("Unable to open file \"" + dir / "missing.txt" + "\": "),
              std::string::npos);
  }
  EXPECT_THROW(list.SaveToFile(dir / "no/such/folder.txt"), EFCreateError);

  // Saving replaces the file whole: a link under the name is replaced, not
  // written through; a file a writer holds is left as it is.
  const std::string other = dir.Write("other.txt", "keep");
  ASSERT_EQ(symlink(other.c_str(), (dir / "link.txt").c_str()), 0);
  list.SaveToFile(dir / "link.txt");
  EXPECT_EQ(test::ReadFile(other), "keep");
  EXPECT_EQ(test::ReadFile(dir / "link.txt"), "one\n\nthree\n");
  // flock locks belong to the open file description, so this one also stands in the way of a save
  // from the same process that opens the file anew. Closing the descriptor releases it.
  const int held = open(other.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  EXPECT_THROW(list.SaveToFile(other), EFCreateError);
  close(held);
  EXPECT_EQ(test::ReadFile(other), "keep");

  TAnsiStringStream stream("skipped\r\nfrom start\r\n");
  // Leaves the position at the end, where a load from the current position would find nothing.
  stream.Seek(0, TSeekOrigin::soEnd);
  back.LoadFromStream(stream);  // reads from position 0
  EXPECT_EQ(Entries(back), (std::vector<RawByteString>{"skipped", "from start"}));
}

TEST(StringList, WipeOverwritesTextsInPlace) {
  TAnsiStringList list;
  Fill(list, {"secret", "pw"});
  list.WipeTexts();
  // Each byte becomes a blank and the lengths stay: six for "secret", two for "pw". The entries
  // themselves remain in the list.
  EXPECT_EQ(Entries(list), (std::vector<RawByteString>{"      ", "  "}));
  list.SetWipe(true);
  list.Clear();
  EXPECT_EQ(list.GetCount(), 0);
  list.Add("x");
  list.Clear(true);
  EXPECT_EQ(list.GetCount(), 0);
}

// A byte-string list whose entry array a test may search, bytes left behind
// the texts included.
class InspectedList : public TAnsiStringList {
 public:
  // Searches each text's buffer up to its capacity, not just its length, so leftovers behind a
  // shortened text are found. A slot counts once however often the text occurs in it.
  int SlotsHolding(std::string_view secret) {
    int n = 0;
    for (const Item& item : items_) {
      if (std::string_view(item.s.data(), item.s.capacity()).find(secret) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }
};

TEST(StringList, WipeSwitchLeavesNoCopiesInTheEntryArray) {
  // Short texts live inside the entries, so shifting or regrowing the array
  // copies them; a list with the wipe switch leaves only the live entry.
  InspectedList list;
  list.SetWipe(true);
  Fill(list, {"pw-one", "pw-two", "pw-three", "pw-four"});
  list.Add("pw-five");  // the array grows
  EXPECT_EQ(list.GetCapacity(), 8);
  list.Delete(0);  // every later entry moves down one slot
  // The search text lacks the first letter because emptying a string puts the terminator on its
  // first byte, which would hide a leftover from a search for the whole text. One hit means the
  // slot the entry moved out of was cleaned.
  EXPECT_EQ(list.SlotsHolding("w-five"), 1);
  EXPECT_EQ(list.SlotsHolding("w-one"), 0);
  list.Put(0, "x");
  EXPECT_EQ(list.SlotsHolding("w-two"), 0);
  // Shrinks the array from 8 slots to the 4 in use; the live texts must survive this, with no
  // second copy left.
  list.SetCapacity(list.GetCount());
  EXPECT_EQ(Entries(list), (std::vector<RawByteString>{"x", "pw-three", "pw-four", "pw-five"}));
  EXPECT_EQ(list.SlotsHolding("w-three"), 1);
}

TEST(AnsiStringStream, ReadWriteSeek) {
  TAnsiStringStream s("abcdef");
  // An offset from the end counts backwards here: 6 - 2 = 4.
  EXPECT_EQ(s.Seek(2, TSeekOrigin::soEnd), 4);
  // Writing cuts off what follows: "X" replaces "e" at position 4 and "f" is gone.
  s.WriteBuffer("X", 1);
  EXPECT_EQ(s.DataString(), "abcdX");
  // Seeks are held within the text: 5 - 10 gives 0, and 99 gives the length, 5.
  EXPECT_EQ(s.Seek(-10, TSeekOrigin::soCurrent), 0);
  EXPECT_EQ(s.Seek(99, TSeekOrigin::soBeginning), 5);
  char buf[8];
  EXPECT_EQ(s.Read(buf, 8), 0);
  s.SetPosition(1);
  EXPECT_EQ(s.Read(buf, 8), 4);
  EXPECT_EQ(std::string(buf, 4), "bcdX");
  // The position stood at 5 after the read and must come back to the new end.
  s.SetSize(2);
  EXPECT_EQ(s.GetPosition(), 2);
  EXPECT_EQ(s.DataString(), "ab");
}

TEST(AnsiStrings, ByteUtilities) {
  // Positions count from 1. Starting at 4 skips the match at 3 and finds the one at 5; a start
  // below 1 or past the end finds nothing, and neither does an empty search text, unlike with
  // PosA.
  EXPECT_EQ(PosExA("cd", "abcdcd", 4), 5);
  EXPECT_EQ(PosExA("cd", "abcdcd", 7), 0);
  EXPECT_EQ(PosExA("cd", "abcdcd", 0), 0);
  EXPECT_EQ(PosExA("", "abc", 1), 0);
  EXPECT_EQ(PosExA("cdx", "abcd", 3), 0);
  // The s suffix keeps the trailing NUL in the argument; control bytes are trimmed just like
  // blanks.
  EXPECT_EQ(TrimA(" \t\x01x y\r\n\0"s), "x y");
  // Only ASCII letters change case; the two bytes of the accented letter pass through untouched.
  EXPECT_EQ(UpperCaseA("abZ\xC3\xA9"), "ABZ\xC3\xA9");
  EXPECT_EQ(LowerCaseA("ABz\xC3\x89"), "abz\xC3\x89");
  EXPECT_EQ(QuotedStrA("it's", '\''), "'it''s'");
  EXPECT_EQ(IntToStrA(-5), "-5");
  EXPECT_EQ(Int64ToStrA(-9000000000LL), "-9000000000");
  EXPECT_EQ(UInt64ToStrA(18446744073709551615ULL), "18446744073709551615");
}

TEST(Utf8Strings, UnicodeAccessors) {
  TUtf8Strings list;
  EXPECT_EQ(list.AddW(u"\u00e9"), 0);
  EXPECT_EQ(list.Get(0), "\xC3\xA9");
  EXPECT_EQ(list.GetW(0), u"\u00e9");
  EXPECT_EQ(list.IndexOfW(u"\u00e9"), 0);
  EXPECT_EQ(list.IndexOfW(u"\u00c9"), 0);  // case-insensitive by default, beyond ASCII too
  list.AddUTF8("\xE2\x82\xAC");
  EXPECT_EQ(list.GetW(1), u"\u20ac");
  // Replaces the previous content; the quotes keep the comma and the blank inside the first entry.
  list.SetCommaTextW(u"\"a, b\",\u00fc");
  EXPECT_EQ(list.GetCount(), 2);
  EXPECT_EQ(list.GetW(0), u"a, b");
  EXPECT_EQ(list.GetW(1), u"\u00fc");
  EXPECT_EQ(list.GetCommaTextW(), u"\"a, b\",\u00fc");
  list.PutW(1, u"\u00c4");
  list.InsertW(0, u"first");
  EXPECT_EQ(list.GetTextW(), u"first\na, b\n\u00c4\n");
  EXPECT_THROW(list.GetW(7), EStringListError);

  TUtf8Strings sorted;
  sorted.SetSorted(true);
  // The last name differs from the first only in case, so the sorted list ignores it and keeps
  // three. The umlaut sorts behind "Zebra", which puts it at index 2.
  for (const char16_t* s : {u"\u00f6l", u"Zebra", u"apfel", u"\u00d6L"}) sorted.AddW(s);
  EXPECT_EQ(sorted.GetCount(), 3);
  int32_t index = -1;
  EXPECT_TRUE(sorted.FindW(u"\u00d6l", index));
  EXPECT_EQ(index, 2);

  test::TempDir dir;
  const std::string name = dir / "gr\xC3\xBC\xC3\x9F.txt";
  {
    TAnsiStringList raw;
    // Written through a byte list so that the byte order mark and the invalid byte reach the file
    // unchanged. Loading as UTF-8 drops the mark and turns the invalid byte into U+FFFD.
    raw.SetTextStr("\xEF\xBB\xBFzeile\nbad \xFF byte\n");
    raw.SaveToFile(name);
  }
  TUtf8Strings loaded;
  loaded.LoadFromFileUTF8(Utf8Decode(name));
  EXPECT_EQ(loaded.GetW(0), u"zeile");
  EXPECT_EQ(loaded.GetW(1), u"bad \uFFFD byte");
  EXPECT_THROW(loaded.LoadFromFileUTF8(u"/no/such/file"), EFOpenError);
}

}  // namespace
}  // namespace vantorell
