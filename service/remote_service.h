#pragma once
// TVantorell_RemoteService, the service object: it owns the watched-folder
// lists, the activity log, the local command pipe and the action thread,
// keeps the status record that it sends to every pipe client, and runs the
// poll cycle (Timer1Timer) on the action thread.
//
// SetStatus is the one channel through which every part of the service
// reports: it updates the status record and broadcasts it to the pipe
// clients under one lock (so each broadcast carries one consistent status),
// and optionally writes a console line and an activity-log line.
//
// Threads: ServiceCreate, ServiceStart, ServiceStop and the pipe messages
// run on the main thread; Timer1Timer on the action thread; SetStatus,
// AddToActivityLog, SetLastResultText, ShowTaskSummary and the list and
// summary reads on any thread. The folder lists and the activity log are
// thread-safe lists that live as long as the object.
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "foundation/application.h"
#include "foundation/stream.h"
#include "foundation/threadsafe_string_lists.h"
#include "foundation/types.h"
#include "service/service_seams.h"

namespace vantorell {

class TPipeServer;

inline constexpr const char* kProductVersion = "11.14.0";
inline constexpr const char* kProductBuild = "10";
inline constexpr const char* kProductTitle = "Vantorell Remote Service";
inline constexpr const char* kServicePipeName = "VantorellRemoteServiceCommPipe";
inline constexpr const char* kRequestMask = "Vantorell.*request*$$*";
constexpr size_t kStatusRecordSize = 796;
constexpr int kActivityLogLines = 500;

// The record sent to the pipe clients (little-endian, 796 bytes): the time of
// this status and of the service's creation as day counts since 1899-12-30,
// two reserved zeros, the status code, and three short strings (a length
// byte and up to 255 bytes): the last result text, an always empty one, and
// the status text (UTF-8).
struct tStatusRecord {
  TDateTime Time = 0;
  TDateTime Created = 0;
  int32_t Code = 0;
  RawByteString LastResultText;
  RawByteString Text;

  std::array<uint8_t, kStatusRecordSize> Bytes() const;
  // The record in Data (kStatusRecordSize bytes).
  static tStatusRecord FromBytes(const uint8_t* data);
};

// Cuts Text to its first 255 bytes (a short string's limit).
RawByteString ShortStringText(const RawByteString& text);

class TVantorell_RemoteService {
 public:
  // Owner: the application (Terminate on "STOP"); may be nullptr. Parts: the
  // action thread, the folder scans and the SFTP server it calls.
  explicit TVantorell_RemoteService(TRkCustomApplication* owner,
                                    const TServiceParts& parts = ProgramServiceParts());
  // Stops the web status server first (its pages read this object), then
  // the pipe server, the action thread and the lists.
  ~TVantorell_RemoteService();
  TVantorell_RemoteService(const TVantorell_RemoteService&) = delete;
  TVantorell_RemoteService& operator=(const TVantorell_RemoteService&) = delete;

  // Main thread, once: the lists, the pipe server (inactive), the creation
  // time, the poll interval of 60,000 ms.
  void ServiceCreate();
  // Reads the settings and fills the folder lists and the poll interval
  // (nothing while they are loaded and not asked to reload).
  void LoadServiceSettings();
  // Main thread: pipe server on, web status server, settings, action thread,
  // SFTP server when set.
  void ServiceStart(bool& started);
  // Main thread, after the main loop: SFTP server off, action thread asked
  // to end and waited for (with the main loop's work going on), the final
  // status, pipe server off.
  void ServiceStop(bool& stopped);
  // One poll cycle (action thread); never raises.
  void Timer1Timer();
  // A message from a pipe client (main thread): four-byte commands.
  void PipeServer1PipeMessage(TStream& message);

  // Reports a status: the record's time is now; a non-empty Text (UTF-8)
  // also sets its text (cut to 255 bytes) and code; the record goes to every
  // pipe client; with ToConsole a console line, with ToLog an activity line.
  void SetStatus(int32_t code, const RawByteString& text, bool to_console, bool to_log);
  // Appends NowText + ": " + Text to the activity log, which keeps its last
  // 500 lines.
  void AddToActivityLog(const RawByteString& text);
  void AddToActivityLog(const UnicodeString& text) { AddToActivityLog(Utf8Encode(text)); }
  // The request processors' last result text; it goes out with the next
  // status.
  void SetLastResultText(const RawByteString& text);
  // " SFTP Server Inactive." or the SFTP server's port and connections.
  RawByteString SFTPStateText() const;
  // Builds the task summary, sends it as status 3 and keeps it; skipped when
  // another thread is inside.
  void ShowTaskSummary();
  RawByteString LastTaskSummary() const;
  // The task summary for the web page, as ShowTaskSummary builds it now,
  // and kept as the last one. It goes to the pipe clients (status 3)
  // when it differs from the summary sent last or a second has passed since
  // that one: a page loaded many times a second does not flood them with
  // the same status. Each thread builds the text again only when a figure
  // it shows has changed; the text stays valid until the thread's next
  // call, and Stamp (when given) changes whenever the text does.
  const RawByteString& PageTaskSummary(uint64_t* stamp = nullptr);

  // A copy of the status record.
  tStatusRecord StatusRecord() const;
  TThreadsafeStringList& WatchFolders() { return *watch_folders_; }
  TThreadsafeStringList& WatchChecksumFolders() { return *watch_checksum_folders_; }
  // The folders of the two lists as the poll cycle scans them (blanks
  // around a line dropped, empty lines left out).
  std::vector<RawByteString> PackageFolders();
  std::vector<RawByteString> RequestFolders();
  TThreadsafeStringList& ActivityLog() { return *activity_log_; }
  TPipeServer* PipeServer() { return pipe_server_.get(); }
  int32_t PollInterval() const { return poll_interval_.load(std::memory_order_acquire); }
  bool Created() const { return created_; }

  // Windows error code of the request scan's last find (0, 2 or 18 normally).
  std::atomic<int32_t> LastFindResult{0};
  // Set by the pipe command "APPL"; the poll cycle reloads and clears it.
  std::atomic<bool> SettingsChanged{false};
  std::atomic<bool> SettingsLoaded{false};
  // Used by the SFTP connection event.
  std::atomic<bool> AlgorithmsShown{false};
  // What the action thread found at the main mutex: unknown until it
  // looked, then whether this process works the requests or another
  // service process on this machine does (this one staying idle).
  enum TMainMutexState : int { kMainMutexUnknown = 0, kMainMutexHeld = 1, kMainMutexElsewhere = 2 };
  std::atomic<int> MainMutexState{kMainMutexUnknown};
  // The action thread exists (ServiceStart made it and ServiceStop has not
  // freed it).
  bool HasActionThread() const { return static_cast<bool>(action_thread_); }

 private:
  // Writes Text and a line end to standard output (main thread only).
  static void PrintLine(const RawByteString& text);
  // The poll cycle's steps 1 to 5 (may raise).
  void PollCycle();
  // Says (console and activity log) when a watched folder is missing, once,
  // and again when it appears (action thread).
  void NoteFolderPresence(const RawByteString& folder);

  TRkCustomApplication* const owner_;
  const TServiceParts parts_;
  bool created_ = false;
  std::atomic<int32_t> poll_interval_{60000};
  std::unique_ptr<TThreadsafeStringList> watch_folders_;
  std::unique_ptr<TThreadsafeStringList> watch_checksum_folders_;
  std::unique_ptr<TThreadsafeStringList> activity_log_;
  std::unique_ptr<TPipeServer> pipe_server_;
  std::unique_ptr<TRkThread> action_thread_;
  // The watched folders found missing (NoteFolderPresence; action thread).
  std::set<RawByteString> missing_folders_;

  // Guards the status record and orders its broadcasts.
  mutable std::mutex status_lock_;
  tStatusRecord status_;

  // What the summary shows, read from the service's figures; equal
  // figures give the same text.
  struct TSummaryFigures {
    bool Stopping = false;
    int32_t Tasks = 0;
    int32_t Walks = 0;
    int32_t Zipping = 0;
    int64_t Folders = 0;
    int64_t Files = 0;
    uint64_t RequestFolders = 0;  // the request folder list's change stamp
    int32_t FindResult = 0;
    bool operator==(const TSummaryFigures&) const = default;
  };
  TSummaryFigures SummaryFigures() const;
  // The summary's text from the figures.
  RawByteString SummaryText(const TSummaryFigures& figures);
  RawByteString BuildTaskSummary() { return SummaryText(SummaryFigures()); }
  // Sends Text as the summary and keeps it.
  void PublishTaskSummary(const RawByteString& text);

  // Keeps ShowTaskSummary from running twice at once.
  std::mutex summary_running_;
  mutable std::mutex summary_lock_;
  RawByteString last_task_summary_;
  // When a summary was sent last (RkTickCount; 0: never), for
  // PageTaskSummary.
  std::atomic<uint64_t> summary_sent_at_{0};
};

// The one service object (set while it exists), read by the web pages and
// the request processors.
inline std::atomic<TVantorell_RemoteService*> ServiceInstance{nullptr};
// Set by ServiceStop, cleared by ServiceStart; every scanning, listing,
// checksum, general and unpacking loop tests it.
inline std::atomic<bool> ServiceStopping{false};
// Listing figures shown in the task summary; the service stop waits for
// ListingWalksRunning to reach 0.
inline std::atomic<int32_t> ListingWalksRunning{0};
inline std::atomic<int32_t> ZippingRunning{0};
inline std::atomic<int64_t> FoldersListed{0};
inline std::atomic<int64_t> FilesListed{0};

}  // namespace vantorell
