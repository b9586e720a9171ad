/*
 * Checks the checkpoint recorder, which keeps for each activated thread its latest text and, if
 * history is on, a ring of earlier ones. CP writes into the calling thread's record, and other
 * threads read that record through the ThreadCPList registry by thread id. A thread has to call
 * ActivateThreadCheckpoints before it records; ending it removes its registry entry and frees its
 * ring. The switches, the ring count and the temp folder are process-wide, so the tests put them
 * back or run in a child process. The last tests also cover elapsed time and concurrent readers.
 */
#include "foundation/checkpoints.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "foundation/clocks.h"
#include "foundation/console.h"
#include "foundation/environment.h"
#include "foundation/int64_list.h"
#include "foundation/process.h"
#include "foundation/win32_base.h"
#include "support/child_process.h"
#include "support/console_text.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace vantorell {
namespace {

// Runs f on a fresh thread that records checkpoints.
template <typename F>
auto OnCheckpointThread(F f) {
  // A new thread starts with an empty record, so the tests do not see each other's checkpoints.
  // get() waits until the thread function has finished and passes on an exception thrown by f.
  return std::async(std::launch::async,
                    [f] {
                      ActivateThreadCheckpoints();
                      // The result is taken while the thread is still registered, so f must return
                      // copies of what it reads from the record. It has to return something,
                      // because a void result could not be stored here.
                      auto result = f();
                      EndThreadCheckpoints(false);
                      return result;
                    })
      .get();
}

class HistoryOn {
 public:
  // The old value is restored rather than false, also after tests that clear the flag or make the
  // recorder clear it.
  HistoryOn() : saved_(CheckpointHistory) { CheckpointHistory = true; }
  ~HistoryOn() { CheckpointHistory = saved_; }

 private:
  bool saved_;
};

TEST(Checkpoints, TextsAreCutAndHistoryKeepsFiftyBytes) {
  HistoryOn history;
  const std::string long_text(300, 'x');
  const auto [text, entry] = OnCheckpointThread([&] {
    CP(long_text);
    TThreadCheckpoint& rec = ThreadCheckpointRecord();
    // HistoryIndex is the slot to be written next, so the newest entry sits one before it.
    return std::make_pair(rec.Text.Get(), rec.History.load()[rec.HistoryIndex - 1].Text.Get());
  });
  EXPECT_EQ(text, std::string(255, 'x'));
  EXPECT_EQ(entry, std::string(50, 'x'));
  // Unicode text: the low byte of each unit.
  EXPECT_EQ(OnCheckpointThread([] {
              // U+0142 keeps its low byte 0x42 and U+00E9 becomes 0xE9; nothing is encoded as
              // UTF-8.
              CP(u"A\u0142\u00e9");
              return ThreadCheckpointRecord().Text.Get();
            }),
            "A\x42\xe9");
  EXPECT_EQ(OnCheckpointThread([] {
              CP(std::u16string(300, u'\u0178'));
              return ThreadCheckpointRecord().Text.Get();
            }),
            std::string(255, '\x78'));
}

TEST(Checkpoints, CurrentTextShowsOlderEntriesNewestFirst) {
  HistoryOn history;
  struct Case {
    std::vector<std::string> set;
    std::string want;
  };
  // Equal neighbours are shown once, so A, B, C, C gives C,B,A, while A, B, A keeps both As
  // because they are not adjacent. At most six texts appear: of A to H, the oldest two are
  // dropped.
  const Case cases[] = {
      {{"A", "B", "C", "C"}, "C,B,A"},
      {{"A", "B", "C", "D", "E", "F", "G", "H"}, "H,G,F,E,D,C"},
      {{"A", "B", "A"}, "A,B,A"},
      {{"only"}, "only"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OnCheckpointThread([&] {
                for (const auto& t : c.set) CP(t);
                return CurrentCheckpointText();
              }),
              c.want);
  }
  // Without history only the current text.
  CheckpointHistory = false;
  EXPECT_EQ(OnCheckpointThread([] {
              CP("A");
              CP("B");
              return CurrentCheckpointText();
            }),
            "B");
}

TEST(Checkpoints, TheRingWrapsAfterAThousandEntries) {
  HistoryOn history;
  const auto [index, first] = OnCheckpointThread([] {
    // The ring has 1000 slots, so entry 1001 overwrites slot 0 and leaves the index at 1.
    for (int i = 1; i <= 1001; ++i) CP("cp" + std::to_string(i));
    TThreadCheckpoint& rec = ThreadCheckpointRecord();
    return std::make_pair(rec.HistoryIndex.load(), rec.History.load()[0].Text.Get());
  });
  EXPECT_EQ(index, 1);
  EXPECT_EQ(first, "cp1001");
}

TEST(Checkpoints, CPLongSetsPiecesOfFifty) {
  HistoryOn history;
  const std::string text = std::string(50, 'a') + std::string(50, 'b') + std::string(20, 'c');
  const auto entries = OnCheckpointThread([&] {
    // 120 characters become entries of 50, 50 and 20, so none of the text is lost to the 50-byte
    // limit of a history entry.
    CPLong(text);
    std::vector<std::string> e;
    TThreadCheckpoint& rec = ThreadCheckpointRecord();
    for (int i = 0; i < rec.HistoryIndex; ++i) e.push_back(rec.History.load()[i].Text.Get());
    return e;
  });
  EXPECT_EQ(entries, (std::vector<std::string>{std::string(50, 'a'), std::string(50, 'b'),
                                               std::string(20, 'c')}));
}

TEST(Checkpoints, OtherThreadsAreSeenThroughTheRegistry) {
  // A thread that never activated checkpoints is not there.
  std::promise<uint64_t> silent_id;
  // Holds the thread alive during the look-up, so that N/A means it was not registered and not
  // that it had already gone.
  std::promise<void> done;
  std::thread silent([&] {
    CP("not recorded");
    silent_id.set_value(CurrentThreadID());
    done.get_future().wait();
  });
  const uint64_t silent_tid = silent_id.get_future().get();
  EXPECT_EQ(GetThreadCheckpointText(silent_tid), "N/A");
  done.set_value();
  silent.join();

  std::promise<uint64_t> busy_id;
  std::promise<void> release;
  std::thread busy([&] {
    ActivateThreadCheckpoints();
    CP("busy here");
    busy_id.set_value(CurrentThreadID());
    release.get_future().wait();
    // Ends without EndThreadCheckpoints: leaving the thread unregisters it.
  });
  const uint64_t busy_tid = busy_id.get_future().get();
  EXPECT_EQ(GetThreadCheckpointText(busy_tid), "busy here");
  release.set_value();
  busy.join();
  // The join comes first because the entry is removed while the thread is exiting, after its
  // function has returned.
  EXPECT_EQ(GetThreadCheckpointText(busy_tid), "N/A");

  // NA means that there is no registry at all, as opposed to N/A for a thread that is not in it.
  // The list is put back afterwards because later checkpoints need it.
  TThreadsafeInt64List* list = ThreadCPList.exchange(nullptr);
  EXPECT_EQ(GetThreadCheckpointText(busy_tid), "NA");
  ThreadCPList = list;
}

TEST(Checkpoints, EndInTheMainThreadNeedsForce) {
  CP("main stays");
  // Without force this call has no effect in the main thread: it goes on recording and stays
  // registered.
  EndThreadCheckpoints(false);
  CP("main still records");
  EXPECT_EQ(ThreadCheckpointRecord().Text.Get(), "main still records");
  EXPECT_NE(ThreadCPList.load()->IndexOf(static_cast<int64_t>(CurrentThreadID())), -1);
}

TEST(Checkpoints, HistoryRingsAreLimited) {
  HistoryOn history;
  const int32_t base = HistoryRingCount;
  // The count is set by hand instead of starting a hundred threads. With 100 rings in use a thread
  // still gets one; with 101 it gets none, and CheckpointHistory is switched off for the whole
  // process.
  HistoryRingCount = 100;
  const bool got_ring = OnCheckpointThread([] {
    CP("ring 101");
    return ThreadCheckpointRecord().History.load() != nullptr;
  });
  EXPECT_TRUE(got_ring);
  EXPECT_TRUE(CheckpointHistory);
  HistoryRingCount = 101;
  const bool got_ring2 = OnCheckpointThread([] {
    CP("ring 102");
    return ThreadCheckpointRecord().History.load() != nullptr;
  });
  EXPECT_FALSE(got_ring2);
  EXPECT_FALSE(CheckpointHistory);
  // The faked count must not remain, or later threads would be refused a ring.
  HistoryRingCount = base;
}

TEST(Checkpoints, SuppressedAndInactiveThreadsRecordNothing) {
  CP("visible");
  ChangeCheckpointSuppressCount(1);
  CP("suppressed");
  // The count has to be brought back to zero, or the tests that follow would record nothing in
  // this thread.
  ChangeCheckpointSuppressCount(-1);
  EXPECT_EQ(ThreadCheckpointRecord().Text.Get(), "visible");
  // This thread skips ActivateThreadCheckpoints, so CP has no effect and the text stays empty.
  EXPECT_EQ(std::async(std::launch::async,
                       [] {
                         CP("inactive");
                         return ThreadCheckpointRecord().Text.Get();
                       })
                .get(),
            "");
}

TEST(Checkpoints, ConsoleEchoAndTraceText) {
  test::TempDir dir;
  CheckpointsToConsole = true;
  testing::internal::CaptureStdout();
  CP("echoed checkpoint");
  CheckpointsToConsole = false;
  EXPECT_EQ(test::MaskTimes(testing::internal::GetCapturedStdout()),
            "hh:nn:ss echoed checkpoint\n");

  const std::string trace = dir.Write("trace.log", "");
  DaemonCheckpointTrace = true;
  OnCheckpointThread([&] {
    // Naming the file is not enough: lines are written once SetThreadTrace is on as well. The
    // FindFirst and Traverse texts are left out even then.
    SetThreadTraceText(trace);
    CP("not traced: switch off");
    SetThreadTrace(true);
    CP("traced");
    CP("FindFirst skipped");
    CP("Traverse skipped");
    return 0;
  });
  DaemonCheckpointTrace = false;
  EXPECT_EQ(test::ReadFile(trace), "CP traced\n");
}

TEST(Checkpoints, TraceFilesGetAHeaderAndOneLinePerCheckpoint) {
  test::TempDir dir;
  const UnicodeString saved_temp = GetConfiguredTempFolder();
  SetConfiguredTempFolder(Utf8Decode(dir.path()));
  CheckpointTraceFiles = true;
  const auto [file, tid] = OnCheckpointThread([] {
    CP("first traced");
    CP("second traced");
    return std::make_pair(std::string(), CurrentThreadID());
  });
  // Switched off only after the thread has ended, because the closing REMOVING line is written by
  // EndThreadCheckpoints in the helper.
  CheckpointTraceFiles = false;
  SetConfiguredTempFolder(saved_temp);
  (void)file;
  EXPECT_EQ(CheckpointTraceFolder(), dir.path());
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename());
  }
  ASSERT_EQ(names.size(), 1u);
  // Only the start of the name is compared, since a random number follows the thread id.
  const std::string prefix = "RKCP-" + ProgramFileName() + "-" + std::to_string(tid);
  EXPECT_EQ(names[0].rfind(prefix, 0), 0u) << names[0];
  const std::string content = test::ReadFile(dir / names[0]);
  const std::string header = "-------------\nNEW RKCP FILE\nNEW THREAD " + std::to_string(tid) +
                             "\n-------------\nexe: " + ProgramPath() +
                             "\ncmd: " + CommandLineText() + "\n\n-------------\n";
  EXPECT_EQ(test::MaskTimes(content), header +
                                          "hh:nn:ss first traced\n"
                                          "hh:nn:ss second traced\n"
                                          "hh:nn:ss REMOVING THREAD FROM CP LIST\n");
}

TEST(Checkpoints, ElapsedSecondsDistrustsACounterThatRunsBackwards) {
  // The fake clock counts in nanoseconds. A start moved 10 s ahead makes the counter difference
  // 1.5 - 10 = -8.5 s; ElapsedSeconds then falls back on the tick count and gives 1.5, while the
  // variant without a tick has nothing to fall back on and gives 0.
  test::FakeMonotonicClock clock(1000000000000LL);
  const int64_t start = PerformanceCounter();
  const uint64_t start_tick = RkTickCount();
  clock.AdvanceMs(1500);
  EXPECT_DOUBLE_EQ(ElapsedSeconds(start, start_tick), 1.5);
  EXPECT_DOUBLE_EQ(ElapsedSecondsNoTick(start), 1.5);
  // A start in the future: the counter went backwards.
  EXPECT_DOUBLE_EQ(ElapsedSeconds(start + 10000000000LL, start_tick), 1.5);
  EXPECT_DOUBLE_EQ(ElapsedSecondsNoTick(start + 10000000000LL), 0.0);
}

TEST(Checkpoints, NamesAndWaitSecondsBelongToTheirThread) {
  EXPECT_EQ(ThreadCheckpointRecord().ThreadName.Get(), "Main");
  const auto [name, wait] = OnCheckpointThread([] {
    SetCheckpointWaitSeconds(45);
    return std::make_pair(ThreadCheckpointRecord().ThreadName.Get(),
                          ThreadCheckpointRecord().WaitSeconds.load());
  });
  EXPECT_EQ(name, "");
  EXPECT_EQ(wait, 45);
  EXPECT_EQ(ThreadCheckpointRecord().WaitSeconds.load(), 0);
}

TEST(Checkpoints, AThreadsRingIsFreedWhenItEnds) {
  HistoryOn history;
  const int32_t base = HistoryRingCount;
  // Ended explicitly, and by leaving the thread without ending.
  for (const bool end : {true, false}) {
    std::promise<int32_t> during;
    std::thread t([&] {
      ActivateThreadCheckpoints();
      CP("with a ring");
      // Read inside the thread, while its ring still exists; after the join the count must be back
      // at base.
      during.set_value(HistoryRingCount);
      if (end) EndThreadCheckpoints(false);
    });
    EXPECT_EQ(during.get_future().get(), base + 1) << end;
    t.join();
    EXPECT_EQ(HistoryRingCount, base) << end;
  }
  // An ended thread records nothing more and stays out of the registry.
  const auto [text, listed] = OnCheckpointThread([] {
    CP("before the end");
    // The helper ends the same thread once more afterwards, so a repeated end has to be harmless.
    EndThreadCheckpoints(false);
    CP("after the end");
    return std::make_pair(
        ThreadCheckpointRecord().Text.Get(),
        ThreadCPList.load()->IndexOf(static_cast<int64_t>(CurrentThreadID())) >= 0);
  });
  EXPECT_EQ(text, "before the end");
  EXPECT_FALSE(listed);
}

TEST(Checkpoints, AForeignRecordUnderTheThreadsIdIsLeftAndReportedInDebugMode) {
  TThreadCheckpoint foreign;
  // The error is reported on the worker thread but captured later, so it has to wait in the queue
  // until FlushConsoleQueue runs here.
  CreateConsoleQueue();
  const auto [kept, other] = OnCheckpointThread([&] {
    CP("registered");
    TThreadsafeInt64List* list = ThreadCPList.load();
    const int64_t id = static_cast<int64_t>(CurrentThreadID());
    // The lock covers both the look-up and the replacement, so the index cannot shift in between
    // when another thread registers or leaves.
    list->Lock();
    list->PutObject(list->IndexOf(id), &foreign);
    list->Unlock();
    DebugMode = true;
    EndThreadCheckpoints(false);
    DebugMode = false;
    list->Lock();
    const int index = list->IndexOf(id);
    const bool kept = index >= 0 && list->GetObject(index) == &foreign;
    // Put the thread's own record back, so that its end removes it.
    if (index >= 0) list->PutObject(index, &ThreadCheckpointRecord());
    list->Unlock();
    EndThreadCheckpoints(false);
    return std::make_pair(kept, list->IndexOf(id) >= 0);
  });
  testing::internal::CaptureStdout();
  FlushConsoleQueue();
  FreeConsoleQueue();
  EXPECT_EQ(test::MaskTimes(testing::internal::GetCapturedStdout()),
            "hh:nn:ss SoftException: ThreadCPList Error\n");
  EXPECT_TRUE(kept);
  EXPECT_FALSE(other);
}

TEST(Checkpoints, TraceFileOfTheMainThreadInTheDefaultFolder) {
  // In a child process: the main thread's trace file name and the default
  // folder stay with the process that made them.
  test::TempDir dir;
  // The process id in the marker tells this run's trace file from others lying in the shared
  // folder.
  const std::string marker = "main traced " + std::to_string(getpid());
  const int code = test::RunInChild([&] {
    SetConfiguredTempFolder(u"");
    CheckpointTraceFiles = true;
    CP(marker);
    CheckpointTraceFiles = false;
    std::ofstream(dir / "folder") << Utf8Encode(GetConfiguredTempFolder()) << "|"
                                  << CheckpointTraceFolder();
    const std::string prefix =
        "RKCP-" + ProgramFileName() + "-" + std::to_string(CurrentThreadID());
    for (const auto& e : std::filesystem::directory_iterator("/tmp")) {
      const std::string name = e.path().filename();
      // The name must be longer than prefix and ending together, so that the part cut out below,
      // the random number, is not empty.
      if (name.rfind(prefix, 0) != 0 || name.size() <= prefix.size() + 4 ||
          name.substr(name.size() - 4) != ".log") {
        continue;
      }
      std::string content;
      try {
        content = test::ReadFile(e.path());
      } catch (...) {
        // Another process may own or delete a file in this folder, so one that cannot be read is
        // passed over.
        continue;
      }
      if (content.find(marker) == std::string::npos) continue;
      std::ofstream(dir / "content") << content;
      std::ofstream(dir / "name") << name.substr(prefix.size(), name.size() - prefix.size() - 4);
      // The file lies outside the test's own folder, so it would otherwise stay behind.
      std::filesystem::remove(e.path());
      return 0;
    }
    return 1;
  });
  ASSERT_EQ(code, 0) << "no trace file with the marker in /tmp";
  EXPECT_EQ(test::ReadFile(dir / "folder"), "/tmp/|/tmp/");
  // The thread id is followed by a random number below 1,000,000.
  const std::string random = test::ReadFile(dir / "name");
  EXPECT_TRUE(!random.empty() && random.size() <= 6 &&
              random.find_first_not_of("0123456789") == std::string::npos)
      << random;
  EXPECT_EQ(test::MaskTimes(test::ReadFile(dir / "content")),
            "-------------\nNEW RKCP FILE\nPROCESS MAIN THREAD " +
                std::to_string(CurrentThreadID()) + "\n-------------\nexe: " + ProgramPath() +
                "\ncmd: " + CommandLineText() + "\n\n-------------\nhh:nn:ss " + marker + "\n");
}

TEST(Checkpoints, ATraceFileThatCannotBeWrittenCostsOnlyItsLines) {
  test::TempDir dir;
  const UnicodeString saved_temp = GetConfiguredTempFolder();
  SetConfiguredTempFolder(Utf8Decode(dir / "missing"));
  CheckpointTraceFiles = true;
  const auto [text, err] = OnCheckpointThread([] {
    // A recognisable value that the failing open must not replace: CP is called between other
    // operations, whose errno has to survive it.
    errno = EXDEV;
    CP("still recorded");
    const int err = errno;
    WriteCheckpointTrace("no file either");
    return std::make_pair(ThreadCheckpointRecord().Text.Get(), err);
  });
  CheckpointTraceFiles = false;
  SetConfiguredTempFolder(saved_temp);
  EXPECT_EQ(text, "still recorded");
  EXPECT_EQ(err, EXDEV);
  // The missing folder must not be created just to hold a trace.
  EXPECT_FALSE(test::FileExists(dir / "missing"));
}

TEST(Checkpoints, ATraceFileIsNeverOneThatWasPlacedThere) {
  // A link under the thread's trace file name is not written through.
  test::TempDir dir;
  const UnicodeString saved_temp = GetConfiguredTempFolder();
  SetConfiguredTempFolder(Utf8Decode(dir.path()));
  const std::string target = dir.Write("target", "untouched\n");
  CheckpointTraceFiles = true;
  const std::string content = OnCheckpointThread([&] {
    CP("first line");
    std::string name;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().filename().string().rfind("RKCP-", 0) == 0) name = e.path();
    }
    if (name.empty()) return std::string("no trace file");
    std::filesystem::remove(name);
    // The thread already knows its file name, so the second checkpoint goes to this path again. If
    // it followed the link, its line would end up in the target.
    std::filesystem::create_symlink(target, name);
    CP("second line");
    return test::ReadFile(target);
  });
  CheckpointTraceFiles = false;
  SetConfiguredTempFolder(saved_temp);
  EXPECT_EQ(content, "untouched\n");
}

TEST(Checkpoints, FinalizingStopsAllRecordingUntilTheNextStart) {
  // In a child process, so that this program's registry stays as it is.
  const int code = test::RunInChild([] {
    CP("before");
    // The registry is gone after this, but the thread's record keeps its last text, which is how
    // the ignored CP is noticed. Each return code names the step that failed.
    FinalizeCheckpoints();
    if (ThreadCPList.load() != nullptr) return 1;
    CP("after");
    if (ThreadCheckpointRecord().Text.Get() != "before") return 2;
    if (GetThreadCheckpointText(CurrentThreadID() + 1) != "NA") return 3;
    // This alone brings the calling thread back: it records again and is listed without a call to
    // ActivateThreadCheckpoints.
    InitializeCheckpoints();
    CP("again");
    if (ThreadCheckpointRecord().Text.Get() != "again") return 4;
    if (ThreadCPList.load()->IndexOf(static_cast<int64_t>(CurrentThreadID())) < 0) return 5;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

// The tick count shows 1.5 s throughout, so the limit is 3 s. A start 1 s earlier gives 2.5 s,
// which is accepted; one 10 s earlier gives 11.5 s and is replaced by the tick count's 1.5 s. From
// then on QueryPerformanceCounter returns false.
TEST(Checkpoints, ElapsedSecondsPrefersTheTickCountOverARacingCounter) {
  test::FakeMonotonicClock clock(1000000000000LL);
  const int64_t start = PerformanceCounter();
  const uint64_t start_tick = RkTickCount();
  clock.AdvanceMs(1500);
  EXPECT_DOUBLE_EQ(ElapsedSeconds(start, start_tick), 1.5);
  // Up to twice the tick count's time the counter is believed...
  EXPECT_DOUBLE_EQ(ElapsedSeconds(start - 1000000000LL, start_tick), 2.5);
  int64_t counter = 0;
  EXPECT_TRUE(QueryPerformanceCounter(counter));
  // ...beyond that not, and not trusted from then on.
  EXPECT_DOUBLE_EQ(ElapsedSeconds(start - 10000000000LL, start_tick), 1.5);
  EXPECT_FALSE(QueryPerformanceCounter(counter));
}

TEST(Checkpoints, ReadersSeeWholeTextsWhileOwnersWrite) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  std::vector<uint64_t> ids(3);
  std::atomic<int> ready{0};
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      ActivateThreadCheckpoints();
      // A first text is set before the thread reports ready, so a reader never finds an empty one.
      CP("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
      // Stored before ready is raised; the main thread reads the ids only after it has seen all
      // three, so the access needs no lock.
      ids[w] = CurrentThreadID();
      ++ready;
      for (int i = 0; !stop; ++i) {
        // The two texts differ in both letter and length, so a mixture of them can be recognised.
        CP(i % 2 ? "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                 : "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
      }
      EndThreadCheckpoints(false);
    });
  }
  while (ready < 3) std::this_thread::yield();
  // A text caught while its owner rewrites it may rarely mix the two
  // versions, but it is always made of what was written (the texts and the
  // padding after them), never of foreign bytes.
  int made_of_written = 0;
  int whole = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string t = GetThreadCheckpointText(ids[i % 3]);
    made_of_written += (t.size() == 30 || t.size() == 50) &&
                       t.find_first_not_of(std::string("ab\0", 3)) == std::string::npos;
    whole += t == std::string(30, 'a') || t == std::string(50, 'b');
  }
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_EQ(made_of_written, 3000);
  // Leaves room for at most 99 mixed texts among the 3000 reads.
  EXPECT_GT(whole, 2900);
}

}  // namespace
}  // namespace vantorell
