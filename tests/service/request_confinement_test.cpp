// Requests against a client that changes the request folder while they run:
// names swapped between a folder and a link to the outside, a writer that
// holds its file locked while it grows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "seams/clock_seams.h"
#include "seams/system_seams.h"
#include "service/checksum_request.h"
#include "service/general_request.h"
#include "service/request_support.h"
#include "support/temp_dir.h"
#include "system/confined_folder.h"
#include "system/responsive_wait.h"

namespace vantorell {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;

// Everything that happens to the entries of a folder, as inotify reports it.
class FolderWatch {
 public:
  explicit FolderWatch(const std::string& folder) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const uint32_t mask = IN_ACCESS | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_OPEN |
                          IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                          IN_MOVE_SELF;
    inotify_add_watch(fd_, folder.c_str(), mask);
  }
  ~FolderWatch() { close(fd_); }
  bool Valid() const { return fd_ >= 0; }
  // The events seen so far, as "mask name" texts.
  std::vector<std::string> Events() {
    std::vector<std::string> events;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        events.push_back(std::to_string(e->mask) + " " + (e->len ? e->name : ""));
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return events;
  }

 private:
  int fd_ = -1;
};

std::map<std::string, std::string> Contents(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    files[entry.path().filename().string()] =
        std::to_string(fs::status(entry).permissions() == fs::perms::owner_read) +
        ReadFile(entry.path());
  }
  return files;
}

class RequestConfinementTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_timing_ = RequestTiming;
    RequestTiming.Sleep = [](int64_t) {};
    SetResponsiveSleepForTesting([](int64_t) {});
    saved_openat2_ = SetConfinedFolderOpenat2ForTesting(true);
  }
  void TearDown() override {
    RequestTiming = saved_timing_;
    SetResponsiveSleepForTesting(nullptr);
    SetConfinedFolderOpenat2ForTesting(saved_openat2_);
  }

  TempDir dir_;
  TRequestTiming saved_timing_;
  bool saved_openat2_ = true;
};

// A client swaps "d" between a folder of the request folder and a link to a
// folder outside, as fast as it can, for ten seconds, while COPY, DELE, RENM
// and checksum requests name files below "d". The outside folder holds files
// of every name the requests use: nothing there is ever read, written,
// renamed or deleted.
TEST_F(RequestConfinementTest, NothingOutsideIsTouchedWhileNamesAreSwapped) {
  const std::string outside = dir_ / "outside";
  const std::string root = dir_ / "req";
  fs::create_directories(outside);
  fs::create_directories(root + "/d");
  for (const char* name : {"src", "copy", "a", "b", "data", "data.VantorellMD5", "victim"}) {
    const std::string path = dir_.Write(std::string("outside/") + name, std::string("outside ") + name);
    chmod(path.c_str(), 0600);
  }
  ASSERT_EQ(symlink(outside.c_str(), (root + "/x").c_str()), 0);
  const auto before = Contents(outside);
  FolderWatch watch(outside);
  ASSERT_TRUE(watch.Valid());
  // The real inside folder, wherever its name is at the moment.
  const int inside = open((root + "/d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(inside, 0);
  auto put = [&](const char* name, const std::string& text) {
    const int fd =
        openat(inside, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      close(fd);
    }
  };

  std::atomic<bool> stop{false};
  std::atomic<int64_t> swaps{0};
  std::thread swapper([&] {
    const std::string d = root + "/d", x = root + "/x";
    while (!stop) {
      if (renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, x.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });

  const UnicodeString folder = U(root + "/");
  int64_t runs = 0, served = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0;; ++round) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed > std::chrono::seconds(10)) break;
    // Half the time the kernel's walk, half the time our own.
    SetConfinedFolderOpenat2ForTesting(elapsed < std::chrono::seconds(5));
    put("src", "inside src");
    put("a", "inside a");
    put("victim", "inside victim");
    put("data", "inside data");
    const std::string general =
        dir_.Write("req/Vantorell.generalrequest$$" + std::to_string(round % 4),
                   "FROM:d/src\nCOPY:d/copy\nDELE:d/victim\nFROM:d/a\nRENM:d/b\n");
    ProcessGeneralRequest(U(general), folder);
    const std::string checksum =
        dir_.Write("req/Vantorell.checksumrequest$$" + std::to_string(round % 4), "d/data\n");
    ProcessChecksumRequest(U(checksum), folder);
    ++runs;
    struct stat st {};
    if (fstatat(inside, "copy", &st, 0) == 0 && st.st_size == 10) ++served;
    unlinkat(inside, "copy", 0);
  }
  stop = true;
  swapper.join();
  close(inside);

  EXPECT_EQ(watch.Events(), std::vector<std::string>{});
  EXPECT_EQ(Contents(outside), before);
  // The race was run, and requests were served inside meanwhile.
  EXPECT_GT(swaps.load(), 1000);
  EXPECT_GT(runs, 10);
  EXPECT_GT(served, 0);
}

// A writer holds its file under an exclusive lock while it grows: COPY waits
// for the lock, as the checksum request does, and copies the whole file.
TEST_F(RequestConfinementTest, CopyWaitsForAWritersLock) {
  const std::string growing = dir_.Write("req/growing.bin", std::string(1000, 'a'));
  const int writer = open(growing.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(flock(writer, LOCK_EX), 0);
  // The writer finishes while the request waits between two attempts.
  static std::atomic<int> waits{0};
  static int writer_fd = -1;
  waits = 0;
  writer_fd = writer;
  RequestTiming.Sleep = [](int64_t) {
    if (++waits == 2) {
      const std::string rest(2000, 'b');
      EXPECT_EQ(write(writer_fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
      flock(writer_fd, LOCK_UN);
    }
  };
  const std::string request =
      dir_.Write("req/Vantorell.generalrequest$$1", "FROM:growing.bin\nCOPY:copy.bin\n");
  bool ok = false;
  std::thread([&] { ok = ProcessGeneralRequest(U(request), U(dir_ / "req/")); }).join();
  close(writer);
  EXPECT_TRUE(ok);
  EXPECT_EQ(waits.load(), 2);
  EXPECT_EQ(ReadFile(dir_ / "req/copy.bin"), std::string(1000, 'a') + std::string(2000, 'b'));
}

}  // namespace
}  // namespace vantorell
