#pragma once
// The string lists of byte strings that every module uses: the general
// TStringList (entries are UTF-8 text; base of the Unicode-capable lists) and
// TAnsiStringList (entries are bytes; lenient indexes, a wipe switch for lists
// that carry secrets). Both share one implementation, TStringListT, and differ
// only in their comparison and index rules (the Flavor).
//
// Semantics that stored files and peers see: the text form (every entry
// followed by LineBreak), the delimited/comma text with its quoting, sorted
// Find under the three duplicate rules, and name=value entries.
//
// A list belongs to one thread at a time; the thread-safe lists
// (threadsafe_string_lists.h) add a lock around every operation. Objects held
// beside the texts are owned by the list only when OwnsObjects is set.
#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/exceptions.h"
#include "foundation/object.h"
#include "foundation/stream.h"
#include "foundation/types.h"

namespace vantorell {

VANTORELL_EXCEPTION(EStringListError, EListError);

enum class TDuplicates { dupIgnore = 0, dupAccept = 1, dupError = 2 };

// The binary search of the sorted lists (texts, 64-bit numbers) over Count
// items, where compare_at(i) compares item i with the key (<0, 0, >0).
// Index: the position of a matching item or where the key would be
// inserted; with dupAccept the first of several matches. True when found.
template <typename CompareAt>
bool SortedListFind(int32_t count, TDuplicates duplicates, CompareAt&& compare_at, int32_t& index) {
  bool found = false;
  int32_t lo = 0;
  int32_t hi = count - 1;
  while (lo <= hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    const int c = compare_at(mid);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
      if (c == 0) {
        found = true;
        if (duplicates != TDuplicates::dupAccept) lo = mid;
      }
    }
  }
  index = lo;
  return found;
}

// The texts of the list errors.
inline constexpr const char* kListIndexError = "List index (%d) out of bounds";
inline constexpr const char* kDuplicateString = "String list does not allow duplicates";
inline constexpr const char* kSortedListError = "Operation not allowed on sorted list";
inline constexpr const char* kListCapacityError = "List capacity (%d) exceeded.";

// Comparison and index rules of the general list: strict indexes; case-
// insensitive comparison by Unicode code point after simple upper-casing (the
// same in every locale), case-sensitive comparison byte for byte.
struct TextListFlavor {
  static constexpr bool kLenientIndex = false;
  static int CompareStr(const RawByteString& a, const RawByteString& b);
  static int CompareText(const RawByteString& a, const RawByteString& b);
};

// Rules of the byte-string list: reading or deleting outside the list does
// nothing (raises only in debug mode); case-insensitive comparison folds the
// ASCII letters only (other bytes compare by value).
struct AnsiListFlavor {
  static constexpr bool kLenientIndex = true;
  static int CompareStr(const RawByteString& a, const RawByteString& b);
  static int CompareText(const RawByteString& a, const RawByteString& b);
};

template <class Flavor>
class TStringListT {
 public:
  using ChangeEvent = std::function<void(TStringListT&)>;
  // Compares the entries at two indexes: negative, 0 or positive.
  using TStringListSortCompare = std::function<int(TStringListT&, int32_t, int32_t)>;

  TStringListT() = default;
  TStringListT(const TStringListT&) = delete;
  TStringListT& operator=(const TStringListT&) = delete;
  virtual ~TStringListT();

  // Called before and after every change, only while no update is open.
  ChangeEvent OnChange;
  ChangeEvent OnChanging;

  // --- Text views ----------------------------------------------------------
  virtual RawByteString GetCommaText();
  virtual RawByteString GetDelimitedText();
  virtual RawByteString GetName(int32_t index);
  virtual RawByteString GetValue(const RawByteString& name);
  virtual void SetCommaText(const RawByteString& text);
  virtual void SetDelimitedText(const RawByteString& text);
  virtual void SetValue(const RawByteString& name, const RawByteString& value);
  virtual RawByteString GetValueFromIndex(int32_t index);
  virtual void SetValueFromIndex(int32_t index, const RawByteString& value);

  // --- Entries -------------------------------------------------------------
  virtual RawByteString Get(int32_t index);
  virtual int32_t GetCapacity();
  virtual int32_t GetCount();
  virtual TObject* GetObject(int32_t index);
  virtual RawByteString GetTextStr();
  virtual void Put(int32_t index, const RawByteString& s);
  virtual void PutObject(int32_t index, TObject* object);
  virtual void SetCapacity(int32_t capacity);
  virtual void SetTextStr(const RawByteString& text);
  virtual void SetUpdateState(bool updating);
  virtual int DoCompareText(const RawByteString& a, const RawByteString& b);
  virtual int32_t Add(const RawByteString& s);
  virtual int32_t AddObject(const RawByteString& s, TObject* object);
  virtual void AddStrings(TStringListT& source);
  virtual void Clear();
  virtual void Delete(int32_t index);
  virtual void Exchange(int32_t index1, int32_t index2);
  virtual int32_t IndexOf(const RawByteString& s);
  virtual int32_t IndexOfName(const RawByteString& name);
  virtual int32_t IndexOfObject(TObject* object);
  virtual void Insert(int32_t index, const RawByteString& s);
  virtual void InsertObject(int32_t index, const RawByteString& s, TObject* object);
  virtual void LoadFromFile(const RawByteString& file_name);
  virtual void LoadFromStream(TStream& stream);
  virtual void Move(int32_t cur_index, int32_t new_index);
  virtual void SaveToFile(const RawByteString& file_name);
  virtual void SaveToStream(TStream& stream);
  virtual void InsertItem(int32_t index, const RawByteString& s, TObject* object);
  // Binary search of a sorted list. True when found; index is the match (the
  // first one when duplicates are accepted) or where s would be inserted.
  virtual bool Find(const RawByteString& s, int32_t& index);
  virtual void Sort();
  // Sorts with the caller's comparison; nothing when the list is already
  // marked sorted or has fewer than two entries. Safe with comparisons that
  // are not a strict weak ordering (the result is then some order).
  virtual void CustomSort(TStringListSortCompare compare);
  virtual void BeginUpdate();
  virtual void EndUpdate();
  virtual void SetSorted(bool value);
  virtual void SetCaseSensitive(bool value);
  // Clears the list and copies the settings and entries of source.
  virtual void Assign(TStringListT& source);
  // Same count and byte-equal entries.
  virtual bool Equals(TStringListT& other);
  // Overwrites the text of every entry with blanks in place (for lists that
  // carried secrets); the entries stay.
  void WipeTexts();

  // The Text property.
  RawByteString GetText() { return GetTextStr(); }
  void SetText(const RawByteString& text) { SetTextStr(text); }

  // --- Settings ------------------------------------------------------------
  bool GetSorted() const { return sorted_; }
  bool GetCaseSensitive() const { return case_sensitive_; }
  TDuplicates GetDuplicates() const { return duplicates_; }
  void SetDuplicates(TDuplicates value) { duplicates_ = value; }
  bool GetOwnsObjects() const { return owns_objects_; }
  void SetOwnsObjects(bool value) { owns_objects_ = value; }
  char GetDelimiter() const { return delimiter_; }
  void SetDelimiter(char value) { delimiter_ = value; }
  char GetQuoteChar() const { return quote_char_; }
  void SetQuoteChar(char value) { quote_char_ = value; }
  char GetNameValueSeparator() const { return name_value_separator_; }
  void SetNameValueSeparator(char value) { name_value_separator_ = value; }
  bool GetStrictDelimiter() const { return strict_delimiter_; }
  void SetStrictDelimiter(bool value) { strict_delimiter_ = value; }
  const RawByteString& GetLineBreak() const { return line_break_; }
  void SetLineBreak(const RawByteString& value) { line_break_ = value; }
  // Line-break style: 0 LF, 1 CR LF, 2 CR; setting it sets LineBreak too.
  int GetTextLineBreakStyle() const { return line_break_style_; }
  void SetTextLineBreakStyle(int style);
  int32_t GetUpdateCount() const { return update_count_; }

 protected:
  struct Item {
    RawByteString s;
    TObject* object = nullptr;
  };

  virtual void Changed();
  virtual void Changing();
  [[noreturn]] void Error(const char* message, int64_t index);
  // True when index is outside the list and the call should do nothing.
  bool LenientOutOfRange(int32_t index);
  void Grow();
  // Gives the entry array room for capacity entries (at least count_).
  void Reallocate(int32_t capacity);
  // AddObject with an explicit rule for an existing text of a list that
  // ignores duplicates: replace its object (freeing the old one when owned).
  int32_t AddObjectReplacing(const RawByteString& s, TObject* object, bool replace_on_dup);
  // Releases every entry; wipe overwrites the texts first.
  void ClearEntries(bool wipe);
  void ExchangeItems(int32_t i, int32_t j);
  // The bytes of a file opened for reading while others may not write;
  // EFOpenError when it cannot be opened.
  static RawByteString ReadWholeFile(const RawByteString& file_name);
  template <class Compare>
  void QuickSort(int32_t l, int32_t r, Compare& compare);

  std::vector<Item> items_;  // size() is the capacity
  int32_t count_ = 0;
  bool sorted_ = false;
  TDuplicates duplicates_ = TDuplicates::dupIgnore;
  bool case_sensitive_ = false;
  bool owns_objects_ = false;
  bool replace_duplicate_object_ = false;
  bool wipe_ = false;

 private:
  char delimiter_ = ',';
  char quote_char_ = '"';
  char name_value_separator_ = '=';
  bool strict_delimiter_ = false;
  RawByteString line_break_ = "\n";
  int line_break_style_ = 0;
  int32_t update_count_ = 0;
};

extern template class TStringListT<TextListFlavor>;
extern template class TStringListT<AnsiListFlavor>;

// The general string list; its entries are UTF-8 text.
class TStringList : public TStringListT<TextListFlavor> {};

// The byte-string list.
class TAnsiStringList : public TStringListT<AnsiListFlavor> {
 public:
  ~TAnsiStringList() override;
  using TStringListT::Clear;
  // Clears the list; with wipe (or the wipe switch on) every text is
  // overwritten with blanks before it is released.
  virtual void Clear(bool wipe);
  void Clear() override;
  // The wipe switch: texts are overwritten when the list releases them
  // (Clear, Delete, replacement by Put, destruction).
  bool GetWipe() const { return wipe_; }
  void SetWipe(bool value) { wipe_ = value; }
  // With duplicates ignored in a sorted list, adding an existing text with a
  // different object replaces the object (freeing the old one when owned).
  bool GetReplaceDuplicateObject() const { return replace_duplicate_object_; }
  void SetReplaceDuplicateObject(bool value) { replace_duplicate_object_ = value; }
  int32_t AddObject(const RawByteString& s, TObject* object) override;
  // Copies the entries of an empty list directly (no duplicate check, no
  // change events), else adds them one by one.
  void AddStrings(TStringListT& source) override;
};

}  // namespace vantorell
