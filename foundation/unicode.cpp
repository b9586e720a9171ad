/*
 * Normalises, compares and case-maps UTF-16 text, with utf8proc supplying the composition and the
 * case tables. Normalisation goes through UTF-8 and back, so the comparisons put it off until a
 * plain unit comparison has found a difference that it might explain. Case mapping leaves lone
 * surrogates as they are, and none of these functions keeps state between calls.
 */
#include "foundation/unicode.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>

namespace vantorell {

namespace {

// Maps every code point of a UTF-16 text (pairs joined, lone surrogates kept).
template <class Map>
UnicodeString MapCodePoints(std::u16string_view text, Map map) {
  UnicodeString out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c < 0x80) {
      out.push_back(static_cast<char16_t>(map(c)));
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      int32_t cp = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      cp = map(cp);
      // The mapped value decides whether one unit or a pair is written, not the source character.
      if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
      } else {
        out.push_back(static_cast<char16_t>(cp));
      }
      ++i;
      continue;
    }
    if (c >= 0xD800 && c <= 0xDFFF) {
      // A lone surrogate is no code point, so it bypasses the map and is copied.
      out.push_back(c);
      continue;
    }
    const int32_t m = map(c);
    if (m >= 0x10000) {
      out.push_back(c);  // keep the length of a BMP character
    } else {
      out.push_back(static_cast<char16_t>(m));
    }
  }
  return out;
}

int32_t Upper(int32_t c) { return utf8proc_toupper(c); }
int32_t Lower(int32_t c) { return utf8proc_tolower(c); }

bool IsBlankDigitOrLetter(char16_t c) {
  return c == u' ' || (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') ||
         (c >= u'a' && c <= u'z');
}

char16_t AsciiUpper(char16_t c) { return (c >= u'a' && c <= u'z') ? c - 32 : c; }

}  // namespace

UnicodeString NormalizeToNFC(const UnicodeString& text) {
  const size_t nul = text.find(char16_t(0));
  // The view stops before the first U+0000 because utf8proc_NFC reads a null-terminated string;
  // the early returns below then cut the text at the same place.
  const std::u16string_view view(text.data(), nul == UnicodeString::npos ? text.size() : nul);
  if (IsPureASCII(view)) return UnicodeString(view);
  const RawByteString utf8 = Utf8Encode(view);
  utf8proc_uint8_t* composed =
      utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(utf8.c_str()));
  // When utf8proc reports failure, the text comes back unnormalised but still cut at U+0000. On
  // success, lone surrogates have become U+FFFD on the way through UTF-8.
  if (composed == nullptr) return UnicodeString(view);
  UnicodeString result = Utf8Decode(reinterpret_cast<const char*>(composed));
  // utf8proc allocates the result with malloc, so it is released with free once it has been
  // decoded.
  std::free(composed);
  return result;
}

int CompareWideOrdinal(std::u16string_view a, std::u16string_view b) {
  for (size_t i = 0;; ++i) {
    // Reading 0 past the end makes a prefix sort first ("ab" before "abc") and guarantees that the
    // loop ends.
    const char16_t ca = i < a.size() ? a[i] : 0;
    const char16_t cb = i < b.size() ? b[i] : 0;
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
}

int CompareCharsNoCase(char16_t a, char16_t b) {
  // Surrogate halves are compared by their own value, since they have no case mapping by
  // themselves.
  const int32_t ua = (a >= 0xD800 && a <= 0xDFFF) ? a : Upper(a);
  const int32_t ub = (b >= 0xD800 && b <= 0xDFFF) ? b : Upper(b);
  return ua == ub ? 0 : (ua < ub ? -1 : 1);
}

bool IsPureASCII(std::u16string_view text) {
  for (const char16_t c : text) {
    if (c >= 128) return false;
  }
  return true;
}

int CompareStrNFC(const UnicodeString& a, const UnicodeString& b, bool no_normalize) {
  // An empty text is settled by length alone, so it equals only another empty text.
  if (a.empty() || b.empty()) return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
  int result = CompareWideOrdinal(a, b);
  // U+00E9 and "e" + U+0301 differ by unit, both hold a unit above ASCII, and both normalise to
  // U+00E9, so they compare equal. If either text is pure ASCII, the first result stands.
  if (result != 0 && !no_normalize && !IsPureASCII(a) && !IsPureASCII(b)) {
    result = CompareWideOrdinal(NormalizeToNFC(a), NormalizeToNFC(b));
  }
  return result;
}

int CompareTextNFC(const UnicodeString& a, const UnicodeString& b, bool no_normalize,
                   bool* only_by_normalization) {
  if (only_by_normalization) *only_by_normalization = false;
  const auto length_order = [&] {
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
  };
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char16_t ca = a[i], cb = b[i];
    if (ca == cb) continue;
    int result = ca < cb ? -1 : 1;
    // When either unit is a control character (0 to 31), the plain code order holds without case
    // mapping.
    if (ca > 31 && cb > 31) {
      if (ca > u'z' || cb > u'z' || !IsBlankDigitOrLetter(ca) || !IsBlankDigitOrLetter(cb)) {
        result = CompareCharsNoCase(ca, cb);
      } else {
        const char16_t ua = AsciiUpper(ca), ub = AsciiUpper(cb);
        result = ua == ub ? 0 : (ua < ub ? -1 : 1);
      }
    }
    // The units differ only in case, so the scan goes on to the next pair.
    if (result == 0) continue;
    if (no_normalize || (ca <= 128 && cb <= 128)) return result;
    // Starts again on the whole normalised texts; passing true for no_normalize limits the
    // recursion to one level. U+00C9 against "e" + U+0301 becomes U+00C9 against U+00E9, which is
    // equal without case, so the flag is set.
    result = CompareTextNFC(NormalizeToNFC(a), NormalizeToNFC(b), true, nullptr);
    if (only_by_normalization) *only_by_normalization = result == 0;
    return result;
  }
  // No difference was found in the shared length, so the shorter text sorts first.
  return length_order();
}

UnicodeString WideUpperCase(std::u16string_view text) { return MapCodePoints(text, Upper); }
UnicodeString WideLowerCase(std::u16string_view text) { return MapCodePoints(text, Lower); }

char16_t UpCaseWideChar(char16_t c) {
  if (c < 128) return AsciiUpper(c);
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  const int32_t u = Upper(c);
  // A mapping that needs a surrogate pair cannot be returned in one unit, so the character stays
  // as it is.
  return u < 0x10000 ? static_cast<char16_t>(u) : c;
}

char16_t LowCaseWideChar(char16_t c) {
  if (c < 128) return (c >= u'A' && c <= u'Z') ? c + 32 : c;
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  const int32_t l = Lower(c);
  return l < 0x10000 ? static_cast<char16_t>(l) : c;
}

}  // namespace vantorell
