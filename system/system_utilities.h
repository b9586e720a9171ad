#pragma once
// Start-up and shut-down of the system utilities: the program path with
// symbolic links resolved, the signal handlers, a self-test of number
// formatting, and the computer and user names; and the reporting of an
// exception that escapes a module's start-up. (The hooks through which the
// lower modules reach the system layer are filled by the program's start-up,
// service/program_hooks.cpp.)
//
// InitSystemUtilities and FinalizeSystemUtilities run once, in the main
// thread, from the system module's start-up and shut-down. The names may be
// read from any thread afterwards.
#include <exception>

#include "foundation/types.h"

namespace vantorell {

void InitSystemUtilities();
void FinalizeSystemUtilities();

// Reports an exception that escaped a module's start-up as an application
// error, unless its class is "EPrepException" or its message holds
// "Cannot access" or the "Operation Canceled" text. True when reported.
bool HandleUnitInitException(const std::exception& e, const RawByteString& where);

// Path made absolute (against the current folder) and, when it names a
// symbolic link, the file the link leads to.
RawByteString ResolveProgramPath(const RawByteString& path);

// The computer and user names found at start-up.
UnicodeString ProcessComputerName();
RawByteString ProcessUserName();

}  // namespace vantorell
