/*
 * Tests a list of 64-bit integers that can carry an object with each entry, both sorted and
 * unsorted, and its variant for several threads. The tests build fresh lists, drive them through
 * public calls and compare the values, returned indexes, capacity or error text that come back.
 * Two helpers turn a list and a thrown error into a plain vector and string for that. Sorting is
 * switched on before a duplicate rule is put to use, and the list frees stored objects only where
 * OwnsObjects is set. One test changes the global DebugMode and has to put it back.
 */
#include "foundation/int64_list.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/exceptions.h"
#include "foundation/process.h"

namespace vantorell {
namespace {

// An object that counts its destructions.
struct Counted : TObject {
  // The counter is borrowed. Both tests that use it declare it before the list, so it outlives any
  // object the list still holds.
  explicit Counted(int* freed) : freed(freed) {}
  ~Counted() override { ++*freed; }
  int* freed;
};

std::vector<int64_t> Values(TInt64List& l) {
  std::vector<int64_t> v;
  for (int i = 0; i < l.Count(); ++i) v.push_back(l.Get(i));
  return v;
}

// Joins class name and message, so one comparison checks the exact exception type as well as its
// text. Only EBaseException and its descendants are caught; anything else leaves the helper and
// fails the test.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EBaseException& e) {
    return std::string(e.ClassName()) + ": " + e.Message();
  }
  return "no error";
}

TEST(Int64List, SortedAddsUnderTheThreeDuplicateRules) {
  struct Case {
    TDuplicates rule;
    std::vector<int64_t> adds;
    std::vector<int64_t> want;
    std::vector<int> indexes;
  };
  // The indexes are what each Add returned at that moment, not final positions. Adding 5, 3, 5:
  // the 5 lands at 0, the 3 goes in at 0 and pushes it to 1, and the second 5 answers 1, either as
  // the entry found or as the place in front of its equal. The last row would be misordered by a
  // comparison that narrows to 32 bits, where 4294967296 becomes 0.
  const Case cases[] = {
      {TDuplicates::dupIgnore, {5, 3, 5}, {3, 5}, {0, 0, 1}},
      {TDuplicates::dupAccept, {5, 3, 5}, {3, 5, 5}, {0, 0, 1}},
      {TDuplicates::dupAccept, {5, 5, 5, 1}, {1, 5, 5, 5}, {0, 0, 0, 0}},
      {TDuplicates::dupIgnore,
       {4294967296LL, 0, -1, INT64_MIN, INT64_MAX},
       {INT64_MIN, -1, 0, 4294967296LL, INT64_MAX},
       {0, 0, 0, 0, 4}},
  };
  for (const Case& c : cases) {
    TInt64List l;
    l.SetSorted(true);
    l.Duplicates = c.rule;
    std::vector<int> indexes;
    for (int64_t v : c.adds) indexes.push_back(l.Add(v));
    EXPECT_EQ(Values(l), c.want);
    EXPECT_EQ(indexes, c.indexes);
  }
  // Index 0 is valid in both positional calls, so the refusal comes from the list being sorted. It
  // holds even for Put(0, 7), which would not disturb the order.
  TInt64List strict;
  strict.SetSorted(true);
  strict.Duplicates = TDuplicates::dupError;
  strict.Add(7);
  EXPECT_EQ(ErrorOf([&] { strict.Add(7); }), "EListError: Duplicate Int64 value");
  EXPECT_EQ(ErrorOf([&] { strict.Insert(0, 7); }),
            "EListError: Operation not allowed on sorted list");
  EXPECT_EQ(ErrorOf([&] { strict.Put(0, 7); }), "EListError: Operation not allowed on sorted list");
}

TEST(Int64List, ReplaceObjectOnDuplicate) {
  int freed = 0;
  TInt64List l;
  l.SetSorted(true);
  l.Duplicates = TDuplicates::dupIgnore;
  l.OwnsObjects = true;
  auto* first = new Counted(&freed);
  l.AddObject(5, first);
  auto* second = new Counted(&freed);
  // Without the switch the old object stays and the new one is not stored.
  EXPECT_EQ(l.AddObject(5, second), 0);
  EXPECT_EQ(l.GetObject(0), first);
  // The refused add left the second object with the caller, unfreed, so the same pointer can be
  // offered again. With the switch on it takes the entry, and the owned first object is destroyed:
  // freed goes from 0 to 1.
  l.ReplaceObjectOnDup = true;
  EXPECT_EQ(l.AddObject(5, second), 0);
  EXPECT_EQ(l.GetObject(0), second);
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(l.AddObject(5, second), 0);  // the same object: nothing changes
  // Freeing the old object without comparing pointers would raise this to 2 and leave the entry
  // dangling.
  EXPECT_EQ(freed, 1);
}

TEST(Int64List, ClearFreesOwnedObjectsAfterEmptying) {
  int freed = 0;
  TInt64List l;
  l.OwnsObjects = true;
  // No count can be -1, so a destructor that did not run differs from one that saw an empty list.
  int count_seen_by_destructor = -1;
  // Looks back into the list while being destroyed. Seeing 0 means the entries were detached
  // first, so a destructor that calls the list cannot reach a half-cleared one.
  struct Peeking : TObject {
    TInt64List* list;
    int* seen;
    ~Peeking() override { *seen = list->Count(); }
  };
  auto* peek = new Peeking;
  peek->list = &l;
  peek->seen = &count_seen_by_destructor;
  l.AddObject(1, peek);
  l.AddObject(2, new Counted(&freed));
  l.AddObject(3, new Counted(&freed));
  l.Clear();
  EXPECT_EQ(freed, 2);
  EXPECT_EQ(count_seen_by_destructor, 0);
  EXPECT_EQ(l.GetCapacity(), 0);
  // Delete frees the one entry's object.
  l.AddObject(4, new Counted(&freed));
  l.Delete(0);
  EXPECT_EQ(freed, 3);
}

TEST(Int64List, IndexesOutsideTheListAreLenientOutsideDebugMode) {
  TInt64List l;
  l.Add(1);
  l.Add(2);
  l.Add(3);
  // Outside debug mode a bad index makes Delete do nothing, Get return 0 and GetObject return
  // null, so callers cannot tell a missing entry from a stored 0.
  l.Delete(5);
  EXPECT_EQ(l.Count(), 3);
  EXPECT_EQ(l.Get(7), 0);
  EXPECT_EQ(l.GetObject(-1), nullptr);
  // This flag outlives the test. The checks up to the reset use EXPECT, which carries on after a
  // failure, so the reset is still reached.
  DebugMode = true;
  EXPECT_EQ(ErrorOf([&] { l.Delete(5); }), "EListError: List index (5) out of bounds");
  EXPECT_EQ(ErrorOf([&] { l.Get(3); }), "EListError: List index (3) out of bounds");
  DebugMode = false;
  // These three calls reject a bad index even with DebugMode off, unlike Delete and Get above.
  EXPECT_EQ(ErrorOf([&] { l.Exchange(0, 3); }), "EListError: List index (3) out of bounds");
  EXPECT_EQ(ErrorOf([&] { l.Insert(4, 9); }), "EListError: List index (4) out of bounds");
  EXPECT_EQ(ErrorOf([&] { l.PutObject(3, nullptr); }), "EListError: List index (3) out of bounds");
}

TEST(Int64List, CapacityFollowsTheCountAndKeepsTheItems) {
  TInt64List l;
  for (int i = 0; i < 100; ++i) {
    l.Add(i * 3);
    ASSERT_GE(l.GetCapacity(), l.Count()) << i;
  }
  for (int i = 0; i < 100; ++i) ASSERT_EQ(l.Get(i), i * 3) << i;
  // Below the count is refused and changes nothing; above keeps every item.
  EXPECT_THROW(l.SetCapacity(10), EListError);
  EXPECT_EQ(l.Count(), 100);
  l.SetCapacity(500);
  EXPECT_EQ(l.GetCapacity(), 500);
  EXPECT_EQ(l.Get(99), 297);
}

TEST(Int64List, UnsortedOperationsAndNotifications) {
  TInt64List l;
  int changes = 0;
  int changings = 0;
  l.OnChange = [&](TObject* sender) {
    EXPECT_EQ(sender, &l);
    ++changes;
  };
  l.OnChanging = [&](TObject*) { ++changings; };
  for (int64_t v : {30, 10, 20, 10}) l.Add(v);
  EXPECT_EQ(changes, 4);
  EXPECT_EQ(changings, 4);
  EXPECT_EQ(l.IndexOf(10), 1);
  EXPECT_EQ(l.IndexOf(99), -1);
  l.Exchange(0, 3);
  EXPECT_EQ(Values(l), (std::vector<int64_t>{10, 10, 20, 30}));
  // Takes the last entry out and puts it in front; the others shift up by one.
  l.Move(3, 0);
  EXPECT_EQ(Values(l), (std::vector<int64_t>{30, 10, 10, 20}));
  l.BeginUpdate();
  // Read after BeginUpdate, so the check covers only the two edits; EndUpdate then reports both as
  // a single change.
  const int before = changes;
  l.Put(0, 5);
  l.Insert(0, 1);
  EXPECT_EQ(changes, before);  // nothing while updating
  l.EndUpdate();
  EXPECT_EQ(changes, before + 1);
  l.SetSorted(true);
  EXPECT_EQ(Values(l), (std::vector<int64_t>{1, 5, 10, 10, 20}));
  int index = -1;
  EXPECT_TRUE(l.Find(10, index));
  EXPECT_EQ(index, 2);  // duplicates accepted: the first of the equal entries
  // On a miss the index is the place to insert: 15 belongs after the 10 at 3 and before the 20 at
  // 4.
  EXPECT_FALSE(l.Find(15, index));
  EXPECT_EQ(index, 4);
  EXPECT_EQ(l.IndexOfObject(nullptr), 0);
}

TEST(Int64List, AddInt64sCopiesAndSorts) {
  TInt64List source;
  for (int64_t v : {3, 1, 2}) source.Add(v);
  TInt64List sorted;
  sorted.SetSorted(true);
  sorted.AddInt64s(source);
  EXPECT_EQ(Values(sorted), (std::vector<int64_t>{1, 2, 3}));
  // Into a non-empty list: entry by entry.
  sorted.Duplicates = TDuplicates::dupIgnore;
  // Every value is already present, so under dupIgnore the list stays at three entries.
  sorted.AddInt64s(source);
  EXPECT_EQ(Values(sorted), (std::vector<int64_t>{1, 2, 3}));
  TInt64List copy;
  copy.Add(99);
  copy.Assign(source);
  EXPECT_EQ(Values(copy), (std::vector<int64_t>{3, 1, 2}));
  // A big sort keeps values and objects together.
  TInt64List big;
  std::vector<TObject> objects(500);
  // 7919 and 500 share no factor, so the products modulo 500 hit each value from 0 to 499 once, in
  // scrambled order: 0, 419, 338 and so on. After sorting, the value must equal its index, and the
  // object's offset in the vector gives back the original i to check the pairing.
  for (int i = 0; i < 500; ++i) big.AddObject((i * 7919) % 500, &objects[i]);
  big.Sort();
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(big.Get(i), i);
    const int original = static_cast<int>(big.GetObject(i) - objects.data());
    EXPECT_EQ((original * 7919) % 500, i);
  }
}

TEST(ThreadsafeInt64List, ConcurrentAddsAndSharedFree) {
  auto list = std::make_unique<TThreadsafeInt64List>("test");
  list->SetSorted(true);
  list->Duplicates = TDuplicates::dupIgnore;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Thread t adds the numbers that leave remainder t modulo 4, so together the threads add 0
      // to 7999 once each. A lost add shows in the count, a misplaced one where index and value
      // differ.
      for (int i = 0; i < 2000; ++i) list->Add(i * 4 + t);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(list->Count(), 8000);
  for (int i = 0; i < 8000; i += 997) EXPECT_EQ(list->Get(i), i);
  // Holding the lock over both calls makes reading and removing the first entry one step for other
  // threads.
  list->Lock();
  const int first = static_cast<int>(list->Get(0));
  list->Delete(0);
  list->Unlock();
  EXPECT_EQ(first, 0);
  // Takes the owning pointer by reference and leaves it null; an already empty pointer is accepted
  // too.
  ThreadSafeFreeInt64List(list);
  EXPECT_EQ(list, nullptr);
  std::unique_ptr<TThreadsafeInt64List> none;
  ThreadSafeFreeInt64List(none);
}

}  // namespace
}  // namespace vantorell
