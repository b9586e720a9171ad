/*
 * Keeps an array of texts, each with an object pointer, and offers it as lines, delimited text,
 * name=value pairs, streams and files. Additions meet in InsertItem, after AddObjectReplacing has
 * used Find to choose the place in a sorted list or InsertObject has checked the given index.
 * Edits are bracketed by Changing and Changed, which stay silent while an update is open, so bulk
 * operations wrap themselves in BeginUpdate and EndUpdate and close the update on exceptions too.
 * The parsers clear the list and then go through Add, so sorting and duplicate rules apply to
 * loaded text as well.
 */
#include "foundation/string_list.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/descriptor_io.h"
#include "foundation/final_file.h"
#include "foundation/password_string.h"
#include "foundation/process.h"

namespace vantorell {

namespace {

// Replaces the first %d only; a message without one comes back unchanged, which is why callers
// with no index to report pass 0.
RawByteString FormatIndex(const char* message, int64_t index) {
  RawByteString text = message;
  const size_t at = text.find("%d");
  if (at != RawByteString::npos) text.replace(at, 2, std::to_string(index));
  return text;
}

// Opens a file for reading while others may not write (a shared advisory
// lock), or creates it (truncating) under an exclusive one.
// Opens a file for reading with a shared lock: a writer's lock refuses it.
int OpenLocked(const RawByteString& file_name) {
  const int fd = ::open(file_name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // LOCK_NB makes a conflicting lock fail at once instead of blocking the caller.
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    // close may overwrite errno, and ReadWholeFile builds its message from the value left here.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

template <class F>
TStringListT<F>::~TStringListT() {
  // The handlers are dropped first, so none can be called with a list that is being destroyed.
  OnChange = nullptr;
  OnChanging = nullptr;
  ClearEntries(wipe_);
}

template <class F>
void TStringListT<F>::Error(const char* message, int64_t index) {
  throw EStringListError(FormatIndex(message, index));
}

// Returns false for a valid index. Otherwise a strict flavor throws, as does a lenient one in
// debug mode; a true result therefore reaches only lenient callers, which return an empty result
// or do nothing.
template <class F>
bool TStringListT<F>::LenientOutOfRange(int32_t index) {
  if (index >= 0 && index < count_) return false;
  if (!F::kLenientIndex || DebugMode) Error(kListIndexError, index);
  return true;
}

template <class F>
void TStringListT<F>::Changed() {
  if (update_count_ == 0 && OnChange) OnChange(*this);
}

template <class F>
void TStringListT<F>::Changing() {
  if (update_count_ == 0 && OnChanging) OnChanging(*this);
}

template <class F>
void TStringListT<F>::SetUpdateState(bool updating) {
  if (updating) {
    Changing();
  } else {
    Changed();
  }
}

// The state change is announced before the count rises, because Changing is silent once
// update_count_ is above zero. Nested calls only count.
template <class F>
void TStringListT<F>::BeginUpdate() {
  if (update_count_ == 0) SetUpdateState(true);
  ++update_count_;
}

// Decrements before announcing, so that Changed sees zero and fires for the outermost call. A
// surplus call is ignored and the count never goes negative.
template <class F>
void TStringListT<F>::EndUpdate() {
  if (update_count_ <= 0) return;
  if (--update_count_ == 0) SetUpdateState(false);
}

// A style other than 0, 1 or 2 is stored but leaves the line break as it was.
template <class F>
void TStringListT<F>::SetTextLineBreakStyle(int style) {
  line_break_style_ = style;
  if (style == 0) line_break_ = "\n";
  if (style == 1) line_break_ = "\r\n";
  if (style == 2) line_break_ = "\r";
}

// --- Entries ---------------------------------------------------------------

template <class F>
RawByteString TStringListT<F>::Get(int32_t index) {
  if (LenientOutOfRange(index)) return RawByteString();
  return items_[index].s;
}

template <class F>
TObject* TStringListT<F>::GetObject(int32_t index) {
  if (LenientOutOfRange(index)) return nullptr;
  return items_[index].object;
}

template <class F>
int32_t TStringListT<F>::GetCount() {
  return count_;
}

// The vector's size serves as the capacity; slots from count_ upward exist but hold no entry, so
// loops over entries must stop at count_.
template <class F>
int32_t TStringListT<F>::GetCapacity() {
  return static_cast<int32_t>(items_.size());
}

template <class F>
void TStringListT<F>::SetCapacity(int32_t capacity) {
  if (capacity < count_) Error(kListCapacityError, capacity);
  Reallocate(capacity);
}

// The later tests override the earlier ones, so their order matters. From empty the capacity runs
// 4, 8, 12, 28, 44, 60, 76, and then grows by a quarter: 76 + 19 = 95.
template <class F>
void TStringListT<F>::Grow() {
  const int32_t cap = GetCapacity();
  int32_t delta = cap / 4;
  if (cap <= 64) delta = 16;
  if (cap <= 8) delta = 4;
  Reallocate(cap + delta);
}

// Expects capacity to be at least count_, as a smaller value would cut off entries; SetCapacity
// checks this and Grow only enlarges.
template <class F>
void TStringListT<F>::Reallocate(int32_t capacity) {
  if (!wipe_) {
    items_.resize(static_cast<size_t>(capacity));
    items_.shrink_to_fit();
    return;
  }
  // A list that carries secrets copies its entries and overwrites the old
  // array before releasing it (moving short texts would copy them silently).
  std::vector<Item> fresh(static_cast<size_t>(capacity));
  for (int32_t i = 0; i < count_; ++i) fresh[i] = items_[i];
  for (Item& item : items_) WipeString(item.s);
  items_.swap(fresh);
}

template <class F>
void TStringListT<F>::Put(int32_t index, const RawByteString& s) {
  // A sorted list refuses any replacement, since a new text could break the order that Find
  // depends on.
  if (sorted_) Error(kSortedListError, 0);
  if (index < 0 || index >= count_) Error(kListIndexError, index);
  Changing();
  // The old bytes go first, because the assignment may release or reuse their buffer.
  if (wipe_) WipeString(items_[index].s);
  items_[index].s = s;
  Changed();
}

// Only stores the pointer: the previous object is not freed even when the list owns its objects.
// Move relies on this to detach an object, and AddObjectReplacing frees the old one itself.
template <class F>
void TStringListT<F>::PutObject(int32_t index, TObject* object) {
  if (index < 0 || index >= count_) Error(kListIndexError, index);
  Changing();
  items_[index].object = object;
  Changed();
}

// Checks neither the index nor the sort order; callers must pass 0 to count_ and, for a sorted
// list, the place found by Find.
template <class F>
void TStringListT<F>::InsertItem(int32_t index, const RawByteString& s, TObject* object) {
  Changing();
  // Guarantees a spare slot at count_ for the shift below. With three entries and index 1, slots 1
  // and 2 move to 2 and 3; going backward keeps an entry from being overwritten before it has
  // moved.
  if (count_ == GetCapacity()) Grow();
  std::move_backward(items_.begin() + index, items_.begin() + count_, items_.begin() + count_ + 1);
  items_[index].s = s;
  items_[index].object = object;
  ++count_;
  Changed();
}

template <class F>
int32_t TStringListT<F>::Add(const RawByteString& s) {
  return AddObject(s, nullptr);
}

template <class F>
int32_t TStringListT<F>::AddObject(const RawByteString& s, TObject* object) {
  return AddObjectReplacing(s, object, false);
}

// Returns the index of the new entry or of the existing equal one. When an existing entry is kept
// and its object is not replaced, the object passed in is neither stored nor freed, so it stays
// with the caller.
template <class F>
int32_t TStringListT<F>::AddObjectReplacing(const RawByteString& s, TObject* object,
                                            bool replace_on_dup) {
  // The end of the list is the place for an unsorted list; Find overwrites it with the insertion
  // point when the list is sorted.
  int32_t index = GetCount();
  if (sorted_ && Find(s, index)) {
    switch (duplicates_) {
      case TDuplicates::dupIgnore:
        if (replace_on_dup) {
          TObject* old = GetObject(index);
          // Without this test, adding the same object again would free the one the entry is about
          // to keep.
          if (old != object) {
            if (owns_objects_) FreeObject(old);
            PutObject(index, object);
          }
        }
        return index;
      case TDuplicates::dupError:
        // Error never returns, so control does not fall into the next case.
        Error(kDuplicateString, 0);
      case TDuplicates::dupAccept:
        break;
    }
  }
  InsertItem(index, s, object);
  return index;
}

template <class F>
void TStringListT<F>::Insert(int32_t index, const RawByteString& s) {
  InsertObject(index, s, nullptr);
}

template <class F>
void TStringListT<F>::InsertObject(int32_t index, const RawByteString& s, TObject* object) {
  if (sorted_) Error(kSortedListError, 0);
  // An index equal to the count is allowed and appends.
  if (index < 0 || index > GetCount()) Error(kListIndexError, index);
  InsertItem(index, s, object);
}

// Raises no events; Clear adds them. The owned objects are gathered first and freed last, so a
// destructor that looks back at the list finds it already empty. The capacity drops to zero as
// well.
template <class F>
void TStringListT<F>::ClearEntries(bool wipe) {
  std::vector<TObject*> owned;
  if (owns_objects_) {
    for (int32_t i = 0; i < count_; ++i) {
      if (items_[i].object) owned.push_back(items_[i].object);
    }
  }
  if (wipe) {
    // Every slot: those past the entries may still hold moved-out bytes.
    for (Item& item : items_) WipeString(item.s);
  }
  items_.clear();
  items_.shrink_to_fit();
  count_ = 0;
  for (TObject* o : owned) FreeObject(o);
}

template <class F>
void TStringListT<F>::Clear() {
  // An empty list raises no events and keeps its capacity.
  if (count_ == 0) return;
  Changing();
  ClearEntries(wipe_);
  Changed();
}

template <class F>
void TStringListT<F>::Delete(int32_t index) {
  if (LenientOutOfRange(index)) return;
  Changing();
  // Remembered now because the shift overwrites this slot.
  TObject* object = items_[index].object;
  if (wipe_) WipeString(items_[index].s);
  // Closes the gap: with four entries and index 1, slots 2 and 3 move to 1 and 2, and slot 3
  // becomes spare.
  std::move(items_.begin() + index + 1, items_.begin() + count_, items_.begin() + index);
  --count_;
  if (wipe_) WipeString(items_[count_].s);  // the bytes moved out of the last slot
  // Moving an Item copies its raw pointer, so the vacated slot is reset to drop the second
  // reference to the object.
  items_[count_] = Item();
  if (owns_objects_) FreeObject(object);
  Changed();
}

// Swaps text and object together, without checks or events, so that QuickSort can call it many
// times inside one Changing/Changed pair.
template <class F>
void TStringListT<F>::ExchangeItems(int32_t i, int32_t j) {
  std::swap(items_[i], items_[j]);
}

template <class F>
void TStringListT<F>::Exchange(int32_t index1, int32_t index2) {
  if (index1 < 0 || index1 >= count_) Error(kListIndexError, index1);
  if (index2 < 0 || index2 >= count_) Error(kListIndexError, index2);
  Changing();
  ExchangeItems(index1, index2);
  Changed();
}

// new_index counts positions after the entry has been taken out: moving 0 to 2 in A B C D gives B
// C A D. The update makes the steps appear as one change.
template <class F>
void TStringListT<F>::Move(int32_t cur_index, int32_t new_index) {
  if (cur_index == new_index) return;
  if (cur_index < 0 || cur_index >= GetCount()) Error(kListIndexError, cur_index);
  BeginUpdate();
  try {
    TObject* object = GetObject(cur_index);
    const RawByteString s = Get(cur_index);
    // Detach the object first so that an owning list does not free it.
    PutObject(cur_index, nullptr);
    Delete(cur_index);
    InsertObject(new_index, s, object);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

template <class F>
int TStringListT<F>::DoCompareText(const RawByteString& a, const RawByteString& b) {
  return case_sensitive_ ? F::CompareStr(a, b) : F::CompareText(a, b);
}

// Meaningful only when the entries are in the order DoCompareText defines. index is written
// whether or not a match is found.
template <class F>
bool TStringListT<F>::Find(const RawByteString& s, int32_t& index) {
  return SortedListFind(
      GetCount(), duplicates_, [&](int32_t i) { return DoCompareText(items_[i].s, s); }, index);
}

template <class F>
int32_t TStringListT<F>::IndexOf(const RawByteString& s) {
  if (sorted_) {
    int32_t index = 0;
    // Find fills index with the insertion point on a miss, so it must not be returned then.
    return Find(s, index) ? index : -1;
  }
  for (int32_t i = 0; i < count_; ++i) {
    if (DoCompareText(items_[i].s, s) == 0) return i;
  }
  return -1;
}

// Compares pointers, so passing null finds the first entry without an object.
template <class F>
int32_t TStringListT<F>::IndexOfObject(TObject* object) {
  for (int32_t i = 0; i < count_; ++i) {
    if (items_[i].object == object) return i;
  }
  return -1;
}

template <class F>
template <class Compare>
void TStringListT<F>::QuickSort(int32_t l, int32_t r, Compare& compare) {
  // Hoare partition around the middle entry, followed through exchanges. The
  // bounds on both scans keep a comparison that is not a strict weak ordering
  // inside the range; recursion takes the smaller part, so the depth stays
  // logarithmic.
  while (l < r) {
    // The comparison takes indexes, not values, so p is the pivot's current position. For 3 1 2, p
    // starts at 1; the scans stop at 0 and 1, the swap gives 1 3 2, and p must become 0 to keep
    // naming the value 1.
    int32_t i = l, j = r, p = l + (r - l) / 2;
    do {
      while (i < r && compare(i, p) < 0) ++i;
      while (j > l && compare(j, p) > 0) --j;
      if (i <= j) {
        if (i != j) ExchangeItems(i, j);
        if (p == i) {
          p = j;
        } else if (p == j) {
          p = i;
        }
        // Stepping past the pair even when i equals j guarantees progress, so the loop ends with j
        // below i and two separate parts, l..j and i..r.
        ++i;
        --j;
      }
    } while (i <= j);
    if (j - l < r - i) {
      if (l < j) QuickSort(l, j, compare);
      l = i;
    } else {
      if (i < r) QuickSort(i, r, compare);
      r = j;
    }
  }
}

// The callback receives the list and two current positions, which change as entries are exchanged,
// so it must look the entries up on each call. The list is not marked sorted afterwards.
template <class F>
void TStringListT<F>::CustomSort(TStringListSortCompare compare) {
  if (sorted_ || GetCount() < 2) return;
  Changing();
  auto by_index = [&](int32_t a, int32_t b) { return compare(*this, a, b); };
  QuickSort(0, GetCount() - 1, by_index);
  Changed();
}

template <class F>
void TStringListT<F>::Sort() {
  if (sorted_ || GetCount() < 2) return;
  Changing();
  auto by_text = [this](int32_t a, int32_t b) { return DoCompareText(items_[a].s, items_[b].s); };
  QuickSort(0, count_ - 1, by_text);
  Changed();
}

template <class F>
void TStringListT<F>::SetSorted(bool value) {
  if (value == sorted_) return;
  // Sort returns at once when the flag is set, so it has to run before the flag is turned on.
  // Turning sorting off leaves the order as it is.
  if (value) Sort();
  sorted_ = value;
}

template <class F>
void TStringListT<F>::SetCaseSensitive(bool value) {
  if (value == case_sensitive_) return;
  case_sensitive_ = value;
  if (sorted_) {
    // The flag is lowered for the moment because Sort skips a list marked sorted, and the old
    // order may not fit the new comparison.
    sorted_ = false;
    Sort();
    sorted_ = true;
  }
}

template <class F>
void TStringListT<F>::AddStrings(TStringListT& source) {
  BeginUpdate();
  try {
    // The count is taken once, so an unsorted list added to itself doubles instead of growing
    // without end. Object pointers are copied, not the objects.
    const int32_t n = source.GetCount();
    for (int32_t i = 0; i < n; ++i) AddObject(source.Get(i), source.GetObject(i));
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

// Sorting, duplicate rule, case sensitivity and ownership are not copied; the target keeps its
// own, and the entries are added under them.
template <class F>
void TStringListT<F>::Assign(TStringListT& source) {
  // Clear would otherwise empty the source before it is read.
  if (&source == this) return;
  BeginUpdate();
  try {
    Clear();
    delimiter_ = source.delimiter_;
    quote_char_ = source.quote_char_;
    name_value_separator_ = source.name_value_separator_;
    strict_delimiter_ = source.strict_delimiter_;
    line_break_ = source.line_break_;
    line_break_style_ = source.line_break_style_;
    AddStrings(source);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

// Compares bytes even when the list ignores case, and does not look at the objects.
template <class F>
bool TStringListT<F>::Equals(TStringListT& other) {
  const int32_t n = GetCount();
  if (n != other.GetCount()) return false;
  for (int32_t i = 0; i < n; ++i) {
    if (Get(i) != other.Get(i)) return false;
  }
  return true;
}

template <class F>
void TStringListT<F>::WipeTexts() {
  for (int32_t i = 0; i < count_; ++i) WipeString(items_[i].s);
}

// --- Text views ------------------------------------------------------------

template <class F>
RawByteString TStringListT<F>::GetTextStr() {
  RawByteString text;
  size_t size = 0;
  // The exact size is reserved so that appending does not reallocate. The break follows the last
  // entry too: A and B give A LF B LF.
  for (int32_t i = 0; i < count_; ++i) size += items_[i].s.size() + line_break_.size();
  text.reserve(size);
  for (int32_t i = 0; i < count_; ++i) {
    text += items_[i].s;
    text += line_break_;
  }
  return text;
}

template <class F>
void TStringListT<F>::SetTextStr(const RawByteString& text) {
  BeginUpdate();
  try {
    Clear();
    size_t start = 0;
    const size_t n = text.size();
    // The default break accepts all three line endings. The text a CR LF b LF LF c gives a, b, an
    // empty entry and c; a break at the very end adds no empty entry.
    if (line_break_ == "\n") {
      // A line ends at LF, CR or CR LF.
      while (start < n) {
        size_t end = start;
        while (end < n && text[end] != '\n' && text[end] != '\r') ++end;
        Add(text.substr(start, end - start));
        if (end < n && text[end] == '\r' && end + 1 < n && text[end + 1] == '\n') ++end;
        start = end + 1;
      }
    } else if (!line_break_.empty()) {
      while (start < n) {
        size_t end = text.find(line_break_, start);
        if (end == RawByteString::npos) end = n;
        Add(text.substr(start, end - start));
        // For a last line without a break, end is n, so start passes n and the loop stops.
        start = end + line_break_.size();
      }
    } else if (n > 0) {
      // With no line break set, the whole text becomes one entry.
      Add(text);
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

template <class F>
RawByteString TStringListT<F>::GetDelimitedText() {
  const int32_t n = GetCount();
  // A single empty entry is written as two quote characters, since an empty text would read back
  // as no entries at all.
  if (n == 1 && Get(0).empty()) return RawByteString(2, quote_char_);
  RawByteString text;
  for (int32_t i = 0; i < n; ++i) {
    const RawByteString s = Get(i);
    bool quote = false;
    for (const char c : s) {
      const auto b = static_cast<uint8_t>(c);
      // Blanks force quotes only without the strict delimiter, because that is when
      // SetDelimitedText splits at them. With the defaults, the entries a b and c"d become "a
      // b","c""d".
      if (c == quote_char_ || c == delimiter_ || (!strict_delimiter_ && b >= 1 && b <= 0x20)) {
        quote = true;
        break;
      }
    }
    if (i > 0) text += delimiter_;
    if (!quote) {
      text += s;
      continue;
    }
    text += quote_char_;
    for (const char c : s) {
      if (c == quote_char_) text += quote_char_;
      text += c;
    }
    text += quote_char_;
  }
  return text;
}

// Without the strict delimiter, blanks and control bytes separate items just as the delimiter
// does: a b,"c,d" gives a, b and c,d. With it, only the delimiter separates and blanks belong to
// the item. A quote is recognised only at the start of an item, and one left open runs to the end
// of the text.
template <class F>
void TStringListT<F>::SetDelimitedText(const RawByteString& full_text) {
  // The text ends at its first NUL byte.
  const RawByteString text = full_text.substr(0, full_text.find('\0'));
  const size_t n = text.size();
  auto blank = [&](size_t at) {
    return !strict_delimiter_ && at < n && static_cast<uint8_t>(text[at]) <= 0x20;
  };
  BeginUpdate();
  try {
    Clear();
    size_t p = 0;
    while (blank(p)) ++p;
    while (p < n) {
      RawByteString item;
      if (text[p] == quote_char_) {
        // Up to the matching quote; a doubled quote stands for one.
        ++p;
        while (p < n) {
          if (text[p] == quote_char_) {
            if (p + 1 < n && text[p + 1] == quote_char_) {
              item += quote_char_;
              p += 2;
              continue;
            }
            ++p;
            break;
          }
          item += text[p++];
        }
      } else {
        const size_t start = p;
        while (p < n && text[p] != delimiter_ &&
               (strict_delimiter_ || static_cast<uint8_t>(text[p]) > 0x20)) {
          ++p;
        }
        item = text.substr(start, p - start);
      }
      Add(item);
      while (blank(p)) ++p;
      if (p < n && text[p] == delimiter_) {
        // A delimiter as the last byte announces one more, empty item that the loop would not
        // reach: "a," gives a and an empty entry.
        if (p + 1 == n) Add(RawByteString());
        ++p;
        while (blank(p)) ++p;
      }
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

// GetDelimitedText reads the delimiter and quote from the fields, so they are switched for the
// call and put back on both the normal and the failing path. The strict setting still applies.
template <class F>
RawByteString TStringListT<F>::GetCommaText() {
  const char delimiter = delimiter_, quote = quote_char_;
  delimiter_ = ',';
  quote_char_ = '"';
  RawByteString text;
  try {
    text = GetDelimitedText();
  } catch (...) {
    delimiter_ = delimiter, quote_char_ = quote;
    throw;
  }
  delimiter_ = delimiter, quote_char_ = quote;
  return text;
}

// Unlike GetCommaText, this leaves the comma and double quote in place as the list's settings.
template <class F>
void TStringListT<F>::SetCommaText(const RawByteString& text) {
  delimiter_ = ',';
  quote_char_ = '"';
  SetDelimitedText(text);
}

// The first separator splits the entry: a=b=c has the name a and the value b=c. An entry without a
// separator has neither.
template <class F>
RawByteString TStringListT<F>::GetName(int32_t index) {
  const RawByteString s = Get(index);
  const size_t at = s.find(name_value_separator_);
  return at == RawByteString::npos ? RawByteString() : s.substr(0, at);
}

// Scans from the start even in a sorted list, because only the part before the separator is
// compared, under the list's case rule.
template <class F>
int32_t TStringListT<F>::IndexOfName(const RawByteString& name) {
  for (int32_t i = 0; i < count_; ++i) {
    const RawByteString& s = items_[i].s;
    const size_t at = s.find(name_value_separator_);
    if (at != RawByteString::npos && DoCompareText(s.substr(0, at), name) == 0) return i;
  }
  return -1;
}

template <class F>
RawByteString TStringListT<F>::GetValue(const RawByteString& name) {
  const int32_t i = IndexOfName(name);
  return i < 0 ? RawByteString() : GetValueFromIndex(i);
}

// An empty value removes the entry, so a name with an empty value is not stored this way.
// Replacing keeps the entry's object, and on a sorted list it raises the error from Put.
template <class F>
void TStringListT<F>::SetValue(const RawByteString& name, const RawByteString& value) {
  const int32_t i = IndexOfName(name);
  if (!value.empty()) {
    const RawByteString entry = name + name_value_separator_ + value;
    if (i < 0) {
      Add(entry);
    } else {
      Put(i, entry);
    }
  } else if (i >= 0) {
    Delete(i);
  }
}

template <class F>
RawByteString TStringListT<F>::GetValueFromIndex(int32_t index) {
  // Handled before Get, so that -1 gives an empty text even on a list with strict indexes.
  if (index < 0) return RawByteString();
  const RawByteString s = Get(index);
  const size_t at = s.find(name_value_separator_);
  return at == RawByteString::npos ? RawByteString() : s.substr(at + 1);
}

template <class F>
void TStringListT<F>::SetValueFromIndex(int32_t index, const RawByteString& value) {
  if (!value.empty()) {
    // A negative index appends an entry, whose name is empty, so the value x is stored as =x.
    if (index < 0) index = Add(RawByteString());
    Put(index, GetName(index) + name_value_separator_ + value);
  } else if (index >= 0) {
    Delete(index);
  }
}

// --- Streams and files -----------------------------------------------------

template <class F>
void TStringListT<F>::LoadFromStream(TStream& stream) {
  BeginUpdate();
  try {
    // Loading starts at the beginning whatever the stream's position was.
    stream.SetPosition(0);
    RawByteString text;
    char buffer[65536];
    for (;;) {
      const int64_t n = stream.Read(buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    // The list is cleared only inside this call, so an exception while reading leaves the old
    // entries in place.
    SetTextStr(text);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

// Writes at the stream's current position; it neither rewinds nor shortens the stream.
template <class F>
void TStringListT<F>::SaveToStream(TStream& stream) {
  const RawByteString text = GetTextStr();
  stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
}

template <class F>
RawByteString TStringListT<F>::ReadWholeFile(const RawByteString& file_name) {
  const int fd = OpenLocked(file_name);
  if (fd < 0) {
    throw EFOpenError("Unable to open file \"" + file_name + "\": " + std::strerror(errno));
  }
  RawByteString text;
  if (!ReadWholeDescriptor(fd, text)) {
    // Saved because close may change errno before the message is built.
    const int err = errno;
    ::close(fd);
    throw EReadError("Unable to read file \"" + file_name + "\": " + std::strerror(err));
  }
  ::close(fd);
  return text;
}

template <class F>
void TStringListT<F>::LoadFromFile(const RawByteString& file_name) {
  // Read before the update opens, so a file that cannot be read leaves the entries untouched and
  // raises no events.
  const RawByteString text = ReadWholeFile(file_name);
  BeginUpdate();
  try {
    SetTextStr(text);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

template <class F>
void TStringListT<F>::SaveToFile(const RawByteString& file_name) {
  // A final file: the old content stays whole until the new one replaces
  // it, and a link under the name is replaced, never written through.
  TFinalFile file(file_name, 0666 & ~ProcessUmask());
  file.KeepExistingMode();
  // Tested before any text is built or written; the error text is the one for a lock that would
  // block.
  if (file.FinalNameHeld()) {
    throw EFCreateError("Unable to create file \"" + file_name +
                        "\": " + std::strerror(EWOULDBLOCK));
  }
  const RawByteString text = GetTextStr();
  file.Write(text);
  // Reached only when the write did not throw.
  file.Commit();
}

// The member bodies are in this source file and the header declares these instances extern, so
// another flavor needs its own line here to link.
template class TStringListT<TextListFlavor>;
template class TStringListT<AnsiListFlavor>;

}  // namespace vantorell
