#pragma once
// The calling thread's last error: a Windows-style error code that the
// Win32-style calls leave behind for their callers. Storage only; the mapping
// between errno values and Windows codes lives in the system layer.
#include <cstdint>

namespace vantorell {

uint32_t GetLastError() noexcept;
void SetLastError(uint32_t code) noexcept;

}  // namespace vantorell
