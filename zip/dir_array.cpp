/*
 * Keeps directory items in an array and finds them by name, ignoring case, through a hash table
 * with linear probing. The table stores positions, and key_hashes_ holds the name hash for each
 * indexed position. SetCount makes room, and SetItem then fills new slots in rising order, which
 * puts them into the index. Renaming swaps one table entry, while deleting shifts positions and so
 * rebuilds the table.
 */
#include "zip/dir_array.h"

#include <algorithm>

#include "zip/engine_helpers.h"
#include "zip/zip_errors.h"

namespace vantorell {
namespace {

// An empty slot ends a probe run but a removed one does not, or entries placed behind it would be
// lost. Both are negative, so neither can pass for a position.
constexpr int32_t kEmpty = -1;
constexpr int32_t kRemoved = -2;

}  // namespace

UnicodeString TZFDirArray::NameKey(const UnicodeString& name) { return ZipLowerCase(name); }

uint32_t TZFDirArray::HashOfKey(const UnicodeString& key) {
  // FNV-1a over the UTF-16 units with a final mix: names that differ in one
  // digit land far apart, so probe runs stay short.
  uint32_t h = 2166136261u;
  for (const char16_t unit : key) {
    h = (h ^ static_cast<uint32_t>(unit)) * 16777619u;
  }
  h ^= h >> 16;
  h *= 0x7feb352du;
  h ^= h >> 15;
  return h;
}

UnicodeString TZFDirArray::KeyAt(int32_t j) const {
  if (j < 0 || static_cast<size_t>(j) >= items_.size()) return UnicodeString();
  return NameKey(items_[static_cast<size_t>(j)].Name);
}

int32_t TZFDirArray::IndexOfKey(const UnicodeString& key) const {
  if (table_.empty()) return -1;
  const uint32_t hash = HashOfKey(key);
  // The table size is a power of two, so the mask does the work of a modulo.
  const size_t mask = table_.size() - 1;
  int32_t best = -1;
  // The run is followed to its end, because among equal names the highest position wins.
  // InsertSlot keeps at least half of the table free of entries, so an empty slot always ends the
  // loop.
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const int32_t j = table_[at];
    if (j == kEmpty) break;
    if (j >= 0 && j > best && key_hashes_[static_cast<size_t>(j)] == hash && KeyAt(j) == key) {
      best = j;
    }
  }
  return best;
}

void TZFDirArray::InsertSlot(int32_t j) {
  // table_used_ includes removed slots, so many renames also lead to a rebuild, which discards
  // them.
  if ((table_used_ + 1) * 2 > table_.size()) RebuildTable();
  const size_t mask = table_.size() - 1;
  for (size_t at = key_hashes_[static_cast<size_t>(j)] & mask;; at = (at + 1) & mask) {
    if (table_[at] == kEmpty) {
      table_[at] = j;
      ++table_used_;
      return;
    }
  }
}

void TZFDirArray::RebuildTable() {
  // Leaves the table less than half full: 10 keys ask for 24 slots and get 32.
  size_t size = 16;
  while (size < key_hashes_.size() * 2 + 4) size *= 2;
  table_.assign(size, kEmpty);
  table_used_ = 0;
  const size_t mask = size - 1;
  for (size_t j = 0; j < key_hashes_.size(); ++j) {
    for (size_t at = key_hashes_[j] & mask;; at = (at + 1) & mask) {
      if (table_[at] == kEmpty) {
        table_[at] = static_cast<int32_t>(j);
        ++table_used_;
        break;
      }
    }
  }
}

void TZFDirArray::AppendKey(uint32_t hash) {
  // Positions are stored as int32_t, so the index must not outgrow that type.
  if (key_hashes_.size() >= static_cast<size_t>(INT32_MAX)) throw ERangeError("Range check error");
  key_hashes_.push_back(hash);
  InsertSlot(static_cast<int32_t>(key_hashes_.size() - 1));
}

void TZFDirArray::ReplaceKey(int32_t j, uint32_t hash) {
  const size_t mask = table_.size() - 1;
  // The old entry is found by its old hash, so this search must run before key_hashes_ is changed.
  for (size_t at = key_hashes_[static_cast<size_t>(j)] & mask;; at = (at + 1) & mask) {
    if (table_[at] == j) {
      table_[at] = kRemoved;  // still counted in table_used_ until the next rebuild
      break;
    }
    if (table_[at] == kEmpty) break;
  }
  key_hashes_[static_cast<size_t>(j)] = hash;
  InsertSlot(j);
}

void TZFDirArray::SetCount(int32_t n) {
  if (n < 0) throw ERangeError("Range check error");
  const int32_t capacity = Capacity();
  if (capacity < n) {
    // The step doubles up to max_step_. From a capacity of 100 with a step now at 64, a count of
    // 101 gives 164 slots, while a count of 1000 gives exactly 1000.
    growth_step_ = std::min(growth_step_ * 2, max_step_);
    const int64_t grown = static_cast<int64_t>(capacity) + growth_step_;
    const int64_t new_capacity = grown > n ? grown : n;
    if (new_capacity > INT32_MAX) throw ERangeError("Range check error");
    // A directory sized in one step gets exactly its slots; one grown step
    // by step keeps spare room (half again) beyond its steps, so that
    // appending a long run of items does not move all of them at every step.
    const size_t wanted = static_cast<size_t>(new_capacity);
    if (wanted > items_.capacity()) {
      items_.reserve(n >= grown ? wanted : std::max(wanted, items_.capacity() / 2 * 3));
    }
    items_.resize(wanted);
  }
  // A lower count above zero keeps the slots and their contents; zero drops the items.
  if (n == 0) {
    items_.clear();
    items_.shrink_to_fit();
  }
  count_ = n;
}

void TZFDirArray::Clear() {
  // Resets the items but keeps their slots for reuse, whereas the index is emptied completely.
  for (int32_t i = 0; i < count_; ++i) items_[i] = TDirItem();
  count_ = 0;
  key_hashes_.clear();
  key_hashes_.shrink_to_fit();
  table_.clear();
  table_.shrink_to_fit();
  table_used_ = 0;
}

TDirItem& TZFDirArray::Items(int32_t index) {
  if (index < 0 || index >= count_) throw EZFException(3);
  return items_[index];
}

const TDirItem& TZFDirArray::Items(int32_t index) const {
  if (index < 0 || index >= count_) throw EZFException(3);
  return items_[index];
}

void TZFDirArray::GetItem(int32_t index, TDirItem& item) const {
  if (index < 0 || index >= count_) throw EZFException(2);
  item = items_[index];
}

void TZFDirArray::SetItem(int32_t index, const TDirItem& item) {
  if (index < 0 || index >= count_) throw EZFException(1);
  const uint32_t hash = HashOfKey(NameKey(item.Name));
  const int32_t indexed = static_cast<int32_t>(key_hashes_.size());
  // Items must enter the index without gaps: with 3 indexed, index 3 appends, 0 to 2 replace, and
  // 4 raises error 58.
  if (index > indexed) throw EZFException(58);
  if (&items_[index] != &item) items_[index] = item;
  if (index < indexed) {
    ReplaceKey(index, hash);
  } else {
    AppendKey(hash);
  }
}

void TZFDirArray::Delete(int32_t index) {
  if (index < 0 || index >= count_) throw EZFException(4);
  // Looked up before the erase, while the index still matches the items. The result is -1 for a
  // slot that was never indexed.
  const int32_t at = IndexOfKey(NameKey(items_[index].Name));
  items_.erase(items_.begin() + index);
  // Puts a blank slot at the end, so the number of slots stays the same and only count_ falls.
  items_.emplace_back();
  --count_;
  if (at >= 0) {
    // Later positions move down by one, as their items did.
    key_hashes_.erase(key_hashes_.begin() + at);
    RebuildTable();
  }
}

bool TZFDirArray::FindItem(const UnicodeString& name, int32_t& index) {
  index = IndexOfKey(NameKey(name));
  return index >= 0;
}

void TZFDirArray::SetItemName(int32_t index, const UnicodeString& name) {
  TDirItem& item = Items(index);
  const int32_t at = IndexOfKey(NameKey(item.Name));
  // A later item with the same name hides this one from the lookup, so the rename is refused with
  // error 59.
  if (at >= 0 && at != index) throw EZFException(59);
  item.Name = name;
  const uint32_t hash = HashOfKey(NameKey(name));
  // The item is not indexed yet. AppendKey uses the next free position, so index has to be the
  // first one not indexed.
  if (at < 0) {
    AppendKey(hash);
  } else {
    ReplaceKey(index, hash);
  }
}

void TZFDirArray::ClearSelection() {
  for (int32_t i = 0; i < count_; ++i) items_[i].SelectedFlag = false;
}

void TZFDirArray::Assign(const TZFDirArray& source) {
  // Clear would otherwise empty the source before it is copied.
  if (&source == this) return;
  Clear();
  SetCount(source.Count());
  for (int32_t i = 0; i < source.Count(); ++i) SetItem(i, source.items_[i]);
}

void TZFDirArray::AppendItems(const TZFDirArray& source) {
  const int32_t start = count_;
  // Read before SetCount, so an array appended to itself doubles once. Items already present must
  // all be indexed, or SetItem raises error 58.
  const int32_t n = source.Count();
  SetCount(start + n);
  for (int32_t i = 0; i < n; ++i) SetItem(start + i, source.items_[i]);
}

}  // namespace vantorell
