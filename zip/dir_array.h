#pragma once
// TZFDirArray: the in-memory directory of an open archive, a growable array
// of TDirItem records in central-directory order with a hashed index of the
// items' name keys (lower-cased names). The directory manager owns two (the
// directory and the copy kept during an update). One thread at a time.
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
  std::vector<TDirItem> items_;
  TZFHashedStringList names_;
  int32_t growth_step_ = 500;
  int32_t max_step_ = 10000;
  int32_t count_ = 0;
};

}  // namespace vantorell
