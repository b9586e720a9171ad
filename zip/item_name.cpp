/*
 * Converts item names between UTF-16 text and the bytes kept in the 16-byte object, and looks
 * after the heap block that long names need. EncodedSize measures first, Encode then fills a
 * buffer of that size, and Get decodes the bytes again. size_ alone tells whether data_ holds the
 * bytes themselves or a block's address, so the two change together, and Release runs before an
 * existing name is overwritten.
 */
#include "zip/item_name.h"

#include <cstring>
#include <limits>
#include <memory>

#include "zip/zip_errors.h"

namespace vantorell {
namespace {

bool IsHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Bytes of the stored form of name.
size_t EncodedSize(std::u16string_view name) {
  size_t n = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t u = name[i];
    if (u < 0x80) {
      n += 1;
    } else if (u < 0x800) {
      n += 2;
    } else if (IsHigh(u) && i + 1 < name.size() && IsLow(name[i + 1])) {
      n += 4;
      ++i;
    } else {
      // A lone surrogate lands here too: 0xD800 takes three bytes, ED A0 80, which Get turns back
      // into the same unit.
      n += 3;
    }
  }
  return n;
}

// out must have room for EncodedSize(name) bytes; no terminator is written. The branches must stay
// the same as in EncodedSize, or the buffer is overrun.
void Encode(std::u16string_view name, char* out) {
  auto put = [&out](uint32_t b) { *out++ = static_cast<char>(b); };
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t u = name[i];
    if (u < 0x80) {
      put(u);
    } else if (u < 0x800) {
      put(0xC0 | (u >> 6));
      put(0x80 | (u & 0x3F));
    } else if (IsHigh(u) && i + 1 < name.size() && IsLow(name[i + 1])) {
      // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, stored as F0 9F 98 80.
      const uint32_t c = 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) +
                         (static_cast<uint32_t>(name[i + 1]) - 0xDC00);
      ++i;
      put(0xF0 | (c >> 18));
      put(0x80 | ((c >> 12) & 0x3F));
      put(0x80 | ((c >> 6) & 0x3F));
      put(0x80 | (c & 0x3F));
    } else {
      put(0xE0 | (u >> 12));
      put(0x80 | ((u >> 6) & 0x3F));
      put(0x80 | (u & 0x3F));
    }
  }
}

}  // namespace

TZFItemName::TZFItemName(const TZFItemName& other) {
  data_[0] = '\0';
  SetBytes(other.Data(), other.size_);
}

TZFItemName::TZFItemName(TZFItemName&& other) noexcept : size_(other.size_) {
  std::memcpy(data_, other.data_, kInline);
  // With size zero the source no longer counts as owning the block, so its destructor does not
  // free it a second time.
  other.size_ = 0;
}

TZFItemName& TZFItemName::operator=(const TZFItemName& other) {
  if (this != &other) SetBytes(other.Data(), other.size_);
  return *this;
}

TZFItemName& TZFItemName::operator=(TZFItemName&& other) noexcept {
  if (this != &other) {
    Release();
    std::memcpy(data_, other.data_, kInline);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

TZFItemName& TZFItemName::operator=(const UnicodeString& name) {
  Assign(name);
  return *this;
}

const char* TZFItemName::Data() const { return OnHeap() ? HeapPointer() : data_; }

char* TZFItemName::HeapPointer() const {
  char* p;
  // data_ is aligned to 4 bytes only, so the address is copied out rather than read through a cast
  // pointer.
  std::memcpy(&p, data_, sizeof(p));
  return p;
}

void TZFItemName::Release() noexcept {
  if (OnHeap()) {
    const std::unique_ptr<char[]> owned(HeapPointer());  // frees the block
  }
  size_ = 0;
}

void TZFItemName::SetBytes(const char* bytes, uint32_t size) {
  if (size <= kInline) {
    char copy[kInline];
    std::memcpy(copy, bytes, size);
    Release();
    std::memcpy(data_, copy, size);
    size_ = size;
    return;
  }
  // Allocation comes before Release: if it throws, the old name is still whole.
  auto block = std::make_unique_for_overwrite<char[]>(size);
  std::memcpy(block.get(), bytes, size);
  Release();
  char* p = block.release();
  std::memcpy(data_, &p, sizeof(p));
  size_ = size;
}

void TZFItemName::Assign(std::u16string_view name) {
  const size_t size = EncodedSize(name);
  if (size > std::numeric_limits<uint32_t>::max()) throw ERangeError("Range check error");
  if (size <= kInline) {
    char bytes[kInline];
    Encode(name, bytes);
    SetBytes(bytes, static_cast<uint32_t>(size));
    return;
  }
  auto block = std::make_unique_for_overwrite<char[]>(size);
  Encode(name, block.get());
  Release();
  char* p = block.release();
  std::memcpy(data_, &p, sizeof(p));
  size_ = static_cast<uint32_t>(size);
}

UnicodeString TZFItemName::Get() const {
  const auto* p = reinterpret_cast<const unsigned char*>(Data());
  const auto* end = p + size_;
  UnicodeString out;
  out.reserve(size_);
  // The bytes were written by Encode: every lead byte has its continuation
  // bytes. A cut sequence is still read only within the bytes.
  while (p < end) {
    const uint32_t b = *p++;
    auto next = [&]() -> uint32_t { return p < end ? (*p++ & 0x3Fu) : 0u; };
    if (b < 0x80) {
      out.push_back(static_cast<char16_t>(b));
    } else if (b < 0xE0) {
      out.push_back(static_cast<char16_t>(((b & 0x1F) << 6) | next()));
    } else if (b < 0xF0) {
      // Each next() moves p, and the operands of | have no fixed order of evaluation, so the
      // middle byte is fetched in a statement of its own.
      const uint32_t b1 = next();
      out.push_back(static_cast<char16_t>(((b & 0x0F) << 12) | (b1 << 6) | next()));
    } else {
      const uint32_t b1 = next();
      const uint32_t b2 = next();
      const uint32_t c = ((b & 0x07) << 18) | (b1 << 12) | (b2 << 6) | next();
      // v is unsigned: a cut sequence that decodes below 0x10000 would wrap around in the
      // subtraction, so it becomes 0.
      const uint32_t v = c >= 0x10000 ? c - 0x10000 : 0;
      out.push_back(static_cast<char16_t>(0xD800 + ((v >> 10) & 0x3FF)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    }
  }
  return out;
}

}  // namespace vantorell
