/*
 * Stores 64-bit integers, each with an object pointer, in three layers: generic operations built
 * on a few virtual ones, an array-backed list, and a subclass that locks around it. An addition
 * goes through AddObject, which picks the index (the end, or the place Find gives in a sorted
 * list), to InsertItem, which makes room and writes the entry. Edits sit between Changing and
 * Changed, both silent while UpdateCount is above 0.
 */
#include "foundation/int64_list.h"

#include <algorithm>

#include "foundation/exceptions.h"
#include "foundation/process.h"

namespace vantorell {

// ---- TInt64s ----

int TInt64s::CompareValues(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

int TInt64s::Add(int64_t value) {
  const int index = GetCount();
  Insert(index, value);
  return index;
}

int TInt64s::AddObject(int64_t value, TObject* obj) {
  const int index = Add(value);
  PutObject(index, obj);
  return index;
}

void TInt64s::AddInt64s(TInt64s& source) {
  BeginUpdate();
  try {
    // The count is taken once, so adding an unsorted list to itself ends: [1, 2] becomes [1, 2, 1,
    // 2].
    const int n = source.GetCount();
    for (int i = 0; i < n; ++i) AddObject(source.Get(i), source.GetObject(i));
  } catch (...) {
    // Without this, UpdateCount would stay raised after an exception and the list would send no
    // more notifications.
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TInt64s::Assign(TInt64s& source) {
  BeginUpdate();
  try {
    Clear();
    AddInt64s(source);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

int TInt64s::IndexOf(int64_t value) {
  const int n = GetCount();
  for (int i = 0; i < n; ++i) {
    if (CompareValues(Get(i), value) == 0) return i;
  }
  return -1;
}

// Compares pointers by a linear search, so nullptr finds the first entry without an object.
int TInt64s::IndexOfObject(TObject* obj) {
  const int n = GetCount();
  for (int i = 0; i < n; ++i) {
    if (GetObject(i) == obj) return i;
  }
  return -1;
}

void TInt64s::InsertObject(int index, int64_t value, TObject* obj) {
  Insert(index, value);
  PutObject(index, obj);
}

// The target index counts after the removal: in [10, 20, 30], Move(0, 2) leaves [20, 30], then
// inserts 10 at 2, giving [20, 30, 10].
void TInt64s::Move(int from, int to) {
  if (from == to) return;
  BeginUpdate();
  try {
    const int64_t value = Get(from);
    TObject* obj = GetObject(from);
    Delete(from);
    InsertObject(to, value, obj);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TInt64s::BeginUpdate() {
  // Must precede the increment, because Changing only notifies at UpdateCount 0; EndUpdate
  // decrements first for the same reason. Nested updates thus give one OnChanging and one
  // OnChange.
  if (UpdateCount == 0) SetUpdateState(true);
  ++UpdateCount;
}

void TInt64s::EndUpdate() {
  --UpdateCount;
  if (UpdateCount == 0) SetUpdateState(false);
}

// ---- TInt64List ----

TInt64List::~TInt64List() {
  OnChange = nullptr;
  OnChanging = nullptr;
  if (OwnsObjects) {
    for (int i = 0; i < count_; ++i) delete items_[static_cast<size_t>(i)].Object;
  }
}

void TInt64List::IndexError(int index) {
  throw EListError("List index (" + std::to_string(index) + ") out of bounds");
}

void TInt64List::SortedError() { throw EListError("Operation not allowed on sorted list"); }

int64_t TInt64List::Get(int index) {
  // Outside DebugMode a bad index yields 0, which looks the same as a stored 0; Put and PutObject
  // throw in either mode.
  if (index < 0 || index >= count_) {
    if (DebugMode) IndexError(index);
    return 0;
  }
  return items_[static_cast<size_t>(index)].Value;
}

TObject* TInt64List::GetObject(int index) {
  if (index < 0 || index >= count_) {
    if (DebugMode) IndexError(index);
    return nullptr;
  }
  return items_[static_cast<size_t>(index)].Object;
}

void TInt64List::Put(int index, int64_t value) {
  if (sorted_) SortedError();
  if (index < 0 || index >= count_) IndexError(index);
  Changing();
  items_[static_cast<size_t>(index)].Value = value;
  Changed();
}

// Allowed on a sorted list, since objects play no part in the order. The replaced object is not
// freed here; AddObject does that itself.
void TInt64List::PutObject(int index, TObject* obj) {
  if (index < 0 || index >= count_) IndexError(index);
  Changing();
  items_[static_cast<size_t>(index)].Object = obj;
  Changed();
}

void TInt64List::SetCapacity(int capacity) {
  // Refuses to cut off live entries; a negative capacity also ends here, as count_ is at least 0.
  if (capacity < count_) {
    throw EListError("List capacity (" + std::to_string(capacity) + ") out of bounds");
  }
  items_.resize(static_cast<size_t>(capacity));
}

void TInt64List::SetUpdateState(bool updating) {
  if (updating) {
    Changing();
  } else {
    Changed();
  }
}

void TInt64List::Changed() {
  if (UpdateCount == 0 && OnChange) OnChange(this);
}

void TInt64List::Changing() {
  if (UpdateCount == 0 && OnChanging) OnChanging(this);
}

// Small lists grow by fixed steps, larger ones by a quarter: 0, 4, 8, 12, 28, 44, 60, 76, 95.
void TInt64List::Grow() {
  const int cap = GetCapacity();
  int delta = 4;
  if (cap > 64) {
    delta = cap / 4;
  } else if (cap > 8) {
    delta = 16;
  }
  SetCapacity(cap + delta);
}

int TInt64List::Add(int64_t value) { return AddObject(value, nullptr); }

int TInt64List::AddObject(int64_t value, TObject* obj) {
  int index;
  if (!sorted_) {
    index = count_;
  } else if (Find(value, index)) {
    switch (Duplicates) {
      case TDuplicates::dupIgnore:
        // The pointer test keeps an object that is added again from being deleted and then stored.
        if (ReplaceObjectOnDup && GetObject(index) != obj) {
          if (OwnsObjects) delete GetObject(index);
          PutObject(index, obj);
        }
        return index;
      case TDuplicates::dupError:
        throw EListError("Duplicate Int64 value");
      case TDuplicates::dupAccept:
        // Inserts at the index from Find, so the new entry goes ahead of its equals.
        break;
    }
  }
  InsertItem(index, value, obj);
  return index;
}

void TInt64List::AddInt64s(TInt64s& source) {
  auto* list = dynamic_cast<TInt64List*>(&source);
  if (count_ != 0 || list == nullptr) {
    TInt64s::AddInt64s(source);
    return;
  }
  items_ = list->items_;
  count_ = list->count_;
  // Calls QuickSort directly because Sort does nothing once sorted_ is set. A sorted source is
  // taken over in its order.
  if (sorted_ && !list->sorted_ && count_ > 1) {
    QuickSort(0, count_ - 1,
              [](TInt64List& l, int a, int b) { return l.CompareValues(l.Get(a), l.Get(b)); });
  }
}

void TInt64List::Clear() {
  if (count_ == 0) return;
  Changing();
  // Owned objects are set aside and deleted only after the list is empty, so a destructor that
  // looks at the list finds no dying entries.
  std::vector<TObject*> owned;
  if (OwnsObjects) {
    for (int i = 0; i < count_; ++i) owned.push_back(items_[static_cast<size_t>(i)].Object);
  }
  items_.clear();
  items_.shrink_to_fit();
  count_ = 0;
  for (TObject* o : owned) delete o;
  Changed();
}

void TInt64List::Delete(int index) {
  if (index < 0 || index >= count_) {
    if (DebugMode) IndexError(index);
    return;
  }
  Changing();
  TObject* obj = items_[static_cast<size_t>(index)].Object;
  // Closes the gap: with 4 entries, Delete(1) moves entries 2 and 3 down to 1 and 2, and slot 3 is
  // then blanked so that no old pointer stays behind.
  std::copy(items_.begin() + index + 1, items_.begin() + count_, items_.begin() + index);
  --count_;
  items_[static_cast<size_t>(count_)] = TInt64Item{};
  if (OwnsObjects) delete obj;
  Changed();
}

void TInt64List::Exchange(int index1, int index2) {
  // Both indices are checked before Changing, so a refused exchange sends no notification.
  if (index1 < 0 || index1 >= count_) IndexError(index1);
  if (index2 < 0 || index2 >= count_) IndexError(index2);
  Changing();
  ExchangeItems(index1, index2);
  Changed();
}

void TInt64List::ExchangeItems(int i, int j) {
  std::swap(items_[static_cast<size_t>(i)], items_[static_cast<size_t>(j)]);
}

int TInt64List::IndexOf(int64_t value) {
  if (!sorted_) return TInt64s::IndexOf(value);
  int index;
  return Find(value, index) ? index : -1;
}

void TInt64List::Insert(int index, int64_t value) { InsertObject(index, value, nullptr); }

void TInt64List::InsertObject(int index, int64_t value, TObject* obj) {
  if (sorted_) SortedError();
  if (index < 0 || index > count_) IndexError(index);
  InsertItem(index, value, obj);
}

// Expects an index from 0 to count_ and does not check it: InsertObject has tested it, and
// AddObject passes count_ or the result of Find.
void TInt64List::InsertItem(int index, int64_t value, TObject* obj) {
  Changing();
  if (count_ == GetCapacity()) Grow();
  // Copies from the back because source and target overlap; a forward copy would overwrite entries
  // not yet moved.
  std::copy_backward(items_.begin() + index, items_.begin() + count_, items_.begin() + count_ + 1);
  items_[static_cast<size_t>(index)] = TInt64Item{value, obj};
  ++count_;
  Changed();
}

bool TInt64List::Find(int64_t value, int& index) {
  return SortedListFind(
      count_, Duplicates,
      [&](int32_t i) { return CompareValues(items_[static_cast<size_t>(i)].Value, value); }, index);
}

void TInt64List::Sort() {
  CustomSort([](TInt64List& l, int a, int b) {
    return l.CompareValues(l.items_[static_cast<size_t>(a)].Value,
                           l.items_[static_cast<size_t>(b)].Value);
  });
}

void TInt64List::CustomSort(const std::function<int(TInt64List&, int, int)>& compare) {
  // Another order would break the binary search in Find, so a sorted list is left alone.
  if (sorted_ || count_ < 2) return;
  Changing();
  QuickSort(0, count_ - 1, compare);
  Changed();
}

// Sorts entries l to r in place; needs l < r or an equal pair, both valid indices. The comparison
// takes indices, so the pivot is tracked by its position p. For 3, 1, 2 the pivot is 1 at index 1;
// the first exchange gives 1, 3, 2 and p becomes 0. The next round sorts 3, 2.
void TInt64List::QuickSort(int l, int r, const std::function<int(TInt64List&, int, int)>& compare) {
  int i;
  do {
    i = l;
    int j = r;
    int p = l + (r - l) / 2;
    do {
      while (compare(*this, i, p) < 0) ++i;
      while (compare(*this, j, p) > 0) --j;
      if (i <= j) {
        if (i != j) ExchangeItems(i, j);
        if (p == i) {
          p = j;
        } else if (p == j) {
          p = i;
        }
        ++i;
        --j;
      }
    } while (i <= j);
    // The left part is sorted by recursion, the right part by another turn of the outer loop.
    if (l < j) QuickSort(l, j, compare);
    l = i;
  } while (i < r);
}

void TInt64List::SetSorted(bool value) {
  if (sorted_ == value) return;
  // Must come before the flag is set, as CustomSort returns at once on a sorted list.
  if (value) Sort();
  sorted_ = value;
}

// ---- TThreadsafeInt64List ----

TThreadsafeInt64List::TThreadsafeInt64List(const RawByteString&)
    : FCS(new TRkCriticalSection("TThreadsafeInt64List")) {}

// The base destructor runs after this and frees owned objects without taking the lock.
TThreadsafeInt64List::~TThreadsafeInt64List() { FCS.reset(); }

// Runs f under the lock, which the guard also releases on an exception. The lock is taken
// repeatedly by one thread: Add holds it, calls the virtual AddObject, which takes it again, and
// that calls Find or InsertItem, which take it a third time.
template <typename F>
auto TThreadsafeInt64List::Locked(F&& f) -> decltype(f()) {
  TRkCriticalSectionSmall* cs = FCS.get();
  if (cs == nullptr) AcquireCS(cs);  // raises the nil-lock error
  TRkLockGuard guard(*cs);
  return f();
}

int64_t TThreadsafeInt64List::Get(int index) {
  // The qualified name matters here and below: a plain Get would be the virtual one and call
  // itself without end.
  return Locked([&] { return TInt64List::Get(index); });
}

int TThreadsafeInt64List::GetCount() {
  return Locked([&] { return TInt64List::GetCount(); });
}

TObject* TThreadsafeInt64List::GetObject(int index) {
  if (!FCS) return TInt64List::GetObject(index);
  return Locked([&] { return TInt64List::GetObject(index); });
}

void TThreadsafeInt64List::Put(int index, int64_t value) {
  Locked([&] { TInt64List::Put(index, value); });
}

void TThreadsafeInt64List::PutObject(int index, TObject* obj) {
  Locked([&] { TInt64List::PutObject(index, obj); });
}

int TThreadsafeInt64List::Add(int64_t value) {
  return Locked([&] { return TInt64List::Add(value); });
}

int TThreadsafeInt64List::AddObject(int64_t value, TObject* obj) {
  return Locked([&] { return TInt64List::AddObject(value, obj); });
}

void TThreadsafeInt64List::Clear() {
  Locked([&] { TInt64List::Clear(); });
}

void TThreadsafeInt64List::Delete(int index) {
  Locked([&] { TInt64List::Delete(index); });
}

void TThreadsafeInt64List::Exchange(int index1, int index2) {
  Locked([&] { TInt64List::Exchange(index1, index2); });
}

int TThreadsafeInt64List::IndexOf(int64_t value) {
  return Locked([&] { return TInt64List::IndexOf(value); });
}

void TThreadsafeInt64List::Insert(int index, int64_t value) {
  Locked([&] { TInt64List::Insert(index, value); });
}

void TThreadsafeInt64List::InsertObject(int index, int64_t value, TObject* obj) {
  Locked([&] { TInt64List::InsertObject(index, value, obj); });
}

// OnChanging and OnChange run inside the lock, so a slow handler holds up other threads using the
// list.
void TThreadsafeInt64List::InsertItem(int index, int64_t value, TObject* obj) {
  Locked([&] { TInt64List::InsertItem(index, value, obj); });
}

// The index holds only while the lock is kept; another thread may shift the entries once this
// returns.
bool TThreadsafeInt64List::Find(int64_t value, int& index) {
  return Locked([&] { return TInt64List::Find(value, index); });
}

void TThreadsafeInt64List::Lock() { AcquireCS(FCS.get()); }
void TThreadsafeInt64List::Unlock() { ReleaseCS(FCS.get()); }

void ThreadSafeFreeInt64List(std::unique_ptr<TThreadsafeInt64List>& list) {
  // Reading list->FCS below needs a list.
  if (!list) return;
  ThreadSafeFreeObjectAndCS(list, list->FCS);
}

}  // namespace vantorell
