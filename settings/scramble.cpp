#include "settings/scramble.h"

#include <array>
#include <cmath>
#include <random>

#include "foundation/password_string.h"

namespace vantorell {

namespace {

// A fixed involution of the 256 byte values. Each class of bytes (control
// characters, printable ASCII without the blank, bytes of 128 and above) is
// shuffled and taken two by two, each pair swapping its members, so that
// printable text stays printable in the settings file; the blank and DEL map
// to themselves. Generated from a fixed seed: it never changes between builds.
constexpr void PairUp(std::array<uint8_t, 256>& table, int first, int last, uint32_t& x) {
  std::array<uint8_t, 256> order{};
  const int n = last - first + 1;
  for (int i = 0; i < n; ++i) order[i] = static_cast<uint8_t>(first + i);
  for (int i = n - 1; i > 0; --i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const int j = static_cast<int>(x % static_cast<uint32_t>(i + 1));
    const uint8_t t = order[i];
    order[i] = order[j];
    order[j] = t;
  }
  for (int i = 0; i + 1 < n; i += 2) {
    table[order[i]] = order[i + 1];
    table[order[i + 1]] = order[i];
  }
}

constexpr std::array<uint8_t, 256> MakeScrambleTable() {
  std::array<uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(i);
  uint32_t x = 0x9E3779B9u;
  PairUp(table, 0, 31, x);
  PairUp(table, 33, 126, x);
  PairUp(table, 128, 255, x);
  return table;
}

constexpr std::array<uint8_t, 256> kScrambleTable = MakeScrambleTable();

int RandomLetterOffset() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<int>(generator() % 26u);
}

// The whole part of the square root of n, exactly.
size_t IntSqrt(size_t n) {
  size_t r = static_cast<size_t>(std::sqrt(static_cast<double>(n)));
  while (r * r > n) --r;
  while ((r + 1) * (r + 1) <= n) ++r;
  return r;
}

}  // namespace

uint8_t ScrambleByte(uint8_t b) noexcept { return kScrambleTable[b]; }

void ScrambleSquare(RawByteString& result, const RawByteString& s, bool random_fill) {
  const size_t l = s.size();
  const size_t d = IntSqrt(l) + 1;
  const size_t area = d * d;
  RawByteString work(area, '\0');
  work.replace(area - l, l, s);
  size_t k = l;
  for (size_t pos = area - l; pos >= 1; --pos, ++k) {
    work[pos - 1] = static_cast<char>('a' + (random_fill ? RandomLetterOffset() : k % 26));
  }
  result.assign(area, '\0');
  for (size_t i = 0; i < area; ++i) {
    const size_t row = i / d;
    const size_t column = i % d;
    result[i] = static_cast<char>(ScrambleByte(static_cast<uint8_t>(work[column * d + row])));
  }
  WipeString(work);
}

void UnscrambleSquare(RawByteString& result, const RawByteString& s, int32_t count) {
  const size_t l = s.size();
  result = s;
  if (l == 0) return;
  const size_t d = IntSqrt(l);
  for (size_t i = 0; i < l; ++i) {
    const size_t row = i / d;
    const size_t column = i % d;
    const size_t target = column * d + row;
    // A text that is not a square has positions that fall outside it.
    if (target < l) {
      result[target] = static_cast<char>(ScrambleByte(static_cast<uint8_t>(s[i])));
    }
  }
  if (count >= 1 && static_cast<size_t>(count) < l) result.erase(0, l - static_cast<size_t>(count));
}

void ScrambleEncode(RawByteString& result, const RawByteString& s, bool random_fill) {
  if (s.empty()) {
    result.clear();
    return;
  }
  RawByteString digits = std::to_string(s.size());
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  digits.resize(4);
  RawByteString t = s + digits;
  ScrambleSquare(result, t, random_fill);
  WipeString(t);
}

void ScrambleDecode(RawByteString& result, const RawByteString& s) {
  if (s.empty()) {
    result.clear();
    return;
  }
  RawByteString u;
  UnscrambleSquare(u, s, 0);
  size_t n = 0;
  if (u.size() >= 4) {
    for (size_t i = u.size() - 4; i < u.size(); ++i) {
      if (u[i] < '0' || u[i] > '9') {
        n = 0;
        break;
      }
      n = n * 10 + static_cast<size_t>(u[i] - '0');
    }
  }
  if (n >= 1 && n < u.size()) {
    const size_t end = u.size() - 4;
    const size_t start = n <= end ? end - n : 0;
    result = u.substr(start, end - start);
  } else {
    result = u;
  }
  WipeString(u);
}

bool IsScrambledText(const RawByteString& s) {
  const size_t l = s.size();
  const size_t d = IntSqrt(l);
  // The shortest scrambled text holds one byte and its four digits (3 x 3).
  if (d < 3 || d * d != l) return false;
  RawByteString u;
  UnscrambleSquare(u, s, 0);
  size_t n = 0;
  bool digits = true;
  for (size_t i = l - 4; i < l; ++i) {
    if (u[i] < '0' || u[i] > '9') digits = false;
    n = n * 10 + static_cast<size_t>(u[i] - '0');
  }
  // The text and its digits filled the end of the smallest square larger
  // than them; the rest is letters.
  bool ok = digits && n >= 1 && n + 4 <= l && IntSqrt(n + 4) + 1 == d;
  for (size_t i = 0; ok && i < l - n - 4; ++i) ok = u[i] >= 'a' && u[i] <= 'z';
  WipeString(u);
  return ok;
}

}  // namespace vantorell
