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
//
// The lock is recursive: Lock/Unlock hold it across several operations (read
// the whole text and clear the list as one step). Callers that need a time
// limit take GetFCS()->TryEnterTimeout and give it back with Unlock.
#include <atomic>
#include <memory>

#include "foundation/critical_section.h"
#include "foundation/string_list.h"
#include "foundation/utf8_strings.h"

namespace vantorell {

// The line-break text of a list's line-break style: LF (0), CR LF (1), CR
// (2); any other style gives the empty text.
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

class TThreadsafeStringList : public TNamedStringList {
 public:
  explicit TThreadsafeStringList(RawByteString name);
  ~TThreadsafeStringList() override;

  // Take and give back the list's lock, to run several operations as one.
  void Lock();
  void Unlock();
  // The lock itself, for callers that need a time limit (TryEnterTimeout,
  // then Unlock). Null once the list is being destroyed.
  TRkCriticalSection* GetFCS() const { return fcs_.get(); }

  bool GetReadOnly() const { return read_only_.load(std::memory_order_acquire); }
  void SetReadOnly(bool value) { read_only_.store(value, std::memory_order_release); }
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
  // 0 for a list without lock (in debug mode a SoftException).
  int32_t GetCount() override;
  TObject* GetObject(int32_t index) override;
  RawByteString GetTextStr() override;
  void Put(int32_t index, const RawByteString& s) override;
  void PutObject(int32_t index, TObject* object) override;
  void SetCapacity(int32_t capacity) override;
  void SetTextStr(const RawByteString& text) override;
  // The 8-bit forms convert to Unicode and run the Unicode forms.
  int32_t Add(const RawByteString& s) override;
  int32_t AddObject(const RawByteString& s, TObject* object) override;
  void AddStrings(TStringListT& source) override;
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
  void CustomSort(TStringListSortCompare compare) override;
  void BeginUpdate() override;
  void EndUpdate() override;
  void SetSorted(bool value) override;
  void SetCaseSensitive(bool value) override;
  void Assign(TStringListT& source) override;
  bool Equals(TStringListT& other) override;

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

 private:
  class Guard;
  void CheckReadOnly();

  std::unique_ptr<TRkCriticalSection> fcs_;
  std::atomic<bool> read_only_{false};
  std::atomic<bool> replace_on_dup_{false};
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

class TThreadsafeAnsiStringList : public TAnsiStringList {
 public:
  TThreadsafeAnsiStringList();
  ~TThreadsafeAnsiStringList() override;

  void Lock();
  void Unlock();
  TRkCriticalSection* GetFCS() const { return fcs_.get(); }

  // Used by AddObject alone (the byte-string list's own ReplaceDuplicateObject
  // plays no part here).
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
  RawByteString Get(int32_t index) override;
  int32_t GetCapacity() override;
  int32_t GetCount() override;
  TObject* GetObject(int32_t index) override;
  RawByteString GetTextStr() override;
  void Put(int32_t index, const RawByteString& s) override;
  void PutObject(int32_t index, TObject* object) override;
  void SetCapacity(int32_t capacity) override;
  void SetTextStr(const RawByteString& text) override;
  int32_t Add(const RawByteString& s) override;
  int32_t AddObject(const RawByteString& s, TObject* object) override;
  void AddStrings(TStringListT& source) override;
  void Clear(bool wipe) override;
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
  void CustomSort(TStringListSortCompare compare) override;
  void BeginUpdate() override;
  void EndUpdate() override;
  void SetSorted(bool value) override;
  void SetCaseSensitive(bool value) override;
  void Assign(TStringListT& source) override;
  bool Equals(TStringListT& other) override;

 private:
  class Guard;
  std::unique_ptr<TRkCriticalSection> fcs_;
  std::atomic<bool> replace_on_dup_{false};
};

}  // namespace vantorell
