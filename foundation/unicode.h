#pragma once
// Unicode normalisation, case mapping and the comparisons of file names.
//
// File names reach the system precomposed from one file system and
// decomposed from another; the comparisons here treat both forms alike. They
// compare code units first and normalise only when texts differ at a
// character above ASCII, so ASCII names never pay for normalisation. Case
// mapping is utf8proc's simple mapping: results do not depend on the
// process's locale. All functions are pure and may run on any thread.
//
// CompareTextNFC is not a strict weak ordering (normalisation is applied only
// on demand): never hand it to std::sort; sort lists with their CustomSort.
#include <string_view>

#include "foundation/types.h"

namespace vantorell {

// Text in Unicode Normalization Form C. The text ends at its first U+0000.
UnicodeString NormalizeToNFC(const UnicodeString& text);

// Case-sensitive comparison (-1, 0, 1); texts that differ only in their
// normal form compare equal unless no_normalize.
int CompareStrNFC(const UnicodeString& a, const UnicodeString& b, bool no_normalize = false);

// Case-insensitive comparison (-1, 0, 1). only_by_normalization, when given,
// tells that the texts are equal only after normalisation.
int CompareTextNFC(const UnicodeString& a, const UnicodeString& b, bool no_normalize = false,
                   bool* only_by_normalization = nullptr);

// Unit by unit as unsigned numbers, up to the first difference or the first
// U+0000 (the end of a text counts as U+0000).
int CompareWideOrdinal(std::u16string_view a, std::u16string_view b);

// Two characters compared with case ignored (upper-case mapping, then code).
int CompareCharsNoCase(char16_t a, char16_t b);

// No unit is 128 or above (the empty text is pure ASCII).
bool IsPureASCII(std::u16string_view text);

// Upper and lower case of a whole text, code point by code point.
UnicodeString WideUpperCase(std::u16string_view text);
UnicodeString WideLowerCase(std::u16string_view text);

// One character: ASCII a-z/A-Z directly; above 127 the Unicode mapping when
// it is again a single UTF-16 unit, else the character unchanged.
char16_t UpCaseWideChar(char16_t c);
char16_t LowCaseWideChar(char16_t c);

}  // namespace vantorell
