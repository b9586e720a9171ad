#include "service/remote_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "foundation/console.h"
#include "foundation/error_text.h"
#include "foundation/path_utils.h"
#include "foundation/stream.h"
#include "service/action_thread.h"
#include "service/request_support.h"
#include "service/service_seams.h"
#include "service/service_settings.h"
#include "settings/registry.h"
#include "support/temp_dir.h"
#include "support/test_application.h"
#include "support/thread_checkpoints.h"
#include "system/host_utils.h"

namespace vantorell {
namespace {

// Puts the shared figures back as they were.
struct SeamScope {
  ~SeamScope() {
    ServiceStopping = false;
    ListingWalksRunning = 0;
    ZippingRunning = 0;
    FoldersListed = 0;
    FilesListed = 0;
  }
};

class RemoteServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetXmlRegistryFileName(dir_ / "settings.xml");
    InitializeServiceSettings();
    service_ = std::make_unique<TVantorell_RemoteService>(&app_);
    service_->ServiceCreate();
  }
  // A new service object that calls Parts.
  void UseParts(const TServiceParts& parts) {
    service_.reset();
    service_ = std::make_unique<TVantorell_RemoteService>(&app_, parts);
    service_->ServiceCreate();
  }
  // A new service object whose running-task count is counted_tasks_ (a
  // static, since the stand-in is a plain function), set to zero here so that
  // a repeated run starts from the same state. The listing figures are the
  // process's: a listing run earlier in this process (another test) leaves
  // its counts until the task list empties, so they start from zero too.
  static inline std::atomic<int32_t> counted_tasks_{0};
  void UseCountedTasks() {
    counted_tasks_ = 0;
    (void)SeamScope{};  // its end sets the shared figures to zero
    TServiceParts parts = ProgramServiceParts();
    parts.CountActiveTasks = [] { return counted_tasks_.load(); };
    UseParts(parts);
  }
  void TearDown() override {
    service_.reset();
    SetXmlRegistryFileName("");
  }
  void Pipe(const std::string& payload) {
    TMemoryStream message;
    message.WriteBuffer(payload.data(), static_cast<int64_t>(payload.size()));
    message.SetPosition(0);
    service_->PipeServer1PipeMessage(message);
  }

  SeamScope seams_;
  test::TempDir dir_;
  test::CountingApplication app_;
  std::unique_ptr<TVantorell_RemoteService> service_;
};

TEST_F(RemoteServiceTest, StatusRecordLayout) {
  EXPECT_EQ(ServiceInstance.load(), service_.get());
  service_->SetLastResultText("Made checksum for /data/a");
  const std::string long_text(300, 'x');
  service_->SetStatus(4, long_text, false, false);
  const tStatusRecord record = service_->StatusRecord();
  const auto bytes = record.Bytes();
  ASSERT_EQ(bytes.size(), 796u);
  double time;
  double created;
  int32_t code;
  std::memcpy(&time, bytes.data(), 8);
  std::memcpy(&created, bytes.data() + 8, 8);
  std::memcpy(&code, bytes.data() + 24, 4);
  EXPECT_GT(created, 40000.0);  // a day count since 1899-12-30 of this century
  EXPECT_GE(time, created);
  EXPECT_EQ(code, 4);
  for (int i = 16; i < 24; ++i) EXPECT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(bytes[28], 25);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + 29, 25),
            "Made checksum for /data/a");
  for (int i = 284; i < 540; ++i) EXPECT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(bytes[540], 255);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + 541, 255),
            long_text.substr(0, 255));

  const tStatusRecord back = tStatusRecord::FromBytes(bytes.data());
  EXPECT_EQ(back.Code, 4);
  EXPECT_EQ(back.Text, long_text.substr(0, 255));
  EXPECT_EQ(back.LastResultText, "Made checksum for /data/a");

  // An empty text changes only the time.
  service_->SetStatus(1, "Checking", false, false);
  service_->SetStatus(7, "", false, false);
  EXPECT_EQ(service_->StatusRecord().Code, 1);
  EXPECT_EQ(service_->StatusRecord().Text, "Checking");
}

TEST_F(RemoteServiceTest, ActivityLogKeepsTheLast500Lines) {
  // "Remote Service 11.14.0 Started" is the first line.
  for (int i = 1; i <= 500; ++i) service_->AddToActivityLog("line " + std::to_string(i));
  TThreadsafeStringList& log = service_->ActivityLog();
  ASSERT_EQ(log.GetCount(), 500);
  EXPECT_EQ(log.Get(0).substr(19), ": line 1");
  EXPECT_EQ(log.Get(499).substr(19), ": line 500");
  service_->SetStatus(2, "to the log", false, true);
  EXPECT_EQ(log.GetCount(), 500);
  EXPECT_EQ(log.Get(499).substr(19), ": to the log");
  // A line of any length keeps the log's memory bounded.
  service_->SetStatus(4, "File Path: /nonexist/" + std::string(1 << 20, 'F'), true, true);
  EXPECT_EQ(log.Get(499).size(), 19 + 2 + kMaxLogLineBytes);
  EXPECT_EQ(log.Get(499).substr(log.Get(499).size() - 4), "F...");
}

TEST_F(RemoteServiceTest, PipeCommands) {
  struct Case {
    std::string payload;
    bool terminated;
    bool reload;
    std::string last_status;
  };
  const Case cases[] = {
      {"APPLxy", false, true, "Received Command: APPL"},
      {"stop", false, false, "Received Command: stop"},
      {"ST", false, false, "ServiceCreate"},
      {"STOPAPPL", true, true, "Received Command: APPL"},
  };
  for (const Case& c : cases) {
    test::CountingApplication app;
    service_ = std::make_unique<TVantorell_RemoteService>(&app);
    service_->ServiceCreate();
    Pipe(c.payload);
    EXPECT_EQ(app.Terminated(), c.terminated) << c.payload;
    EXPECT_EQ(service_->SettingsChanged.load(), c.reload) << c.payload;
    EXPECT_EQ(service_->StatusRecord().Text, c.last_status) << c.payload;
    service_.reset();
  }
}

TEST_F(RemoteServiceTest, AnApplThatArrivesDuringTheReloadAsksForAnotherOne) {
  // The reload switches the SFTP server off (it is not set): an "APPL" comes
  // in right then.
  static bool send_appl;
  send_appl = true;
  TServiceParts parts = ProgramServiceParts();
  parts.StopSFTPServer = [](TVantorell_RemoteService& service) {
    if (!send_appl) return;
    TMemoryStream message;
    message.WriteBuffer("APPL", 4);
    message.SetPosition(0);
    service.PipeServer1PipeMessage(message);
  };
  UseParts(parts);
  Pipe("APPL");
  service_->Timer1Timer();
  EXPECT_TRUE(service_->SettingsChanged.load());
  // The next cycle reloads again; nothing new came in, so none is pending.
  send_appl = false;
  service_->Timer1Timer();
  EXPECT_FALSE(service_->SettingsChanged.load());
  const std::string log = service_->ActivityLog().GetTextStr();
  EXPECT_NE(log.find("Update needed"), log.rfind("Update needed"));
}

TEST_F(RemoteServiceTest, TaskSummary) {
  UseCountedTasks();
  service_->ShowTaskSummary();
  EXPECT_EQ(service_->LastTaskSummary(), "Lister/Checksummer Tasks Running: 0..");
  EXPECT_EQ(service_->StatusRecord().Code, 3);

  service_->WatchChecksumFolders().SetTextStr("/data/requests\n");
  counted_tasks_ = 2;
  service_->ShowTaskSummary();
  EXPECT_EQ(service_->LastTaskSummary(),
            "Lister/Checksummer Tasks Running: 2. Watching /data/requests/Vantorell.*request*$$*.");

  service_->WatchChecksumFolders().SetTextStr("/data/requests/\n/more\n");
  service_->LastFindResult = 5;
  service_->ShowTaskSummary();
  EXPECT_EQ(service_->LastTaskSummary(),
            "Lister/Checksummer Tasks Running: 2. Watching /data/requests/Vantorell.*request*$$* "
            "etc. " +
                FormatErrorCodeText(5));

  ServiceStopping = true;
  ListingWalksRunning = 1;
  FoldersListed = 3;
  FilesListed = 40;
  service_->ShowTaskSummary();
  EXPECT_EQ(service_->LastTaskSummary(),
            "STOPPING | Tasks Running: 2. Listing threads: 1, zipping: 0, folders found: 3, "
            "files: 40");
  EXPECT_EQ(service_->StatusRecord().Text, service_->LastTaskSummary());
  ServiceStopping = false;
  ListingWalksRunning = 0;
  FoldersListed = 0;
  FilesListed = 0;
}

// The page's summary is built for every page and goes out at once when it
// differs from the one sent last, so the pipe clients never keep an old one.
TEST_F(RemoteServiceTest, PageTaskSummaryIsSentWhenItChanges) {
  UseCountedTasks();
  const RawByteString idle = "Lister/Checksummer Tasks Running: 0..";
  EXPECT_EQ(service_->PageTaskSummary(), idle);
  EXPECT_EQ(service_->LastTaskSummary(), idle);
  EXPECT_EQ(service_->StatusRecord().Text, idle);
  for (int32_t n : {3, 1, 0, 7}) {
    counted_tasks_ = n;
    const RawByteString want = "Lister/Checksummer Tasks Running: " + std::to_string(n) + "..";
    EXPECT_EQ(service_->PageTaskSummary(), want);
    EXPECT_EQ(service_->LastTaskSummary(), want);
    EXPECT_EQ(service_->StatusRecord().Text, want);
    EXPECT_EQ(service_->StatusRecord().Code, 3);
  }
  // Another sender's summary does not stand in the way of the page's next
  // change.
  service_->SetStatus(1, "something else", false, false);
  counted_tasks_ = 2;
  EXPECT_EQ(service_->PageTaskSummary(), "Lister/Checksummer Tasks Running: 2..");
  EXPECT_EQ(service_->StatusRecord().Text, "Lister/Checksummer Tasks Running: 2..");
}

TEST_F(RemoteServiceTest, PollCycleVisitsFoldersAndCatchesEverything) {
  static std::vector<std::string> visited;
  static bool throw_int = false;
  throw_int = false;
  visited.clear();
  TServiceParts parts = ProgramServiceParts();
  parts.CheckPackageFolder = [](TVantorell_RemoteService&, const RawByteString& f) {
    visited.push_back("package " + f);
  };
  parts.ScanRequestFolder = [](TVantorell_RemoteService&, const RawByteString& f) {
    visited.push_back("request " + f);
    if (f == "/bad") {
      if (throw_int) throw 7;
      throw SoftException("Scan failed");
    }
  };
  UseParts(parts);
  service_->WatchFolders().SetTextStr("  /in1 \n/in2\n");
  service_->WatchChecksumFolders().SetTextStr("/r1\n\t/bad\n/r3\n");
  service_->Timer1Timer();
  EXPECT_EQ(visited, (std::vector<std::string>{"package /in1", "package /in2", "request /r1",
                                               "request /bad"}));
  EXPECT_EQ(service_->StatusRecord().Text, "Exception: Scan failed");
  EXPECT_NE(service_->ActivityLog().GetTextStr().find("Exception: Scan failed"), std::string::npos);

  throw_int = true;
  service_->Timer1Timer();
  EXPECT_EQ(service_->StatusRecord().Text, "Exception: unknown");

  // "APPL" makes the next cycle reload the settings from the file.
  dir_.Write("settings.xml",
             "<XMLReg><Key Name=\"HKEY_LOCAL_MACHINE\"><Key Name=\"Software\"><Key "
             "Name=\"Vantorell\"><Value Name=\"WatchFoldersForChecksumming\" "
             "Type=\"2\">/reloaded</Value><Value Name=\"RemoteServiceFlag\" "
             "Type=\"2\">196608</Value></Key></Key></Key></XMLReg>");
  visited.clear();
  service_->SettingsChanged = true;
  service_->Timer1Timer();
  EXPECT_FALSE(service_->SettingsChanged.load());
  EXPECT_EQ(service_->PollInterval(), 3000);
  EXPECT_EQ(visited.back(), "request /reloaded");
  EXPECT_NE(service_->ActivityLog().GetTextStr().find("Update needed"), std::string::npos);
}

TEST_F(RemoteServiceTest, AMissingWatchedFolderIsSaidOnceAndAgainWhenItAppears) {
  TServiceParts parts = ProgramServiceParts();
  parts.CheckPackageFolder = [](TVantorell_RemoteService&, const RawByteString&) {};
  parts.ScanRequestFolder = [](TVantorell_RemoteService&, const RawByteString&) {};
  UseParts(parts);
  const std::string requests = dir_ / "requests", packages = dir_ / "packages";
  service_->WatchFolders().SetTextStr(packages + "\n");
  service_->WatchChecksumFolders().SetTextStr(requests + "\n" + dir_.path() + "\n");
  const auto count = [&](const std::string& text) {
    const std::string log = service_->ActivityLog().GetTextStr();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  const std::string missing = " does not exist; it is used once it appears";
  for (int cycle = 0; cycle < 2; ++cycle) service_->Timer1Timer();
  EXPECT_EQ(count("The watched folder " + requests + missing), 1);
  EXPECT_EQ(count("The watched folder " + packages + missing), 1);
  EXPECT_EQ(count("The watched folder " + dir_.path() + " "), 0);
  ASSERT_EQ(mkdir(requests.c_str(), 0700), 0);
  for (int cycle = 0; cycle < 2; ++cycle) service_->Timer1Timer();
  EXPECT_EQ(count("The watched folder " + requests + " exists now"), 1);
  EXPECT_EQ(count("The watched folder " + packages + " exists now"), 0);
  // Gone again: said again.
  ASSERT_EQ(rmdir(requests.c_str()), 0);
  service_->Timer1Timer();
  EXPECT_EQ(count("The watched folder " + requests + missing), 2);
}

TEST_F(RemoteServiceTest, StopWaitsForTheActionThread) {
  // The program's own action thread, with its fixed waits cut short.
  const TRequestTiming saved_timing = RequestTiming;
  RequestTiming.Sleep = [](int64_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(ms, 20)));
  };
  const std::string main_mutex = Utf8Encode(JoinWithSeparator(GetTempPath(), kMainMutexName, "/"));
  bool started = false;
  service_->ServiceStart(started);
  EXPECT_TRUE(started);
  EXPECT_FALSE(ServiceStopping.load());
  // It runs as a named thread with its checkpoints in the thread report, and
  // takes the main mutex before its first poll cycle.
  ASSERT_TRUE(test::WaitForThreadCheckpoint("ActionThread", ""));
  for (int i = 0; i < 20000 && !test::FileExists(main_mutex); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(test::FileExists(main_mutex));
  const int passes_before = app_.Passes();
  bool stopped = false;
  service_->ServiceStop(stopped);
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(ServiceStopping.load());
  // The thread has ended: out of the thread list, the main mutex given back.
  EXPECT_FALSE(test::WaitForThreadCheckpoint("ActionThread", "", 0));
  EXPECT_FALSE(test::FileExists(main_mutex));
  // The main loop's work went on while the stop waited.
  EXPECT_GT(app_.Passes(), passes_before + 100);
  EXPECT_EQ(service_->StatusRecord().Code, 3);
  EXPECT_EQ(service_->StatusRecord().Text, "SERVICE STOPPED");
  const std::string log = service_->ActivityLog().GetTextStr();
  EXPECT_LT(log.find("Stopping Remote Service"), log.find("Remote Service v11.14.0 STOPPED."));
  RequestTiming = saved_timing;
}

TEST_F(RemoteServiceTest, FailedActionThreadStartIsReported) {
  TServiceParts parts = ProgramServiceParts();
  parts.CreateActionThread = [](TVantorell_RemoteService&) -> std::unique_ptr<TRkThread> {
    throw SoftException("no threads left");
  };
  UseParts(parts);
  bool started = false;
  service_->ServiceStart(started);
  EXPECT_TRUE(started);
  EXPECT_EQ(service_->StatusRecord().Text, "Exception: no threads left");
  bool stopped = false;
  service_->ServiceStop(stopped);
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace vantorell
