#include "service/request_dispatch.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clocks.h"
#include "foundation/path_utils.h"
#include "seams/clock_seams.h"
#include "service/request_support.h"
#include "service/service_settings.h"
#include "support/hook_scope.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "system/file_times.h"
#include "system/host_utils.h"
#include "test_reports.h"

namespace vantorell {
namespace {

using test::FileExists;
using test::TempDir;
namespace fs = std::filesystem;

// What the request handling reported, and a gate that holds the task
// threads inside their processors until the test opens it.
struct Recorder {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> statuses;
  std::vector<std::string> activity;
  std::vector<std::string> listings;  // request paths handed to the listing processor
  bool listing_result = true;
  bool gate_closed = false;
  int held = 0;  // task threads waiting at the gate

  void Pass() {
    std::unique_lock<std::mutex> guard(lock);
    ++held;
    changed.notify_all();
    changed.wait(guard, [this] { return !gate_closed; });
    --held;
  }
  void Open() {
    std::lock_guard<std::mutex> guard(lock);
    gate_closed = false;
    changed.notify_all();
  }
  // Waits (generously) until Count task threads wait at the gate.
  bool WaitHeld(int count) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(30), [&] { return held == count; });
  }
  int CountStatus(const std::string& prefix) {
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<int>(std::count_if(statuses.begin(), statuses.end(), [&](const auto& s) {
      return s.compare(0, prefix.size(), prefix) == 0;
    }));
  }
};

Recorder* recorder = nullptr;

bool RecordListing(const UnicodeString& path, const UnicodeString&) {
  {
    std::lock_guard<std::mutex> guard(recorder->lock);
    recorder->listings.push_back(Utf8Encode(path));
  }
  recorder->Pass();
  std::lock_guard<std::mutex> guard(recorder->lock);
  return recorder->listing_result;
}

void SetAge(const std::string& path, std::chrono::seconds age) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

class RequestDispatchTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_timing_ = RequestTiming;
    saved_options_ = *ServiceOptions();
    recorder = &recorder_;
    RequestTiming.Sleep = [](int64_t) {};
    // The scans' reports (and those of the tasks they start) reach the test.
    reports_.status = [](int32_t, const RawByteString& text, bool, bool) {
      {
        std::lock_guard<std::mutex> guard(recorder->lock);
        recorder->statuses.push_back(text);
      }
      if (text.rfind("Processing checksumrequest", 0) == 0) recorder->Pass();
    };
    reports_.activity = [](const RawByteString& text) {
      std::lock_guard<std::mutex> guard(recorder->lock);
      recorder->activity.push_back(text);
    };
    reports_.Install();
  }
  void TearDown() override {
    recorder_.Open();
    Drain();
    FinalizeRequestDispatch();
    RequestTiming = saved_timing_;
    reports_.Uninstall();
    SetServiceOptions(saved_options_);
    recorder = nullptr;
  }

  void Options(int32_t listings, int32_t checksums, int32_t priority = 3, bool wait = false) {
    TRemoteServiceOptions o = saved_options_;
    o.MaxParallelListings = listings;
    o.MaxParallelMD5s = checksums;
    o.ThreadPriority = priority;
    o.WaitForPendingRequests = wait;
    SetServiceOptions(o);
  }
  void Scan() { ScanRequestFolder(dir_.path(), listing_); }
  // Waits until every task has ended; the count that finds none running
  // has freed them.
  void Drain() {
    for (int i = 0; i < 30000 && CountActiveTasks() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(TaskCount(), 0);
  }
  std::string Request(const std::string& name, const std::string& text = "") {
    return dir_.Write(name, text);
  }

  Recorder recorder_;
  TempDir dir_;
  TRequestTiming saved_timing_;
  // The request handling's reports as the test sets them, on the test's
  // thread from SetUp to TearDown.
  test::TTestReports reports_;
  // The listing processor the scans of the test hand listing requests to.
  ProcessListingRequestFunc listing_ = &RecordListing;
  TRemoteServiceOptions saved_options_;
};

TEST(RequestMutexNameTest, FitsOneFileNameAndStaysDistinct) {
  const UnicodeString temp = GetTempPath();
  const UnicodeString prefix = U(kRequestMutexPrefix);
  const std::string base_name = Utf8Encode(JoinWithSeparator(temp, prefix, "/"));
  // A short path: the prefix and the path made safe as a file name.
  EXPECT_EQ(Utf8Encode(RequestMutexName(u"/srv/req/Vantorell.listingrequest$$1")),
            base_name + "-srv-req-Vantorell.listingrequest$$1");

  // Long paths (also with multi-byte characters near the cut) give names of
  // at most 255 bytes that still tell the paths apart, the same every time.
  // (Below a folder of this test's own: claims are seen by every process.)
  TempDir dir;
  const std::string long_folder = dir.path() + "/" + std::string(230, 'a') + "/\xC3\xA9\xC3\xA9/";
  std::vector<std::string> names;
  for (const char* tail : {"Vantorell.listingrequest$$1", "Vantorell.listingrequest$$2"}) {
    const UnicodeString path = Utf8Decode(long_folder + tail);
    const std::string full = Utf8Encode(RequestMutexName(path));
    EXPECT_EQ(full, Utf8Encode(RequestMutexName(path)));
    const std::string name = full.substr(full.find_last_of('/') + 1);
    EXPECT_LE(name.size(), 255u);
    EXPECT_EQ(name.compare(0, prefix.size(), Utf8Encode(prefix)), 0);
    EXPECT_EQ(Utf8Encode(Utf8Decode(name)), name) << "cut inside a character";
    names.push_back(name);
  }
  EXPECT_NE(names[0], names[1]);

  // Such a claim works like any other.
  TMutexHandle first, second;
  const UnicodeString long_path = Utf8Decode(long_folder + "Vantorell.listingrequest$$1");
  ASSERT_TRUE(ClaimRequest(long_path, first));
  EXPECT_FALSE(ClaimRequest(long_path, second));
  ReleaseRequestMutex(first);
  EXPECT_TRUE(ClaimRequest(long_path, second));
  ReleaseRequestMutex(second);
}

TEST(RequestClaimTest, ExcludesUntilReleased) {
  TempDir dir;
  const UnicodeString path = U(dir / "Vantorell.listingrequest$$1");
  TMutexHandle mine, other;
  ASSERT_TRUE(ClaimRequest(path, mine));
  EXPECT_FALSE(ClaimRequest(path, mine)) << "a handle that is set already";
  EXPECT_FALSE(ClaimRequest(path, other)) << "held by another handle";
  ReleaseRequestMutex(mine);
  EXPECT_FALSE(mine);
  ReleaseRequestMutex(mine);  // nothing when empty
  ASSERT_TRUE(ClaimRequest(path, other));
  ReleaseRequestMutex(other);
}

TEST_F(RequestDispatchTest, KindsByNameAndNamesNeverTouched) {
  Options(3, 3);
  dir_.Write("data.bin", std::string(1000, 'x'));
  dir_.Write("doomed.txt", "x");
  const std::string checksum = Request("Vantorell.checksumrequest$$1", "data.bin");
  const std::string general = Request("Vantorell.generalrequest$$1", "DELE:doomed.txt");
  const std::string listing = Request("Vantorell.listingrequest$$1");
  // The checksum prefix holds only exactly as it is written.
  const std::string upper = Request("Vantorell.Checksumrequest$$2");
  const std::vector<std::string> untouched = {
      Request("Vantorell.checksumrequest$$3.$vantorell", "data.bin"),
      Request("Vantorell.listingrequest$$4.$VanTorell"),
      Request("$$$Vantorell.listingrequest$$5"),
      Request("vantorell.listingrequest$$6"),
  };
  fs::create_directory(dir_ / "Vantorell.listingrequest$$7");

  recorder_.Open();
  Scan();
  Drain();

  EXPECT_TRUE(FileExists(dir_ / "data.bin.VantorellMD5"));
  EXPECT_FALSE(FileExists(dir_ / "doomed.txt"));
  for (const auto& done : {checksum, general, listing, upper}) {
    EXPECT_FALSE(FileExists(done)) << done;
    EXPECT_NE(std::find(recorder_.activity.begin(), recorder_.activity.end(),
                        "Completed OK Processing Request File " + done),
              recorder_.activity.end())
        << done;
  }
  std::sort(recorder_.listings.begin(), recorder_.listings.end());
  EXPECT_EQ(recorder_.listings, (std::vector<std::string>{upper, listing}));
  for (const auto& kept : untouched) EXPECT_TRUE(FileExists(kept)) << kept;
  EXPECT_TRUE(fs::is_directory(dir_ / "Vantorell.listingrequest$$7"));
  EXPECT_EQ(recorder_.CountStatus("Processing request:"), 4);
  EXPECT_EQ(recorder_.CountStatus("Deleting request:"), 4);
}

TEST_F(RequestDispatchTest, NamesThatAreNotUtf8ReachTheirFiles) {
  Options(3, 3);
  // Latin-1 names, as an older client or a Windows share writes them.
  dir_.Write("victim\xE9.txt", "x");
  dir_.Write("data\xFF.bin", "abc");
  const std::string general = Request("Vantorell.generalrequest$$\xE9", "DELE:victim\xE9.txt");
  const std::string checksum = Request("Vantorell.checksumrequest$$\xE9\xFF", "data\xFF.bin");
  recorder_.Open();
  Scan();
  Drain();
  EXPECT_FALSE(FileExists(general));
  EXPECT_FALSE(FileExists(checksum));
  EXPECT_FALSE(FileExists(dir_ / "victim\xE9.txt"));
  EXPECT_EQ(test::ReadFile(dir_ / "data\xFF.bin.VantorellMD5").size(), 16u);
  EXPECT_EQ(recorder_.CountStatus("Deleting request:"), 2);
  // Status lines show the names as text: U+FFFD for the odd bytes.
  EXPECT_EQ(recorder_.CountStatus("Deleting request:\r\n" + dir_.path() +
                                  "/Vantorell.generalrequest$$\xEF\xBF\xBD"),
            1);
}

TEST_F(RequestDispatchTest, AgeRulesForExpiredAndFailedRequests) {
  Options(3, 3);
  recorder_.listing_result = false;
  recorder_.Open();
  const std::string expired = Request("Vantorell.listingrequest$$old");
  SetAge(expired, std::chrono::minutes(61));
  const std::string young = Request("Vantorell.listingrequest$$young");
  SetAge(young, std::chrono::seconds(10));
  const std::string older = Request("Vantorell.listingrequest$$older");
  SetAge(older, std::chrono::minutes(2));

  Scan();
  Drain();

  // The expired one is deleted without being processed.
  EXPECT_FALSE(FileExists(expired));
  std::sort(recorder_.listings.begin(), recorder_.listings.end());
  EXPECT_EQ(recorder_.listings, (std::vector<std::string>{older, young}));
  EXPECT_EQ(recorder_.CountStatus("Processing request:"), 2);
  // A failed request stays while it is young, for a later cycle.
  EXPECT_TRUE(FileExists(young));
  EXPECT_FALSE(FileExists(older));
  EXPECT_NE(std::find(recorder_.activity.begin(), recorder_.activity.end(),
                      "Completed  With Error Processing Request File " + young),
            recorder_.activity.end());
}

// A failed request that stays runs again at the next poll cycle, not in
// every cycle that an arrival starts before then (the service's own files
// in the folder start them many times a second).
std::atomic<int64_t> fake_now_ns{1000000000000LL};
TEST_F(RequestDispatchTest, AFailedRequestWaitsForTheNextPollCycle) {
  Options(3, 3);
  SetMonotonicClockForTesting([] { return fake_now_ns.load(); });
  recorder_.listing_result = false;
  recorder_.Open();
  const std::string listing = Request("Vantorell.listingrequest$$1");
  SetAge(listing, std::chrono::seconds(10));
  const std::string general = Request("Vantorell.generalrequest$$1", "DELE:missing.txt");
  SetAge(general, std::chrono::seconds(10));
  auto runs = [&] { return recorder_.CountStatus("Processing request:"); };
  const int64_t gap_ms = FailedRequestGapMs();
  struct Step {
    int64_t advance_ms;
    int runs;
  };
  // Both run and fail; early cycles take neither; once the gap is over both
  // run again.
  for (const Step& step : {Step{0, 2}, Step{0, 2}, Step{gap_ms - 1, 2}, Step{1, 4}, Step{0, 4}}) {
    fake_now_ns += step.advance_ms * 1000000;
    Scan();
    Drain();
    EXPECT_EQ(runs(), step.runs) << "after " << step.advance_ms << " ms more";
  }
  // A request file written anew is a new request: taken at once.
  SetAge(general, std::chrono::seconds(5));
  Scan();
  Drain();
  EXPECT_EQ(runs(), 5);
  EXPECT_TRUE(FileExists(listing));
  EXPECT_TRUE(FileExists(general));
  SetMonotonicClockForTesting(nullptr);
}

TEST_F(RequestDispatchTest, ParallelLimitsHoldAndReleaseTheClaim) {
  Options(1, 3);
  dir_.Write("data.bin", "abc");
  std::vector<std::string> checksums;
  for (int i = 1; i <= 4; ++i) {
    checksums.push_back(Request("Vantorell.checksumrequest$$" + std::to_string(i), "data.bin"));
  }
  const std::string listing1 = Request("Vantorell.listingrequest$$1");
  const std::string listing2 = Request("Vantorell.listingrequest$$2");
  recorder_.gate_closed = true;

  Scan();
  // Three checksum tasks and one listing task run; the fourth checksum and
  // the second listing wait, unclaimed.
  ASSERT_TRUE(recorder_.WaitHeld(4));
  EXPECT_EQ(recorder_.CountStatus("Processing request:"), 4);
  EXPECT_EQ(CountActiveTasks(), 4);
  int waiting = 0;
  for (const auto& path :
       {checksums[0], checksums[1], checksums[2], checksums[3], listing1, listing2}) {
    TMutexHandle probe;
    if (ClaimRequest(Utf8Decode(path), probe)) {
      ++waiting;
      ReleaseRequestMutex(probe);
    }
  }
  EXPECT_EQ(waiting, 2);
  // Another cycle while they run starts nothing twice, and a general request
  // is measured against the listing count.
  const std::string general = Request("Vantorell.generalrequest$$1", "XXXX:nothing");
  Scan();
  EXPECT_EQ(recorder_.CountStatus("Processing request:"), 4);
  EXPECT_TRUE(FileExists(general));

  recorder_.Open();
  Drain();
  // The second listing and the general request share the listing limit of
  // one: two more cycles answer both.
  for (int cycle = 0; cycle < 2; ++cycle) {
    Scan();
    Drain();
  }
  for (const auto& path : checksums) EXPECT_FALSE(FileExists(path)) << path;
  EXPECT_FALSE(FileExists(listing1));
  EXPECT_FALSE(FileExists(listing2));
  EXPECT_FALSE(FileExists(general));
  EXPECT_EQ(recorder_.CountStatus("Processing request:"), 7);
}

TEST_F(RequestDispatchTest, LimitsHoldWhileAnotherThreadCleansUp) {
  // Quick checksum tasks (their request files do not exist) ahead of slow
  // listing tasks in the list, one listing at a time; meanwhile another
  // thread (the web page) counts the tasks, which frees finished ones.
  Options(1, 100000);
  static std::atomic<int> running{0};
  static std::atomic<int> most{0};
  running = 0;
  most = 0;
  listing_ = [](const UnicodeString&, const UnicodeString&) {
    const int now = ++running;
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    --running;
    return false;
  };
  std::atomic<bool> stop{false};
  std::vector<std::thread> counters;
  for (int t = 0; t < 3; ++t) {
    counters.emplace_back([&] {
      while (!stop) CountActiveTasks();
    });
  }
  int64_t now = 0;
  ASSERT_TRUE(DateTimeToFileTime(NowUTC(), now));
  // A count of rounds, not a time (--gtest_repeat runs it longer).
  for (int i = 0; i < 2000 && most.load() <= 1; ++i) {
    const std::string name =
        i % 2 == 0 ? "Vantorell.checksumrequest$$" : "Vantorell.listingrequest$$";
    const UnicodeString path = Utf8Decode(dir_ / (name + std::to_string(i)));
    TMutexHandle handle;
    ASSERT_TRUE(ClaimRequest(path, handle));
    DispatchRequest(path, Utf8Decode(dir_.path() + "/"), handle, now, listing_);
  }
  stop = true;
  for (auto& c : counters) c.join();
  Drain();
  EXPECT_EQ(most.load(), 1);
}

TEST_F(RequestDispatchTest, GeneralRequestsNeverHoldEachOtherBack) {
  Options(1, 1);
  for (int i = 0; i < 10; ++i) {
    Request("Vantorell.generalrequest$$" + std::to_string(i), "XXXX:nothing");
  }
  recorder_.Open();
  Scan();
  EXPECT_EQ(recorder_.CountStatus("Processing request:"), 10);
  Drain();
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(RequestDispatchTest, AFloodOfGeneralRequestsRunsAtMostThirtyTwoAtOnce) {
  Options(3, 3);
  // Every general request task waits at the gate once it has started.
  reports_.status = [](int32_t, const RawByteString& text, bool, bool) {
    {
      std::lock_guard<std::mutex> guard(recorder->lock);
      recorder->statuses.push_back(text);
    }
    if (text.rfind("Processing request /", 0) == 0) recorder->Pass();
  };
  for (int i = 0; i < 40; ++i) {
    Request("Vantorell.generalrequest$$" + std::to_string(i), "XXXX:nothing");
  }
  recorder_.gate_closed = true;
  Scan();
  ASSERT_TRUE(recorder_.WaitHeld(kMaxParallelGeneralRequests));
  EXPECT_EQ(kMaxParallelGeneralRequests, 32);
  EXPECT_EQ(CountActiveTasks(), 32);
  EXPECT_EQ(recorder_.CountStatus("Processing request:"), 32);
  // The others wait for a later cycle, unclaimed.
  Scan();
  EXPECT_EQ(recorder_.CountStatus("Processing request:"), 32);
  recorder_.Open();
  Drain();
  Scan();
  Drain();
  EXPECT_EQ(recorder_.CountStatus("Processing request:"), 40);
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(RequestDispatchTest, PendingRequestWaitIsBoundedAndEndsOnStop) {
  Options(3, 3, 3, true);
  static std::atomic<int64_t> slept{0};
  slept = 0;
  RequestTiming.Sleep = [](int64_t ms) { slept += ms; };
  RequestTiming.PendingWaitLimitMs = 5000;
  const std::string pending = Request("$$$Vantorell.listingrequest$$1");
  // Dated in the future: without a bound this would hold every request.
  fs::last_write_time(pending, fs::file_time_type::clock::now() + std::chrono::hours(24));
  const std::string ready = Request("Vantorell.listingrequest$$2");
  recorder_.Open();

  Scan();
  EXPECT_EQ(slept.load(), 5000);
  Drain();
  EXPECT_EQ(recorder_.listings, std::vector<std::string>{ready});

  // An old "$$$" file does not hold the scan at all.
  SetAge(pending, std::chrono::minutes(2));
  slept = 0;
  Scan();
  EXPECT_EQ(slept.load(), 0);

  // Once the service stops, the scan neither waits nor dispatches.
  fs::last_write_time(pending, fs::file_time_type::clock::now());
  Request("Vantorell.listingrequest$$3");
  reports_.stopping = [] { return true; };
  slept = 0;
  Scan();
  EXPECT_EQ(slept.load(), 0);
  Drain();
  EXPECT_EQ(recorder_.listings.size(), 1u);
}

TEST_F(RequestDispatchTest, WaitsEndWhenTheServiceStops) {
  // The plain waits, as the program has them (no seam).
  RequestTiming.Sleep = nullptr;
  static std::atomic<bool> stopping{false};
  static std::atomic<int> asked{0};
  stopping = false;
  asked = 0;
  reports_.stopping = [] {
    ++asked;
    return stopping.load();
  };
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    const TRequestReportsScope reports(&reports_);
    RequestSleep(60000);
    woke = true;
  });
  // The sleeper asks whether the service stops while it holds the wait's
  // lock, right before it waits; the wake-up takes that lock, so once the
  // sleeper has asked, the wake-up finds it waiting.
  ASSERT_TRUE(
      test::WaitUntil([] { return asked.load() > 0; }, 60000, std::chrono::milliseconds(1)));
  EXPECT_FALSE(woke.load());
  stopping = true;
  WakeRequestSleeps();
  EXPECT_TRUE(test::WaitUntil([&] { return woke.load(); }, 60000, std::chrono::milliseconds(1)));
  sleeper.join();
  // Once stopping, a wait does not begin at all.
  RequestSleep(60000);
}

TEST_F(RequestDispatchTest, TaskThreadsRunAtTheConfiguredPriority) {
  struct Case {
    int32_t setting;
    int policy;
    int nice;  // wanted niceness, never below the process's own
  };
  const int base = getpriority(PRIO_PROCESS, 0);
  const Case cases[] = {{0, SCHED_IDLE, base},
                        {1, SCHED_OTHER, std::max(base, 19)},
                        {2, SCHED_OTHER, std::max(base, 10)},
                        {3, SCHED_OTHER, base},
                        {7, SCHED_OTHER, base}};  // out of range: normal
  static std::atomic<int> seen_policy{-1};
  static std::atomic<int> seen_nice{-100};
  listing_ = [](const UnicodeString&, const UnicodeString&) {
    seen_policy = sched_getscheduler(0);
    seen_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    return true;
  };
  for (const Case& c : cases) {
    Options(3, 3, c.setting);
    Request("Vantorell.listingrequest$$" + std::to_string(c.setting));
    Scan();
    Drain();
    EXPECT_EQ(seen_policy.load(), c.policy) << c.setting;
    if (c.policy != SCHED_IDLE) {
      EXPECT_EQ(seen_nice.load(), c.nice) << c.setting;
    }
  }
}

TEST(TaskThreadTest, EndingBeforeGoSetsTheEndTime) {
  TdmTaskThread entry;
  entry.Thread = CreateRkThread<TTaskThread>(&entry);
  EXPECT_EQ(entry.Thread->EndTime(), 0);
  entry.Thread->Terminate();
  for (int i = 0; i < 30000 && entry.Thread->EndTime() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(entry.Thread->EndTime(), 0);
  EXPECT_FALSE(entry.Thread->Pending());
}

}  // namespace
}  // namespace vantorell
