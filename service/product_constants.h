#pragma once
// Product-wide constant texts: the temporary suffix that marks files the
// product is still writing (with its upper-case and mask forms), the
// work-folder placeholder and the product work folder.
//
// The texts never change after start-up; every accessor is safe from any
// thread. InitializeProductConstants runs before the service's own units
// start.
#include "foundation/types.h"

namespace vantorell {

inline constexpr const char* TempSuffix = ".$vantorell";
inline constexpr const char* AppWorkDirPlaceholder = "%APPWORKDIR%";
inline constexpr const char* ProductFolderName = "Vantorell";

// ".$vantorell"
const UnicodeString& TempSuffixPlain();
// TempSuffix with its ASCII letters upper-cased: ".$VANTORELL".
const UnicodeString& TempSuffixUpper();
// "*" + TempSuffix.
const UnicodeString& TempSuffixMask();
// "%APPWORKDIR%/Vantorell"
const RawByteString& ProductWorkFolder();

void InitializeProductConstants();
void FinalizeProductConstants();

}  // namespace vantorell
