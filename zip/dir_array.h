#pragma once
// TZFDirArray: the in-memory directory of an open archive, a growable array
// of TDirItem records in central-directory order with a hashed index of the
// items' name keys (lower-cased names). The directory manager owns two (the
// directory and the copy kept during an update). One thread at a time.
//
// The index holds no copy of any name: position j of the index stands for
// item j and keeps only the hash of its key, in an open-addressing table of
// item numbers, so that a directory of a million items costs a few bytes per
// item beyond the items themselves. Keys are compared by recomputing them
// from the items' names when their hashes agree.
#include <cstdint>
#include <vector>

#include "zip/hashed_list.h"
#include "zip/zip_records.h"

namespace vantorell {

class TZFDirArray {
 public:
  TZFDirArray() = default;
  TZFDirArray(const TZFDirArray&) = delete;
  TZFDirArray& operator=(const TZFDirArray&) = delete;

  int32_t Count() const { return count_; }
  int32_t Capacity() const { return static_cast<int32_t>(items_.size()); }
  // Grows the slots (doubling the step up to 10,000) or, with 0, frees them;
  // the name index is not touched.
  void SetCount(int32_t n);
  // Releases the items' extra blocks and empties the name index; the slots
  // stay allocated.
  void Clear();
  // The item in place; code 3 for a bad index.
  TDirItem& Items(int32_t index);
  const TDirItem& Items(int32_t index) const;
  void GetItem(int32_t index, TDirItem& item) const;  // code 2
  // Copies item into slot index and keys the name index (codes 1, 58).
  void SetItem(int32_t index, const TDirItem& item);
  void Delete(int32_t index);  // code 4
  bool FindItem(const UnicodeString& name, int32_t& index);
  // Renames and keeps the name index in step (code 59).
  void SetItemName(int32_t index, const UnicodeString& name);
  void ClearSelection();
  void Assign(const TZFDirArray& source);
  void AppendItems(const TZFDirArray& source);

  // The key of a name in the index.
  static UnicodeString NameKey(const UnicodeString& name);

 private:
  static uint32_t HashOfKey(const UnicodeString& key);
  // The key position j stands for (its item's name; empty beyond the slots).
  UnicodeString KeyAt(int32_t j) const;
  // The highest indexed position whose key is key; -1 when none.
  int32_t IndexOfKey(const UnicodeString& key) const;
  void AppendKey(uint32_t hash);
  // Gives position j a new key hash (j below the indexed count).
  void ReplaceKey(int32_t j, uint32_t hash);
  void InsertSlot(int32_t j);
  void RebuildTable();

  std::vector<TDirItem> items_;
  int32_t growth_step_ = 500;
  int32_t max_step_ = 10000;
  int32_t count_ = 0;

  std::vector<uint32_t> key_hashes_;  // one per indexed position
  std::vector<int32_t> table_;        // positions; kEmpty, kRemoved
  size_t table_used_ = 0;             // entries and removed marks
};

}  // namespace vantorell
