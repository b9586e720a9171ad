#pragma once
// Lists of 64-bit integers, each with an object beside it, in the manner of
// the string list: unsorted or kept sorted, a rule for duplicates, change
// notifications and optional ownership of the objects.
//
// TInt64List is used by one thread at a time. TThreadsafeInt64List takes its
// own (recursive) lock around each of its operations; callers that combine
// several operations hold Lock/Unlock around them.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/critical_section.h"
#include "foundation/object.h"
#include "foundation/string_list.h"
#include "foundation/types.h"

namespace vantorell {

struct TInt64Item {
  int64_t Value = 0;
  TObject* Object = nullptr;
};

using TNotifyEvent = std::function<void(TObject* sender)>;

// The abstract list with the generic operations.
class TInt64s : public TObject {
 public:
  ~TInt64s() override = default;

  virtual int64_t Get(int index) = 0;
  virtual int GetCapacity() { return GetCount(); }
  virtual int GetCount() = 0;
  virtual TObject* GetObject(int) { return nullptr; }
  virtual void Put(int index, int64_t value) = 0;
  virtual void PutObject(int, TObject*) {}
  virtual void SetCapacity(int) {}
  virtual void SetUpdateState(bool) {}
  virtual int CompareValues(int64_t a, int64_t b);
  virtual int Add(int64_t value);
  virtual int AddObject(int64_t value, TObject* obj);
  virtual void AddInt64s(TInt64s& source);
  virtual void Clear() = 0;
  virtual void Delete(int index) = 0;
  virtual void Exchange(int index1, int index2) = 0;
  virtual int IndexOf(int64_t value);
  virtual int IndexOfObject(TObject* obj);
  virtual void Insert(int index, int64_t value) = 0;
  virtual void InsertObject(int index, int64_t value, TObject* obj);
  virtual void Move(int from, int to);
  virtual void Assign(TInt64s& source);

  void BeginUpdate();
  void EndUpdate();
  int Count() { return GetCount(); }

 protected:
  int UpdateCount = 0;
};

class TInt64List : public TInt64s {
 public:
  TInt64List() = default;
  // No notification is sent during destruction; owned objects are freed.
  ~TInt64List() override;
  TInt64List(const TInt64List&) = delete;
  TInt64List& operator=(const TInt64List&) = delete;

  int64_t Get(int index) override;
  int GetCapacity() override { return static_cast<int>(items_.size()); }
  int GetCount() override { return count_; }
  TObject* GetObject(int index) override;
  void Put(int index, int64_t value) override;
  void PutObject(int index, TObject* obj) override;
  void SetCapacity(int capacity) override;
  void SetUpdateState(bool updating) override;
  int Add(int64_t value) override;
  int AddObject(int64_t value, TObject* obj) override;
  void AddInt64s(TInt64s& source) override;
  void Clear() override;
  void Delete(int index) override;
  void Exchange(int index1, int index2) override;
  int IndexOf(int64_t value) override;
  void Insert(int index, int64_t value) override;
  void InsertObject(int index, int64_t value, TObject* obj) override;

  virtual void Changed();
  virtual void Changing();
  virtual void InsertItem(int index, int64_t value, TObject* obj);
  // Binary search; Index is where the value is or belongs (with duplicates
  // accepted, the first of the equal entries).
  virtual bool Find(int64_t value, int& index);
  virtual void Sort();
  virtual void CustomSort(const std::function<int(TInt64List&, int, int)>& compare);

  bool GetSorted() const { return sorted_; }
  void SetSorted(bool value);

  TDuplicates Duplicates = TDuplicates::dupAccept;
  bool OwnsObjects = false;
  // A sorted add of a present value with duplicates ignored replaces the
  // entry's object (freeing the old one when the list owns its objects).
  bool ReplaceObjectOnDup = false;
  TNotifyEvent OnChange;
  TNotifyEvent OnChanging;

 protected:
  [[noreturn]] void IndexError(int index);
  [[noreturn]] void SortedError();
  void Grow();
  void QuickSort(int l, int r, const std::function<int(TInt64List&, int, int)>& compare);
  void ExchangeItems(int i, int j);

  std::vector<TInt64Item> items_;  // Capacity entries
  int count_ = 0;
  bool sorted_ = false;
};

// A TInt64List whose listed operations run under its own lock, which is
// named "TThreadsafeInt64List" for every list.
class TThreadsafeInt64List : public TInt64List {
 public:
  explicit TThreadsafeInt64List(const RawByteString& name);
  ~TThreadsafeInt64List() override;

  int64_t Get(int index) override;
  int GetCount() override;
  // Also works once the lock is gone.
  TObject* GetObject(int index) override;
  void Put(int index, int64_t value) override;
  void PutObject(int index, TObject* obj) override;
  int Add(int64_t value) override;
  int AddObject(int64_t value, TObject* obj) override;
  void Clear() override;
  void Delete(int index) override;
  void Exchange(int index1, int index2) override;
  int IndexOf(int64_t value) override;
  void Insert(int index, int64_t value) override;
  void InsertObject(int index, int64_t value, TObject* obj) override;
  void InsertItem(int index, int64_t value, TObject* obj) override;
  bool Find(int64_t value, int& index) override;

  void Lock();
  void Unlock();

  // The list's lock; ThreadSafeFreeInt64List clears it under itself.
  std::unique_ptr<TRkCriticalSectionSmall> FCS;

 private:
  template <typename F>
  auto Locked(F&& f) -> decltype(f());
};

// Takes a shared list out of its variable under the list's own lock and
// frees list and lock (ThreadSafeFreeObjectAndCS).
void ThreadSafeFreeInt64List(std::unique_ptr<TThreadsafeInt64List>& list);

}  // namespace vantorell
