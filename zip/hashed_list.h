#pragma once
// The hashed name index of an open archive's directory (TZFHashedStringList
// over the chained hash TZFStringHash), so that an item is found by name
// without a scan even in directories of hundreds of thousands of items, and
// TBufferedWideString, a growable UTF-16 buffer. Each instance belongs to one
// owner and one thread at a time; no locks.
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/types.h"

namespace vantorell {

class TZFStringHash {
 public:
  explicit TZFStringHash(uint32_t bucket_count);
  virtual ~TZFStringHash();
  TZFStringHash(const TZFStringHash&) = delete;
  TZFStringHash& operator=(const TZFStringHash&) = delete;

  // h = rotl(h, 2) xor unit, over every UTF-16 unit.
  virtual uint32_t HashOf(const UnicodeString& key) const;
  // Puts a new entry at the head of the key's chain (equal keys coexist).
  void AddKey(const UnicodeString& key, int32_t value);
  // The value of the newest entry with exactly this key; -1 when none.
  int32_t ValueOf(const UnicodeString& key) const;
  void RemoveKey(const UnicodeString& key);
  void ModifyKey(const UnicodeString& key, int32_t value);
  void ClearHash();
  uint32_t BucketCount() const { return static_cast<uint32_t>(buckets_.size()); }

 private:
  struct THashItem {
    std::unique_ptr<THashItem> Next;
    UnicodeString Key;
    int32_t Value;
  };
  std::unique_ptr<THashItem>* Find(const UnicodeString& key);
  std::vector<std::unique_ptr<THashItem>> buckets_;
};

// A list of names with a lazily built hash from key to index. The key of a
// name is the name itself when the list is case sensitive, else the name
// lower-cased (the directory stores keys already).
class TZFHashedStringList {
 public:
  TZFHashedStringList() = default;

  int32_t Count() const { return static_cast<int32_t>(strings_.size()); }
  const UnicodeString& Get(int32_t index) const { return strings_.at(index); }
  int32_t AddW(const UnicodeString& s);
  // The index of the key of s (the highest among equal keys); -1 when absent.
  int32_t IndexOfW(const UnicodeString& s);
  void Delete(int32_t index);
  void Clear();
  // Replaces the string at index and keeps the hash in step.
  void PutKeyed(int32_t index, const UnicodeString& s);

  bool CaseSensitive = false;
  // The hash's bucket count (0 when there is none), for tests.
  uint32_t HashBucketCount() const { return hash_ ? hash_->BucketCount() : 0; }

 private:
  UnicodeString KeyOf(const UnicodeString& s) const;
  std::vector<UnicodeString> strings_;
  std::unique_ptr<TZFStringHash> hash_;
  bool hash_valid_ = true;
};

class TBufferedWideString {
 public:
  void ClearBuffer();
  void AddChar(char16_t c);
  void AddString(const UnicodeString& s);
  // Appends up to count units, stopping before the first 0.
  void AddChars(const char16_t* chars, int32_t count);
  UnicodeString Value() const;
  const char16_t* BufferPointer() const;

 private:
  std::vector<char16_t> buffer_;
  int32_t count_ = 0;
};

}  // namespace vantorell
