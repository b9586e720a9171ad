#pragma once
// Reversible scrambling of byte strings: the legacy stored form of passwords
// (written with random filler) and the making of key texts (fixed filler, so
// the same input always gives the same output).
//
// The text and its length (four decimal digits) are laid into the end of the
// smallest square larger than them, the front filled with letters, and the
// square is read column by column through a self-inverse byte substitution.
// Stored legacy values and every derived key text depend on the exact
// substitution: never change it. Pure functions; any thread.
#include <cstdint>

#include "foundation/types.h"

namespace vantorell {

// The fixed byte substitution; ScrambleByte(ScrambleByte(b)) == b.
uint8_t ScrambleByte(uint8_t b) noexcept;

// Empty S gives "". Otherwise S + its length as 4 digits, scrambled.
void ScrambleEncode(RawByteString& result, const RawByteString& s, bool random_fill);
// Inverse of ScrambleEncode; a text that was never scrambled gives some
// unrelated text, never an error.
void ScrambleDecode(RawByteString& result, const RawByteString& s);
// True when S has the exact shape ScrambleEncode gives (a square of the
// right size whose length digits and letter filler check out), so that a
// text typed in by hand is not mistaken for a scrambled one.
bool IsScrambledText(const RawByteString& s);
void ScrambleSquare(RawByteString& result, const RawByteString& s, bool random_fill);
// Reverses the square; with 1 <= count < length keeps only the last count
// bytes.
void UnscrambleSquare(RawByteString& result, const RawByteString& s, int32_t count);

}  // namespace vantorell
