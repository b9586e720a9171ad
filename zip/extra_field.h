#pragma once
// One block of a ZIP header's extra-field area: a 2-byte header ID, a 2-byte
// data size and the data, which the block owns. The AES transform makes the
// WinZip AES block (0x9901); the engine keeps every block of an item in file
// order.
#include <cstdint>
#include <vector>

namespace vantorell {

struct TZFExtraFieldDataBlock {
  uint16_t HeaderID = 0;
  uint16_t DataSize = 0;
  std::vector<uint8_t> Data;  // exactly DataSize bytes
};

}  // namespace vantorell
