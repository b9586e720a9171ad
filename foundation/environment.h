#pragma once
// The environment look-up with the system's own fall-backs, and the
// process-wide folders it serves: the configured temporary folder (set at
// start-up from TEMP; the system layer may move it later), its start-up value,
// and the chosen home folder (set by the home search of the system layer).
//
// GetEnv may run on any thread. The folders are thread-safe values; they
// exist between InitializeEnvironment and FinalizeEnvironment (before that
// they read as empty and writes are dropped). ApplicationFolderName is set at
// start-up and only read afterwards.
#include <atomic>

#include "foundation/types.h"

namespace vantorell {

// The product's folder name; the default work folder is the home folder +
// "/." + this name.
extern RawByteString ApplicationFolderName;

// The value of an environment setting:
// - TEMP/TMP/tmp/temp: the configured temporary folder when set;
// - a command-line argument NAME=value (name compared without ASCII case)
//   overrides the environment (at most 255 characters);
// - HOME: the chosen home folder, else VANTORELL_HOME, else as below;
// - APPWORKDIR: HOME joined with "." + ApplicationFolderName;
// - otherwise the process environment, then the login shell's environment
//   (not for TEMP/TMP), then for TEMP/TMP the platform's temporary folder.
// Never fails; a missing variable gives the empty text.
RawByteString GetEnv(const RawByteString& name);
RawByteString GetEnvVar(const RawByteString& name);

UnicodeString GetConfiguredTempFolder();
void SetConfiguredTempFolder(const UnicodeString& folder);
// Changes whenever the configured temporary folder is set.
uint64_t ConfiguredTempFolderStamp() noexcept;
// The configured temporary folder as it was set at start-up.
UnicodeString GetDefaultTempFolder();
UnicodeString GetChosenHomeFolder();
void SetChosenHomeFolder(const UnicodeString& folder);

// Creates the folders and sets the temporary folder and its start-up value
// from GetEnv("TEMP"). Main thread, at start-up.
void InitializeEnvironment();
void FinalizeEnvironment();

}  // namespace vantorell
