#pragma once
// TZFItemName: the name of one directory item, kept compact because an
// archive's directory holds one per entry (up to a million of them).
//
// The name is text (UTF-16, as everywhere in the engine) but is stored as
// UTF-8 bytes in 16 bytes: names of up to 12 bytes sit inside the object,
// longer ones in one heap block of exactly their size. Every UTF-16 sequence
// round-trips, also unpaired surrogates (which a name from an archive's
// Unicode block may hold): such a unit is stored as its own three-byte
// sequence. Reading the name converts it back, so callers that need the
// text many times take one copy.
//
// A value: copies are independent. One thread at a time.
#include <cstdint>
#include <string_view>

#include "foundation/types.h"

namespace vantorell {

class TZFItemName {
 public:
  TZFItemName() noexcept { data_[0] = '\0'; }
  TZFItemName(const UnicodeString& name) { Assign(name); }  // NOLINT: implicit, a name is text
  TZFItemName(const TZFItemName& other);
  TZFItemName(TZFItemName&& other) noexcept;
  TZFItemName& operator=(const TZFItemName& other);
  TZFItemName& operator=(TZFItemName&& other) noexcept;
  TZFItemName& operator=(const UnicodeString& name);
  ~TZFItemName() { Release(); }

  // The name as text.
  UnicodeString Get() const;
  operator UnicodeString() const { return Get(); }  // NOLINT: implicit, a name is text
  void Assign(std::u16string_view name);

  bool empty() const { return size_ == 0; }
  void clear() { Release(); }
  // The stored bytes (UTF-8; an unpaired surrogate as its three-byte form).
  std::string_view Bytes() const { return {Data(), size_}; }

  friend bool operator==(const TZFItemName& a, const TZFItemName& b) {
    return a.Bytes() == b.Bytes();
  }
  friend bool operator==(const TZFItemName& a, const UnicodeString& b) { return a.Get() == b; }

 private:
  static constexpr uint32_t kInline = 12;

  bool OnHeap() const { return size_ > kInline; }
  const char* Data() const;
  char* HeapPointer() const;
  void SetBytes(const char* bytes, uint32_t size);
  void Release() noexcept;

  // Up to kInline bytes in place; beyond, the heap block's address in the
  // first bytes.
  alignas(4) char data_[kInline];
  uint32_t size_ = 0;
};

static_assert(sizeof(TZFItemName) == 16);

}  // namespace vantorell
