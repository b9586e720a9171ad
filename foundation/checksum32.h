#pragma once
// The system's one CRC-32 routine: the published CRC-32 register update
// (reflected polynomial 0xEDB88320), table-driven, started from the caller's
// value and returned without a final inversion. The standard CRC-32 of a text
// is CalcChecksum32(data, n, 0xFFFFFFFF) ^ 0xFFFFFFFF; a running CRC is
// continued by passing the previous register value.
//
// The stored-password texts, the Vx format and the ZIP engine all depend on
// this exact function and call it directly. Pure; any thread.
#include <cstdint>

namespace vantorell {

uint32_t CalcChecksum32(const void* data, int64_t length, uint32_t start) noexcept;

}  // namespace vantorell
