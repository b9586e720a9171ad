#pragma once
// How "stop" and "status" find the service of their settings file and make
// sure that it is the service that answers them.
//
// The run-time file: a running service writes, beside its lock in the
// lock-file folder, a small file named after its settings file with its
// web port, its process id and the settings file's name (mode 0600, owned
// by the service's user), and removes it when it stops in order. The
// commands read it; without it (the service runs with another temporary
// folder, or not at all) they ask the first web port, 8949.
//
// The port's owner: before the commands believe a reply, the listening
// socket must belong to a user they trust (root, their own user, or the
// owner of the settings file, which is the service's user): they connect
// to the port and look up who owns the server's end of that connection. A
// run-time file is trusted by the same rule.
//
// Any thread; no state.
#include <sys/types.h>

#include <cstdint>

#include "foundation/types.h"

namespace vantorell {

// The web port of first choice, which the commands ask without a run-time
// file.
inline constexpr int kFirstWebPort = 8949;

// The path of the run-time file of a settings file: in the lock-file
// folder, "vantorell$dorp$remoteservice." + the CRC-32 of the settings
// file's name (hexadecimal) + ".run".
RawByteString ServiceRunFilePath(const RawByteString& settings_file);

// In the service: writes the run-time file (port, process id, settings
// file) as a final file of mode 0600, after removing an entry of another
// user under its name. False when it could not be written (Why says why).
bool WriteServiceRunFile(const RawByteString& settings_file, int port, RawByteString& why);
// In the service, at an orderly stop: removes the run-time file when it is
// this process's.
void RemoveServiceRunFile(const RawByteString& settings_file);

// What a run-time file says.
struct TServiceRunFile {
  int Port = 0;
  pid_t Pid = 0;
  uid_t Owner = 0;
  RawByteString SettingsFile;
};
// The fields of a run-time file's text (Owner left as it is); false when
// the port or the process id is missing or out of range.
bool ParseServiceRunFile(const RawByteString& text, TServiceRunFile& found);
// In the commands: the run-time file of the settings file, when there is
// one that a trusted user wrote, that names this settings file and whose
// process still runs.
bool ReadServiceRunFile(const RawByteString& settings_file, TServiceRunFile& found);

// The users whose web server the commands believe: root, the user the
// command runs as, and the owner of the settings file.
bool TrustedServiceUser(uid_t uid, const RawByteString& settings_file);

// The owner of the socket that takes connections on the loopback address's
// Port: connects to it and looks up the server's end of that connection.
// 1: found (in Uid); 0: nothing takes connections there (the connection
// was refused: the caller's request then fails with that error); -1: the
// owner cannot be found.
int FindWebPortOwner(int port, uint32_t& uid);

}  // namespace vantorell
