#pragma once
// Registry root-key handle values and the program-wide registry base (root
// key and key path) that the registry-style value routines use.
//
// The base is set once at start-up by the service settings and read by any
// thread afterwards; both accessors are safe to call from any thread.
#include <cstdint>

#include "foundation/types.h"

namespace vantorell {

inline constexpr uint32_t HKEY_CLASSES_ROOT = 0x80000000u;
inline constexpr uint32_t HKEY_CURRENT_USER = 0x80000001u;
inline constexpr uint32_t HKEY_LOCAL_MACHINE = 0x80000002u;
inline constexpr uint32_t HKEY_USERS = 0x80000003u;
inline constexpr uint32_t HKEY_PERFORMANCE_DATA = 0x80000004u;
inline constexpr uint32_t HKEY_CURRENT_CONFIG = 0x80000005u;
inline constexpr uint32_t HKEY_DYN_DATA = 0x80000006u;

inline constexpr uint32_t KEY_ALL_ACCESS = 0xF003Fu;

// Root key of the registry base: HKEY_CURRENT_USER until start-up sets it.
uint32_t GetRkRegBaseLocation() noexcept;
void SetRkRegBaseLocation(uint32_t root) noexcept;
// Key path of the registry base: empty until start-up sets it.
RawByteString GetRkRegBaseKey();
void SetRkRegBaseKey(const RawByteString& key);

}  // namespace vantorell
