// The comparison rules of the two list flavours, and the byte-string list's
// own operations.
#include <utf8proc.h>

#include <algorithm>
#include <cstring>

#include "foundation/string_list.h"

namespace vantorell {

namespace {

int Sign(int64_t v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// The next code point of UTF-8 text at i (advancing i). A byte that does not
// start a valid sequence stands for itself, mapped above the Unicode range so
// that the order stays total and stable.
int32_t NextCodePoint(const RawByteString& s, size_t& i) {
  // Needs i < s.size(), as the byte at i is read unchecked. Each path moves i on by at least one,
  // so a loop over the text ends.
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const uint8_t b = p[i];
  if (b < 0x80) {
    ++i;
    return b;
  }
  utf8proc_int32_t cp = 0;
  // The decoder gets the number of bytes left, so a sequence cut off by the end of the text is an
  // error and not a read past it. A lone C3 comes out as 0x1100C3.
  const utf8proc_ssize_t n =
      utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) {
    ++i;
    return 0x110000 + b;
  }
  i += static_cast<size_t>(n);
  return cp;
}

uint8_t AsciiUpper(uint8_t c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

}  // namespace

int TextListFlavor::CompareStr(const RawByteString& a, const RawByteString& b) {
  const size_t n = std::min(a.size(), b.size());
  // memcmp orders bytes as unsigned values, so bytes from 0x80 up sort after ASCII.
  const int r = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (r != 0) return Sign(r);
  return Sign(static_cast<int64_t>(a.size()) - static_cast<int64_t>(b.size()));
}

int TextListFlavor::CompareText(const RawByteString& a, const RawByteString& b) {
  // Each text has its own index because characters that match can differ in byte length. C3 A9 and
  // C3 89 (é and É) both fold to U+00C9 and compare equal.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const uint8_t ca = static_cast<uint8_t>(a[i]), cb = static_cast<uint8_t>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      const int d = AsciiUpper(ca) - AsciiUpper(cb);
      if (d != 0) return Sign(d);
      ++i, ++j;
      continue;
    }
    int32_t pa = NextCodePoint(a, i), pb = NextCodePoint(b, j);
    // Values from 0x110000 up are single invalid bytes and not code points, so they skip the case
    // mapping.
    if (pa < 0x110000) pa = utf8proc_toupper(pa);
    if (pb < 0x110000) pb = utf8proc_toupper(pb);
    if (pa != pb) return pa < pb ? -1 : 1;
  }
  const bool a_left = i < a.size(), b_left = j < b.size();
  return a_left == b_left ? 0 : (a_left ? 1 : -1);
}

int AnsiListFlavor::CompareStr(const RawByteString& a, const RawByteString& b) {
  return TextListFlavor::CompareStr(a, b);
}

int AnsiListFlavor::CompareText(const RawByteString& a, const RawByteString& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int d = AsciiUpper(static_cast<uint8_t>(a[i])) - AsciiUpper(static_cast<uint8_t>(b[i]));
    if (d != 0) return Sign(d);
  }
  return Sign(static_cast<int64_t>(a.size()) - static_cast<int64_t>(b.size()));
}

// --- TAnsiStringList -------------------------------------------------------

TAnsiStringList::~TAnsiStringList() = default;

void TAnsiStringList::Clear(bool wipe) {
  // An empty list returns before Changing, so no change is announced.
  if (count_ == 0) return;
  Changing();
  // The argument can ask for wiping but cannot switch off the list's own wipe_ setting.
  ClearEntries(wipe || wipe_);
  Changed();
}

void TAnsiStringList::Clear() { Clear(false); }

int32_t TAnsiStringList::AddObject(const RawByteString& s, TObject* object) {
  return AddObjectReplacing(s, object, replace_duplicate_object_);
}

void TAnsiStringList::AddStrings(TStringListT& source) {
  auto* from = dynamic_cast<TAnsiStringList*>(&source);
  // The direct copy needs an empty list and a different byte-string list as source; everything
  // else takes the base class's path.
  if (GetCount() != 0 || from == nullptr || from == this) {
    TStringListT::AddStrings(source);
    return;
  }
  items_.assign(from->items_.begin(), from->items_.end());
  count_ = from->count_;
  // The entries arrive in the source's order, so a sorted list must sort them itself when the
  // source was not sorted.
  if (sorted_ && !from->sorted_) {
    sorted_ = false;
    Sort();
    sorted_ = true;
  }
}

}  // namespace vantorell
