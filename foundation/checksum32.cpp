/*
 * Folds a byte block into a CRC register held by the caller, eight bytes at a time through eight
 * tables built at compile time, while the last one to seven bytes go singly through table 0.
 */
#include "foundation/checksum32.h"

#include <array>
#include <cstring>

namespace vantorell {

namespace {

using Tables = std::array<std::array<uint32_t, 256>, 8>;

// Table 0 is the classic byte table; table k advances a byte k positions
// further, so eight bytes are folded in with eight look-ups (slicing by 8).
constexpr Tables MakeTables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
  return t;
}

constexpr Tables kTables = MakeTables();

}  // namespace

uint32_t CalcChecksum32(const void* data, int64_t length, uint32_t start) noexcept {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t crc = start;
  if (p == nullptr || length <= 0) return crc;
  auto n = static_cast<uint64_t>(length);
  while (n >= 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    // The look-ups expect the earliest data byte in the low bits, so words loaded on a big-endian
    // machine are swapped first.
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) {
      lo = __builtin_bswap32(lo);
      hi = __builtin_bswap32(hi);
    }
    // The old register overlaps just the first four bytes; byte 0 takes table 7 because seven more
    // bytes of the block follow it.
    lo ^= crc;
    crc = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
          kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
          kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xFF];
  return crc;
}

}  // namespace vantorell
