#pragma once
// The seams through which the service object reaches the parts of the
// service that are built in units of their own: the action thread with the
// request scan and the task list, the package check, and the SFTP server.
//
// Each unit fills its table at start-up, before any thread runs; the tables
// are only read afterwards. An empty entry means the part is not there: the
// service then runs without it (no action thread, no request or package
// processing, the SFTP server inactive).
#include <cstdint>
#include <memory>

#include "foundation/types.h"

namespace vantorell {

class TVantorell_RemoteService;

// The running action thread, as the service object owns and stops it.
class TServiceActionThread {
 public:
  virtual ~TServiceActionThread() = default;
  // Asks the thread to end once no task is left.
  virtual void Terminate() = 0;
  // Set as the thread's last step.
  virtual bool Finished() const = 0;
  // Waits for the thread's end.
  virtual void WaitFor() = 0;
};

struct TActionThreadHooks {
  // Creates and starts the action thread of Service; raises when it cannot.
  std::unique_ptr<TServiceActionThread> (*Create)(TVantorell_RemoteService& service) = nullptr;
  // The number of tasks pending or running (frees finished ones first).
  int32_t (*CountActiveTasks)() = nullptr;
  // One request folder, one poll cycle (UTF-8 path).
  void (*ScanRequestFolder)(TVantorell_RemoteService& service,
                            const RawByteString& folder) = nullptr;
  // One package folder, one poll cycle (UTF-8 path).
  void (*CheckPackageFolder)(TVantorell_RemoteService& service,
                             const RawByteString& folder) = nullptr;
};
inline TActionThreadHooks ActionThreadHooks;

struct TSFTPServerHooks {
  // Starts the server from the current settings (no-op when it runs).
  void (*Start)(TVantorell_RemoteService& service) = nullptr;
  // Stops it (no-op when it does not run).
  void (*Stop)(TVantorell_RemoteService& service) = nullptr;
  bool (*Active)() = nullptr;
  int32_t (*Port)() = nullptr;
  int32_t (*ConnectionCount)() = nullptr;
  // The host-key fingerprints text that goes out as status code 10.
  RawByteString (*FingerprintsText)() = nullptr;
};
inline TSFTPServerHooks SFTPServerHooks;

}  // namespace vantorell
