#include "zip/dir_array.h"

#include <algorithm>

#include "zip/engine_helpers.h"
#include "zip/zip_errors.h"

namespace vantorell {

UnicodeString TZFDirArray::NameKey(const UnicodeString& name) { return ZipLowerCase(name); }

void TZFDirArray::SetCount(int32_t n) {
  if (n < 0) throw ERangeError("Range check error");
  const int32_t capacity = Capacity();
  if (capacity < n) {
    growth_step_ = std::min(growth_step_ * 2, max_step_);
    const int64_t grown = static_cast<int64_t>(capacity) + growth_step_;
    const int64_t new_capacity = grown > n ? grown : n;
    if (new_capacity > INT32_MAX) throw ERangeError("Range check error");
    items_.resize(static_cast<size_t>(new_capacity));
  }
  if (n == 0) {
    items_.clear();
    items_.shrink_to_fit();
  }
  count_ = n;
}

void TZFDirArray::Clear() {
  for (int32_t i = 0; i < count_; ++i) items_[i] = TDirItem();
  count_ = 0;
  names_.Clear();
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
  const UnicodeString key = NameKey(item.Name);
  if (index < names_.Count()) {
    names_.PutKeyed(index, key);
  } else if (index == names_.Count()) {
    names_.AddW(key);
  } else {
    throw EZFException(58);
  }
  if (&items_[index] != &item) items_[index] = item;
}

void TZFDirArray::Delete(int32_t index) {
  if (index < 0 || index >= count_) throw EZFException(4);
  const int32_t at = names_.IndexOfW(NameKey(items_[index].Name));
  if (at >= 0) names_.Delete(at);
  items_.erase(items_.begin() + index);
  items_.emplace_back();
  --count_;
}

bool TZFDirArray::FindItem(const UnicodeString& name, int32_t& index) {
  index = names_.IndexOfW(NameKey(name));
  return index >= 0;
}

void TZFDirArray::SetItemName(int32_t index, const UnicodeString& name) {
  TDirItem& item = Items(index);
  const int32_t at = names_.IndexOfW(NameKey(item.Name));
  if (at < 0) {
    names_.AddW(NameKey(name));
  } else if (at == index) {
    names_.PutKeyed(index, NameKey(name));
  } else {
    throw EZFException(59);
  }
  item.Name = name;
}

void TZFDirArray::ClearSelection() {
  for (int32_t i = 0; i < count_; ++i) items_[i].SelectedFlag = false;
}

void TZFDirArray::Assign(const TZFDirArray& source) {
  if (&source == this) return;
  Clear();
  SetCount(source.Count());
  for (int32_t i = 0; i < source.Count(); ++i) SetItem(i, source.items_[i]);
}

void TZFDirArray::AppendItems(const TZFDirArray& source) {
  const int32_t start = count_;
  const int32_t n = source.Count();
  SetCount(start + n);
  for (int32_t i = 0; i < n; ++i) SetItem(start + i, source.items_[i]);
}

}  // namespace vantorell
