#pragma once
// String lists that several threads share (the console queue, the watched-
// folder lists, the activity log, host-name caches):
//
// - TNamedStringList: a TUtf8Strings with a name (used in messages and in the
//   name of its lock).
// - TThreadsafeStringList: every operation runs under the list's own lock
//   "TtsStrLst:<name>". With ReadOnly set the list cannot change (every
//   change raises "StringList <name> is readonly"), and reads take no lock.
//   ReplaceObjectOnDup: adding an existing text to a sorted list that ignores
//   duplicates replaces its object.
// - TProtectedStringList: a named list with the read-only switch, no lock.
// - TThreadsafeAnsiStringList: a TAnsiStringList whose every operation runs
//   under its lock "TThreadsafeAnsiStringList".
// Both thread-safe lists are one wrapper, TLockedStrings, over their base.
//
// The lock is recursive: Lock/Unlock hold it across several operations (read
// the whole text and clear the list as one step). Callers that need a time
// limit take GetFCS()->TryEnterTimeout and give it back with Unlock.
//
// Every change gives both thread-safe lists a new change stamp, drawn from
// one counter of the process: a reader that keeps something made from a
// list's content (the web page) compares stamps instead of reading the list
// again. Stamps never repeat, so a list made later at the same address
// never shows the stamp of an earlier one.
#include <atomic>
#include <memory>
#include <utility>

#include "foundation/critical_section.h"
#include "foundation/string_list.h"
#include "foundation/utf8_strings.h"

namespace vantorell {

// The line-break text of a list's line-break style: LF (0), CR LF (1), CR
// (2); any other style gives the empty text.
// A new stamp from the process-wide counter (never 0, never repeated).
uint64_t NextListChangeStamp() noexcept;

template <class F>
RawByteString StringsLineBreak(const TStringListT<F>& list) {
  switch (list.GetTextLineBreakStyle()) {
    case 0:
      return "\n";
    case 1:
      return "\r\n";
    case 2:
      return "\r";
    default:
      return RawByteString();
  }
}

class TNamedStringList : public TUtf8Strings {
 public:
  explicit TNamedStringList(RawByteString name) : name_(std::move(name)) {}
  const RawByteString& Name() const { return name_; }

 private:
  RawByteString name_;
};

// The one locking wrapper of both thread-safe lists: every operation of
// Base runs under the list's own recursive lock; reads skip the lock while
// ReadsWithoutLock says so, and changes ask CheckChange first. Adding and
// the forms only one of the lists has are the lists' own.
template <class Base>
class TLockedStrings : public Base {
 public:
  using Strings = typename Base::TStringListT;
  using SortCompare = typename Base::TStringListSortCompare;

  // The lock's name, then what Base is made from.
  template <typename... BaseArgs>
  explicit TLockedStrings(const RawByteString& lock_name, BaseArgs&&... base_args)
      : Base(std::forward<BaseArgs>(base_args)...),
        fcs_(std::make_unique<TRkCriticalSection>(lock_name)) {}
  // A thread that still reaches the list finds no lock instead of a freed
  // one.
  ~TLockedStrings() override { ThreadSafeFreeCS(fcs_); }

  // Take and give back the list's lock, to run several operations as one:
  // one attempt without waiting, then a full Acquire. Nothing without lock.
  void Lock() {
    if (!fcs_) return;
    if (!fcs_->TryEnter()) fcs_->Acquire();
  }
  void Unlock() {
    if (fcs_) fcs_->Release();
  }
  // The lock itself, for callers that need a time limit (TryEnterTimeout,
  // then Unlock). Null once the list is being destroyed.
  TRkCriticalSection* GetFCS() const { return fcs_.get(); }

  // Changes with every change of the list's content or order; read it
  // before the content that goes with it.
  uint64_t ChangeStamp() const noexcept { return change_stamp_.load(std::memory_order_acquire); }

  // Adding an existing text to a sorted list that ignores duplicates
  // replaces its object.
  bool GetReplaceObjectOnDup() const { return replace_on_dup_.load(std::memory_order_relaxed); }
  void SetReplaceObjectOnDup(bool value) { replace_on_dup_.store(value); }

  RawByteString GetCommaText() override;
  RawByteString GetDelimitedText() override;
  RawByteString GetName(int32_t index) override;
  RawByteString GetValue(const RawByteString& name) override;
  void SetCommaText(const RawByteString& text) override;
  void SetDelimitedText(const RawByteString& text) override;
  void SetValue(const RawByteString& name, const RawByteString& value) override;
  RawByteString GetValueFromIndex(int32_t index) override;
  void SetValueFromIndex(int32_t index, const RawByteString& value) override;
  // A copy taken under the lock.
  RawByteString Get(int32_t index) override;
  int32_t GetCapacity() override;
  int32_t GetCount() override;
  TObject* GetObject(int32_t index) override;
  RawByteString GetTextStr() override;
  void Put(int32_t index, const RawByteString& s) override;
  void PutObject(int32_t index, TObject* object) override;
  void SetCapacity(int32_t capacity) override;
  void SetTextStr(const RawByteString& text) override;
  void AddStrings(Strings& source) override;
  void Clear() override;
  void Delete(int32_t index) override;
  void Exchange(int32_t index1, int32_t index2) override;
  int32_t IndexOf(const RawByteString& s) override;
  int32_t IndexOfName(const RawByteString& name) override;
  int32_t IndexOfObject(TObject* object) override;
  void Insert(int32_t index, const RawByteString& s) override;
  void InsertObject(int32_t index, const RawByteString& s, TObject* object) override;
  void LoadFromFile(const RawByteString& file_name) override;
  void LoadFromStream(TStream& stream) override;
  void Move(int32_t cur_index, int32_t new_index) override;
  void SaveToFile(const RawByteString& file_name) override;
  void SaveToStream(TStream& stream) override;
  void InsertItem(int32_t index, const RawByteString& s, TObject* object) override;
  bool Find(const RawByteString& s, int32_t& index) override;
  void Sort() override;
  void CustomSort(SortCompare compare) override;
  void BeginUpdate() override;
  void EndUpdate() override;
  void SetSorted(bool value) override;
  void SetCaseSensitive(bool value) override;
  void Assign(Strings& source) override;
  bool Equals(Strings& other) override;

 protected:
  // Reads run without the lock (the list cannot change meanwhile).
  virtual bool ReadsWithoutLock() const { return false; }
  // Raises when the list must not change.
  virtual void CheckChange() {}
  // Runs F under the lock (unless reads may skip it, for a read).
  template <typename F>
  auto Read(F&& f) -> decltype(f()) {
    if (ReadsWithoutLock()) return f();
    TRkLockGuard guard(*this);
    return f();
  }
  template <typename F>
  auto Change(F&& f) -> decltype(f()) {
    CheckChange();
    TRkLockGuard guard(*this);
    // Stamped after the change, still under the lock, also when it raises
    // half-way: a reader that saw the old stamp reads again.
    const TStampOnExit stamp{*this};
    return f();
  }
  template <typename F>
  auto Locked(F&& f) -> decltype(f()) {
    TRkLockGuard guard(*this);
    return f();
  }
  // Locked, for a change.
  template <typename F>
  auto LockedChange(F&& f) -> decltype(f()) {
    TRkLockGuard guard(*this);
    const TStampOnExit stamp{*this};
    return f();
  }

 private:
  struct TStampOnExit {
    TLockedStrings& List;
    ~TStampOnExit() {
      List.change_stamp_.store(NextListChangeStamp(), std::memory_order_release);
    }
  };

  std::unique_ptr<TRkCriticalSection> fcs_;
  std::atomic<uint64_t> change_stamp_{NextListChangeStamp()};
  std::atomic<bool> replace_on_dup_{false};
};

extern template class TLockedStrings<TNamedStringList>;
extern template class TLockedStrings<TAnsiStringList>;

class TThreadsafeStringList : public TLockedStrings<TNamedStringList> {
 public:
  explicit TThreadsafeStringList(RawByteString name);

  bool GetReadOnly() const { return read_only_.load(std::memory_order_acquire); }
  void SetReadOnly(bool value) { read_only_.store(value, std::memory_order_release); }

  // 0 for a list without lock (in debug mode a SoftException).
  int32_t GetCount() override;
  // The 8-bit forms convert to Unicode and run the Unicode forms.
  int32_t Add(const RawByteString& s) override;
  int32_t AddObject(const RawByteString& s, TObject* object) override;

  UnicodeString GetW(int32_t index) override;
  UnicodeString GetCommaTextW() override;
  UnicodeString GetTextW() override;
  void PutW(int32_t index, const UnicodeString& s) override;
  void SetCommaTextW(const UnicodeString& s) override;
  // Replaces the whole content under the lock.
  void SetTextW(const UnicodeString& s) override;
  void InsertItemW(int32_t index, const UnicodeString& s, TObject* object) override;
  int32_t AddW(const UnicodeString& s) override;
  int32_t AddUTF8(const RawByteString& s) override;
  int32_t AddObjectW(const UnicodeString& s, TObject* object) override;
  bool FindW(const UnicodeString& s, int32_t& index) override;
  int32_t IndexOfW(const UnicodeString& s) override;
  void InsertW(int32_t index, const UnicodeString& s) override;
  void InsertObjectW(int32_t index, const UnicodeString& s, TObject* object) override;

 protected:
  bool ReadsWithoutLock() const override { return GetReadOnly(); }
  void CheckChange() override;

 private:
  std::atomic<bool> read_only_{false};
};

// A named list with the read-only switch and no lock.
class TProtectedStringList : public TNamedStringList {
 public:
  explicit TProtectedStringList(RawByteString name) : TNamedStringList(std::move(name)) {}

  bool GetReadOnly() const { return read_only_; }
  void SetReadOnly(bool value) { read_only_ = value; }

  void SetCommaText(const RawByteString& text) override;
  void SetDelimitedText(const RawByteString& text) override;
  void SetValue(const RawByteString& name, const RawByteString& value) override;
  void SetValueFromIndex(int32_t index, const RawByteString& value) override;
  void Put(int32_t index, const RawByteString& s) override;
  void PutObject(int32_t index, TObject* object) override;
  void SetTextStr(const RawByteString& text) override;
  int32_t AddObject(const RawByteString& s, TObject* object) override;
  void AddStrings(TStringListT& source) override;
  void Clear() override;
  void Delete(int32_t index) override;
  void Exchange(int32_t index1, int32_t index2) override;
  void InsertObject(int32_t index, const RawByteString& s, TObject* object) override;
  void LoadFromStream(TStream& stream) override;
  void Move(int32_t cur_index, int32_t new_index) override;
  void InsertItem(int32_t index, const RawByteString& s, TObject* object) override;
  void Sort() override;
  void CustomSort(TStringListSortCompare compare) override;
  void SetSorted(bool value) override;
  void SetCaseSensitive(bool value) override;
  void Assign(TStringListT& source) override;

 private:
  void CheckReadOnly();
  bool read_only_ = false;
};

class TThreadsafeAnsiStringList : public TLockedStrings<TAnsiStringList> {
 public:
  TThreadsafeAnsiStringList();

  using TLockedStrings::Clear;
  void Clear(bool wipe) override;
  // A plain Add carries no object, so it never replaces one (the byte-string
  // list's own ReplaceDuplicateObject plays no part here).
  int32_t Add(const RawByteString& s) override;
  int32_t AddObject(const RawByteString& s, TObject* object) override;
};

}  // namespace vantorell
