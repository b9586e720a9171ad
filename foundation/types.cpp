/*
 * Converts text between UTF-16 and UTF-8 with one loop per direction; the public functions only
 * choose where the result goes and whether undecodable bytes are escaped. Both loops empty the
 * output first and then append to it. Malformed input never stops them: it becomes a replacement
 * or an escape, and the scan goes on with the next unit or byte.
 */
#include "foundation/types.h"

namespace vantorell {

namespace {

// Escaped: lone U+DC80 to U+DCFF stand for the byte they carry.
void EncodeUtf8(std::u16string_view s, RawByteString& out, bool escaped) {
  out.clear();
  out.reserve(s.size() + s.size() / 2);
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Pairs are joined before the
      // escape test, so a low half in the escape range is not mistaken for a byte.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (escaped && c >= 0xDC80 && c <= 0xDCFF) {
      out.push_back(static_cast<char>(c - 0xDC00));
      continue;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
}

// Escaped: an undecodable byte becomes U+DC00 + byte instead of U+FFFD.
void DecodeUtf8(std::string_view s, UnicodeString& out, bool escaped) {
  out.clear();
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    int len = 0;
    uint32_t c = 0;
    uint32_t min = 0;
    // Lead bytes 80 to C1 and F5 to FF match no branch and leave len at 0, which fails below.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, c = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, c = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, c = b & 0x07, min = 0x10000;
    }
    // The length test keeps p[i + k] inside the input when a sequence is cut off at the end.
    bool ok = len > 0 && i + len <= n;
    for (int k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80)
        ok = false;
      else
        c = (c << 6) | (p[i + k] & 0x3F);
    }
    // Rejects overlong forms (E0 80 80 gives 0, below 0x800), encoded surrogates (ED A0 80 gives
    // 0xD800) and values past the last code point (F4 90 80 80 gives 0x110000).
    if (ok && (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(escaped ? static_cast<char16_t>(0xDC00 + b) : char16_t{0xFFFD});
      // Only one byte is consumed, so the next one is tried as a new start: E2 82 41 yields two
      // replacements and then "A".
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    i += len;
  }
}

}  // namespace

RawByteString Utf8Encode(std::u16string_view s) {
  RawByteString out;
  EncodeUtf8(s, out, false);
  return out;
}

void Utf8EncodeTo(std::u16string_view s, RawByteString& out) { EncodeUtf8(s, out, false); }

UnicodeString Utf8Decode(std::string_view s) {
  UnicodeString out;
  DecodeUtf8(s, out, false);
  return out;
}

void Utf8DecodeTo(std::string_view s, UnicodeString& out) { DecodeUtf8(s, out, false); }

UnicodeString FileNameDecode(std::string_view bytes) {
  UnicodeString out;
  DecodeUtf8(bytes, out, true);
  return out;
}

RawByteString FileNameEncode(std::u16string_view name) {
  RawByteString out;
  EncodeUtf8(name, out, true);
  return out;
}

}  // namespace vantorell
