#pragma once
// What the foundation asks of the folders above it, in one place: each hook
// is an atomic function pointer (filling and reading never race), empty
// until a program fills it at start-up (service/program_hooks.cpp, in module
// order); an empty hook means that its feature is not there, and the caller
// then goes without it (a missing report line, a plain fall-back) or, where
// it cannot, raises the broken promise.
//
// Filled on the main thread before the service's threads start and emptied
// after they end; any thread may read a hook.
#include <atomic>
#include <cstdint>

#include "foundation/digest_hooks.h"
#include "foundation/types.h"

namespace vantorell {

// ---- Clocks, environment, main loop, console, temporary files ----

// Reads the local-time offset override of the settings and stores it with
// SetLocalOffsetOverride and SetCachedLocalOffset.
using LocalOffsetHook = void (*)();
// The environment captured from a login shell, "NAME=value" lines joined by
// CR.
using GetShellEnvironmentFunc = RawByteString (*)();
// Turns a termination signal that arrived since the last pass of the main
// loop into the application's Terminate (signal handlers only record it).
using PendingSignalsFunc = void (*)();
// Gets a copy of every line written to standard output, one line a call
// (ended by its line break), on the main thread.
using ConsoleCopyFunc = void (*)(const RawByteString& text);
// Called with each message shown to the user (after its console line).
using UserMessageFunc = void (*)(const RawByteString& text);
// Fresh names for temporary files (create, extension, folder; an empty
// folder means the program's temporary folder).
using TempFileNameFunc = UnicodeString (*)(bool create, const UnicodeString& extension,
                                           const UnicodeString& folder);

// ---- The report writers ----

// Size in bytes of a named file (-1 when it cannot be read).
using FileSizeFunc = int64_t (*)(const RawByteString& path);
// Expands placeholders such as "%TEMP%", "%APPWORKDIR%", "%HOME%" in a path.
using TranslatePathFunc = RawByteString (*)(const RawByteString& path);
// The folder used when a report folder does not exist (the temporary folder).
using FallbackFolderFunc = RawByteString (*)();
// Bytes available to the caller on the volume that holds a folder (0 when
// unknown).
using FreeDiskSpaceFunc = int64_t (*)(const RawByteString& folder);
// Deletes the oldest files matching a mask until at most Keep remain; the
// number that remain.
using KeepNewestFunc = int32_t (*)(int32_t keep, const RawByteString& mask);
// Called at the end of every thread report and hard error report.
using AfterReportFunc = void (*)();
// The network client's count of open sockets.
using OpenSocketCountFunc = int32_t (*)();
// The registry-style settings values: read (Name, Key) and write (Name,
// Value, Key).
using ReadRegistryStringFunc = RawByteString (*)(const RawByteString& name,
                                                 const RawByteString& key);
using WriteRegistryStringFunc = void (*)(const RawByteString& name, const RawByteString& value,
                                         const RawByteString& key);
// Writes one error line to the system log.
using SystemLogErrorFunc = void (*)(const RawByteString& text);
// The counters of the local pipes.
struct TPipeCounters {
  int32_t ClientPipes = 0;
  int32_t ClientPipeThreads = 0;
  int32_t ServerPipes = 0;
  int32_t ServerPipeThreads = 0;
};
using PipeCountersFunc = TPipeCounters (*)();

// ---- The digest routines (see digest_hooks.h) ----

using MD5InitFunc = void (*)(TETagContext& context);
using MD5UpdateFunc = void (*)(TETagContext& context, const void* data, int32_t count);
using MD5UpdateBufferFunc = void (*)(TETagContext& context, const void* data, int32_t count);
using MD5FinalFunc = void (*)(TETagDigest& digest, TETagContext& context);
using CalcETagFunc = void (*)(const void* data, int32_t count, PETag target);
using SHA1InitFunc = void (*)(TSHA1& context);
using SHA1UpdateFunc = void (*)(TSHA1& context, const void* data, int32_t count);
using SHA1FinalFunc = void (*)(TSHA1& context, TSHA1Digest& digest);
using SHA256InitFunc = void (*)(TSHA256& context);
using SHA256UpdateFunc = void (*)(TSHA256& context, const void* data, int32_t count);
using SHA256FinalFunc = void (*)(TSHA256& context, TSHA256Digest& digest);

struct TFoundationHooks {
  // system: the clocks' local-time offset override (empty: none).
  std::atomic<LocalOffsetHook> LocalOffsetOverride{nullptr};
  // system: GetEnv's login-shell fall-back (empty: no such fall-back).
  std::atomic<GetShellEnvironmentFunc> GetShellEnvironment{nullptr};
  // system and service: the main loop's signals (empty: not watched).
  std::atomic<PendingSignalsFunc> PendingSignals{nullptr};
  // service: a daemon, whose standard output is the null device, sends its
  // console lines to the system log (empty: no copy). The service's
  // application object fills it when it detaches.
  std::atomic<ConsoleCopyFunc> ConsoleCopy{nullptr};
  // Not built yet: messages are shown on the console only.
  std::atomic<UserMessageFunc> UserMessage{nullptr};
  // system: names for temporary files (empty: arrays that would spill
  // cannot; Promise).
  std::atomic<TempFileNameFunc> TempFileName{nullptr};

  // system: the thread and exception reports' file sizes, paths, fall-back
  // folder, free space and pruning (empty: the line or check is left out).
  std::atomic<FileSizeFunc> ReportFileSize{nullptr};
  std::atomic<TranslatePathFunc> ReportTranslatePath{nullptr};
  std::atomic<FallbackFolderFunc> ReportFallbackFolder{nullptr};
  std::atomic<FreeDiskSpaceFunc> ReportFreeDiskSpace{nullptr};
  std::atomic<KeepNewestFunc> ReportKeepNewest{nullptr};
  // settings: the first report switches logging on.
  std::atomic<AfterReportFunc> AfterReport{nullptr};
  // net: the open sockets in the thread report.
  std::atomic<OpenSocketCountFunc> OpenSocketCount{nullptr};
  // system: the once-an-hour rule of the detailed report survives restarts
  // (both needed; without them every report is detailed), the system log
  // and the pipe counters.
  std::atomic<ReadRegistryStringFunc> ReportReadRegistry{nullptr};
  std::atomic<WriteRegistryStringFunc> ReportWriteRegistry{nullptr};
  std::atomic<SystemLogErrorFunc> SystemLogError{nullptr};
  std::atomic<PipeCountersFunc> PipeCounters{nullptr};

  // archive: the digest routines that the foundation and the system layer
  // use through the helpers of digest_hooks.h (empty: Promise).
  std::atomic<MD5InitFunc> MD5Init{nullptr};
  std::atomic<MD5UpdateFunc> MD5Update{nullptr};
  std::atomic<MD5UpdateBufferFunc> MD5UpdateBuffer{nullptr};
  std::atomic<MD5FinalFunc> MD5Final{nullptr};
  std::atomic<CalcETagFunc> CalcETag{nullptr};
  std::atomic<SHA1InitFunc> SHA1Init{nullptr};
  std::atomic<SHA1UpdateFunc> SHA1Update{nullptr};
  std::atomic<SHA1FinalFunc> SHA1Final{nullptr};
  std::atomic<SHA256InitFunc> SHA256Init{nullptr};
  std::atomic<SHA256UpdateFunc> SHA256Update{nullptr};
  std::atomic<SHA256FinalFunc> SHA256Final{nullptr};
};

// Constant-initialised (every member starts empty), so no start-up order
// matters.
inline TFoundationHooks FoundationHooks;

}  // namespace vantorell
