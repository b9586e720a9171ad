#pragma once
// The parts of the service that the service object calls and that are
// built in units of their own: the action thread with the request scan and
// the task list, the package check, and the SFTP server. The program's
// service object calls the real ones (ProgramServiceParts); a test passes its
// stand-ins to the service object's constructor. An empty entry means the
// part is not there: the service then runs without it (no action thread, no
// request or package processing, the SFTP server inactive).
#include <cstdint>
#include <memory>

#include "foundation/threads.h"
#include "foundation/types.h"

namespace vantorell {

class TVantorell_RemoteService;

// ---- The action thread ----

// Creates and starts the action thread of Service; raises when it cannot.
// The service object asks it to end (Terminate: once no task is left) and
// waits until it is Finished.
using CreateActionThreadFunc = std::unique_ptr<TRkThread> (*)(TVantorell_RemoteService& service);
// The number of tasks pending or running (frees finished ones first).
using CountActiveTasksFunc = int32_t (*)();
// One request folder or package folder, one poll cycle (UTF-8 path).
using ScanFolderFunc = void (*)(TVantorell_RemoteService& service, const RawByteString& folder);

// ---- The SFTP server ----

// Starts the server from the current settings (no-op when it runs), or stops
// it (no-op when it does not run).
using SFTPServerControlFunc = void (*)(TVantorell_RemoteService& service);
using SFTPServerActiveFunc = bool (*)();
// The listening port and the number of open connections.
using SFTPServerFigureFunc = int32_t (*)();
// The host-key fingerprints text that goes out as status code 10.
using SFTPServerFingerprintsFunc = RawByteString (*)();

struct TServiceParts {
  CreateActionThreadFunc CreateActionThread = nullptr;
  CountActiveTasksFunc CountActiveTasks = nullptr;
  ScanFolderFunc ScanRequestFolder = nullptr;
  ScanFolderFunc CheckPackageFolder = nullptr;
  SFTPServerControlFunc StartSFTPServer = nullptr;
  SFTPServerControlFunc StopSFTPServer = nullptr;
  SFTPServerActiveFunc SFTPServerActive = nullptr;
  SFTPServerFigureFunc SFTPServerPort = nullptr;
  SFTPServerFigureFunc SFTPConnectionCount = nullptr;
  SFTPServerFingerprintsFunc SFTPFingerprints = nullptr;
};

// The parts the program is built with.
TServiceParts ProgramServiceParts();

}  // namespace vantorell
