#pragma once
// Identifiers that the stored-password keys are derived from: the machine
// identifier (read from the machine's serial-number and machine-id files)
// and the installation's user key identifier, which stands in for the
// current user's security identifier on this platform.
//
// The fall-back machine identifier and the user key identifier are
// per-installation values with built-in defaults; the service settings may
// override them at start-up (stored passwords depend on them, so they must
// not change once passwords are stored). All functions are safe from any
// thread.
#include <vector>

#include "foundation/types.h"

namespace vantorell {

inline constexpr const char* kDefaultFallbackMachineID = "C4F07A29-91DE-47B3-A6D8-5E13B0F2C7D4";
inline constexpr const char* kDefaultBuiltInKeyGUID = "5E2C91F0-6D3A-4E87-9F1B-27D0C6A4E953";

// Mode 2 first takes the "SerialNumber =" entry of "/etc/nas.conf"; then
// (and always for mode 1) the first non-empty of the identifier files (the
// text after its first "=", else the whole text, trimmed); else the
// fall-back identifier. Never empty; reads the files on every call.
RawByteString GetMachineID(int mode);
// The installation's user key identifier.
RawByteString GetBuiltInKeyGUID();

RawByteString GetFallbackMachineID();
// An empty value restores the built-in default.
void SetFallbackMachineID(const RawByteString& id);
void SetBuiltInKeyGUID(const RawByteString& guid);

}  // namespace vantorell
