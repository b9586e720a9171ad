/*
 * Keeps a list of strings with a chained hash from key to index, and a growable buffer of UTF-16
 * units. The list creates its hash on the first lookup; until then additions touch only the
 * vector. Deleting marks the hash stale, and the next lookup refills it from the strings.
 */
#include "zip/hashed_list.h"

#include <algorithm>

#include "zip/engine_helpers.h"

namespace vantorell {

// At least one bucket, since every lookup takes the hash modulo the bucket count.
TZFStringHash::TZFStringHash(uint32_t bucket_count)
    : buckets_(std::max<uint32_t>(bucket_count, 1)) {}

TZFStringHash::~TZFStringHash() { ClearHash(); }

// For "ab", h is 0x61, then 0x184 xor 0x62 = 0x1E6 (486), so with 1000 buckets the key goes to
// chain 486.
uint32_t TZFStringHash::HashOf(const UnicodeString& key) const {
  uint32_t h = 0;
  for (const char16_t c : key) h = ((h << 2) | (h >> 30)) ^ static_cast<uint32_t>(c);
  return h;
}

void TZFStringHash::AddKey(const UnicodeString& key, int32_t value) {
  auto& head = buckets_[HashOf(key) % buckets_.size()];
  auto item = std::make_unique<THashItem>();
  item->Key = key;
  item->Value = value;
  item->Next = std::move(head);
  head = std::move(item);
}

// Returns the owning pointer that holds the item, not the item, so RemoveKey can unlink it without
// tracking a predecessor.
std::unique_ptr<TZFStringHash::THashItem>* TZFStringHash::Find(const UnicodeString& key) {
  auto* link = &buckets_[HashOf(key) % buckets_.size()];
  while (*link) {
    if ((*link)->Key == key) return link;
    link = &(*link)->Next;
  }
  return nullptr;
}

int32_t TZFStringHash::ValueOf(const UnicodeString& key) const {
  const THashItem* item = buckets_[HashOf(key) % buckets_.size()].get();
  for (; item != nullptr; item = item->Next.get()) {
    if (item->Key == key) return item->Value;
  }
  return -1;
}

void TZFStringHash::RemoveKey(const UnicodeString& key) {
  // The move detaches the rest of the chain before the old item is freed. Only the newest of
  // several equal keys goes.
  if (auto* link = Find(key)) *link = std::move((*link)->Next);
}

void TZFStringHash::ModifyKey(const UnicodeString& key, int32_t value) {
  if (auto* link = Find(key)) (*link)->Value = value;
}

void TZFStringHash::ClearHash() {
  // Unlinks chain by chain, so that a long chain is not freed recursively.
  for (auto& head : buckets_) {
    while (head) head = std::move(head->Next);
  }
}

// Stored and sought keys both pass through here, so changing CaseSensitive while a hash is filled
// leaves its old keys in the former form.
UnicodeString TZFHashedStringList::KeyOf(const UnicodeString& s) const {
  return CaseSensitive ? s : ZipLowerCase(s);
}

int32_t TZFHashedStringList::AddW(const UnicodeString& s) {
  const int32_t i = Count();
  strings_.push_back(s);
  if (hash_ && hash_valid_) hash_->AddKey(KeyOf(s), i);
  // A hash of 1000 buckets is dropped when the 5001st string arrives; the next lookup builds one
  // with a bucket per string.
  if (hash_ && static_cast<int64_t>(hash_->BucketCount()) * 5 < Count()) {
    hash_.reset();
    hash_valid_ = false;
  }
  return i;
}

int32_t TZFHashedStringList::IndexOfW(const UnicodeString& s) {
  if (!hash_) {
    hash_ = std::make_unique<TZFStringHash>(std::max<uint32_t>(Count(), 1000));
    hash_valid_ = false;
  }
  if (!hash_valid_) {
    hash_->ClearHash();
    // Ascending order puts the highest index at the head of its chain, so that one is found among
    // equal keys.
    for (int32_t i = 0; i < Count(); ++i) hash_->AddKey(KeyOf(strings_[i]), i);
    hash_valid_ = true;
  }
  return hash_->ValueOf(KeyOf(s));
}

void TZFHashedStringList::Delete(int32_t index) {
  strings_.erase(strings_.begin() + index);
  // Later strings have moved down by one, so their stored indexes no longer hold.
  hash_valid_ = false;
}

void TZFHashedStringList::Clear() {
  strings_.clear();
  if (hash_) hash_->ClearHash();
  hash_valid_ = true;
}

void TZFHashedStringList::PutKeyed(int32_t index, const UnicodeString& s) {
  if (hash_) hash_->RemoveKey(strings_.at(index));
  strings_.at(index) = s;
  if (hash_) hash_->AddKey(KeyOf(s), index);
}

void TBufferedWideString::ClearBuffer() {
  count_ = 0;
  std::fill(buffer_.begin(), buffer_.end(), 0);
}

void TBufferedWideString::AddChar(char16_t c) {
  const int32_t size = static_cast<int32_t>(buffer_.size());
  // Capacity goes 32, 64, 128, 256, 512 and then grows by 256 at a time.
  if (count_ >= size) buffer_.resize(size + std::min(std::max(size, 32), 256), 0);
  buffer_[count_++] = c;
}

void TBufferedWideString::AddString(const UnicodeString& s) {
  for (const char16_t c : s) AddChar(c);
}

void TBufferedWideString::AddChars(const char16_t* chars, int32_t count) {
  for (int32_t i = 0; i < count && chars[i] != 0; ++i) AddChar(chars[i]);
}

// Stops at the first 0, so units added after a zero unit are not returned.
UnicodeString TBufferedWideString::Value() const {
  UnicodeString out;
  for (int32_t i = 0; i < count_ && buffer_[i] != 0; ++i) out += buffer_[i];
  return out;
}

const char16_t* TBufferedWideString::BufferPointer() const {
  return buffer_.empty() ? u"" : buffer_.data();
}

}  // namespace vantorell
