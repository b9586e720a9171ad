#pragma once
// The foundation's small pure functions: larger/smaller of two numbers,
// a conditional value, three-way comparisons, white-space trimming and a
// substring search that leaves its result in a per-thread variable.
// Any thread.
#include <cstdint>

#include "foundation/types.h"

namespace vantorell {

inline int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }
inline int64_t Max(int64_t a, int64_t b) { return a > b ? a : b; }
// The first when it is greater, else the second.
inline double Max(double a, double b) { return a > b ? a : b; }
inline int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }
inline int64_t Min(int64_t a, int64_t b) { return a < b ? a : b; }

// The first value when Condition holds, else the second.
template <typename T>
inline T IfThen(bool condition, const T& if_true, const T& if_false) {
  return condition ? if_true : if_false;
}
inline RawByteString IfThen(bool condition, const char* if_true, const char* if_false) {
  return condition ? if_true : if_false;
}

// -1, 0 or 1.
inline int CompareInt(int32_t a, int32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }
inline int CompareInt64(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Removes leading blanks, NUL, CR, LF and TAB and trailing blanks and NUL
// (trailing CR, LF and TAB stay).
UnicodeString TrimWhiteSpace(const UnicodeString& s);
// The same as TrimWhiteSpace.
UnicodeString TrimStr(const UnicodeString& s);

// 1-based position of the first Substr in S (0 when absent, 1 when Substr is
// empty); the result is also kept for the calling thread (LastPosRemember).
int PosRemember(const UnicodeString& substr, const UnicodeString& s);
int LastPosRemember() noexcept;

}  // namespace vantorell
