#pragma once
// The seams through which the service object reaches the parts of the
// service that are built in units of their own: the action thread with the
// request scan and the task list, the package check, and the SFTP server.
//
// The program fills these hooks at start-up (FillProgramHooks), before any
// thread runs. An empty hook means the part is not there: the service then
// runs without it (no action thread, no request or package processing, the
// SFTP server inactive).
#include <atomic>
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
inline std::atomic<CreateActionThreadFunc> CreateActionThreadHook{nullptr};
// The number of tasks pending or running (frees finished ones first).
using CountActiveTasksFunc = int32_t (*)();
inline std::atomic<CountActiveTasksFunc> CountActiveTasksHook{nullptr};
// One request folder (ScanRequestFolderHook) or package folder
// (CheckPackageFolderHook), one poll cycle (UTF-8 path).
using ScanFolderFunc = void (*)(TVantorell_RemoteService& service, const RawByteString& folder);
inline std::atomic<ScanFolderFunc> ScanRequestFolderHook{nullptr};
inline std::atomic<ScanFolderFunc> CheckPackageFolderHook{nullptr};

// ---- The SFTP server ----

// Starts the server from the current settings (no-op when it runs), or stops
// it (no-op when it does not run).
using SFTPServerControlFunc = void (*)(TVantorell_RemoteService& service);
inline std::atomic<SFTPServerControlFunc> SFTPServerStartHook{nullptr};
inline std::atomic<SFTPServerControlFunc> SFTPServerStopHook{nullptr};
using SFTPServerActiveFunc = bool (*)();
inline std::atomic<SFTPServerActiveFunc> SFTPServerActiveHook{nullptr};
// The listening port and the number of open connections.
using SFTPServerFigureFunc = int32_t (*)();
inline std::atomic<SFTPServerFigureFunc> SFTPServerPortHook{nullptr};
inline std::atomic<SFTPServerFigureFunc> SFTPServerConnectionCountHook{nullptr};
// The host-key fingerprints text that goes out as status code 10.
using SFTPServerFingerprintsFunc = RawByteString (*)();
inline std::atomic<SFTPServerFingerprintsFunc> SFTPServerFingerprintsHook{nullptr};

}  // namespace vantorell
