#pragma once
// Fixed-width upper-case hexadecimal texts of integers (ids, checksums, bit
// masks in logs, reports, file names and stored texts) and the reading of an
// 8-digit hexadecimal text. All texts are byte strings; pure functions.
#include <cstdint>

#include "foundation/types.h"

namespace vantorell {

// Full width, upper case, leading zeros kept.
RawByteString ByteToHex(uint32_t value);  // low 8 bits, 2 digits
RawByteString WordToHex(uint32_t value);  // low 16 bits, 4 digits
RawByteString LongWordToHex(uint32_t value);
RawByteString DWordToHex(uint32_t value);  // same as LongWordToHex
RawByteString QWordToHex(uint64_t value);
RawByteString Int64ToHex(int64_t value);  // the two's-complement bit pattern

// The first 8 characters as a 32-bit value, the first most significant.
// Characters that are no hex digit, and missing ones, count as 0.
uint32_t Hex8ToDWord(const RawByteString& text);
// The text padded on the left with "0" to 8 characters, then Hex8ToDWord
// (a longer text is read only in its first 8 characters).
uint32_t HexToDWord(const RawByteString& text);

}  // namespace vantorell
