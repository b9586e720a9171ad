#pragma once
// The SFTP server as the service runs it: started by the service start and
// by a settings reload while ActivateSFTPServer is set, stopped by the
// service stop and by a reload that turned it off. The settings give the
// port (SFTPPort), the listen address (SFTPIPAddresses), the users
// (SFTPUserNames, SFTPPasswords) and their base folders (SFTPBaseFolders);
// the host keys live in the key folder beside the settings file, protected
// by the SFTPHostKeyPassphrase setting.
//
// A start applies the current settings in whole: the user list is replaced
// (removed users lose their sessions at once), and the server listens
// anew when the port or the address changed. A user with no name, no
// password or no base folder is skipped with one log line; with no usable
// user there is no server. Events and start-up texts go to the service's
// status (console and activity log).
//
// Threads: Start and Stop are serialised with each other (main thread or
// action thread); the figures may be read from any thread.
#include <cstdint>

#include "foundation/types.h"

namespace vantorell {

class TVantorell_RemoteService;

// Raises ESFTPServerError when the server cannot listen or has no host key.
void StartSFTPServer(TVantorell_RemoteService& service);
void StopSFTPServer(TVantorell_RemoteService& service);
bool IsSFTPServerActive();
int32_t SFTPServerPort();
int32_t SFTPConnectionCount();
// The host-key fingerprints text of the last start.
RawByteString SFTPFingerprintsText();

// Stops a server that still runs (module end).
void FinalizeSFTPServer();

}  // namespace vantorell
