/*
 * Checks two lock-protected string lists, one with wide and 8-bit access and one for byte strings,
 * together with a protected variant. The tests cover the read-only state, object ownership under
 * the duplicate rules, text conversion, change stamps and use from several threads. Single calls
 * may come from different threads at once, but a sequence that must see one state has to be
 * enclosed in Lock and Unlock.
 */
#include "foundation/threadsafe_string_lists.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "foundation/process.h"

namespace vantorell {
namespace {

// Keeps a count of living objects, which shows when a list frees what it owns. The counter must
// outlive the objects.
struct Counted : TObject {
  explicit Counted(int* alive) : alive_(alive) { ++*alive_; }
  ~Counted() override { --*alive_; }
  int* alive_;
};

TEST(ThreadsafeStringList, ReadOnlyRefusesChangesAndStillReads) {
  TThreadsafeStringList list("Folders");
  list.AddW(u"/data");
  list.SetReadOnly(true);
  // One entry for each changing call. Switching on sorting counts as a change too, since it may
  // reorder the lines.
  const std::vector<std::function<void()>> changes = {
      [&] { list.Add("x"); },
      [&] { list.AddW(u"x"); },
      [&] { list.Clear(); },
      [&] { list.Delete(0); },
      [&] { list.PutW(0, u"x"); },
      [&] { list.Put(0, "x"); },
      [&] { list.SetTextStr("a\nb"); },
      [&] { list.SetCommaTextW(u"a,b"); },
      [&] { list.InsertW(0, u"x"); },
      [&] { list.SetSorted(true); },
  };
  for (const auto& change : changes) {
    try {
      change();
      // Reached only if the change was accepted; it also leaves the test at once.
      FAIL();
    } catch (const SoftException& e) {
      EXPECT_STREQ(e.what(), "StringList Folders is readonly");
    }
  }
  EXPECT_EQ(list.GetCount(), 1);
  EXPECT_EQ(list.GetW(0), u"/data");
  // The text ends with a line break even after the last line.
  EXPECT_EQ(list.GetTextW(), u"/data\n");
  list.SetReadOnly(false);
  list.Add("more");
  EXPECT_EQ(list.GetCount(), 2);

  TProtectedStringList protected_list("Masks");
  protected_list.AddW(u"*.txt");
  protected_list.SetReadOnly(true);
  EXPECT_THROW(protected_list.AddW(u"*.doc"), SoftException);
  EXPECT_THROW(protected_list.Clear(), SoftException);
  EXPECT_EQ(protected_list.GetW(0), u"*.txt");
}

TEST(ThreadsafeStringList, AddObjectUnderTheDuplicateRules) {
  int alive = 0;
  {
    TThreadsafeStringList list("Cache");
    list.SetSorted(true);
    list.SetOwnsObjects(true);
    list.SetReplaceObjectOnDup(true);
    auto* first = new Counted(&alive);
    list.AddObjectW(u"b", new Counted(&alive));
    // "b" sorts before "k", so the new entry gets index 1.
    EXPECT_EQ(list.AddObjectW(u"k", first), 1);
    auto* second = new Counted(&alive);
    EXPECT_EQ(list.AddObjectW(u"K", second), 1);  // old index, old object freed
    // Three objects were made, and the replaced one was freed, which leaves two.
    EXPECT_EQ(alive, 2);
    EXPECT_EQ(list.GetObject(1), second);
    // Replacing an object by itself must not free it, or the list would keep a dangling pointer.
    EXPECT_EQ(list.AddObject("k", second), 1);  // same object: nothing changes
    EXPECT_EQ(alive, 2);
    EXPECT_EQ(list.GetCount(), 2);

    list.SetReplaceObjectOnDup(false);
    // Lives on the stack, so the list must not take it over: it owns its objects and would later
    // try to delete this one.
    Counted other(&alive);
    EXPECT_EQ(list.AddObjectW(u"k", &other), 1);
    EXPECT_EQ(list.GetObject(1), second);

    list.SetDuplicates(TDuplicates::dupError);
    try {
      list.AddW(u"b");
      FAIL();
    } catch (const EStringListError& e) {
      EXPECT_STREQ(e.what(), "String list does not allow duplicates");
    }
  }
  EXPECT_EQ(alive, 0);

  // The duplicate rules act only in a sorted list. Here the same text is simply added three times,
  // at 0, 1 and 2.
  TThreadsafeStringList unsorted("Plain");
  EXPECT_EQ(unsorted.AddW(u"same"), 0);
  EXPECT_EQ(unsorted.AddW(u"same"), 1);
  EXPECT_EQ(unsorted.Add("same"), 2);
}

TEST(ThreadsafeStringList, EightBitFormsGoThroughUnicode) {
  TThreadsafeStringList list("Conv");
  list.Add("caf\xC3\xA9");
  // The byte FF is not valid UTF-8, so it becomes the replacement character U+FFFD, which reads
  // back as the bytes EF BF BD.
  list.Add("bad \xFF");
  EXPECT_EQ(list.GetW(0), u"caf\u00e9");
  EXPECT_EQ(list.Get(1), "bad \xEF\xBF\xBD");
  list.AddUTF8("raw");
  EXPECT_EQ(list.Get(2), "raw");
  list.SetTextW(u"x\ny");
  // Setting the text replaces the three earlier lines instead of adding to them.
  EXPECT_EQ(list.GetCount(), 2);
}

TEST(ThreadsafeStringList, LineBreakOfTheListStyle) {
  TThreadsafeStringList list("Lines");
  EXPECT_EQ(StringsLineBreak(list), "\n");
  list.SetTextLineBreakStyle(1);
  EXPECT_EQ(StringsLineBreak(list), "\r\n");
  list.SetTextLineBreakStyle(2);
  EXPECT_EQ(StringsLineBreak(list), "\r");
  // A style outside the known ones gives an empty line break, not a default one.
  list.SetTextLineBreakStyle(7);
  EXPECT_EQ(StringsLineBreak(list), "");
}

TEST(ThreadsafeStringList, ConcurrentAddsAndCompoundOperations) {
  TThreadsafeStringList list("Shared");
  std::atomic<int> taken{0};
  std::atomic<bool> done{false};
  // A reader that repeatedly takes the whole text and clears the list as one
  // step, as the console's main loop does.
  std::thread drain([&] {
    while (!done) {
      // Holds the lock across count, text and clear. Without it a writer could add a line between
      // these calls, and the clear would then drop a line that was never counted.
      list.Lock();
      const int32_t n = list.GetCount();
      const RawByteString text = list.GetTextStr();
      // Each line ends with one line feed, so their number must equal the count read under the
      // same lock.
      EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')),
                static_cast<size_t>(n));
      list.Clear();
      list.Unlock();
      taken += n;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    // The number t is captured by value, because the loop goes on changing its own variable while
    // the thread runs.
    writers.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i)
        list.AddW(u"line " + Utf8Decode(std::to_string(t * 10000 + i)));
    });
  }
  for (auto& w : writers) w.join();
  // Set only after the writers have ended. The reader may stop before it has taken their last
  // lines, so the check below adds what is still in the list.
  done = true;
  drain.join();
  EXPECT_EQ(taken + list.GetCount(), 20000);

  TThreadsafeStringList plain("Count");
  std::vector<std::thread> adders;
  for (int t = 0; t < 2; ++t) {
    adders.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) plain.Add("x");
    });
  }
  for (auto& a : adders) a.join();
  // Without a reader, 2 x 10000 additions must all be there: a lost update would show as a smaller
  // count.
  EXPECT_EQ(plain.GetCount(), 20000);
}

// Readers that keep something made from a list compare its stamp: every
// change must give a new one, reads none, and no two lists share one.
TEST(ThreadsafeStringList, EveryChangeGivesANewStamp) {
  TThreadsafeStringList list("Stamped");
  // Out of order on purpose, so that sorting later has something to do.
  list.SetTextStr("b\na\nc\n");
  struct TCase {
    const char* Operation;
    std::function<void(TThreadsafeStringList&)> Run;
    bool Changes;
  };
  // The rows run in this order on the same list, so each starts from the result of the row before.
  // When Sort is reached the lines are b, a, c, d, e, so it really changes their order. Keep this
  // in mind when adding or moving rows.
  const std::vector<TCase> cases = {
      {"Add", [](auto& l) { l.Add("d"); }, true},
      {"AddW", [](auto& l) { l.AddW(u"e"); }, true},
      {"Insert", [](auto& l) { l.Insert(0, "f"); }, true},
      {"Put", [](auto& l) { l.Put(0, "g"); }, true},
      {"Delete", [](auto& l) { l.Delete(0); }, true},
      {"Exchange", [](auto& l) { l.Exchange(0, 1); }, true},
      {"Move", [](auto& l) { l.Move(0, 1); }, true},
      {"Sort", [](auto& l) { l.Sort(); }, true},
      {"SetTextStr", [](auto& l) { l.SetTextStr("x\ny\n"); }, true},
      {"SetTextW", [](auto& l) { l.SetTextW(u"z\n"); }, true},
      {"SetCommaText", [](auto& l) { l.SetCommaText("p,q"); }, true},
      {"Clear", [](auto& l) { l.Clear(); }, true},
      {"GetTextStr", [](auto& l) { (void)l.GetTextStr(); }, false},
      {"GetCount", [](auto& l) { (void)l.GetCount(); }, false},
      {"IndexOf", [](auto& l) { (void)l.IndexOf("x"); }, false},
  };
  for (const TCase& c : cases) {
    const uint64_t before = list.ChangeStamp();
    c.Run(list);
    EXPECT_EQ(list.ChangeStamp() != before, c.Changes) << c.Operation;
  }
  // A refused change leaves the stamp as it was.
  list.SetReadOnly(true);
  const uint64_t read_only = list.ChangeStamp();
  EXPECT_ANY_THROW(list.Add("r"));
  EXPECT_EQ(list.ChangeStamp(), read_only);
  // A list made later never shows a stamp an earlier one had.
  TThreadsafeStringList other("Other");
  // Greater, not merely different: stamps rise across lists, so a new list cannot repeat a value
  // that a reader noted for another one.
  EXPECT_GT(other.ChangeStamp(), read_only);

  TThreadsafeAnsiStringList ansi;
  for (const auto& change : std::vector<std::function<void()>>{
           [&] { ansi.Add("a"); }, [&] { ansi.AddObject("b", nullptr); },
           [&] { ansi.Clear(true); }}) {
    const uint64_t before = ansi.ChangeStamp();
    change();
    EXPECT_NE(ansi.ChangeStamp(), before);
  }
}

TEST(ThreadsafeStringList, LockWithATimeLimit) {
  TThreadsafeStringList list("Timed");
  // Held by the test's thread while another thread tries for 50 ms and has to give up.
  list.Lock();
  bool got = true;
  std::thread other([&] { got = list.GetFCS()->TryEnterTimeout(50); });
  other.join();
  EXPECT_FALSE(got);
  list.Unlock();
  std::thread again([&] {
    got = list.GetFCS()->TryEnterTimeout(1000);
    // Only a thread that got the lock may release it, so the result is tested first.
    if (got) list.Unlock();
  });
  again.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(list.GetFCS()->Name(), "TtsStrLst:Timed");
}

TEST(ThreadsafeAnsiStringList, OwnDuplicateRuleAndWipe) {
  int alive = 0;
  {
    TThreadsafeAnsiStringList hosts;
    hosts.SetSorted(true);
    hosts.SetOwnsObjects(true);
    hosts.SetReplaceObjectOnDup(true);
    hosts.AddObject("example.org", new Counted(&alive));
    auto* fresh = new Counted(&alive);
    // Letter case is ignored when looking for duplicates, so this meets the existing entry at
    // index 0 and replaces its object. The old object is freed, which leaves one alive.
    EXPECT_EQ(hosts.AddObject("EXAMPLE.org", fresh), 0);
    EXPECT_EQ(alive, 1);
    EXPECT_EQ(hosts.GetObject(hosts.IndexOf("example.ORG")), fresh);
    EXPECT_EQ(hosts.Add("example.org"), 0);  // a plain Add keeps the object
    EXPECT_EQ(hosts.GetObject(0), fresh);
    // The byte-string list's own switch plays no part here.
    hosts.SetReplaceObjectOnDup(false);
    hosts.SetReplaceDuplicateObject(true);
    // On the stack again, so the list has to leave it alone: had it been taken over, the list
    // would delete it at the end of the block.
    Counted other(&alive);
    hosts.AddObject("example.org", &other);
    EXPECT_EQ(hosts.GetObject(0), fresh);
    EXPECT_EQ(hosts.GetFCS()->Name(), "TThreadsafeAnsiStringList");
  }
  EXPECT_EQ(alive, 0);

  TThreadsafeAnsiStringList headers;
  headers.SetWipe(true);
  headers.SetTextStr("Authorization: Basic eDp5\r\nHost: h\r\n");
  // No line has this name yet, so setting the value adds a third one.
  headers.SetValue("X", "1");
  EXPECT_EQ(headers.GetCount(), 3);
  EXPECT_EQ(headers.GetValue("X"), "1");
  headers.Clear();
  EXPECT_EQ(headers.GetCount(), 0);
}

TEST(ThreadsafeAnsiStringList, ConcurrentAdds) {
  TThreadsafeAnsiStringList list;
  list.SetSorted(true);
  list.SetDuplicates(TDuplicates::dupAccept);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) list.Add(std::to_string(t) + ":" + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(list.GetCount(), 4000);
  // The lines hold only digits and a colon, so letter case cannot affect the order, and neighbours
  // can be compared directly.
  for (int32_t i = 1; i < list.GetCount(); ++i) EXPECT_LE(list.Get(i - 1), list.Get(i));
}

}  // namespace
}  // namespace vantorell
