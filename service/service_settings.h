#pragma once
// The service's settings: one process-wide record, read from the XML
// settings file (HKEY_LOCAL_MACHINE, key "Software\Vantorell") through the
// registry API with a default for every value and clamps for the numbers,
// and written back when the web form is submitted.
//
// Threads: every reader takes a snapshot (ServiceOptions()) that stays valid
// and unchanged while it is held; ReadSettings and SetServiceOptions publish
// a new snapshot by swapping it in under a lock, so a reload never changes a
// record that another thread is reading. ReadSettings and WriteSettings may
// run on any thread; they are serialised with each other so that a reload
// never reads a half-written file.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/password_string.h"
#include "foundation/types.h"

namespace vantorell {

// Names of the settings file's values.
inline constexpr const char* kSettingsKey = "Software\\Vantorell";
inline constexpr const char* kPredecessorSettingsKey = "Software\\Halvemoor";

// The initial values are those a missing settings key gives.
struct TRemoteServiceOptions {
  UnicodeString WatchFoldersForZIPPackages;  // one folder a line
  bool ServiceFlagBit0 = false;
  bool VerboseUnzipLog = false;
  int32_t PollSeconds = 5;
  UnicodeString WatchFoldersForChecksumming;  // one folder a line
  bool WaitForPendingRequests = false;
  int32_t DeleteListingFilesOlderThanMinutes = 28800;
  int32_t RemoteServiceCPUUsage = 20;
  int32_t MaxParallelListings = 3;
  int32_t MaxParallelMD5s = 3;
  int32_t RemSrvScanningThreads = 5;
  int32_t ThreadPriority = 3;
  int32_t RemServLogLevel = 0;
  RawByteString RemServLogfile;
  bool ActivateSFTPServer = false;
  RawByteString SFTPIPAddresses;
  int32_t SFTPPort = 8937;
  // UTF-8 entries; empty (no list) until the first read.
  std::optional<std::vector<RawByteString>> SFTPUserNames;
  // Element i is stored as "SFTPPassword" + i.
  std::vector<TPasswordString> SFTPPasswords;
  std::optional<std::vector<RawByteString>> SFTPBaseFolders;
  // The password that lets other machines use the pages that change the
  // service ("WebAdminPassword", stored encrypted like the SFTP passwords;
  // empty: only this machine may change anything).
  TPasswordString WebAdminPassword;
  // The passphrase of the SFTP server's private host key files
  // ("SFTPHostKeyPassphrase", stored encrypted; empty: the built-in
  // default, DefaultHostKeyPassphrase).
  TPasswordString SFTPHostKeyPassphrase;
  // Key material of the stored passwords (read only; the file keeps them).
  RawByteString BuiltInPasswordKey;
  RawByteString FallbackMachineID;
  RawByteString BuiltInKeyGUID;
};

// The current settings. Never null after InitializeServiceSettings.
std::shared_ptr<const TRemoteServiceOptions> ServiceOptions();
// Publishes a changed record (the web form, before WriteSettings).
void SetServiceOptions(const TRemoteServiceOptions& options);
// Changes whenever a record is published or the settings are released: a
// reader that keeps something made from the settings takes a new snapshot
// only when this has changed (read it before the snapshot).
uint64_t ServiceOptionsStamp() noexcept;

// Sets XmlRegistryFileName to ".Vantorell/VantorellRemoteService.xml" under
// the home folder (else the current folder) and creates ".Vantorell" (0700)
// when it is missing.
void DefaultConfigFileName();

// Fills the record from the settings file and publishes it; true when the
// settings key was opened and read. Errors of unguarded values leave as
// exceptions (the values read before them are kept). A web administration
// password or host-key passphrase found in plain text (typed into the file
// by the administrator) is stored back encrypted at once.
bool ReadSettings();
// What the reads so far found worth saying once (a folder list whose plain
// value differs from its BinHex value, a number setting whose text is no
// number), each text once per run; the caller shows them.
std::vector<RawByteString> TakeSettingsNotices();
// Writes every field of the current record (or of the given one) to the
// settings file. False when the settings key cannot be opened or created
// (nothing is written); write failures leave as exceptions.
bool WriteSettings();
bool WriteSettings(const TRemoteServiceOptions& options);

// Applies the clamps that reading applies to the numbers the web form sets:
// RemSrvScanningThreads 1 to 10, MaxParallelMD5s and MaxParallelListings at
// least 1.
void ClampServiceOptions(TRemoteServiceOptions& options);

// Appends Line to RemServLogfile while RemServLogLevel is above 0; 0 on
// success, else the system error code.
int AppendServiceLogLine(const UnicodeString& line);

// The text form of a list (every entry followed by a line feed) and back
// (split at LF, CR LF or CR).
RawByteString ListText(const std::vector<RawByteString>& list);
std::vector<RawByteString> ListFromText(const RawByteString& text);

// Initial record, registry base HKEY_LOCAL_MACHINE + "Software\Vantorell".
void InitializeServiceSettings();
void FinalizeServiceSettings();

}  // namespace vantorell
