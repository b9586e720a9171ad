/*
 * Runs the service object from its creation to its stop: it loads the settings, polls the watched
 * folders, takes commands from the pipe and tells pipe clients, console and activity log how
 * things stand. ServiceCreate has to come first, as it makes the lists and the pipe server that
 * the later steps use; ServiceStart then loads the settings and creates the action thread, whose
 * cycles pass through Timer1Timer into PollCycle. A pipe command only asks the owner to terminate
 * or raises a flag that the next cycle takes. Status changes meet in SetStatus, which updates one
 * record under its lock and broadcasts it in a fixed byte layout. Web pages read the same object,
 * so the lists, the record and the summary each have a lock.
 */
#include "service/remote_service.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "foundation/checkpoints.h"
#include "foundation/clocks.h"
#include "foundation/console.h"
#include "foundation/critical_section.h"
#include "foundation/error_text.h"
#include "foundation/exceptions.h"
#include "foundation/path_utils.h"
#include "foundation/process.h"
#include "service/action_thread.h"
#include "service/package_unpacker.h"
#include "service/request_dispatch.h"
#include "service/request_support.h"
#include "service/service_settings.h"
#include "service/sftp_setup.h"
#include "service/web_status.h"
#include "settings/registry.h"
#include "system/file_api.h"
#include "system/host_utils.h"
#include "system/pipe_server.h"
#include "system/responsive_wait.h"

namespace vantorell {

namespace {

// Writes one length byte and then the text, so "abc" becomes 3, 'a', 'b', 'c'. The field takes up
// to 256 bytes; those behind the text are not touched, so the caller has to clear the buffer
// first.
void PutShortString(uint8_t* at, const RawByteString& text) {
  const RawByteString s = ShortStringText(text);
  at[0] = static_cast<uint8_t>(s.size());
  std::memcpy(at + 1, s.data(), s.size());
}

// The length byte cannot exceed 255, so the read stays within the 256 bytes of the field whatever
// the data holds.
RawByteString GetShortString(const uint8_t* at) {
  return RawByteString(reinterpret_cast<const char*>(at + 1), at[0]);
}

template <typename T>
void PutLE(uint8_t* at, T value) {
  // Both targets (x86-64, 64-bit ARM) are little-endian.
  static_assert(std::endian::native == std::endian::little);
  // A byte buffer promises no alignment for a double or an integer; copying the bytes avoids an
  // access through a wrongly aligned pointer.
  std::memcpy(at, &value, sizeof(value));
}

template <typename T>
T GetLE(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

// Cuts blanks and control characters, such as a carriage return, from both ends. The comparison is
// unsigned because the bytes of non-ASCII UTF-8 text could count as negative and be cut too. A
// text of blanks only gives an empty one.
RawByteString TrimText(const RawByteString& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// The lines of a list, taken under its lock.
std::vector<RawByteString> ListLines(TThreadsafeStringList& list) {
  std::vector<RawByteString> lines;
  // One lock spans the count and the reads, so no index can go stale in between. Callers get a
  // copy and can work through it for as long as they like without holding up other users of the
  // list.
  TRkLockGuard guard(list);
  const int32_t n = list.GetCount();
  lines.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) lines.push_back(list.Get(i));
  return lines;
}

const RawByteString kRunningLinePrefix = RawByteString("Remote Service v") + kProductVersion;

}  // namespace

// ---- tStatusRecord ----

RawByteString ShortStringText(const RawByteString& text) {
  // Counts bytes, not characters: 255 is the most that the length byte of a short string can hold,
  // so a text of 300 bytes keeps its first 255.
  return text.size() > 255 ? text.substr(0, 255) : text;
}

// Lays the record out for the pipe clients: two doubles, three 32-bit integers, then three fields
// of 256 bytes at 28, 284 (28 + 256) and 540 (284 + 256), ending at 796. The array starts zeroed,
// so unused bytes behind a short text hold nothing left over. Moving an offset here means moving
// it in FromBytes as well.
std::array<uint8_t, kStatusRecordSize> tStatusRecord::Bytes() const {
  std::array<uint8_t, kStatusRecordSize> b{};
  PutLE<double>(b.data() + 0, Time);
  PutLE<double>(b.data() + 8, Created);
  PutLE<int32_t>(b.data() + 16, 0);
  PutLE<int32_t>(b.data() + 20, 0);
  PutLE<int32_t>(b.data() + 24, Code);
  PutShortString(b.data() + 28, LastResultText);
  // Offset 284: a short string that is always empty (all 256 bytes zero).
  PutShortString(b.data() + 540, Text);
  return b;
}

// The inverse of Bytes for the fields that carry something; the integers at 16 and 20 and the text
// at 284 are passed over. The caller must supply the whole record, as a full last text reaches up
// to byte 795.
tStatusRecord tStatusRecord::FromBytes(const uint8_t* data) {
  tStatusRecord r;
  r.Time = GetLE<double>(data + 0);
  r.Created = GetLE<double>(data + 8);
  r.Code = GetLE<int32_t>(data + 24);
  r.LastResultText = GetShortString(data + 28);
  r.Text = GetShortString(data + 540);
  return r;
}

// ---- TVantorell_RemoteService ----

TServiceParts ProgramServiceParts() {
  // The service tests each of these entries before it calls it, so a program may leave some null
  // and run without that part.
  TServiceParts parts;
  parts.CreateActionThread = &CreateActionThread;
  parts.CountActiveTasks = &CountActiveTasks;
  parts.ScanRequestFolder = &ScanServiceRequestFolder;
  parts.CheckPackageFolder = &CheckServicePackageFolder;
  parts.StartSFTPServer = &StartSFTPServer;
  parts.StopSFTPServer = &StopSFTPServer;
  parts.SFTPServerActive = &IsSFTPServerActive;
  parts.SFTPServerPort = &SFTPServerPort;
  parts.SFTPConnectionCount = &SFTPConnectionCount;
  parts.SFTPFingerprints = &SFTPFingerprintsText;
  return parts;
}

TVantorell_RemoteService::TVantorell_RemoteService(TRkCustomApplication* owner,
                                                   const TServiceParts& parts)
    : owner_(owner), parts_(parts) {
  TVantorell_RemoteService* expected = nullptr;
  // Only the first service object becomes the global instance; a second one leaves the pointer as
  // it is. The destructor likewise clears it only if it names the object being destroyed.
  ServiceInstance.compare_exchange_strong(expected, this);
}

TVantorell_RemoteService::~TVantorell_RemoteService() {
  // The pages read this object: no request may be in progress when it goes.
  StopWebStatusServer();
  TVantorell_RemoteService* self = this;
  ServiceInstance.compare_exchange_strong(self, nullptr);
  try {
    // The thread ends before the pipe server goes, because its poll cycles and status lines still
    // use the server. Exceptions stop here, as one leaving a destructor would end the program.
    if (action_thread_) {
      action_thread_->Terminate();
      action_thread_->WaitFor();
      action_thread_.reset();
    }
    if (pipe_server_) {
      pipe_server_->SetActive(false);
      pipe_server_.reset();
    }
  } catch (const std::exception& e) {
    WriteConsoleLine("Service shut-down: " + ExceptionMessage(e));
  }
}

void TVantorell_RemoteService::PrintLine(const RawByteString& text) {
  if (ConsoleMuted.load(std::memory_order_relaxed)) return;
  const RawByteString line = text + "\n";
  // Text and line end go out in one write. When the write or the flush fails, the console is
  // muted, so later lines return at once instead of failing again.
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    std::clearerr(stdout);
    ConsoleMuted = true;
  }
}

// Works once and on the main thread only; any other call returns without a word. The pipe server
// is set up here but stays inactive until ServiceStart, and the poll interval of one minute holds
// until the settings are loaded.
void TVantorell_RemoteService::ServiceCreate() {
  if (!IsMainThread() || created_) return;
  created_ = true;
  {
    TRkLockGuard guard(status_lock_);
    status_.Created = GetLocalNow();
  }
  poll_interval_ = 60000;
  watch_folders_ = std::make_unique<TThreadsafeStringList>("WatchFolders");
  watch_checksum_folders_ = std::make_unique<TThreadsafeStringList>("WatchChecksumFolders");
  activity_log_ = std::make_unique<TThreadsafeStringList>("ActivityLog");
  AddToActivityLog(RawByteString("Remote Service ") + kProductVersion + " Started");
  pipe_server_ = std::make_unique<TPipeServer>();
  pipe_server_->SetPipeName(U(kServicePipeName));
  pipe_server_->MustBeFirstInstance = false;
  // Both handlers keep a plain pointer to this object, so the pipe server must not outlive it; the
  // destructor deactivates and frees the server for that reason.
  pipe_server_->OnPipeMessage = [this](TPipeServer*, int64_t, TStream& message) {
    PipeServer1PipeMessage(message);
  };
  // The server said it on the console; the activity log keeps it too.
  pipe_server_->OnPipeError = [this](TPipeServer* server, int64_t, TPipeContext context, int32_t) {
    if (context == TPipeContext::pcListener) AddToActivityLog(server->ListenProblem());
  };
  SetStatus(1, "ServiceCreate", false, false);
}

void TVantorell_RemoteService::LoadServiceSettings() {
  // The first caller loads and later ones return at once. A reload therefore has to set the flag
  // back to false first, as PollCycle does.
  if (SettingsLoaded.exchange(true)) return;
  // On the first start the settings file is made, with the defaults, so
  // that the administrator finds it where the console says.
  const bool first_start = !FileExistsW(Utf8Decode(GetXmlRegistryFileName()));
  // Whether the file existed was noted before the read. Defaults are written only where there was
  // none, so a file that exists but could not be read is not overwritten.
  if (!ReadSettings() && first_start) WriteSettings();
  for (const RawByteString& notice : TakeSettingsNotices()) SetStatus(1, notice, true, true);
  const auto options = ServiceOptions();
  // A list that cannot take its text is emptied (the object stays: the web
  // pages may be reading it).
  try {
    watch_folders_->SetTextStr(Utf8Encode(options->WatchFoldersForZIPPackages));
    // The text is read back inside the try block, so that a list that throws on it is emptied here
    // and does not fail a later reader.
    watch_folders_->GetTextStr();
  } catch (const std::exception&) {
    watch_folders_->Clear();
    if (IsMainThread()) PrintLine("Invalid WatchUnzipFolders");
  }
  try {
    watch_checksum_folders_->SetTextStr(Utf8Encode(options->WatchFoldersForChecksumming));
    watch_checksum_folders_->GetTextStr();
  } catch (const std::exception&) {
    watch_checksum_folders_->Clear();
    if (IsMainThread()) PrintLine("Invalid WatchRequestFolders");
  }
  // Multiplied in 64 bits and then limited to what the 32-bit interval can hold: 0 seconds become
  // 1000 ms, 90 become 90000, and 3000000 seconds (3000000000 ms) become INT32_MAX.
  const int64_t interval = int64_t{options->PollSeconds} * 1000;
  poll_interval_ =
      static_cast<int32_t>(interval < 1000 ? 1000 : (interval > INT32_MAX ? INT32_MAX : interval));
  // The start prints the folders; a reload from a poll cycle on the action thread does not.
  if (IsMainThread()) {
    PrintLine(RawByteString("Vantorell Remote Service v") + kProductVersion);
    PrintLine("");
    PrintLine("Folders to watch for incoming Zip or Vx Packages to unpack: ");
    PrintLine(watch_folders_->GetTextStr());
    PrintLine("Folders to watch for listing, checksum or general requests: ");
    PrintLine(watch_checksum_folders_->GetTextStr());
  }
}

// The pipe opens first, so that status lines of the loading reach connected clients. The stop flag
// and the stop event are cleared and the settings loaded before the action thread exists, since
// its first cycle depends on them.
void TVantorell_RemoteService::ServiceStart(bool& started) {
  CP("RemServ.ServiceStart");
  if (pipe_server_) pipe_server_->SetActive(true);
  ServiceStopping = false;
  ResetStopEvent();
  StartWebStatusServer();
  LoadServiceSettings();
  if (const CreateActionThreadFunc create = parts_.CreateActionThread) {
    try {
      action_thread_ = create(*this);
    } catch (const std::exception& e) {
      // A failed creation is only reported: the start goes on and still counts as started, but
      // without an action thread to run poll cycles. ServiceStop copes with the null pointer.
      SetStatus(1, "Exception: " + ExceptionMessage(e), true, true);
    }
  }
  const SFTPServerControlFunc start_sftp = parts_.StartSFTPServer;
  if (ServiceOptions()->ActivateSFTPServer && start_sftp != nullptr) start_sftp(*this);
  started = true;
  CP("RemServ.ServiceStartX");
}

void TVantorell_RemoteService::ServiceStop(bool& stopped) {
  CP("RemServ.ServiceStop");
  AddToActivityLog("Stopping Remote Service");
  CP("RemServ.ServiceStop1");
  if (const SFTPServerControlFunc stop_sftp = parts_.StopSFTPServer) stop_sftp(*this);
  // Set before the waits are woken, so that whatever wakes up already finds the service stopping.
  ServiceStopping = true;
  // The retries and waits of the requests (and the file copies' and the
  // name look-ups' waits) end now, not after their time.
  SetStopEvent();
  WakeRequestSleeps();
  CP("RemServ.ServiceStop2");
  if (action_thread_) {
    action_thread_->Terminate();
    // The action thread ends once its tasks are done; the main loop's work
    // (console lines, queued calls, pipe messages) goes on meanwhile.
    while (!action_thread_->Finished()) {
      if (owner_ != nullptr) owner_->ProcessMessages();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    action_thread_->WaitFor();
    action_thread_.reset();
  }
  CP("RemServ.ServiceStop3");
  // Waits without a time limit until the count of walks is back at zero, sending the summary on
  // the way so that clients can follow the progress.
  while (ListingWalksRunning.load(std::memory_order_acquire) > 0) {
    ShowTaskSummary();
    if (owner_ != nullptr) owner_->ProcessMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  CP("RemServ.ServiceStop4");
  // Nothing is left that the stop event has to cut short.
  ResetStopEvent();
  SetStatus(1, kRunningLinePrefix + " STOPPED.", true, true);
  SetStatus(3, "SERVICE STOPPED", false, false);
  CP("RemServ.ServiceStop5");
  // Keeps the pipe open and the messages moving for at least 100 times 1 ms after the last status
  // lines, before the server is deactivated.
  for (int i = 0; i < 100; ++i) {
    if (owner_ != nullptr) owner_->ProcessMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (pipe_server_) pipe_server_->SetActive(false);
  stopped = true;
  CP("RemServ.ServiceStopX");
}

// An exception from any folder leaves this method and ends the cycle; Timer1Timer reports it, and
// the folders behind it wait for the next cycle.
void TVantorell_RemoteService::PollCycle() {
  // Step 2: the running line for the pipe clients.
  if (pipe_server_ && pipe_server_->ClientCount() > 0) {
    SetStatus(1,
              kRunningLinePrefix +
                  (ServiceStopping.load(std::memory_order_acquire) ? " STOPPING! " : " running. ") +
                  SFTPStateText(),
              false, false);
    const SFTPServerActiveFunc active = parts_.SFTPServerActive;
    const SFTPServerFingerprintsFunc fingerprints = parts_.SFTPFingerprints;
    if (active != nullptr && active() && fingerprints != nullptr) {
      SetStatus(10, fingerprints(), false, false);
    }
  }
  // Step 3: a reload asked for by "APPL". The flag is taken before the
  // reload, so that an "APPL" that arrives during it asks for another one.
  if (SettingsChanged.exchange(false, std::memory_order_acq_rel)) {
    SetStatus(1, "Update needed", false, true);
    // Without this reset LoadServiceSettings would return at once and keep the old settings.
    SettingsLoaded = false;
    LoadServiceSettings();
    const SFTPServerControlFunc control =
        ServiceOptions()->ActivateSFTPServer ? parts_.StartSFTPServer : parts_.StopSFTPServer;
    // Runs after every reload, not only when the setting changed, so the start function is also
    // called while the server may already be running.
    if (control != nullptr) control(*this);
  }
  // Steps 4 and 5: every package folder, then every request folder.
  if (const ScanFolderFunc check_packages = parts_.CheckPackageFolder) {
    // Works on a copy of the list, so its lock is free during a long unpacking. Blank lines reach
    // the check as an empty name, for which it does nothing.
    for (const RawByteString& line : ListLines(*watch_folders_)) {
      NoteFolderPresence(TrimText(line));
      check_packages(*this, TrimText(line));
    }
  }
  if (const ScanFolderFunc scan_requests = parts_.ScanRequestFolder) {
    for (const RawByteString& line : ListLines(*watch_checksum_folders_)) {
      NoteFolderPresence(TrimText(line));
      scan_requests(*this, TrimText(line));
    }
  }
}

void TVantorell_RemoteService::NoteFolderPresence(const RawByteString& folder) {
  if (folder.empty()) return;
  // A typing error in a folder list would otherwise look like a folder
  // that never gets a request.
  const bool there = DirectoryExistsW(Utf8Decode(folder));
  // The set makes each change count once: for a folder that is missing, missing, there, there in
  // four cycles, the first and the third report. A folder that was there from the start is not
  // mentioned.
  if (!there && missing_folders_.insert(folder).second) {
    SetStatus(2, "The watched folder " + folder + " does not exist; it is used once it appears",
              true, true);
  } else if (there && missing_folders_.erase(folder) > 0) {
    SetStatus(2, "The watched folder " + folder + " exists now", true, true);
  }
}

namespace {
std::vector<RawByteString> FolderLines(TThreadsafeStringList& list) {
  std::vector<RawByteString> folders;
  for (const RawByteString& line : ListLines(list)) {
    RawByteString folder = TrimText(line);
    if (!folder.empty()) folders.push_back(std::move(folder));
  }
  return folders;
}
}  // namespace

std::vector<RawByteString> TVantorell_RemoteService::PackageFolders() {
  return FolderLines(*watch_folders_);
}

std::vector<RawByteString> TVantorell_RemoteService::RequestFolders() {
  return FolderLines(*watch_checksum_folders_);
}

void TVantorell_RemoteService::Timer1Timer() {
  CP("RemServ.Timer1");
  // Every failure ends the cycle as a status line: an exception leaving
  // here would take the action thread down and the service stop would wait
  // for it for ever.
  try {
    PollCycle();
  } catch (const std::exception& e) {
    // Reporting can itself throw, for instance when memory runs out, so it has its own guard.
    try {
      SetStatus(1, "Exception: " + ExceptionMessage(e), true, true);
    } catch (...) {
    }
  } catch (...) {
    try {
      SetStatus(1, "Exception: unknown", true, true);
    } catch (...) {
    }
  }
  CP("RemServ.Timer1X");
}

// Takes commands of four bytes one after the other until fewer than four are left: "STOPAPPLxy"
// gives STOP and APPL, and "xy" is ignored. An unknown command is shown and otherwise has no
// effect.
void TVantorell_RemoteService::PipeServer1PipeMessage(TStream& message) {
  WriteConsoleLine("Received a pipe message");
  char command[4];
  while (message.GetSize() - message.GetPosition() >= 4) {
    message.ReadBuffer(command, 4);
    const RawByteString cmd(command, 4);
    WriteConsoleLine("Cmd: " + cmd);
    SetStatus(1, "Received Command: " + cmd, true, false);
    if (cmd == "STOP") {
      if (owner_ != nullptr) owner_->Terminate();
    } else if (cmd == "APPL") {
      SettingsChanged = true;
    }
  }
}

void TVantorell_RemoteService::SetStatus(int32_t code, const RawByteString& text, bool to_console,
                                         bool to_log) {
  {
    TRkLockGuard guard(status_lock_);
    status_.Time = GetLocalNow();
    // An empty text keeps the last text and code, but the record still gets a new time and is
    // broadcast.
    if (!text.empty()) {
      status_.Text = ShortStringText(text);
      status_.Code = code;
    }
    // Sent under the lock, so that clients receive the records in the order in which they changed.
    // Console and log follow after the lock is released.
    if (pipe_server_ && pipe_server_->GetActive()) {
      const auto bytes = status_.Bytes();
      pipe_server_->Broadcast(bytes.data(), static_cast<int64_t>(bytes.size()));
    }
  }
  if (to_console) WriteConsoleLine(text);
  if (to_log) AddToActivityLog(text);
}

// Does nothing until ServiceCreate has made the log. Each call adds one line and removes at most
// the oldest, which is enough to hold the limit because both happen under one lock.
void TVantorell_RemoteService::AddToActivityLog(const RawByteString& text) {
  if (!activity_log_) return;
  TRkLockGuard guard(*activity_log_);
  activity_log_->Add(NowText() + ": " + BoundLogLine(text));
  if (activity_log_->GetCount() > kActivityLogLines) activity_log_->Delete(0);
}

// Only stores the text; clients see it with the next record that SetStatus broadcasts.
void TVantorell_RemoteService::SetLastResultText(const RawByteString& text) {
  TRkLockGuard guard(status_lock_);
  status_.LastResultText = ShortStringText(text);
}

tStatusRecord TVantorell_RemoteService::StatusRecord() const {
  TRkLockGuard guard(status_lock_);
  return status_;
}

RawByteString TVantorell_RemoteService::SFTPStateText() const {
  const SFTPServerActiveFunc active = parts_.SFTPServerActive;
  if (active != nullptr && active()) {
    const SFTPServerFigureFunc port_of = parts_.SFTPServerPort;
    const int32_t port = port_of != nullptr ? port_of() : 0;
    const SFTPServerFigureFunc connections_of = parts_.SFTPConnectionCount;
    const int32_t connections = connections_of != nullptr ? connections_of() : 0;
    return "SFTP Server Listening On Port " + std::to_string(port) + ". " +
           "Active Connections: " + std::to_string(connections) + ".";
  }
  return " SFTP Server Inactive.";
}

void TVantorell_RemoteService::ShowTaskSummary() {
  // If another thread is sending a summary, this call is dropped instead of waiting. The guard
  // below takes over the lock already held and releases it on every way out.
  if (!summary_running_.try_lock()) return;
  TRkLockGuard running(summary_running_, std::adopt_lock);
  PublishTaskSummary(BuildTaskSummary());
}

// Returns a reference to this thread's own text: it must not be handed to another thread, and it
// may change with this thread's next call. The stamp tells a caller whether the text is still the
// one it saw before.
const RawByteString& TVantorell_RemoteService::PageTaskSummary(uint64_t* stamp) {
  // The text this thread built last, from which figures, and its stamp
  // (drawn from one counter, so that no two texts ever share one).
  static std::atomic<uint64_t> next_stamp{1};
  thread_local TSummaryFigures built_from;
  thread_local RawByteString text;
  thread_local uint64_t text_stamp = 0;
  const TSummaryFigures figures = SummaryFigures();
  // Stamps are drawn from 1 upwards, so 0 means that this thread has built no text yet.
  if (text_stamp == 0 || figures != built_from) {
    text = SummaryText(figures);
    built_from = figures;
    text_stamp = next_stamp.fetch_add(1, std::memory_order_relaxed);
  }
  if (stamp != nullptr) *stamp = text_stamp;

  const uint64_t now = RkTickCount();
  const uint64_t sent_at = summary_sent_at_.load(std::memory_order_acquire);
  // With the last summary sent at 5000, a call at 5600 sends only if the text differs, while one
  // at 6000 sends in any case. A time of 0 means that none was sent.
  bool send = sent_at == 0 || now - sent_at >= 1000;
  // The summary this thread found sent last: while its text stands, the
  // page needs no lock to know (another sender's text goes out with the
  // next one a second later at the latest).
  thread_local uint64_t seen_sent = 0;
  if (!send && text_stamp != seen_sent) {
    TRkLockGuard guard(summary_lock_);
    send = text != last_task_summary_;
    if (!send) seen_sent = text_stamp;
  }
  // Another thread sending a summary now sends one as fresh as this.
  if (send && summary_running_.try_lock()) {
    TRkLockGuard running(summary_running_, std::adopt_lock);
    PublishTaskSummary(text);
    seen_sent = text_stamp;
  }
  return text;
}

TVantorell_RemoteService::TSummaryFigures TVantorell_RemoteService::SummaryFigures() const {
  TSummaryFigures f;
  const CountActiveTasksFunc count_tasks = parts_.CountActiveTasks;
  f.Tasks = count_tasks != nullptr ? count_tasks() : 0;
  f.Stopping = ServiceStopping.load(std::memory_order_acquire);
  f.Walks = ListingWalksRunning.load(std::memory_order_acquire);
  f.Zipping = ZippingRunning.load(std::memory_order_acquire);
  f.Folders = FoldersListed.load(std::memory_order_acquire);
  f.Files = FilesListed.load(std::memory_order_acquire);
  // This is the list's change stamp, not a number of folders: an edited list makes the figures
  // differ and so gets the text rebuilt.
  f.RequestFolders = watch_checksum_folders_ ? watch_checksum_folders_->ChangeStamp() : 0;
  f.FindResult = LastFindResult.load(std::memory_order_acquire);
  return f;
}

RawByteString TVantorell_RemoteService::SummaryText(const TSummaryFigures& f) {
  RawByteString text =
      f.Stopping ? "STOPPING | Tasks Running: " : "Lister/Checksummer Tasks Running: ";
  text += std::to_string(f.Tasks) + ".";
  if (f.Walks < 1 && f.Zipping < 1 && f.Folders < 1 && f.Files < 1) {
    // Only the first request folder and whether there are more: kept per
    // thread with the list's stamp, the list is read when it has changed.
    thread_local uint64_t seen_stamp = 0;
    thread_local RawByteString first_folder;
    thread_local int32_t folder_count = 0;
    if (watch_checksum_folders_) {
      // The stamp is read before the list. If the list changes in between, the older stamp is kept
      // and the next call reads the list again; in the other order that change could be missed.
      const uint64_t stamp = watch_checksum_folders_->ChangeStamp();
      if (stamp != seen_stamp) {
        TRkLockGuard guard(*watch_checksum_folders_);
        folder_count = watch_checksum_folders_->GetCount();
        first_folder = folder_count > 0 ? watch_checksum_folders_->Get(0) : RawByteString();
        seen_stamp = stamp;
      }
    }
    const int32_t count = watch_checksum_folders_ ? folder_count : 0;
    if (count > 0) text += " Watching " + JoinWithSeparator(first_folder, kRequestMask, "/");
    text += count < 2 ? "." : " etc.";
    // The results 0, 2 and 18 add nothing to the line; any other, such as 5, adds its error text.
    if (f.FindResult != 0 && f.FindResult != 2 && f.FindResult != 18) {
      text += " " + FormatErrorCodeText(f.FindResult);
    }
  } else {
    text += " Listing threads: " + std::to_string(f.Walks) +
            ", zipping: " + std::to_string(f.Zipping) +
            ", folders found: " + std::to_string(f.Folders) + ", files: " + std::to_string(f.Files);
  }
  return text;
}

// Both callers hold summary_running_, so summaries go out one at a time. The text is stored under
// summary_lock_ only after the broadcast, so readers of the last summary never wait for the pipe.
void TVantorell_RemoteService::PublishTaskSummary(const RawByteString& text) {
  SetStatus(3, text, false, false);
  // A tick count of 0 is stored as 1, because 0 stands for a summary never sent.
  summary_sent_at_.store(std::max<uint64_t>(RkTickCount(), 1), std::memory_order_release);
  TRkLockGuard guard(summary_lock_);
  last_task_summary_ = text;
}

RawByteString TVantorell_RemoteService::LastTaskSummary() const {
  TRkLockGuard guard(summary_lock_);
  return last_task_summary_;
}

}  // namespace vantorell
