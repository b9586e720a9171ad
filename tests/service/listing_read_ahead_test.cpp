// The text walk with folders read ahead by reader threads writes exactly
// the bytes of the walk that reads every folder itself: for a deep and wide
// tree with links to ancestors, an unreadable folder and a large one,
// folders removed or replaced between their parent's read and their own,
// parts and their resumption, a stop and a failing write; and its readers
// are gone when the listing ends.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "listing_test_support.h"
#include "seams/service_seams.h"
#include "support/file_size_limit.h"
#include "service/listing_read_ahead.h"
#include "service/remote_service.h"

namespace vantorell {
namespace {

namespace fs = std::filesystem;
using test::ListingTest;
using test::ReadFile;

// What the walk's look at a folder it has read does in the running case.
std::function<void(const std::string&)> folder_read_action;
void OnFolderRead(const char* path) {
  if (folder_read_action) folder_read_action(path);
}

// The calling thread (and the threads it starts) without the permission to
// read what its modes forbid, so that root meets an unreadable folder too.
void DropFileCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return;
  data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  syscall(SYS_capset, &header, data);
}

// Every entry below Path gets the same modification time, so that trees
// made one after another list alike.
void FixTimes(const std::string& path) {
  nftw(
      path.c_str(),
      [](const char* name, const struct stat*, int, FTW*) {
        const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
        utimensat(AT_FDCWD, name, times, AT_SYMLINK_NOFOLLOW);
        return 0;
      },
      16, FTW_PHYS | FTW_DEPTH);
}

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

struct Outcome {
  bool ok = false;
  std::vector<std::string> parts;  // the text of every part handed to the zipper
  std::vector<std::string> left;   // the request folder's files afterwards
};

class ListingReadAheadTest : public ListingTest {
 protected:
  void TearDown() override {
    SetListingReadAheadForTesting(-1, 0, false);
    SetListingFolderReadHookForTesting(nullptr);
    folder_read_action = nullptr;
    if (fs::exists(Tree() + "/locked")) chmod((Tree() + "/locked").c_str(), 0755);
    ListingTest::TearDown();
  }

  // The tree: wide folders, a deep chain with links to its ancestors and a
  // link across, a large folder, an unreadable one, files at the top.
  void MakeTree() {
    if (fs::exists(Tree() + "/locked")) chmod((Tree() + "/locked").c_str(), 0755);
    fs::remove_all(Tree());
    for (int w = 0; w < 40; ++w) {
      const std::string folder = "tree/w" + std::to_string(w);
      for (int f = 0; f < 3; ++f) dir_.Write(folder + "/f" + std::to_string(f), "x");
      dir_.Write(folder + "/a/inner", "");
      fs::create_directories(InTree("w" + std::to_string(w) + "/b"));
    }
    std::string deep = "deep";
    for (int i = 0; i < 40; ++i) {
      if (i > 0) deep += "/d";
      dir_.Write("tree/" + deep + "/file", "d");
    }
    fs::create_symlink("../../..", InTree(deep + "/up"));
    fs::create_symlink(Tree(), InTree(deep + "/top"));
    fs::create_symlink(Tree() + "/w1", InTree(deep + "/across"));
    for (int f = 0; f < 700; ++f) dir_.Write("tree/big/entry" + std::to_string(f), "");
    dir_.Write("tree/big/sub/s", "");
    dir_.Write("tree/locked/hidden", "h");
    for (int f = 0; f < 5; ++f) dir_.Write("tree/top" + std::to_string(f), "t");
    FixTimes(Tree());
    chmod(InTree("locked").c_str(), 0);
  }

  // One listing of the tree made afresh, with the read-ahead as given, in a
  // thread without the permission to read unreadable folders.
  Outcome List(const std::string& lines, int32_t readers, int64_t bytes, bool walk_waits,
               int64_t* read_ahead = nullptr, const std::function<bool()>& run = nullptr) {
    MakeTree();
    SetListingReadAheadForTesting(readers, bytes, walk_waits);
    SetListingFolderReadHookForTesting(&OnFolderRead);
    Outcome out;
    zips_.BeforeZip = [&] {
      // The part the zipper is handed, read before a stop removes it.
      out.parts.push_back(ReadFile(listing_->WorkingFileName));
    };
    const std::string id = "r" + std::to_string(++runs_);
    const int threads = ThreadCount();
    const int64_t before = ListingFoldersReadAhead.load();
    std::thread task([&] {
      DropFileCapabilities();
      out.ok = run ? run() : Run(lines, "Vantorell.listingrequest$$" + id);
    });
    task.join();
    if (read_ahead != nullptr) *read_ahead = ListingFoldersReadAhead.load() - before;
    ServiceStopping = false;
    // The readers have ended with the listing.
    EXPECT_EQ(ThreadCount(), threads);
    for (const std::string& name : Files(dir_ / "req")) {
      if (name.find("$$" + id) != std::string::npos) {
        out.left.push_back(name.substr(0, name.find("$$")) + name.substr(name.find(id) + id.size()));
        fs::remove(InReq(name));
      }
    }
    zips_.calls.clear();
    return out;
  }

  // The listing with every mode of the read-ahead against the walk alone.
  void ExpectSameBytes(const std::string& lines, bool expect_read_ahead = true,
                       const std::function<bool()>& run = nullptr) {
    const Outcome alone = List(lines, 0, 0, false, nullptr, run);
    ASSERT_FALSE(alone.parts.empty() && alone.ok);
    struct Mode {
      const char* what;
      int32_t readers;
      int64_t bytes;
      bool walk_waits;
    };
    const Mode modes[] = {
        {"every folder read by a reader", 3, 0, true},
        // Each read is handed to the walk after its first entry, with the
        // open folder, or given back.
        {"one entry held at a time", 2, 1, true},
        {"readers as fast as they come", 4, 0, false},
    };
    for (const Mode& m : modes) {
      SCOPED_TRACE(m.what);
      int64_t read_ahead = 0;
      const Outcome ahead = List(lines, m.readers, m.bytes, m.walk_waits, &read_ahead, run);
      EXPECT_EQ(ahead.ok, alone.ok);
      EXPECT_EQ(ahead.left, alone.left);
      ASSERT_EQ(ahead.parts.size(), alone.parts.size());
      for (size_t i = 0; i < alone.parts.size(); ++i) {
        EXPECT_TRUE(ahead.parts[i] == alone.parts[i]) << "part " << i;
      }
      if (m.walk_waits && expect_read_ahead) {
        EXPECT_GT(read_ahead, 0);
      }
    }
  }

  int runs_ = 0;
};

TEST_F(ListingReadAheadTest, ATreeIsListedAsByTheWalkAlone) {
  ExpectSameBytes("BASEPATH:" + Tree() + "\nZIPOK\n");
  // Every folder below the base is read by a reader when the walk waits
  // for them: the read-ahead is what wrote the listing.
  int64_t read_ahead = 0;
  const Outcome ahead = List("BASEPATH:" + Tree() + "\nZIPOK\n", 3, 0, true, &read_ahead);
  ASSERT_EQ(ahead.parts.size(), 1u);
  const test::TextPart part = test::ParseTextPart(ahead.parts[0]);
  EXPECT_EQ(read_ahead, static_cast<int64_t>(part.folders.size()) - 1);
  // The unreadable folder has its error record, the links to ancestors are
  // not walked, the link across is.
  bool locked = false;
  for (const test::TextFolder& f : part.folders) {
    if (f.path == "/locked") locked = !f.errors.empty();
    EXPECT_EQ(f.path.find("/up/"), std::string::npos);
    EXPECT_EQ(f.path.find("/top/"), std::string::npos);
  }
  EXPECT_TRUE(locked);
}

TEST_F(ListingReadAheadTest, FoldersChangedAfterTheirParentWasReadAreListedAsTheyAreThen) {
  // When the walk has read w5, its subfolders change before anyone reads
  // them: one goes, one becomes a link to an ancestor, one a file, one a
  // new folder with other entries.
  folder_read_action = [this](const std::string& path) {
    if (path != Tree() + "/w5") return;
    fs::remove_all(path + "/a");
    fs::remove_all(path + "/b");
    fs::create_symlink("..", path + "/b");
    dir_.Write("tree/w5/c", "");
    fs::create_directories(path + "/new/inner");
    FixTimes(path);
  };
  // (c and new are not among the entries of w5 that the walk read.)
  ExpectSameBytes("BASEPATH:" + Tree() + "\nZIPOK\n");
  folder_read_action = [this](const std::string& path) {
    if (path != Tree() + "/w7") return;
    fs::rename(path + "/a", path + "/gone");
    fs::rename(path + "/b", path + "/a");
    dir_.Write("tree/w7/a/other", "");
    fs::remove_all(path + "/gone");
    fs::create_directory(path + "/b");
    FixTimes(path);
  };
  ExpectSameBytes("BASEPATH:" + Tree() + "\nZIPOK\n");
}

TEST_F(ListingReadAheadTest, PartsAndTheirResumptionAreTheSame) {
  MinimumSplitAfter = 5;
  ExpectSameBytes("SPLITAFTER:30\nBASEPATH:" + Tree() + "\nZIPOK\n");
  ExpectSameBytes("SPLITAFTER:200\nBASEPATH:" + Tree() + "\nZIPOK\n");
}

TEST_F(ListingReadAheadTest, AStopDuringTheWalkWritesTheSameRecords) {
  folder_read_action = [this](const std::string& path) {
    if (path == Tree() + "/w3") ServiceStopping = true;
  };
  ExpectSameBytes("BASEPATH:" + Tree() + "\nZIPOK\n");
}

TEST_F(ListingReadAheadTest, AFailingWriteFailsTheListingAndEndsTheReaders) {
  // The walk ends with an exception; the readers end with it.
  ExpectSameBytes("BASEPATH:" + Tree() + "\nZIPOK\n", false, [this] {
    test::FileSizeLimit limit(4096);
    return Run("BASEPATH:" + Tree() + "\nZIPOK\n", "Vantorell.listingrequest$$full");
  });
}

}  // namespace
}  // namespace vantorell
